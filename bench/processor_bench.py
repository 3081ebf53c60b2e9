"""Cost per call of zav_sdk.Processor.process (Passthrough model) and zav_sdk.Vad.process from Python.

Usage: .venv/bin/python bench/processor_bench.py PASSTHROUGH.zavmodel VAD.zavmodel
Reports, per configuration, the median of several timed runs in microseconds per call: wall time and
the calling thread's CPU time (the latter is the better measure on a shared machine).
"""

import statistics
import sys
import time

import numpy as np

import zav_sdk

CONFIGS = [(48000, 480), (48000, 512), (16000, 160), (44100, 441)]
CALLS = 2000
RUNS = 7


def per_call_us(call) -> tuple[float, float]:
    """Median wall and CPU time per call over RUNS runs of CALLS calls, in microseconds."""
    walls, cpus = [], []
    for _ in range(RUNS):
        wall, cpu = time.perf_counter(), time.thread_time()
        for _ in range(CALLS):
            call()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.thread_time() - cpu)
    return statistics.median(walls) / CALLS * 1e6, statistics.median(cpus) / CALLS * 1e6


def main() -> int:
    processor_model = zav_sdk.Model.from_file(sys.argv[1])
    vad_model = zav_sdk.Model.from_file(sys.argv[2])
    for rate, block in CONFIGS:
        config = zav_sdk.ProcessorConfig(rate, block)
        audio = np.full(block, 0.1, dtype=np.float32)
        processor = zav_sdk.Processor(processor_model, config)
        vad = zav_sdk.Vad(vad_model, config)
        for name, call in (("Processor.process", lambda: processor.process(audio)),
                           ("Vad.process", lambda: vad.process(audio))):
            wall, cpu = per_call_us(call)
            realtime_factor = (block / rate) / (wall * 1e-6)
            print(f"{name} {rate} Hz / {block}: {wall:.2f} us per call ({cpu:.2f} us CPU), "
                  f"{realtime_factor:.0f}x real time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
