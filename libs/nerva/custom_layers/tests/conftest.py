"""Fixtures of the network reference tests: the C++ probe, skipped when it is not named."""

import os

import pytest

import probe_client


@pytest.fixture(scope="module")
def probe_path() -> str:
    """The probe program; skips the test when it was not built or not named."""
    path = os.environ.get(probe_client.PROBE_ENV)
    if not path:
        pytest.skip(f"{probe_client.PROBE_ENV} is not set: the C++ network probe is run through CTest")
    if not os.access(path, os.X_OK):
        pytest.skip(f"{probe_client.PROBE_ENV}={path} is not an executable program")
    return path


@pytest.fixture
def run_probe(probe_path, tmp_path):
    """run_probe(container, frames [T, F] complex, embedding [1, E] or None) -> probe_client.ProbeResult."""
    def run(container, frames, embedding=None):
        return probe_client.run(probe_path, tmp_path, container, frames, embedding)
    return run
