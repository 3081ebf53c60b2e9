"""A loopback OTLP/HTTP metrics receiver for the tests: http.server on 127.0.0.1 that decodes every
request with python3-protobuf, from the project's own .proto compiled with protoc at test time."""

import gzip
import importlib.util
import os
import pathlib
import subprocess
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The pure-Python protobuf runtime keeps these message classes apart from the C++ runtime that the
# extension module loads into the same process.
os.environ.setdefault("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python")

from google.protobuf import json_format  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROTO = "core/sdk-telemetry/otlp_metrics.proto"
_messages = None


def messages():
    """The generated module of the project's OTLP subset (compiled once per test session)."""
    global _messages
    if _messages is None:
        out = pathlib.Path(tempfile.mkdtemp(prefix="otlp-proto-"))
        subprocess.run(["protoc", f"--python_out={out}", "-I", str(ROOT), str(ROOT / PROTO)], check=True)
        # protoc turns the folder's hyphen into an underscore in the module path.
        (path,) = out.rglob("otlp_metrics_pb2.py")
        spec = importlib.util.spec_from_file_location("otlp_metrics_pb2", path)
        _messages = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(_messages)
    return _messages


class Received:
    """One request: path, headers (lower-case names) and the decoded ExportMetricsServiceRequest."""

    def __init__(self, path, headers, body):
        self.path = path
        self.headers = headers
        if headers.get("content-encoding") == "gzip":
            body = gzip.decompress(body)
        self.request = messages().ExportMetricsServiceRequest()
        if headers.get("content-type") == "application/json":
            json_format.Parse(body.decode("utf-8"), self.request)
        else:
            self.request.ParseFromString(body)

    def metrics(self):
        """{name: Metric} of the request's only resource and scope."""
        (resource,) = self.request.resource_metrics
        (scope,) = resource.scope_metrics
        return {metric.name: metric for metric in scope.metrics}

    def resource(self):
        (resource,) = self.request.resource_metrics
        return {kv.key: kv.value.string_value for kv in resource.resource.attributes}


def point(metric):
    """The only data point of a gauge or sum."""
    (only,) = metric.sum.data_points if metric.HasField("sum") else metric.gauge.data_points
    return only


def value(metric):
    data = point(metric)
    return data.as_double if data.WhichOneof("value") == "as_double" else data.as_int


def attributes(metric):
    return {kv.key: kv.value.string_value for kv in point(metric).attributes}


class OtlpReceiver:
    """Answers every POST with `status`, or never answers when `answer` is false."""

    def __init__(self, status=200, answer=True):
        messages()  # compiled here, not in a request handler thread
        self.status = status
        self.answer = answer
        self.received = []
        self.condition = threading.Condition()
        self.closing = threading.Event()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                headers = {name.lower(): value for name, value in self.headers.items()}
                with receiver.condition:
                    receiver.received.append(Received(self.path, headers, body))
                    receiver.condition.notify_all()
                if not receiver.answer:
                    receiver.closing.wait()
                    return
                self.send_response(receiver.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def wait_for(self, count, timeout=20.0):
        """All requests so far, once at least `count` arrived (or the generous timeout passed)."""
        with self.condition:
            self.condition.wait_for(lambda: len(self.received) >= count, timeout)
            return list(self.received)

    def snapshot(self):
        with self.condition:
            return list(self.received)

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()
