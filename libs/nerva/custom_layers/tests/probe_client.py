"""Runs the C++ network probe (network_probe.cpp) on a model container and spectrum frames.

The probe is called as

    probe MODEL.zavmodel INPUT.f32 OUTPUT.f32 [EMBEDDING.f32]

INPUT holds T frames of F complex bins (re, im float32, little-endian); OUTPUT holds per frame the F
complex outputs followed by one float32 probability (NaN when the network gave none); for an
enrollment model it holds the embedding of all T frames. Exit code 3 means the network refused to
build, 5 that the enrollment runner refused the frames; the message is on stderr. The `run_probe`
fixture (conftest.py) wraps `run` and skips the test when ZAV_NETWORK_PROBE does not name the probe.
"""

from __future__ import annotations

import pathlib
import subprocess
from dataclasses import dataclass
from typing import Optional

import numpy as np

from tools.zavmodel.writer import write_file

PROBE_ENV = "ZAV_NETWORK_PROBE"
# Exit code of the probe when the network refuses to build.
BUILD_FAILED = 3
PROBE_TIMEOUT_SECONDS = 120


@dataclass
class ProbeResult:
    """What one probe run gave back."""

    returncode: int
    stderr: str
    spectra: Optional[np.ndarray]  # [T, F] complex64, None unless the run succeeded
    probs: Optional[np.ndarray]  # [T] float32
    values: Optional[np.ndarray] = None  # the output floats as written, with raw_output


def _write_frames(path: pathlib.Path, frames: np.ndarray) -> None:
    interleaved = np.empty(frames.shape + (2,), dtype="<f4")
    interleaved[..., 0] = frames.real
    interleaved[..., 1] = frames.imag
    interleaved.tofile(path)


def _read_output(path: pathlib.Path, frames: int, bins: int) -> tuple[np.ndarray, np.ndarray]:
    values = np.fromfile(path, dtype="<f4")
    if values.size != frames * (2 * bins + 1):
        raise AssertionError(f"probe wrote {values.size} floats, expected {frames} x (2 x {bins} + 1)")
    rows = values.reshape(frames, 2 * bins + 1)
    spectra = rows[:, 0:2 * bins:2] + 1j * rows[:, 1:2 * bins:2]
    return spectra.astype(np.complex64), rows[:, -1]


def run(probe: str, workdir: pathlib.Path, container, frames: np.ndarray,
        embedding: Optional[np.ndarray] = None, raw_output: bool = False) -> ProbeResult:
    """Writes `container` into `workdir` and runs the probe on it (see run_file)."""
    model = workdir / "model.zavmodel"
    write_file(model, container)
    return run_file(probe, model, workdir, frames, embedding, raw_output)


def run_file(probe: str, model: pathlib.Path, workdir: pathlib.Path, frames: np.ndarray,
             embedding: Optional[np.ndarray] = None, raw_output: bool = False) -> ProbeResult:
    """Writes complex `frames` [T, F] into `workdir` and runs the probe on the model file; with
    `raw_output` (enrollment models) the output floats are returned as they are, in `values`."""
    inputs, outputs = workdir / "input.f32", workdir / "output.f32"
    _write_frames(inputs, frames)
    command = [probe, str(model), str(inputs), str(outputs)]
    if embedding is not None:
        embedding_path = workdir / "embedding.f32"
        np.asarray(embedding, dtype="<f4").tofile(embedding_path)
        command.append(str(embedding_path))
    done = subprocess.run(command, capture_output=True, text=True, timeout=PROBE_TIMEOUT_SECONDS)
    if done.returncode != 0:
        return ProbeResult(done.returncode, done.stderr, None, None)
    if raw_output:
        return ProbeResult(done.returncode, done.stderr, None, None, np.fromfile(outputs, dtype="<f4"))
    spectra, probs = _read_output(outputs, *frames.shape)
    return ProbeResult(done.returncode, done.stderr, spectra, probs)
