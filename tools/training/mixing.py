"""Training and validation examples mixed on the fly from the dataset cache (tools/dataset).

An example is (noisy, clean target, speech activity per sample) at 16 kHz. Clean speech gets level,
band-limit and reverberation augmentation (the target is the augmented clean speech, so the network
learns to remove noise, not room or channel); noise is a recorded sound, a synthetic noise, babble
from other utterances, or a sum of two, at a random SNR. Some examples are clean (no noise) and some
are noise only, so that the network learns to leave clean speech alone and to silence pure noise.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from scipy.signal import butter, fftconvolve, sosfilt

from tools.dataset import noise as noise_gen
from tools.dataset.speech import RATE


class Pool:
    """Clips stored by tools/dataset as one int16 array with offsets (memory-mapped)."""

    def __init__(self, folder: Path, name: str):
        self.data = np.load(folder / f"{name}.npy", mmap_mode="r")
        self.offsets = np.load(folder / f"{name}_offsets.npy")
        self.labels = json.loads((folder / f"{name}_labels.json").read_text())

    def __len__(self) -> int:
        return len(self.offsets) - 1

    def clip(self, index: int) -> np.ndarray:
        return self.data[self.offsets[index]:self.offsets[index + 1]].astype(np.float32) / 32767.0

    def segment(self, rng: np.random.Generator, length: int, index: int | None = None) -> np.ndarray:
        """`length` samples from a random (or the given) clip; shorter clips are looped."""
        clip = self.clip(int(rng.integers(len(self))) if index is None else index)
        if len(clip) < length:
            clip = np.tile(clip, length // len(clip) + 1)
        start = int(rng.integers(0, len(clip) - length + 1))
        return clip[start:start + length]


@dataclass
class MixConfig:
    """Probabilities and ranges of the mixing (a recipe's "mixing" section)."""

    seconds: float = 2.0
    snr_db: tuple = (-5.0, 20.0)
    clean_fraction: float = 0.15
    noise_only_fraction: float = 0.05
    reverb_fraction: float = 0.3
    bandlimit_fraction: float = 0.2
    timbre_fraction: float = 0.0
    level_db: tuple = (-35.0, -15.0)
    recorded_fraction: float = 0.55
    babble_fraction: float = 0.1
    second_noise_fraction: float = 0.2


def rms(x: np.ndarray) -> float:
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2)) + 1e-9)


def reverberate(rng: np.random.Generator, x: np.ndarray) -> np.ndarray:
    """Convolution with a synthetic room response: direct path plus exponentially decaying noise."""
    rt60 = rng.uniform(0.15, 0.8)
    n = int(rt60 * RATE)
    t = np.arange(n) / RATE
    response = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)
    response[:int(0.002 * RATE)] = 0.0
    response *= rng.uniform(0.1, 0.5) / (np.sqrt(np.sum(response ** 2)) + 1e-9)
    response[0] = 1.0
    return fftconvolve(x, response)[:len(x)].astype(np.float32)


def band_limit(rng: np.random.Generator, x: np.ndarray) -> np.ndarray:
    """Low-pass at a telephone-like or wide-band cut-off, sometimes with a high-pass too."""
    cutoff = rng.choice([3400.0, 4000.0, 5500.0, 7000.0])
    out = sosfilt(butter(8, cutoff, "low", fs=RATE, output="sos"), x)
    if rng.random() < 0.5:
        out = sosfilt(butter(2, rng.uniform(80, 300), "high", fs=RATE, output="sos"), out)
    return out.astype(np.float32)


def timbre(rng: np.random.Generator, x: np.ndarray) -> np.ndarray:
    """A random microphone-and-voice colouring: a spectral tilt and two peaking bands of +-9 dB.

    Synthetic voices share a few formant sets and a flat channel; real recordings do not. Colouring
    the clean speech (the target too) widens what the network sees as speech."""
    spectrum = np.fft.rfft(x)
    freq = np.fft.rfftfreq(len(x), 1.0 / RATE)
    octaves = np.log2(np.maximum(freq, 50.0) / 1000.0)
    gain_db = rng.uniform(-3.0, 3.0) * octaves
    for _ in range(2):
        centre, width = np.log2(rng.uniform(200.0, 6000.0) / 1000.0), rng.uniform(0.3, 1.5)
        gain_db = gain_db + rng.uniform(-9.0, 9.0) * np.exp(-0.5 * ((octaves - centre) / width) ** 2)
    return np.fft.irfft(spectrum * 10 ** (gain_db / 20), len(x)).astype(np.float32)


def speech_activity(clean: np.ndarray, frame: int = 160) -> np.ndarray:
    """1 per sample where the 10 ms frame's level is within 35 dB of the segment's loud frames."""
    frames = clean[:len(clean) // frame * frame].reshape(-1, frame)
    level = 10 * np.log10(np.mean(frames.astype(np.float64) ** 2, axis=1) + 1e-12)
    loud = np.percentile(level, 95)
    active = (level > loud - 35.0) & (level > -75.0)
    return np.repeat(active, frame).astype(np.float32)


class Mixer:
    """Makes examples from one split's pools."""

    def __init__(self, folder: Path, config: MixConfig, babble_pool: Pool | None = None):
        self.speech = Pool(folder, "speech")
        self.noise = Pool(folder, "noise")
        # Babble talkers: the split's own speech pool unless a held-out pool is given.
        self.babble = babble_pool or self.speech
        self.config = config
        self.length = int(config.seconds * RATE)

    def noise_segment(self, rng: np.random.Generator) -> np.ndarray:
        cfg, n = self.config, self.length
        draw = rng.random()
        if draw < cfg.recorded_fraction:
            out = self.noise.segment(rng, n)
        elif draw < cfg.recorded_fraction + cfg.babble_fraction:
            talkers = [self.babble.segment(rng, n) for _ in range(int(rng.integers(3, 8)))]
            out = noise_gen.babble(rng, n, talkers)
        else:
            out = noise_gen.synthetic(rng, str(rng.choice(noise_gen.SYNTHETIC + ("coloured",))), n)
        # Slow level changes make the noise non-stationary.
        if rng.random() < 0.3:
            envelope = np.interp(np.arange(n), np.linspace(0, n, 5), rng.uniform(0.3, 1.0, 5))
            out = out * envelope
        return out.astype(np.float32)

    def example(self, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """-> (noisy, clean target, speech activity per sample), float32."""
        cfg, n = self.config, self.length
        dry = self.speech.segment(rng, n)
        # Sometimes start or end the segment in silence so onsets and offsets are seen.
        if rng.random() < 0.2:
            cut = int(rng.integers(0, n // 2))
            if rng.random() < 0.5:
                dry[:cut] = 0.0
            else:
                dry[n - cut:] = 0.0
        activity = speech_activity(dry) if rms(dry) > 1e-4 else np.zeros(n, np.float32)
        activity = np.pad(activity, (0, n - len(activity)))
        clean = dry
        if rng.random() < cfg.reverb_fraction:
            clean = reverberate(rng, clean)
        if rng.random() < cfg.bandlimit_fraction:
            clean = band_limit(rng, clean)
        # Drawn only when enabled, so recipes without it keep their exact example stream.
        if cfg.timbre_fraction > 0 and rng.random() < cfg.timbre_fraction:
            clean = timbre(rng, clean)
        level = 10 ** (rng.uniform(*cfg.level_db) / 20)
        clean = clean * (level / rms(clean))
        draw = rng.random()
        if draw < cfg.clean_fraction:
            return clean.copy(), clean, activity
        noise = self.noise_segment(rng)
        if rng.random() < cfg.second_noise_fraction:
            noise = noise / rms(noise) + rng.uniform(0.2, 1.0) * self.noise_segment(rng) / rms(noise)
        if draw < cfg.clean_fraction + cfg.noise_only_fraction:
            noisy = noise * (level * 10 ** (rng.uniform(-10, 10) / 20) / rms(noise))
            return noisy.astype(np.float32), np.zeros(n, np.float32), np.zeros(n, np.float32)
        snr = rng.uniform(*cfg.snr_db)
        noise = noise * (rms(clean) / rms(noise) / 10 ** (snr / 20))
        noisy = clean + noise
        peak = float(np.max(np.abs(noisy)))
        if peak > 0.99:
            noisy, clean = noisy * (0.99 / peak), clean * (0.99 / peak)
        return noisy.astype(np.float32), clean.astype(np.float32), activity

    def batch(self, rng: np.random.Generator, size: int):
        items = [self.example(rng) for _ in range(size)]
        return tuple(np.stack(parts) for parts in zip(*items))
