"""Speech quality measures: SI-SDR, short-time objective intelligibility (STOI) and VAD frame scores.

STOI follows its published definition (Taal, Hendriks, Heusdens, Jensen, IEEE TASLP 2011): both signals at
10 kHz, frames of the clean signal more than 40 dB below its loudest frame dropped from both, a 256-sample
Hann STFT (hop 128, 512-point FFT), 15 one-third-octave bands from 150 Hz, band envelopes cut into
segments of 30 frames (384 ms); per band and segment the processed envelope is scaled to the clean
envelope's norm, clipped at 15 dB above it, and correlated with it; the score is the mean correlation.
"""

from __future__ import annotations

from dataclasses import dataclass
from math import gcd

import numpy as np
from scipy.signal import resample_poly

STOI_RATE = 10000
STOI_FRAME = 256
STOI_FFT = 512
STOI_BANDS = 15
STOI_LOWEST_CENTRE = 150.0
STOI_SEGMENT = 30
STOI_CLIP_DB = -15.0
STOI_DYNAMIC_RANGE_DB = 40.0
_EPS = np.finfo(np.float64).eps


def si_sdr(reference: np.ndarray, estimate: np.ndarray) -> float:
    """Scale-invariant signal-to-distortion ratio of `estimate` against `reference`, in dB."""
    reference = np.asarray(reference, np.float64)
    estimate = np.asarray(estimate, np.float64)
    if reference.shape != estimate.shape:
        raise ValueError(f"shapes differ: {reference.shape} and {estimate.shape}")
    scale = np.dot(estimate, reference) / (np.dot(reference, reference) + _EPS)
    target = scale * reference
    residual = estimate - target
    return float(10 * np.log10((np.dot(target, target) + _EPS) / (np.dot(residual, residual) + _EPS)))


def hann(length: int) -> np.ndarray:
    """The Hann window of the definition: `length` points, without the zero end points."""
    n = np.arange(1, length + 1)
    return 0.5 - 0.5 * np.cos(2 * np.pi * n / (length + 1))


def third_octave_bands(rate: int = STOI_RATE, fft_size: int = STOI_FFT, bands: int = STOI_BANDS,
                       lowest_centre: float = STOI_LOWEST_CENTRE) -> tuple[np.ndarray, np.ndarray]:
    """The band matrix [bands, fft_size/2 + 1] of ones over each band's bins, and the centre frequencies.

    A band spans the bins nearest to its edges, the geometric means of its centre and its neighbours'.
    """
    frequencies = np.linspace(0, rate, fft_size + 1)[:fft_size // 2 + 1]
    k = np.arange(bands)
    centres = lowest_centre * 2.0 ** (k / 3)
    lower = lowest_centre * np.sqrt(2.0 ** (k / 3) * 2.0 ** ((k - 1) / 3))
    upper = lowest_centre * np.sqrt(2.0 ** (k / 3) * 2.0 ** ((k + 1) / 3))
    matrix = np.zeros((bands, frequencies.size))
    for band in range(bands):
        first = int(np.argmin(np.square(frequencies - lower[band])))
        last = int(np.argmin(np.square(frequencies - upper[band])))
        matrix[band, first:last] = 1.0
    return matrix, centres


def _frames(signal: np.ndarray, length: int, hop: int) -> np.ndarray:
    count = max(0, 1 + (signal.size - length) // hop)
    index = np.arange(length)[None, :] + hop * np.arange(count)[:, None]
    return signal[index]


def remove_silent_frames(clean: np.ndarray, processed: np.ndarray,
                         dynamic_range_db: float = STOI_DYNAMIC_RANGE_DB, length: int = STOI_FRAME,
                         hop: int = STOI_FRAME // 2) -> tuple[np.ndarray, np.ndarray]:
    """Drops the frames whose clean energy lies more than `dynamic_range_db` below the loudest clean frame
    from both signals, and overlap-adds the remaining windowed frames back into two signals."""
    window = hann(length)
    clean_frames = _frames(clean, length, hop) * window
    processed_frames = _frames(processed, length, hop) * window
    energies = 20 * np.log10(np.linalg.norm(clean_frames, axis=1) + _EPS)
    keep = energies > energies.max() - dynamic_range_db
    clean_frames, processed_frames = clean_frames[keep], processed_frames[keep]
    kept = clean_frames.shape[0]
    out_length = (kept - 1) * hop + length if kept else 0
    clean_out, processed_out = np.zeros(out_length), np.zeros(out_length)
    for i in range(kept):
        clean_out[i * hop:i * hop + length] += clean_frames[i]
        processed_out[i * hop:i * hop + length] += processed_frames[i]
    return clean_out, processed_out


def _band_envelopes(signal: np.ndarray, bands: np.ndarray) -> np.ndarray:
    """One-third-octave band magnitudes [bands, frames] of the definition's STFT."""
    frames = _frames(signal, STOI_FRAME, STOI_FRAME // 2) * hann(STOI_FRAME)
    spectrum = np.fft.rfft(frames, n=STOI_FFT, axis=1)
    return np.sqrt(bands @ np.square(np.abs(spectrum)).T)


def _to_stoi_rate(signal: np.ndarray, rate: int) -> np.ndarray:
    if rate == STOI_RATE:
        return signal
    common = gcd(rate, STOI_RATE)
    return resample_poly(signal, STOI_RATE // common, rate // common)


def stoi(clean: np.ndarray, processed: np.ndarray, rate: int) -> float:
    """Short-time objective intelligibility of `processed` against `clean` (same length, at `rate`), 0 to 1.

    Raises ValueError when the signals hold fewer than 30 frames (about 0.4 s) after silence removal.
    """
    clean = np.asarray(clean, np.float64)
    processed = np.asarray(processed, np.float64)
    if clean.shape != processed.shape or clean.ndim != 1:
        raise ValueError(f"expected two mono signals of one length, got {clean.shape} and {processed.shape}")
    clean, processed = remove_silent_frames(_to_stoi_rate(clean, rate), _to_stoi_rate(processed, rate))
    bands, _ = third_octave_bands()
    clean_env, processed_env = _band_envelopes(clean, bands), _band_envelopes(processed, bands)
    frames = clean_env.shape[1]
    if frames < STOI_SEGMENT:
        raise ValueError(f"STOI needs at least {STOI_SEGMENT} frames of speech, got {frames}")
    clip = 1 + 10 ** (-STOI_CLIP_DB / 20)
    # Segments [m - 30, m) for every m from 30 to frames: shape [segments, bands, 30].
    starts = np.arange(frames - STOI_SEGMENT + 1)
    window = starts[:, None] + np.arange(STOI_SEGMENT)[None, :]
    x = np.transpose(clean_env[:, window], (1, 0, 2))
    y = np.transpose(processed_env[:, window], (1, 0, 2))
    scale = np.linalg.norm(x, axis=2, keepdims=True) / (np.linalg.norm(y, axis=2, keepdims=True) + _EPS)
    y = np.minimum(y * scale, x * clip)
    x = x - x.mean(axis=2, keepdims=True)
    y = y - y.mean(axis=2, keepdims=True)
    correlation = np.sum(x * y, axis=2) / (np.linalg.norm(x, axis=2) * np.linalg.norm(y, axis=2) + _EPS)
    return float(correlation.mean())


# ---------------------------------------------------------------- voice activity

VAD_FRAME_SECONDS = 0.01
# A 10 ms frame of clean speech counts as speech when its level is within this range of the loud frames
# (the 95th percentile of frame levels, so a single click does not set the scale).
VAD_LABEL_RANGE_DB = 30.0
# Pauses shorter than this between speech frames belong to the utterance, as in hand-made labels.
VAD_LABEL_BRIDGE_SECONDS = 0.2


def vad_labels(clean: np.ndarray, rate: int) -> np.ndarray:
    """Per 10 ms frame of `clean`: True where it holds speech, from the frame energies."""
    length = int(round(rate * VAD_FRAME_SECONDS))
    count = clean.size // length
    frames = np.asarray(clean[:count * length], np.float64).reshape(count, length)
    level = 10 * np.log10(np.mean(np.square(frames), axis=1) + 1e-12)
    speech = level > np.percentile(level, 95) - VAD_LABEL_RANGE_DB
    bridge = int(round(VAD_LABEL_BRIDGE_SECONDS / VAD_FRAME_SECONDS))
    active = np.flatnonzero(speech)
    for previous, following in zip(active[:-1], active[1:]):
        if 1 < following - previous <= bridge + 1:
            speech[previous:following] = True
    return speech


@dataclass(frozen=True)
class VadScores:
    """Frame-level detection scores against reference labels."""

    precision: float
    recall: float
    f1: float

    @staticmethod
    def of(decisions: np.ndarray, labels: np.ndarray) -> "VadScores":
        """Scores of boolean `decisions` against boolean `labels` of the same frames."""
        decisions, labels = np.asarray(decisions, bool), np.asarray(labels, bool)
        if decisions.shape != labels.shape:
            raise ValueError(f"shapes differ: {decisions.shape} and {labels.shape}")
        hits = int(np.sum(decisions & labels))
        predicted, actual = int(decisions.sum()), int(labels.sum())
        precision = hits / predicted if predicted else 0.0
        recall = hits / actual if actual else 0.0
        f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
        return VadScores(precision, recall, f1)
