"""Model.download_async against the same loopback HTTPS artifact server as Model.download: the same path
and file, failures raised when awaited, the event loop free while the download waits."""

import asyncio
import threading

import pytest

import test_download
import zav_sdk
from test_download import FILE_PATH, FILENAME, MANIFEST, MODEL_ID, Reply, entry, manifest_of, manifest_reply

# The server fixtures of the synchronous download tests.
authority = test_download.authority
server = test_download.server
published = test_download.published


@pytest.mark.asyncio
async def test_resolves_to_the_path_download_returns(published, server, tmp_path):
    path = await zav_sdk.Model.download_async(MODEL_ID, tmp_path)
    assert path == str(tmp_path / FILENAME) == zav_sdk.Model.download(MODEL_ID, tmp_path)
    assert (tmp_path / FILENAME).read_bytes() == published


@pytest.mark.asyncio
async def test_the_loop_runs_while_a_download_waits(server, tmp_path):
    data = test_download.model_bytes(MODEL_ID)
    release = threading.Event()
    server.script(MANIFEST, manifest_reply(manifest_of({MODEL_ID: entry(data)})))
    server.script(FILE_PATH, Reply(body=data, mode="hold", release=release))
    downloads = [zav_sdk.Model.download_async(MODEL_ID, tmp_path) for _ in range(3)]
    # The file replies are held until this coroutine, on the loop, has seen all three requests arrive:
    # a download that blocked the loop would never let it run.
    asked = await asyncio.to_thread(server.wait_for_requests, FILE_PATH, 3)
    release.set()
    assert asked
    assert await asyncio.gather(*downloads) == [str(tmp_path / FILENAME)] * 3


@pytest.mark.asyncio
async def test_failure_raises_model_download_error_when_awaited(server, tmp_path):
    server.script(MANIFEST, manifest_reply(manifest_of({})))
    with pytest.raises(zav_sdk.ModelDownloadError) as expected:
        zav_sdk.Model.download(MODEL_ID, tmp_path / "sync")
    awaitable = zav_sdk.Model.download_async(MODEL_ID, tmp_path / "async")
    with pytest.raises(zav_sdk.ModelDownloadError) as raised:
        await awaitable
    assert raised.value.details == expected.value.details
    assert raised.value.message == "Model download error: " + raised.value.details


@pytest.mark.asyncio
async def test_argument_errors_raise_at_call_time(tmp_path):
    with pytest.raises(TypeError, match="argument 'model_id'"):
        zav_sdk.Model.download_async(7, tmp_path)
    with pytest.raises(TypeError, match="argument 'download_dir'"):
        zav_sdk.Model.download_async(MODEL_ID, 7)


def test_without_a_running_loop_asyncio_raises_its_own_error(tmp_path):
    with pytest.raises(RuntimeError) as expected:
        asyncio.get_running_loop()
    with pytest.raises(RuntimeError) as raised:
        zav_sdk.Model.download_async(MODEL_ID, tmp_path)
    assert str(raised.value) == str(expected.value)
    assert zav_sdk.Model.download_async.__doc__.startswith("download_async(model_id, download_dir)")
