"""Writes the Passthrough model files the processor and C-interface tests load.

Usage: python3 passthrough_models.py --out DIR   (with the repository root on PYTHONPATH)

Every model carries the Passthrough network, so the enhanced signal is the STFT reconstruction of the
input and its delay can be checked exactly. The files differ in framing and metadata:

    pt48.zavmodel            Enhancement, 48 kHz, fft 960 / window 960 / hop 480, periodic, no look-ahead
    pt16.zavmodel            Enhancement, 16 kHz, fft 320 / window 320 / hop 160, periodic, no look-ahead
    pt48_lookahead2.zavmodel Enhancement, 48 kHz framing, symmetric 768-point window, look-ahead 2 frames
    pt48k.zavmodel           Enhancement48k (fixed 48 kHz framing)
    pt48_levels.zavmodel     Enhancement, 48 kHz, default level 0.6, level scale 0.5
    pt48_dynamic.zavmodel    Enhancement, 48 kHz, with a dynamic mixing configuration (see DYNAMIC)
    vad_passthrough.zavmodel Vad metadata with a Passthrough network (a pairing no runner accepts)
    huge_arenas.zavmodel     pt48 with arena sizes no machine can allocate
    hop_beyond_fft.zavmodel  Enhancement whose hop (1000) exceeds its FFT (960)
    window_beyond_fft.zavmodel Enhancement whose window (1000) exceeds its FFT (960)
"""

from __future__ import annotations

import argparse
import os

from tools.zavmodel import records as r
from tools.zavmodel.writer import write_file


def stft(rate: int, fft: int, window: int, hop: int,
         symmetry: r.WindowSymmetry = r.WindowSymmetry.Periodic) -> r.StftConfig:
    return r.StftConfig(rate, fft, window, r.WindowType.Hann, symmetry, hop)


# Hand-checked in the processor tests: 10 ms smoothing, 20 ms minimum speech, 30 ms hold,
# thresholds 0.2 / 0.6, wet share 0.8, routing above 0.5 for more than 40 ms (4 hops at 48 kHz).
DYNAMIC = r.DynamicOaConfig(
    smoothing_time=r.Duration(0, 10_000_000),
    min_speech_duration=r.Duration(0, 20_000_000),
    speech_hold_duration=r.Duration(0, 30_000_000),
    vad_threshold_low_clip=0.2,
    vad_threshold_max=0.6,
    max_dry_wet=0.8,
    routing_vad_threshold=0.5,
    routing_min_duration=r.Duration(0, 40_000_000),
)

MODELS = {
    "pt48": r.Enhancement(stft(48000, 960, 960, 480), 0),
    "pt16": r.Enhancement(stft(16000, 320, 320, 160), 0),
    "pt48_lookahead2": r.Enhancement(stft(48000, 960, 768, 480, r.WindowSymmetry.Symmetric), 2),
    "pt48k": r.Enhancement48k(),
    "pt48_levels": r.Enhancement(stft(48000, 960, 960, 480), 0,
                                 default_enhancement_level=0.6, enhancement_level_scale=0.5),
    "pt48_dynamic": r.Enhancement(stft(48000, 960, 960, 480), 0, dynamic_oa=DYNAMIC),
    "hop_beyond_fft": r.Enhancement(stft(48000, 960, 960, 1000), 0),
    "window_beyond_fft": r.Enhancement(stft(48000, 960, 1000, 480), 0),
    "vad_passthrough": r.Vad(stft(16000, 320, 320, 160), 0,
                             r.VadConfig(0.5, r.Duration(0, 0), r.Duration(0, 0))),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, metadata in MODELS.items():
        container = r.ModelContainer(f"test-{name}", 0, 0, 0, r.Passthrough(), metadata)
        write_file(os.path.join(args.out, f"{name}.zavmodel"), container)
    # Scratch and stack of 2^63 bytes each do not fit one address space: refused before any allocation.
    huge = 1 << 63
    write_file(os.path.join(args.out, "huge_arenas.zavmodel"),
               r.ModelContainer("test-huge-arenas", huge, huge, 0, r.Passthrough(), MODELS["pt48"]))


if __name__ == "__main__":
    main()
