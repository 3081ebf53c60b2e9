"""A scripted artifact server on 127.0.0.1 for the download tests: HTTPS with a throwaway certificate
authority (or plain HTTP), replies queued per path, and every request counted and recorded."""

from __future__ import annotations

import collections
import ctypes
import http.server
import os
import ssl
import struct
import threading
import uuid
from dataclasses import dataclass, field

import trustme

# How long a held or stalled reply waits at most, so a failing test can never hang the run.
HOLD_LIMIT_SECONDS = 20


@dataclass
class Reply:
    """One scripted response. `mode`: "full" sends it whole; "truncate" announces more bytes than it sends
    and closes; "stall" sends half of the body and then nothing; "hold" waits for `release` first."""

    status: int = 200
    body: bytes = b""
    headers: list[tuple[str, str]] = field(default_factory=list)
    mode: str = "full"
    release: threading.Event | None = None


class QuietHTTPServer(http.server.ThreadingHTTPServer):
    """Clients that refuse the certificate or give up mid-reply are part of the scenarios: no tracebacks."""

    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def server_context(authority: trustme.CA) -> ssl.SSLContext:
    """A server-side TLS context with a certificate for 127.0.0.1 issued by `authority`."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    authority.issue_cert("127.0.0.1").configure_cert(context)
    return context


class ArtifactServer:
    """Serves `base_url` (a fresh path prefix per server, so no two servers of a run share a URL), over
    HTTPS with the certificate of `tls` or, without it, over plain HTTP."""

    def __init__(self, tls: ssl.SSLContext | None):
        self._lock = threading.Lock()
        self._replies: dict[str, collections.deque[Reply]] = {}
        self.requests: dict[str, list[dict[str, str]]] = collections.defaultdict(list)
        self.request_arrived = threading.Condition(self._lock)
        self._stop = threading.Event()
        self._prefix = f"/{uuid.uuid4().hex}/"
        self._httpd = QuietHTTPServer(("127.0.0.1", 0), self._handler_class())
        scheme = "http"
        if tls is not None:
            self._httpd.socket = tls.wrap_socket(self._httpd.socket, server_side=True,
                                                 do_handshake_on_connect=False)
            scheme = "https"
        self.base_url = f"{scheme}://127.0.0.1:{self._httpd.server_address[1]}{self._prefix}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def script(self, path: str, *replies: Reply) -> None:
        """Replies for `path`, one per request; the last one repeats."""
        with self._lock:
            self._replies[path] = collections.deque(replies)

    def count(self, path: str) -> int:
        with self._lock:
            return len(self.requests[path])

    def wait_for_requests(self, path: str, count: int) -> bool:
        """Waits until `path` has been requested `count` times; False after HOLD_LIMIT_SECONDS."""
        with self.request_arrived:
            return self.request_arrived.wait_for(lambda: len(self.requests[path]) >= count,
                                                 HOLD_LIMIT_SECONDS)

    def stop(self) -> None:
        """Stops serving and closes the port: later connections are refused."""
        self._stop.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def _take(self, path: str, headers: dict[str, str]) -> Reply | None:
        with self._lock:
            self.requests[path].append(headers)
            self.request_arrived.notify_all()
            queue = self._replies.get(path)
            if not queue:
                return None
            return queue.popleft() if len(queue) > 1 else queue[0]

    def _handler_class(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 (the name http.server dispatches to)
                if not self.path.startswith(server._prefix):
                    self.send_error(404)
                    return
                path = self.path[len(server._prefix):]
                reply = server._take(path, {name.lower(): value for name, value in self.headers.items()})
                if reply is None:
                    self.send_error(404)
                    return
                if reply.mode == "hold":
                    reply.release.wait(HOLD_LIMIT_SECONDS)
                self.send_response(reply.status)
                for name, value in reply.headers:
                    self.send_header(name, value)
                if reply.mode == "truncate":
                    self.send_header("Content-Length", str(len(reply.body) + 100))
                    self.end_headers()
                    self.wfile.write(reply.body)
                    self.close_connection = True
                elif reply.mode == "stall":
                    self.send_header("Content-Length", str(len(reply.body)))
                    self.end_headers()
                    self.wfile.write(reply.body[:len(reply.body) // 2])
                    self.wfile.flush()
                    server._stop.wait(HOLD_LIMIT_SECONDS)
                    self.close_connection = True
                else:
                    if reply.status != 304:
                        self.send_header("Content-Length", str(len(reply.body)))
                    self.end_headers()
                    self.wfile.write(reply.body)

            def log_message(self, *args):
                pass

        return Handler


class DirectoryEvents:
    """Records which names are created, written and renamed into a directory (Linux inotify)."""

    IN_MODIFY = 0x002
    IN_CLOSE_WRITE = 0x008
    IN_MOVED_TO = 0x080
    IN_CREATE = 0x100
    NAMES = {IN_MODIFY: "modify", IN_CLOSE_WRITE: "close_write", IN_MOVED_TO: "moved_to", IN_CREATE: "create"}

    def __init__(self, directory: os.PathLike):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        mask = self.IN_MODIFY | self.IN_CLOSE_WRITE | self.IN_MOVED_TO | self.IN_CREATE
        if self._libc.inotify_add_watch(self._fd, os.fsencode(directory), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def read(self) -> list[tuple[str, str]]:
        """(event, name) pairs in the order they happened, since the last read."""
        events = []
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return events
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                for bit, label in self.NAMES.items():
                    if mask & bit:
                        events.append((label, name))
                offset += 16 + length

    def close(self) -> None:
        os.close(self._fd)
