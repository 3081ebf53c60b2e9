"""Cost of Processor.process on denormal input against the same call on ordinary audio.

Usage: PYTHONPATH=. .venv/bin/python bench/denormal_bench.py

Two 48 kHz models written on the spot: Passthrough (the processing core alone: block adaptation, STFT
analysis and synthesis, delay line, mix) and a deep-filter network of realistic size with random weights
(64 channels, 256 hidden units, 32 ERB bands, 96 deep-filtered bins, order 5). Each is timed on 480-frame
calls of noise at an ordinary level and of the same noise scaled into the denormal range (about 1e-39).
The two inputs are measured alternately in the same run and as CPU time of this process, so the ratio
does not depend on the machine's load; the load average is printed beside it.
"""

import os
import statistics
import sys
import tempfile
import time
import timeit

import numpy as np

import zav_sdk
from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import Enhancement, ModelContainer, Passthrough
from tools.zavmodel.writer import write_file

RATE, HOP = 48000, 480
REPEATS = 9
REALISTIC_DFN = dict(fft_size=960, hop_size=HOP, nb_erb=32, nb_df=96, df_order=5, df_lookahead=2,
                     conv_lookahead=2, conv_ch=64, emb_hidden_dim=256, enc_gru_layers=1,
                     erb_dec_gru_layers=2, df_gru_layers=2, lin_groups=8)
ARENA_BYTES = 4 << 20


def models(directory: str) -> dict:
    """Model name -> (path, calls per measurement)."""
    networks = {"Passthrough": (Passthrough(), 2000),
                "deep-filter": (builders.random_dfn(np.random.default_rng(11), **REALISTIC_DFN), 200)}
    result = {}
    for name, (network, calls) in networks.items():
        path = os.path.join(directory, f"{name}.zavmodel")
        metadata = Enhancement(fixtures.stft(RATE, 960, HOP), 0)
        write_file(path, ModelContainer(name, ARENA_BYTES, ARENA_BYTES, ARENA_BYTES, network, metadata))
        result[name] = (path, calls)
    return result


def per_call_us(processor: zav_sdk.Processor, block: np.ndarray, calls: int) -> float:
    # Warm the state up with this kind of input first: a recurrent state decays into the range it feeds.
    for _ in range(50):
        processor.process(block)
    elapsed = timeit.timeit(lambda: processor.process(block), number=calls, timer=time.process_time)
    return elapsed / calls * 1e6


def main() -> int:
    noise = np.random.default_rng(3).uniform(-0.3, 0.3, HOP).astype(np.float32)
    denormal = (noise * np.float32(4e-39)).astype(np.float32)
    assert np.all(np.abs(denormal[denormal != 0]) < np.finfo(np.float32).tiny)
    inputs = {"ordinary": noise, "denormal": denormal}
    with tempfile.TemporaryDirectory() as directory:
        for name, (path, calls) in models(directory).items():
            model = zav_sdk.Model.from_file(path)
            config = zav_sdk.ProcessorConfig(RATE, HOP)
            processors = {kind: zav_sdk.Processor(model, config) for kind in inputs}
            times = {kind: [] for kind in inputs}
            for _ in range(REPEATS):
                for kind, block in inputs.items():
                    times[kind].append(per_call_us(processors[kind], block, calls))
            medians = {kind: statistics.median(values) for kind, values in times.items()}
            print(f"{name}: ordinary {medians['ordinary']:.1f} us, denormal {medians['denormal']:.1f} us CPU "
                  f"per 480-frame call (medians of {REPEATS}); denormal / ordinary "
                  f"{medians['denormal'] / medians['ordinary']:.3f}")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
