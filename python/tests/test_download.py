"""Model.download against a real HTTPS artifact server on 127.0.0.1 with scripted replies: the manifest's
two-level cache and its headers, revalidation, retries, every failure text, atomic files, concurrency,
and the publishing tool's manifest."""

import functools
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest
import trustme

import zav_sdk
from artifact_server import ArtifactServer, DirectoryEvents, Reply, server_context
from conftest import passthrough_container
from tools.zavmodel.writer import build_file, write_file

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
MODEL_ID = "enhancer-16k"
FILENAME = "enhancer.zavmodel"
FILE_PATH = "files/enhancer.zavmodel"
MANIFEST = "manifest.json"
CACHE = ".manifest-cache.json"
USER_AGENT = "zav-sdk/0.23.1 (Linux; x86_64)"
NOT_FOUND = "The requested URL returned error: 404"
SERVER_ERROR = "The requested URL returned error: 500"

# A process that downloads one model and prints the path, or the error's details with exit code 3.
DOWNLOAD_SCRIPT = """
import sys, zav_sdk
try:
    print(zav_sdk.Model.download(sys.argv[1], sys.argv[2]))
except zav_sdk.ModelDownloadError as error:
    print(error.details)
    sys.exit(3)
"""


@functools.lru_cache(maxsize=None)
def model_bytes(model_id: str, sample_rate: int = 16000, hop: int = 160) -> bytes:
    return build_file(passthrough_container(sample_rate, hop, model_id=model_id)).data


def entry(data: bytes, filename: str = FILENAME, file: str = FILE_PATH, checksum: str | None = None) -> dict:
    return {"file": file, "filename": filename, "checksum": checksum or hashlib.sha256(data).hexdigest()}


def manifest_of(entries: dict, version: str = "v7") -> dict:
    return {"models": {model_id: {"versions": {version: e}} for model_id, e in entries.items()}}


def manifest_reply(manifest: dict, cache_control: str | None = "no-cache", etag: str | None = None,
                   extra: list | None = None, status: int = 200) -> Reply:
    headers = [("Cache-Control", cache_control)] if cache_control is not None else []
    if etag is not None:
        headers.append(("ETag", etag))
    return Reply(status=status, body=json.dumps(manifest).encode(), headers=headers + (extra or []))


@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    """A throwaway certificate authority's PEM bundle (trusted through ZAV_MODEL_CA_BUNDLE) and a server
    context with a certificate it issued for 127.0.0.1."""
    ca = trustme.CA()
    bundle = tmp_path_factory.mktemp("ca") / "ca.pem"
    ca.cert_pem.write_to_path(str(bundle))
    return server_context(ca), bundle


@pytest.fixture
def server(authority, monkeypatch):
    tls, bundle = authority
    registry = ArtifactServer(tls)
    monkeypatch.setenv("ZAV_MODEL_BASE_URL", registry.base_url)
    monkeypatch.setenv("ZAV_MODEL_CA_BUNDLE", str(bundle))
    monkeypatch.delenv("ZAV_MODEL_STALL_TIMEOUT", raising=False)
    yield registry
    registry.stop()


@pytest.fixture
def published(server):
    """One model on the server; the manifest must be revalidated on every use (no-cache)."""
    data = model_bytes(MODEL_ID)
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)})))
    server.script(FILE_PATH, Reply(body=data))
    return data


def download_error(model_id, directory) -> str:
    """Runs a download that must fail; checks the message form and returns the details."""
    with pytest.raises(zav_sdk.ModelDownloadError) as raised:
        zav_sdk.Model.download(model_id, directory)
    error = raised.value
    assert error.message == "Model download error: " + error.details
    assert error.args == (error.message, error.details)
    return error.details


def leftovers(directory: pathlib.Path) -> list[str]:
    if not directory.exists():
        return []
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".download"))


def start_download_process(model_id: str, directory: pathlib.Path) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", DOWNLOAD_SCRIPT, model_id, str(directory)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ.copy())


def finish(process: subprocess.Popen) -> tuple[int, str]:
    out, err = process.communicate(timeout=60)
    assert process.returncode in (0, 3), err  # anything else is a crash, not a download result
    return process.returncode, out.strip()


# --- the normal road -------------------------------------------------------------------------------------

def test_download_stores_the_file_and_a_second_call_requests_nothing(server, tmp_path):
    data = model_bytes(MODEL_ID)
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)}), "max-age=600"))
    server.script(FILE_PATH, Reply(body=data))
    directory = tmp_path / "nested" / "models"  # created with its parents

    path = zav_sdk.Model.download(MODEL_ID, directory)
    assert isinstance(path, str) and path == str(directory / FILENAME)
    assert pathlib.Path(path).read_bytes() == data
    assert zav_sdk.Model.from_file(path).get_id() == MODEL_ID
    assert (server.count(MANIFEST), server.count(FILE_PATH)) == (1, 1)

    assert zav_sdk.Model.download(model_id=MODEL_ID, download_dir=str(directory)) == path
    assert (server.count(MANIFEST), server.count(FILE_PATH)) == (1, 1)
    requests = server.requests[MANIFEST] + server.requests[FILE_PATH]
    assert [r["user-agent"] for r in requests] == [USER_AGENT, USER_AGENT]
    assert "if-none-match" not in server.requests[MANIFEST][0]
    assert sorted(p.name for p in directory.iterdir()) == [CACHE, FILENAME]


def test_cache_file_holds_the_manifest_with_its_keys_in_order_and_unknown_fields_dropped(server, tmp_path):
    data = model_bytes(MODEL_ID)
    served = {"format": 2, "models": {
        MODEL_ID: {"owner": "audio", "versions": {"v7": dict(entry(data), size=len(data))}},
        "legacy": {"versions": {"v6": entry(b"old", "legacy.zavmodel", "files/legacy.zavmodel")}}}}
    server.script(MANIFEST, manifest_reply(served, "public, max-age=600", '"v1"', [("Age", "100")]))
    server.script(FILE_PATH, Reply(body=data))
    before = int(time.time())
    zav_sdk.Model.download(MODEL_ID, tmp_path)
    after = int(time.time())

    text = (tmp_path / CACHE).read_text()
    pairs = json.loads(text, object_pairs_hook=lambda items: items)
    assert [key for key, _ in pairs] == ["fetched_at", "max_age", "etag", "manifest"]
    manifest = dict(pairs)["manifest"]
    assert [key for key, _ in manifest] == ["models"]
    for _, model in dict(manifest)["models"]:
        assert [key for key, _ in model] == ["versions"]
        for _, metadata in dict(model)["versions"]:
            assert [key for key, _ in metadata] == ["file", "filename", "checksum"]

    cached = json.loads(text)
    assert before <= cached["fetched_at"] <= after
    assert cached["max_age"] == 500
    assert cached["etag"] == '"v1"'
    assert cached["manifest"] == {"models": {
        MODEL_ID: {"versions": {"v7": entry(data)}},
        "legacy": {"versions": {"v6": entry(b"old", "legacy.zavmodel", "files/legacy.zavmodel")}}}}


MAX_AGE_CASES = [
    pytest.param(["max-age=600"], "100", 500, id="max-age minus age"),
    pytest.param(["max-age=+600"], None, 600, id="leading plus"),
    pytest.param(["max-age=99999999999999999999999"], None, 0, id="overflow counts as 0"),
    pytest.param(["max-age=18446744073709551615"], None, 18446744073709551615, id="largest value"),
    pytest.param(["max-age=600, max-age=300"], None, 300, id="smallest of several"),
    pytest.param(["max-age=600", "max-age=60"], None, 60, id="several headers joined"),
    pytest.param(["no-cache, max-age=600"], None, 0, id="no-cache with max-age"),
    pytest.param(["max-age=600"], "700", 0, id="age beyond max-age"),
    pytest.param(["max-age=600"], "soon", 600, id="unreadable age"),
    pytest.param([" Max-Age = 42 "], None, 42, id="case and spaces"),
    pytest.param(["private, must-revalidate"], None, 0, id="no max-age"),
    pytest.param([], None, 0, id="no cache-control"),
]


@pytest.mark.parametrize("cache_control,age,expected", MAX_AGE_CASES)
def test_max_age_comes_from_cache_control_and_age(server, tmp_path, cache_control, age, expected):
    data = model_bytes(MODEL_ID)
    headers = [("Cache-Control", value) for value in cache_control] + ([("Age", age)] if age else [])
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)}), None, extra=headers))
    server.script(FILE_PATH, Reply(body=data))
    zav_sdk.Model.download(MODEL_ID, tmp_path)
    assert json.loads((tmp_path / CACHE).read_text())["max_age"] == expected


def test_no_store_removes_the_cache_file_while_the_process_keeps_the_manifest(server, tmp_path):
    data = model_bytes(MODEL_ID)
    (tmp_path / CACHE).write_text('{"stale": true}')
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)}), "max-age=600, no-store"))
    server.script(FILE_PATH, Reply(body=data))
    zav_sdk.Model.download(MODEL_ID, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == [FILENAME]
    zav_sdk.Model.download(MODEL_ID, tmp_path)  # fresh for 600 s in memory
    assert (server.count(MANIFEST), server.count(FILE_PATH)) == (1, 1)


@pytest.mark.parametrize("new_etag,kept_etag", [('"v2"', '"v2"'), (None, '"v1"')], ids=["new tag", "old tag"])
def test_stale_manifest_is_revalidated_with_its_entity_tag(server, tmp_path, new_etag, kept_etag):
    data = model_bytes(MODEL_ID)
    manifest = manifest_of({MODEL_ID: entry(data)})
    not_modified = Reply(status=304, headers=[("Cache-Control", "max-age=600")] +
                         ([("ETag", new_etag)] if new_etag else []))
    server.script(MANIFEST, manifest_reply(manifest, "no-cache", '"v1"'), not_modified)
    server.script(FILE_PATH, Reply(body=data))

    for _ in range(3):
        zav_sdk.Model.download(MODEL_ID, tmp_path)
    # The first call fetched, the second revalidated (304, now fresh for 600 s), the third asked nothing.
    assert (server.count(MANIFEST), server.count(FILE_PATH)) == (2, 1)
    assert server.requests[MANIFEST][1]["if-none-match"] == '"v1"'
    cached = json.loads((tmp_path / CACHE).read_text())
    assert (cached["etag"], cached["max_age"], cached["manifest"]) == (kept_etag, 600, manifest)


def test_manifest_held_in_memory_answers_only_for_its_own_server(server, authority, tmp_path, monkeypatch):
    data = model_bytes(MODEL_ID)
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)}), "max-age=600"))
    server.script(FILE_PATH, Reply(body=data))
    zav_sdk.Model.download(MODEL_ID, tmp_path / "first")
    other = ArtifactServer(authority[0])
    try:
        moved = entry(data, "moved.zavmodel", "elsewhere/moved.zavmodel")
        other.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: moved}), "max-age=600"))
        other.script("elsewhere/moved.zavmodel", Reply(body=data))
        monkeypatch.setenv("ZAV_MODEL_BASE_URL", other.base_url)
        second = tmp_path / "second"
        assert zav_sdk.Model.download(MODEL_ID, second) == str(second / "moved.zavmodel")
        assert (server.count(MANIFEST), other.count(MANIFEST)) == (1, 1)
    finally:
        other.stop()


def test_invalid_cache_file_is_ignored_and_rewritten(published, server, tmp_path):
    (tmp_path / CACHE).write_bytes(b'{"fetched_at": 1, \xff')
    zav_sdk.Model.download(MODEL_ID, tmp_path)
    assert json.loads((tmp_path / CACHE).read_text())["manifest"]["models"][MODEL_ID]["versions"]["v7"] == \
        entry(published)


# --- lookups and retries ---------------------------------------------------------------------------------

def test_unknown_identifier_triggers_exactly_one_revalidation(server, tmp_path):
    data = model_bytes(MODEL_ID)
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)}), "max-age=600"))
    server.script(FILE_PATH, Reply(body=data))
    zav_sdk.Model.download(MODEL_ID, tmp_path)
    assert server.count(MANIFEST) == 1
    assert download_error("denoiser-48k", tmp_path) == "Model `denoiser-48k` not found in manifest"
    assert server.count(MANIFEST) == 2
    assert download_error("denoiser-48k", tmp_path) == "Model `denoiser-48k` not found in manifest"
    assert server.count(MANIFEST) == 3


def test_model_published_after_the_manifest_was_cached_is_found(server, tmp_path):
    first, second = model_bytes(MODEL_ID), model_bytes("vad-16k", 16000, 160)
    old = manifest_of({MODEL_ID: entry(first)})
    added = entry(second, "vad.zavmodel", "files/vad.zavmodel")
    new = manifest_of({MODEL_ID: entry(first), "vad-16k": added})
    server.script(MANIFEST, manifest_reply(old, "max-age=600"), manifest_reply(new, "max-age=600"))
    server.script(FILE_PATH, Reply(body=first))
    server.script("files/vad.zavmodel", Reply(body=second))
    zav_sdk.Model.download(MODEL_ID, tmp_path)
    assert zav_sdk.Model.download("vad-16k", tmp_path) == str(tmp_path / "vad.zavmodel")
    assert server.count(MANIFEST) == 2


def test_model_without_a_compatible_version(server, tmp_path):
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(b"x")}, version="v6")))
    details = download_error(MODEL_ID, tmp_path)
    assert details == "Model `enhancer-16k` missing compatible version v7"
    assert details.endswith(" missing compatible version v" + str(zav_sdk.get_compatible_model_version()))
    assert (server.count(MANIFEST), server.count(FILE_PATH)) == (2, 0)


RETRY_CASES = [
    # (second manifest's file path, replies for it, expected details or None, requests of the first file)
    pytest.param("files/moved.zavmodel", Reply(body=model_bytes(MODEL_ID)), None, id="changed entry retried"),
    pytest.param(FILE_PATH, None, "Failed to download model file: " + NOT_FOUND, id="same entry not retried"),
    pytest.param("files/moved.zavmodel", Reply(status=500), "Failed to download model file: " + SERVER_ERROR,
                 id="retry fails too"),
]


@pytest.mark.parametrize("new_path,new_reply,expected", RETRY_CASES)
def test_file_fetch_is_retried_once_when_the_revalidated_entry_changed(server, tmp_path, new_path, new_reply,
                                                                       expected):
    data = model_bytes(MODEL_ID)
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)}), "max-age=600"),
                  manifest_reply(manifest_of({MODEL_ID: entry(data, file=new_path)})))
    server.script(FILE_PATH, Reply(status=404))
    if new_reply is not None:
        server.script(new_path, new_reply)
    if expected is None:
        assert pathlib.Path(zav_sdk.Model.download(MODEL_ID, tmp_path)).read_bytes() == data
    else:
        assert download_error(MODEL_ID, tmp_path) == expected
    assert server.count(MANIFEST) == 2
    assert server.count(FILE_PATH) == 1
    if new_path != FILE_PATH:
        assert server.count(new_path) == 1


@pytest.mark.parametrize("existing,checksum_case,file_requests", [
    pytest.param(b"corrupted", "lower", 1, id="corrupted file replaced"),
    pytest.param(None, "upper", 1, id="upper-case checksum"),
    pytest.param("model", "upper", 0, id="matching file kept"),
])
def test_existing_file_is_checked_before_any_file_request(server, tmp_path, existing, checksum_case,
                                                          file_requests):
    data = model_bytes(MODEL_ID)
    checksum = hashlib.sha256(data).hexdigest()
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(
        data, checksum=checksum.upper() if checksum_case == "upper" else checksum)})))
    server.script(FILE_PATH, Reply(body=data))
    if existing is not None:
        (tmp_path / FILENAME).write_bytes(data if existing == "model" else existing)
    zav_sdk.Model.download(MODEL_ID, tmp_path)
    assert (tmp_path / FILENAME).read_bytes() == data
    assert server.count(FILE_PATH) == file_requests


# --- failures --------------------------------------------------------------------------------------------

def _manifest(body: bytes, **reply):
    def script(server, data):
        server.script(MANIFEST, Reply(body=body, headers=[("Cache-Control", "no-cache")], **reply))
    return script


def _file(**reply):
    def script(server, data):
        server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)})))
        server.script(FILE_PATH, Reply(**reply))
    return script


def _valid_manifest():
    return json.dumps(manifest_of({MODEL_ID: entry(model_bytes(MODEL_ID))})).encode()


FAILURE_CASES = [
    pytest.param(_manifest(b"", status=404), "Failed to download manifest: " + NOT_FOUND, id="manifest 404"),
    pytest.param(_manifest(b"", status=500), "Failed to download manifest: " + SERVER_ERROR,
                 id="manifest 500"),
    pytest.param(_manifest(_valid_manifest()[:40], mode="truncate"),
                 "Failed to download manifest: transfer closed with 100 bytes remaining to read",
                 id="manifest truncated"),
    pytest.param(_manifest(b"<html>busy</html>"),
                 "Failed to parse manifest: [json.exception.parse_error.101] parse error at line 1, "
                 "column 1: syntax error while parsing value - invalid literal; last read: '<'",
                 id="manifest not JSON"),
    pytest.param(_manifest(b'{"models": {"enhancer-16k": {"versions": {"v7": '
                           b'{"file": "a", "filename": "b"}}}}}'),
                 "Failed to parse manifest: missing field `checksum` at "
                 "`models`.`enhancer-16k`.`versions`.`v7`",
                 id="manifest missing field"),
    pytest.param(_manifest(b'{"models": []}'),
                 "Failed to parse manifest: invalid type at `models`: expected an object, found array",
                 id="manifest wrong type"),
    pytest.param(_file(status=404), "Failed to download model file: " + NOT_FOUND, id="file 404"),
    pytest.param(_file(status=500), "Failed to download model file: " + SERVER_ERROR, id="file 500"),
    pytest.param(_file(body=model_bytes(MODEL_ID)[:1000], mode="truncate"),
                 "Failed to download model file: transfer closed with 100 bytes remaining to read",
                 id="file truncated"),
    pytest.param(_file(body=model_bytes(MODEL_ID) + b"\0"), "Checksum mismatch for downloaded model",
                 id="wrong checksum"),
]


@pytest.mark.parametrize("script,expected", FAILURE_CASES)
def test_failures_carry_their_exact_text_and_leave_nothing_behind(server, tmp_path, script, expected):
    script(server, model_bytes(MODEL_ID))
    assert download_error(MODEL_ID, tmp_path) == expected
    assert not (tmp_path / FILENAME).exists()
    assert leftovers(tmp_path) == []


STALL_CASES = [
    # The manifest reply never starts; the file reply stops halfway. libcurl averages the transfer rate over
    # a few seconds, so the second case takes those seconds longer.
    pytest.param(MANIFEST, "hold", "manifest", id="manifest never answered"),
    pytest.param(FILE_PATH, "stall", "model file", id="file stops halfway"),
]


@pytest.mark.parametrize("stalled,mode,kind", STALL_CASES)
def test_a_reply_that_stops_arriving_fails_after_the_stall_limit(published, server, tmp_path, monkeypatch,
                                                                 stalled, mode, kind):
    monkeypatch.setenv("ZAV_MODEL_STALL_TIMEOUT", "1")
    never = threading.Event()
    server.script(stalled, Reply(body=published, mode=mode, release=never))
    try:
        details = download_error(MODEL_ID, tmp_path)
    finally:
        never.set()
    assert details.startswith(f"Failed to download {kind}: Operation too slow. Less than 1 bytes/sec "
                              "transferred the last 1 seconds"), details
    assert not (tmp_path / FILENAME).exists()
    assert leftovers(tmp_path) == []


def test_304_without_a_cache_file_is_a_manifest_error(server, tmp_path):
    server.script(MANIFEST, Reply(status=304))
    assert download_error(MODEL_ID, tmp_path) == \
        "Failed to download manifest: Server reported the manifest unchanged without being asked"
    assert server.count(FILE_PATH) == 0


def test_certificate_is_always_verified(published, server, tmp_path, monkeypatch):
    monkeypatch.delenv("ZAV_MODEL_CA_BUNDLE")
    details = download_error(MODEL_ID, tmp_path)
    assert details.startswith("Failed to download manifest: SSL certificate problem: "), details
    assert server.count(MANIFEST) == 0


@pytest.mark.parametrize("content", [None, "not a certificate"], ids=["missing", "not PEM"])
def test_unreadable_extra_ca_bundle_is_named_in_the_error(published, server, tmp_path, monkeypatch, content):
    bundle = tmp_path / "roots.pem"
    if content is not None:
        bundle.write_text(content)
    monkeypatch.setenv("ZAV_MODEL_CA_BUNDLE", str(bundle))
    assert download_error(MODEL_ID, tmp_path / "models") == \
        f"Failed to download manifest: cannot read extra CA certificates from `{bundle}`"


@pytest.mark.parametrize("base_url", ["http://localhost:1/", "ftp://127.0.0.1:1/"])
def test_plain_http_is_refused_unless_the_host_is_a_loopback_address(tmp_path, monkeypatch, base_url):
    monkeypatch.setenv("ZAV_MODEL_BASE_URL", base_url)
    assert download_error(MODEL_ID, tmp_path) == (
        f"Failed to download manifest: refusing `{base_url}manifest.json`: only https:// URLs, or http:// "
        "to a loopback address, are allowed")


def test_plain_http_to_a_loopback_address_is_allowed(tmp_path, monkeypatch):
    plain = ArtifactServer(None)
    try:
        data = model_bytes(MODEL_ID)
        plain.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)})))
        plain.script(FILE_PATH, Reply(body=data))
        monkeypatch.setenv("ZAV_MODEL_BASE_URL", plain.base_url.rstrip("/"))  # the final '/' is added
        assert pathlib.Path(zav_sdk.Model.download(MODEL_ID, tmp_path)).read_bytes() == data
    finally:
        plain.stop()


def test_download_arguments_are_checked(tmp_path):
    with pytest.raises(TypeError, match="argument 'model_id'"):
        zav_sdk.Model.download(7, tmp_path)
    with pytest.raises(TypeError, match="argument 'download_dir'"):
        zav_sdk.Model.download(MODEL_ID, 7)
    with pytest.raises(TypeError):
        zav_sdk.Model.download(MODEL_ID)
    assert zav_sdk.Model.download.__doc__.startswith("download(model_id, download_dir)")


# --- the download directory ------------------------------------------------------------------------------

def test_directory_below_a_regular_file_is_a_file_system_error(published, server, tmp_path):
    (tmp_path / "plain").write_text("x")
    assert download_error(MODEL_ID, tmp_path / "plain" / "models") == "I/O error: Not a directory"
    assert server.count(MANIFEST) == 0


def test_target_name_taken_by_a_directory_is_a_file_system_error(published, server, tmp_path):
    (tmp_path / FILENAME).mkdir()
    assert download_error(MODEL_ID, tmp_path) == "I/O error: Is a directory"
    assert server.count(FILE_PATH) == 0


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not stop root")
def test_unwritable_directory_is_a_file_system_error(published, server, tmp_path):
    tmp_path.chmod(0o500)
    try:
        assert download_error(MODEL_ID, tmp_path) == "I/O error: Permission denied"
    finally:
        tmp_path.chmod(0o700)
    assert list(tmp_path.iterdir()) == []


def test_cache_file_that_cannot_be_written_is_silently_skipped(published, server, tmp_path):
    (tmp_path / CACHE).mkdir()
    assert pathlib.Path(zav_sdk.Model.download(MODEL_ID, tmp_path)).read_bytes() == published
    assert sorted(p.name for p in tmp_path.iterdir()) == [CACHE, FILENAME]


@pytest.mark.parametrize("filename", ["../escape.zavmodel", "sub/model.zavmodel", "..", ""])
def test_manifest_file_name_cannot_leave_the_download_directory(server, tmp_path, filename):
    data = model_bytes(MODEL_ID)
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data, filename)})))
    server.script(FILE_PATH, Reply(body=data))
    directory = tmp_path / "models"
    assert download_error(MODEL_ID, directory) == (
        f"Failed to download model file: the manifest names the file `{filename}`, which is not a plain "
        "file name")
    assert server.count(FILE_PATH) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["models"]


def test_temporary_names_and_no_partial_file_under_a_final_name(server, tmp_path):
    data = model_bytes(MODEL_ID)
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)}), "max-age=600"))
    server.script(FILE_PATH, Reply(body=data))
    events = DirectoryEvents(tmp_path)
    try:
        zav_sdk.Model.download(MODEL_ID, tmp_path)
        seen = events.read()
    finally:
        events.close()
    created = [name for event, name in seen if event == "create"]
    assert len(created) == 2, seen
    pid = os.getpid()
    cache_counter = int(created[0].split(".")[-2])
    assert created == [f"{CACHE}.{pid}.{cache_counter}.download",
                       f"{FILENAME}.{pid}.{cache_counter + 1}.download"]
    # The final names only ever appear by a rename of a complete file.
    assert [(event, name) for event, name in seen if name in (CACHE, FILENAME)] == \
        [("moved_to", CACHE), ("moved_to", FILENAME)]
    assert leftovers(tmp_path) == []


# --- server gone -----------------------------------------------------------------------------------------

def test_server_stopped_with_a_fresh_cache_still_serves_the_present_file(server, tmp_path):
    data = model_bytes(MODEL_ID)
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)}), "max-age=600"))
    server.script(FILE_PATH, Reply(body=data))
    path = zav_sdk.Model.download(MODEL_ID, tmp_path)
    server.stop()
    assert zav_sdk.Model.download(MODEL_ID, tmp_path) == path  # from this process's copy
    assert finish(start_download_process(MODEL_ID, tmp_path)) == (0, path)  # from the cache file


def test_server_stopped_with_a_stale_cache_fails_with_the_manifest_error(published, server, tmp_path):
    path = zav_sdk.Model.download(MODEL_ID, tmp_path)
    server.stop()
    details = download_error(MODEL_ID, tmp_path)
    assert details.startswith("Failed to download manifest: Failed to connect to 127.0.0.1 port "), details
    assert pathlib.Path(path).read_bytes() == published


# --- concurrency -----------------------------------------------------------------------------------------

def test_other_python_threads_run_while_a_download_waits(server, tmp_path):
    data = model_bytes(MODEL_ID)
    release = threading.Event()
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)})))
    server.script(FILE_PATH, Reply(body=data, mode="hold", release=release))
    order = []

    def other_thread():
        # Runs Python code while the download is blocked on the held file reply, then lets it finish.
        if server.wait_for_requests(FILE_PATH, 1):
            order.append("other thread ran")
        release.set()

    helper = threading.Thread(target=other_thread)
    helper.start()
    zav_sdk.Model.download(MODEL_ID, tmp_path)
    order.append("download returned")
    helper.join()
    assert order == ["other thread ran", "download returned"]


def test_two_processes_download_the_same_model_at_once(server, tmp_path):
    data = model_bytes(MODEL_ID)
    release = threading.Event()
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)})))
    server.script(FILE_PATH, Reply(body=data, mode="hold", release=release))
    events = DirectoryEvents(tmp_path)
    try:
        processes = [start_download_process(MODEL_ID, tmp_path) for _ in range(2)]
        both_asked = server.wait_for_requests(FILE_PATH, 2)  # both are inside the file fetch now
        release.set()
        results = [finish(p) for p in processes]
        seen = events.read()
    finally:
        release.set()
        events.close()
    assert both_asked
    assert results == [(0, str(tmp_path / FILENAME))] * 2
    assert (tmp_path / FILENAME).read_bytes() == data
    assert sorted(p.name for p in tmp_path.iterdir()) == [CACHE, FILENAME]
    assert {event for event, name in seen if name == FILENAME} == {"moved_to"}


def test_two_threads_download_the_same_model_at_once(server, tmp_path):
    data = model_bytes(MODEL_ID)
    release = threading.Event()
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)})))
    server.script(FILE_PATH, Reply(body=data, mode="hold", release=release))
    results = []

    def fetch():
        results.append(zav_sdk.Model.download(MODEL_ID, tmp_path))

    threads = [threading.Thread(target=fetch) for _ in range(2)]
    for thread in threads:
        thread.start()
    both_asked = server.wait_for_requests(FILE_PATH, 2)
    release.set()
    for thread in threads:
        thread.join()
    assert both_asked
    assert results == [str(tmp_path / FILENAME)] * 2
    assert (tmp_path / FILENAME).read_bytes() == data
    assert sorted(p.name for p in tmp_path.iterdir()) == [CACHE, FILENAME]


# --- publishing ------------------------------------------------------------------------------------------

def test_published_directory_serves_every_model(server, tmp_path):
    registry = tmp_path / "registry"
    registry.mkdir()
    models = {"enhancer-48k": (48000, 480), "enhancer-16k": (16000, 160), "voice gate 8k": (8000, 80)}
    for model_id, (rate, hop) in models.items():
        write_file(registry / f"{model_id}.zavmodel", passthrough_container(rate, hop, model_id=model_id))
    result = subprocess.run([sys.executable, "-m", "tools.publish_models", str(registry)], cwd=REPO_ROOT,
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr

    manifest_bytes = (registry / "manifest.json").read_bytes()
    server.script(MANIFEST, Reply(body=manifest_bytes, headers=[("Cache-Control", "max-age=60")]))
    manifest = json.loads(manifest_bytes)
    assert sorted(manifest["models"]) == sorted(models)
    for model_id in models:
        published = manifest["models"][model_id]["versions"]["v7"]
        server.script(published["file"], Reply(body=(registry / published["filename"]).read_bytes()))

    downloads = tmp_path / "downloads"
    for model_id, (rate, _) in models.items():
        model = zav_sdk.Model.from_file(zav_sdk.Model.download(model_id, downloads))
        assert (model.get_id(), model.get_optimal_sample_rate()) == (model_id, rate)
    assert server.count(MANIFEST) == 1
