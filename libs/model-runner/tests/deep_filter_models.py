"""Writes the deep-filter and fast enhancer model files the runner tests load.

Usage: python3 deep_filter_models.py --out DIR   (with the repository root on PYTHONPATH)

Every network is the builders' small deep-filter network (fft 32 / hop 16, 17 bins) with random
weights from a seed per file:

    dfn_vad_head.zavmodel     Enhancement, with a VAD head
    dfn_plain.zavmodel        Enhancement, without a VAD head, no biases, not separable
    dfn_tiny_arenas.zavmodel  dfn_vad_head with 256-byte arenas: too small for one forward pass
    dfn_fft_mismatch.zavmodel the small network (17 bins) in a 320-point framing (161 bins)
    dfn_transposed.zavmodel   upsampling by transposed convolution, which this build refuses
    tse.zavmodel              TseEnhancement with a VAD head and a conditioner (embedding 6, hidden 5)
    tse_no_conditioner.zavmodel TseEnhancement whose network has no conditioner
    dfnvad_tiny_arenas.zavmodel Vad with the small DfnVad network and 256-byte arenas
    fast.zavmodel             Enhancement with the builders' small fast enhancer (3 taps, 1 frame of
                              lookahead) and two RNN-former blocks
    fast_tiny_arenas.zavmodel fast.zavmodel with 256-byte arenas
    fast_fft_mismatch.zavmodel the small fast enhancer (17 bins) in a 320-point framing (161 bins)
    fast_no_decoder_layer.zavmodel the small fast enhancer without its first decoder layer
"""

from __future__ import annotations

import argparse
import os
import zlib

import numpy as np

from tools.zavmodel import builders
from tools.zavmodel import records as r
from tools.zavmodel.writer import write_file

# Generous for the small networks: their largest temporaries are a few hundred floats.
ARENA = 1 << 18
TINY_ARENA = 1 << 8


def stft(fft: int, hop: int) -> r.StftConfig:
    return r.StftConfig(16000, fft, fft, r.WindowType.Hann, r.WindowSymmetry.Periodic, hop)


def rng(name: str) -> np.random.Generator:
    return np.random.default_rng(zlib.crc32(name.encode()))


def models() -> dict[str, r.ModelContainer]:
    small = stft(32, 16)
    vad = builders.SMALL_VAD_CONFIG
    fusion = r.SpeakerFusionConfig(film_channels=8, embedding_dim=6, hidden_dim=5)

    def container(name: str, network, metadata, arena: int = ARENA) -> r.ModelContainer:
        return r.ModelContainer(f"test-{name}", arena, arena, arena, network, metadata)

    def enhancement(name: str, arena: int = ARENA, framing: r.StftConfig = small, **overrides):
        return container(name, builders.random_dfn(rng(name), **overrides), r.Enhancement(framing, 2), arena)

    def tse(name: str, **overrides):
        return container(name, builders.random_dfn(rng(name), **overrides), r.TseEnhancement(small, 2, 0))

    def fast(name: str, arena: int = ARENA, framing: r.StftConfig = small) -> r.ModelContainer:
        network = builders.random_fast_enhancer(rng(name), rnn_blocks=2)
        return container(name, network, r.Enhancement(framing, network.lookahead), arena)

    fast_broken = fast("fast_no_decoder_layer")
    fast_broken.network.decoder.dec_layer[0] = None
    return {
        "fast": fast("fast"),
        "fast_tiny_arenas": fast("fast_tiny_arenas", TINY_ARENA),
        "fast_fft_mismatch": fast("fast_fft_mismatch", framing=stft(320, 160)),
        "fast_no_decoder_layer": fast_broken,
        "dfn_vad_head": enhancement("dfn_vad_head", vad=vad),
        "dfn_plain": container("dfn_plain",
                               builders.random_dfn(rng("dfn_plain"), bias=False, separable=False),
                               r.Enhancement(small, 2)),
        "dfn_tiny_arenas": enhancement("dfn_tiny_arenas", TINY_ARENA, vad=vad),
        "dfn_fft_mismatch": enhancement("dfn_fft_mismatch", framing=stft(320, 160)),
        "dfn_transposed": enhancement("dfn_transposed", upsample=r.UpsampleConv.TransposedConv),
        "tse": tse("tse", vad=vad, speaker_fusion=fusion),
        "tse_no_conditioner": tse("tse_no_conditioner"),
        "dfnvad_tiny_arenas": container("dfnvad_tiny_arenas", builders.random_dfn_vad(rng("dfnvad_tiny")),
                                        r.Vad(small, 2, r.VadConfig(0.5, r.Duration(0, 0), r.Duration(0, 0))),
                                        TINY_ARENA),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, model in models().items():
        write_file(os.path.join(args.out, f"{name}.zavmodel"), model)


if __name__ == "__main__":
    main()
