"""Cost of one Analyzer.analyze_buffered call for analysis models of realistic size.

Usage: .venv/bin/python bench/analysis_bench.py [--repetitions N]   (repository root as working directory)

Writes two 16 kHz analysis models with random weights (the time does not depend on their values) into
a temporary directory, fills a collector with the model's whole span of audio, and times analyses of
that span. Every figure is reported against the limit that matters for a live analysis: the length of
the audio span one analysis scores, measured in the same run (ratio = analysis time / span).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import zav_sdk  # noqa: E402
from tools.zavmodel import builders  # noqa: E402
from tools.zavmodel.records import (  # noqa: E402
    Activation, Analysis, AttentionPoolConfig, KernelPair, ModelContainer, StftConfig, WindowSymmetry,
    WindowType)
from tools.zavmodel.writer import write_file  # noqa: E402

RATE = 16000
FFT = 512
HOP = 256
# Five seconds of 16 ms hops.
MAX_FRAMES = 5 * RATE // HOP
ARENA = 128 << 20
HEADS = dict(
    head1_config=AttentionPoolConfig([128, None, None], Activation.ReLU, Activation.Sigmoid, 1.0),
    head2_config=AttentionPoolConfig([128, 64, None], Activation.ReLU, Activation.Sigmoid, 1.0))

NETWORKS = {
    # One-second segments every half second, channels 16/32/64, two GRU layers of 128.
    "AudioInsightCrnn": lambda rng: builders.random_audio_insight_crnn(
        rng, segment_len=64, segment_hop=32, conv_channels=[16, 32, 64], kernel=KernelPair(3, 3),
        pool_sizes=[KernelPair(32, 64), KernelPair(16, 16), KernelPair(8, 4)], gru_layers=2,
        gru_hidden=128, **HEADS),
    # Three encoder stages from 16 base channels, bottleneck of 128 channels.
    "ObservabilityUnet": lambda rng: builders.random_observability_unet(
        rng, fft_size=FFT, base_channels=16, kernel=KernelPair(3, 3), stages=3, **HEADS),
}


def model_file(directory: Path, name: str) -> Path:
    network = NETWORKS[name](np.random.default_rng(1))
    stft = StftConfig(RATE, FFT, FFT, WindowType.Hann, WindowSymmetry.Periodic, HOP)
    container = ModelContainer(f"bench-{name}", ARENA, ARENA, ARENA, network,
                               Analysis(stft, MAX_FRAMES, 1, [0.5, 0.25, 0.25]))
    path = directory / f"{name}.zavmodel"
    write_file(path, container)
    return path


def measure(path: Path, repetitions: int) -> dict:
    model = zav_sdk.Model.from_file(path)
    collector, analyzer = zav_sdk.analyzer_pair(model)
    config = zav_sdk.ProcessorConfig.optimal(model)
    collector.initialize(config)
    audio = (0.1 * np.random.default_rng(2).standard_normal(MAX_FRAMES * HOP)).astype(np.float32)
    for start in range(0, audio.size - config.block_size + 1, config.block_size):
        collector.buffer(audio[start:start + config.block_size])
    analyzer.analyze_buffered()  # warm-up: first touch of the arenas
    wall, cpu = [], []
    for _ in range(repetitions):
        w0, c0 = time.perf_counter(), time.thread_time()
        analyzer.analyze_buffered()
        wall.append(time.perf_counter() - w0)
        cpu.append(time.thread_time() - c0)
    span = MAX_FRAMES * HOP / RATE
    return {"wall_ms": 1e3 * statistics.median(wall), "cpu_ms": 1e3 * statistics.median(cpu),
            "cpu_cv": statistics.pstdev(cpu) / statistics.mean(cpu), "span_s": span,
            "ratio": statistics.median(cpu) / span}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=15)
    args = parser.parse_args()
    print(f"load average before: {os.getloadavg()[0]:.1f}; span {MAX_FRAMES} frames of {FFT // 2 + 1} bins")
    with tempfile.TemporaryDirectory() as directory:
        for name in NETWORKS:
            result = measure(model_file(Path(directory), name), args.repetitions)
            print(f"{name}: median CPU {result['cpu_ms']:.1f} ms (CV {100 * result['cpu_cv']:.0f} %), "
                  f"wall {result['wall_ms']:.1f} ms per analysis of {result['span_s']:.0f} s of audio; "
                  f"CPU time / span = {result['ratio']:.4f}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
