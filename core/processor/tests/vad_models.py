"""Writes the voice-activity model files the runner, processor and C-interface tests load.

Usage: python3 vad_models.py --out DIR   (with the repository root on PYTHONPATH)

Every model is of the Vad type with a DfnVad network of random weights (a fixed seed per file):

    vad16.zavmodel            16 kHz, fft 320 / hop 160, no look-ahead; sensitivity 0.5, minimum speech
                              20 ms (2 hops), hold 30 ms (3 hops)
    vad48_lookahead2.zavmodel 48 kHz, fft 960 / hop 480, look-ahead 2 frames; sensitivity 0.6, no
                              minimum speech, hold 50 ms
    vad_small.zavmodel        16 kHz, fft 32 / hop 16, look-ahead 2 frames, the builders' small network;
                              sensitivity 0.6, minimum speech 250 ms, hold 100 ms
    vad_fft_mismatch.zavmodel vad16's framing (161 bins) with the small network (fft 32, 17 bins)
    vad_huge_arenas.zavmodel  vad_small with arena sizes no machine can allocate
"""

from __future__ import annotations

import argparse
import os
import zlib

import numpy as np

from tools.zavmodel import builders
from tools.zavmodel import records as r
from tools.zavmodel.writer import write_file

# Generous for these networks: the largest intermediate is the [1, 2, 481, df_order] frame window.
ARENA = 1 << 20


def stft(rate: int, fft: int, hop: int) -> r.StftConfig:
    return r.StftConfig(rate, fft, fft, r.WindowType.Hann, r.WindowSymmetry.Periodic, hop)


def ms(milliseconds: int) -> r.Duration:
    return r.Duration(0, milliseconds * 1_000_000)


def rng(name: str) -> np.random.Generator:
    return np.random.default_rng(zlib.crc32(name.encode()))


def models() -> dict[str, r.ModelContainer]:
    def vad(name: str, network, metadata: r.Vad, arena: int = ARENA) -> r.ModelContainer:
        return r.ModelContainer(f"test-{name}", arena, arena, arena, network, metadata)

    small_metadata = r.Vad(stft(16000, 32, 16), 2, r.VadConfig(0.6, ms(250), ms(100)))
    huge = 1 << 63
    return {
        "vad16": vad("vad16", builders.random_dfn_vad(rng("vad16"), fft_size=320, hop_size=160),
                     r.Vad(stft(16000, 320, 160), 0, r.VadConfig(0.5, ms(20), ms(30)))),
        "vad48_lookahead2": vad(
            "vad48_lookahead2", builders.random_dfn_vad(rng("vad48"), fft_size=960, hop_size=480),
            r.Vad(stft(48000, 960, 480), 2, r.VadConfig(0.6, ms(0), ms(50)))),
        "vad_small": vad("vad_small", builders.random_dfn_vad(rng("vad_small")), small_metadata),
        "vad_fft_mismatch": vad("vad_fft_mismatch", builders.random_dfn_vad(rng("mismatch")),
                                r.Vad(stft(16000, 320, 160), 0, r.VadConfig(0.5, ms(20), ms(30)))),
        # Scratch and stack of 2^63 bytes each do not fit one address space: refused before allocating.
        "vad_huge_arenas": r.ModelContainer("test-vad-huge-arenas", huge, huge, 0,
                                            builders.random_dfn_vad(rng("vad_small")), small_metadata),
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
