"""Noise: recorded sounds from data packages, split by source file, and synthetic noise generators.

Recorded files are assigned to train, validation or test by a hash of package and path, so one
recording never appears in two splits. The generators (coloured noise, mains hum, clicks, babble) are
used on the fly during training and to write the validation and test noise files.
"""

from __future__ import annotations

import zlib
from pathlib import Path

import numpy as np
import soundfile

from tools.dataset.speech import RATE, resample

AUDIO_SUFFIXES = (".wav", ".ogg", ".flac")
# Longest stretch taken from one recording (music tracks would dominate otherwise).
MAX_SECONDS = 45.0
MIN_SECONDS = 0.4


def split_of(package: str, relative: str) -> str:
    """train (80 %), validation (10 %) or test (10 %) from a hash of the source's name."""
    bucket = zlib.crc32(f"{package}/{relative}".encode()) % 10
    return "test" if bucket == 9 else "validation" if bucket == 8 else "train"


def noise_files(package: str, root: Path) -> list[Path]:
    """The package's sound files, skipping speech-bearing folders (voices, announcers)."""
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix.lower() not in AUDIO_SUFFIXES or not path.is_file():
            continue
        lowered = str(path.relative_to(root)).lower()
        if any(word in lowered for word in ("voice", "speech", "announc", "narrat", "dialog", "human")):
            continue
        found.append(path)
    return found


def load_mono(path: Path, max_seconds: float = MAX_SECONDS) -> np.ndarray:
    """A sound file as 16 kHz mono float32, at most `max_seconds` long (empty when unreadable)."""
    try:
        info = soundfile.info(str(path))
        frames = int(min(info.frames, max_seconds * info.samplerate))
        audio, rate = soundfile.read(str(path), frames=frames, dtype="float32", always_2d=True)
    except (RuntimeError, soundfile.LibsndfileError):
        return np.zeros(0, np.float32)
    return resample(audio.mean(axis=1), rate)


def usable(audio: np.ndarray) -> bool:
    """Long enough and not silent."""
    return len(audio) >= MIN_SECONDS * RATE and float(np.sqrt(np.mean(audio ** 2))) > 1e-4


# ---------------------------------------------------------------- synthetic noise


def coloured(rng: np.random.Generator, n: int, tilt_db_per_octave: float | None = None) -> np.ndarray:
    """Gaussian noise whose spectrum falls by `tilt` dB per octave (0 white, -3 pink, -6 brown)."""
    tilt = rng.uniform(-7.0, 2.0) if tilt_db_per_octave is None else tilt_db_per_octave
    spectrum = np.fft.rfft(rng.standard_normal(n))
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    gain = (np.maximum(freqs, 20.0) / 1000.0) ** (tilt / (20 * np.log10(2)))
    out = np.fft.irfft(spectrum * gain, n)
    return (out / (np.std(out) + 1e-12)).astype(np.float32)


def hum(rng: np.random.Generator, n: int) -> np.ndarray:
    """Mains hum at 50 or 60 Hz with random harmonics, plus a little broadband noise."""
    base = rng.choice([50.0, 60.0]) * rng.uniform(0.99, 1.01)
    t = np.arange(n) / RATE
    out = np.zeros(n)
    for harmonic in range(1, int(rng.integers(3, 12))):
        out += rng.uniform(0.05, 1.0) / harmonic ** 0.5 * np.sin(2 * np.pi * base * harmonic * t
                                                                 + rng.uniform(0, 2 * np.pi))
    out += 0.02 * rng.standard_normal(n)
    return (out / (np.std(out) + 1e-12)).astype(np.float32)


def clicks(rng: np.random.Generator, n: int) -> np.ndarray:
    """Random short decaying clicks (keyboard-, crackle-like) over faint noise."""
    out = 0.01 * rng.standard_normal(n)
    rate = rng.uniform(2.0, 25.0)
    for start in rng.integers(0, n, int(rate * n / RATE) + 1):
        length = int(rng.integers(40, 600))
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / rng.uniform(10, 150))
        stop = min(n, start + length)
        out[start:stop] += rng.uniform(0.2, 1.0) * burst[:stop - start]
    return (out / (np.std(out) + 1e-12)).astype(np.float32)


def babble(rng: np.random.Generator, n: int, voices: list[np.ndarray]) -> np.ndarray:
    """The sum of 3 to 7 random talkers taken from `voices` (utterances at 16 kHz)."""
    out = np.zeros(n, np.float32)
    for _ in range(int(rng.integers(3, 8))):
        talker = voices[int(rng.integers(len(voices)))]
        if len(talker) < n:
            talker = np.tile(talker, n // max(len(talker), 1) + 1)
        start = int(rng.integers(0, len(talker) - n + 1))
        piece = talker[start:start + n]
        out += piece / (np.std(piece) + 1e-6)
    return out / (np.std(out) + 1e-12)


SYNTHETIC = ("white", "pink", "brown", "coloured", "hum", "clicks")


def synthetic(rng: np.random.Generator, kind: str, n: int) -> np.ndarray:
    """One synthetic noise of `kind` (one of SYNTHETIC), unit standard deviation."""
    if kind == "hum":
        return hum(rng, n)
    if kind == "clicks":
        return clicks(rng, n)
    tilt = {"white": 0.0, "pink": -3.0, "brown": -6.0}.get(kind)
    return coloured(rng, n, tilt)
