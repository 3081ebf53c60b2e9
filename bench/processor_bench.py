"""Cost per call of zav_sdk.Processor.process from Python with a Passthrough model.

Usage: .venv/bin/python bench/processor_bench.py MODEL.zavmodel
Reports the median of several timed runs per configuration, in microseconds per call.
"""

import statistics
import sys
import timeit

import numpy as np

import zav_sdk

CONFIGS = [(48000, 480), (48000, 512), (16000, 160), (44100, 441)]


def main() -> int:
    model = zav_sdk.Model.from_file(sys.argv[1])
    for rate, block in CONFIGS:
        processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(rate, block))
        audio = np.full(block, 0.1, dtype=np.float32)
        calls = 2000
        runs = timeit.repeat(lambda: processor.process(audio), number=calls, repeat=7)
        per_call_us = statistics.median(runs) / calls * 1e6
        realtime_factor = (block / rate) / (per_call_us * 1e-6)
        print(f"Processor.process {rate} Hz / {block}: {per_call_us:.2f} us per call, "
              f"{realtime_factor:.0f}x real time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
