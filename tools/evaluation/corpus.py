"""The held-out test material: real recorded speech and noises, read from directories and mixed at set SNRs.

Speech and noise files are found recursively (WAV and FLAC), sorted by path, read as mono (channels
averaged) and resampled to the evaluation rate. Mixing is deterministic: the noise excerpt for each
utterance is chosen by a generator seeded from the utterance's index and the SNR.
"""

from __future__ import annotations

import pathlib
from dataclasses import dataclass
from math import gcd

import numpy as np
import soundfile
from scipy.signal import resample_poly

AUDIO_SUFFIXES = (".wav", ".flac")


@dataclass(frozen=True)
class Clip:
    """One mono recording at the evaluation rate."""

    name: str
    audio: np.ndarray


def resample(audio: np.ndarray, rate: int, target: int) -> np.ndarray:
    if rate == target:
        return audio
    common = gcd(rate, target)
    return resample_poly(audio, target // common, rate // common)


def read_mono(path: pathlib.Path, rate: int) -> np.ndarray:
    """The file's channels averaged, resampled to `rate`, float64."""
    audio, file_rate = soundfile.read(str(path), dtype="float64", always_2d=True)
    return resample(audio.mean(axis=1), file_rate, rate)


def audio_files(directory: pathlib.Path) -> list[pathlib.Path]:
    return sorted(path for path in directory.rglob("*") if path.suffix.lower() in AUDIO_SUFFIXES)


def load_clips(directory: pathlib.Path, rate: int, min_seconds: float) -> list[Clip]:
    """Every audio file under `directory` that lasts at least `min_seconds` and is not silent."""
    clips = []
    for path in audio_files(directory):
        audio = read_mono(path, rate)
        if audio.size >= min_seconds * rate and np.any(audio):
            clips.append(Clip(str(path.relative_to(directory)), audio))
    return clips


def noise_excerpt(noise: np.ndarray, length: int, rng: np.random.Generator) -> np.ndarray:
    """`length` samples of `noise` from a random start, repeated when the noise is shorter."""
    if noise.size < length:
        noise = np.tile(noise, -(-length // noise.size) + 1)
    start = int(rng.integers(0, noise.size - length + 1))
    return noise[start:start + length]


def mix_at_snr(speech: np.ndarray, noise: np.ndarray, snr_db: float, span: slice = slice(None)) -> np.ndarray:
    """speech + noise scaled so that the energy ratio of speech to noise over `span` is `snr_db`."""
    speech_energy = np.sum(np.square(speech[span]))
    noise_energy = np.sum(np.square(noise[span]))
    gain = np.sqrt(speech_energy / (noise_energy * 10 ** (snr_db / 10) + 1e-20))
    return speech + gain * noise


def padded(audio: np.ndarray, samples: int) -> np.ndarray:
    """`audio` with `samples` zeros before and after."""
    return np.concatenate([np.zeros(samples), audio, np.zeros(samples)])


def peak_normalised(*signals: np.ndarray, peak: float = 0.9) -> list[np.ndarray]:
    """The signals scaled by one common factor so that the loudest sample of any of them is `peak`."""
    loudest = max(float(np.max(np.abs(signal))) for signal in signals)
    scale = peak / loudest if loudest > peak else 1.0
    return [signal * scale for signal in signals]
