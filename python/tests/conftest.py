"""Model files for the tests, written by the project's own Python model writer."""

import json
import pathlib

import pytest

from tools.zavmodel import fixtures
from tools.zavmodel.records import Enhancement, ModelContainer, Passthrough
from tools.zavmodel.writer import build_file, write_file


@pytest.fixture(scope="session")
def fixture_dir(tmp_path_factory):
    """Every fixture model (one per metadata variant and network record) with its JSON sidecar."""
    directory = tmp_path_factory.mktemp("models")
    fixtures.write_fixtures(directory)
    return directory


def sidecar(directory: pathlib.Path, name: str) -> dict:
    return json.loads((directory / f"{name}.json").read_text())


def passthrough_container(sample_rate=48000, hop=480, fft_size=None, lookahead=0, model_id=None,
                          default_level=None, level_scale=None) -> ModelContainer:
    """An Enhancement model with the Passthrough network and the given framing."""
    stft = fixtures.stft(sample_rate, fft_size or 2 * hop, hop)
    metadata = Enhancement(stft, lookahead, default_level, level_scale)
    return ModelContainer(model_id or f"passthrough-{sample_rate}", fixtures.SCRATCH_ARENA,
                          fixtures.STACK_ARENA, fixtures.HEAP_ARENA, Passthrough(), metadata)


@pytest.fixture
def write_model(tmp_path):
    """write_model(container, name="model", options=None) -> path of a freshly written model file."""
    def write(container, name="model", options=None):
        path = tmp_path / f"{name}.zavmodel"
        write_file(path, container, options)
        return path
    return write


@pytest.fixture
def write_bytes(tmp_path):
    """write_bytes(data, name) -> path of a file holding exactly `data`."""
    def write(data, name="raw"):
        path = tmp_path / f"{name}.zavmodel"
        path.write_bytes(data)
        return path
    return write


@pytest.fixture
def passthrough_file():
    """A valid Passthrough model file (bytes and layout) to damage."""
    return build_file(passthrough_container(16000, 160))
