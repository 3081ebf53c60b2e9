"""Writes the analysis model files the collector/analyzer and C-interface tests load.

Usage: python3 analysis_models.py --out DIR   (with the repository root on PYTHONPATH)

Every model is of the Analysis type, framed at 16 kHz with fft 32 / hop 16 (17 bins), with one of the
builders' small analysis networks of random weights (a fixed seed per file):

    analysis_unet.zavmodel       ObservabilityUnet (stateless), max_frames 20, min_frames 0, risk weights
                                 (0.5, 0.25, 0.25)
    analysis_crnn.zavmodel       AudioInsightCrnn, max_frames 24, min_frames 4, risk weights (0, 1, 0)
    analysis_min_above_max       analysis_unet with min_frames 21: every analysis is refused
    analysis_max_frames_0        analysis_crnn with max_frames 0: no history to keep
    analysis_unet_broken         analysis_unet whose second encoder stage is missing
"""

from __future__ import annotations

import argparse
import copy
import os
import zlib

import numpy as np

from tools.zavmodel import builders
from tools.zavmodel import records as r
from tools.zavmodel.writer import write_file

ARENA = 1 << 20
STFT = r.StftConfig(16000, 32, 32, r.WindowType.Hann, r.WindowSymmetry.Periodic, 16)


def rng(name: str) -> np.random.Generator:
    return np.random.default_rng(zlib.crc32(name.encode()))


def models() -> dict[str, r.ModelContainer]:
    def analysis(name: str, network, max_frames: int, min_frames: int, weights) -> r.ModelContainer:
        return r.ModelContainer(f"test-{name}", ARENA, ARENA, ARENA, network,
                                r.Analysis(STFT, max_frames, min_frames, list(weights)))

    unet = builders.random_observability_unet(rng("analysis_unet"))
    crnn = builders.random_audio_insight_crnn(rng("analysis_crnn"))
    broken = copy.deepcopy(unet)
    broken.encoder.stages[1] = None
    return {
        "analysis_unet": analysis("analysis_unet", unet, 20, 0, (0.5, 0.25, 0.25)),
        "analysis_crnn": analysis("analysis_crnn", crnn, 24, 4, (0.0, 1.0, 0.0)),
        "analysis_min_above_max": analysis("analysis_min_above_max", unet, 20, 21, (0.5, 0.25, 0.25)),
        "analysis_max_frames_0": analysis("analysis_max_frames_0", crnn, 0, 0, (0.0, 1.0, 0.0)),
        "analysis_unet_broken": analysis("analysis_unet_broken", broken, 20, 0, (0.5, 0.25, 0.25)),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, container in models().items():
        write_file(os.path.join(args.out, f"{name}.zavmodel"), container)


if __name__ == "__main__":
    main()
