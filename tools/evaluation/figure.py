"""Spectrogram figures (matplotlib, Agg backend: no display needed)."""

from __future__ import annotations

import pathlib

import matplotlib
import numpy as np
from scipy.signal import stft

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Levels below the loudest bin of all panels by more than this are drawn as the floor colour.
DYNAMIC_RANGE_DB = 80.0


def spectrograms(path: pathlib.Path, rate: int, panels: list[tuple[str, np.ndarray]], title: str) -> None:
    """Writes one PNG with a spectrogram per (label, audio) panel, stacked, on a shared dB scale."""
    window = int(0.032 * rate)
    levels = []
    for _, audio in panels:
        frequencies, times, spectrum = stft(audio, rate, nperseg=window, noverlap=window * 3 // 4)
        levels.append(20 * np.log10(np.abs(spectrum) + 1e-10))
    top = max(float(level.max()) for level in levels)
    figure, axes = plt.subplots(len(panels), 1, figsize=(9, 2.4 * len(panels)), sharex=True, squeeze=False)
    for axis, (label, _), level in zip(axes[:, 0], panels, levels):
        image = axis.pcolormesh(times, frequencies / 1000, level, shading="auto", cmap="magma",
                                vmin=top - DYNAMIC_RANGE_DB, vmax=top)
        axis.set_ylabel("kHz")
        axis.set_title(label, loc="left", fontsize=10)
    axes[-1, 0].set_xlabel("seconds")
    figure.suptitle(title, fontsize=11)
    figure.colorbar(image, ax=axes[:, 0].tolist(), label="dB")
    figure.savefig(path, dpi=110)
    plt.close(figure)
