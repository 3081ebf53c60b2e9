"""Cost of Processor.process on denormal input against the same call on ordinary audio.

Usage: .venv/bin/python bench/denormal_bench.py

Writes a 48 kHz deep-filter model of realistic size with random weights (64 channels, 256 hidden units,
32 ERB bands, 96 deep-filtered bins, order 5) and times 480-frame calls on noise at an ordinary level and
on the same noise scaled into the denormal range (about 1e-39). The two are measured alternately in the
same run, so the ratio does not depend on the machine's load; the load average is printed beside it.
"""

import os
import statistics
import sys
import tempfile
import timeit

import numpy as np

import zav_sdk
from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import Enhancement, ModelContainer
from tools.zavmodel.writer import write_file

RATE, HOP = 48000, 480
CALLS, REPEATS = 200, 9
REALISTIC_DFN = dict(fft_size=960, hop_size=HOP, nb_erb=32, nb_df=96, df_order=5, df_lookahead=2,
                     conv_lookahead=2, conv_ch=64, emb_hidden_dim=256, enc_gru_layers=1,
                     erb_dec_gru_layers=2, df_gru_layers=2, lin_groups=8)
ARENA_BYTES = 4 << 20


def write_model(path: str) -> None:
    network = builders.random_dfn(np.random.default_rng(11), **REALISTIC_DFN)
    metadata = Enhancement(fixtures.stft(RATE, 960, HOP), 0)
    container = ModelContainer("denormal-bench", ARENA_BYTES, ARENA_BYTES, ARENA_BYTES, network, metadata)
    write_file(path, container)


def per_call_us(processor: zav_sdk.Processor, block: np.ndarray) -> float:
    # Warm the state up with this kind of input first: a recurrent state decays into the range it feeds.
    for _ in range(50):
        processor.process(block)
    return min(timeit.repeat(lambda: processor.process(block), number=CALLS, repeat=1)) / CALLS * 1e6


def main() -> int:
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "dfn48.zavmodel")
        write_model(path)
        model = zav_sdk.Model.from_file(path)
    noise = np.random.default_rng(3).uniform(-0.3, 0.3, HOP).astype(np.float32)
    denormal = (noise * np.float32(4e-39)).astype(np.float32)
    assert np.all(np.abs(denormal[denormal != 0]) < np.finfo(np.float32).tiny)
    inputs = {"ordinary": noise, "denormal": denormal}
    processors = {name: zav_sdk.Processor(model, zav_sdk.ProcessorConfig(RATE, HOP)) for name in inputs}
    times = {name: [] for name in inputs}
    for _ in range(REPEATS):
        for name, block in inputs.items():
            times[name].append(per_call_us(processors[name], block))
    medians = {name: statistics.median(values) for name, values in times.items()}
    for name, value in medians.items():
        print(f"{name:>9} input: {value:8.1f} us per 480-frame call (median of {REPEATS})")
    print(f"denormal / ordinary: {medians['denormal'] / medians['ordinary']:.3f}")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
