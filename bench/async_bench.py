"""The asynchronous classes under load, from Python (a benchmark, not a test: the machine is shared).

Usage: .venv/bin/python bench/async_bench.py   (from the repository root)

1. Real time: 32 ProcessorAsync streams at 16 kHz with 10 ms blocks on one event loop, each with a
   deep-filter network of the shipped size (conv_ch 16, emb_hidden_dim 128, random weights). Paced:
   every stream hands over a block each 10 ms of its own clock and awaits it; reports how late the
   streams fell behind their clocks. Unpaced: the same work as fast as it goes, as a real-time factor.
2. Parallelism: two instances processing at once against the same work done one after the other.
3. Overhead: one process_async round trip against Processor.process on a Passthrough model.
Every figure comes with the load average of the machine at the time.
"""

import asyncio
import os
import pathlib
import statistics
import sys
import tempfile
import time

import zav_sdk

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "python" / "tests")]
from async_models import MODEL_RATE, SHIPPED_SIZE, dfn_container, speech_like  # noqa: E402
from tools.zavmodel import fixtures  # noqa: E402
from tools.zavmodel.records import Enhancement, ModelContainer, Passthrough  # noqa: E402
from tools.zavmodel.writer import write_file  # noqa: E402

BLOCK = 160
BLOCK_SECONDS = BLOCK / MODEL_RATE
STREAMS = 32


def load() -> str:
    return "load average " + " ".join(f"{value:.1f}" for value in os.getloadavg())


async def paced(model, seconds: float) -> dict:
    """Each stream sends one block per 10 ms of its clock; returns how far behind the clocks fell."""
    config = zav_sdk.ProcessorConfig(MODEL_RATE, BLOCK)
    processors = [zav_sdk.ProcessorAsync(model, config) for _ in range(STREAMS)]
    audio = speech_like(BLOCK)
    blocks = int(seconds / BLOCK_SECONDS)
    lateness = []

    async def stream(processor, offset):
        start = time.perf_counter() + offset
        for index in range(blocks):
            due = start + index * BLOCK_SECONDS
            wait = due - time.perf_counter()
            if wait > 0:
                await asyncio.sleep(wait)
            await processor.process_async(audio)
            # The block is done when the next one is due, or the stream fell behind by the difference.
            lateness.append(max(0.0, time.perf_counter() - (due + BLOCK_SECONDS)))

    begin = time.perf_counter()
    await asyncio.gather(*(stream(p, i * BLOCK_SECONDS / STREAMS) for i, p in enumerate(processors)))
    wall = time.perf_counter() - begin
    lateness.sort()
    return dict(wall=wall, audio=seconds, late_share=sum(1 for x in lateness if x > 0) / len(lateness),
                p99=lateness[int(0.99 * (len(lateness) - 1))], worst=lateness[-1])


async def unpaced(model, seconds: float, streams: int) -> tuple[float, float]:
    """Wall and process CPU time for `streams` instances each processing `seconds` of audio as fast as
    possible."""
    config = zav_sdk.ProcessorConfig(MODEL_RATE, BLOCK)
    processors = [zav_sdk.ProcessorAsync(model, config) for _ in range(streams)]
    audio = speech_like(BLOCK)
    blocks = int(seconds / BLOCK_SECONDS)

    async def stream(processor):
        for _ in range(blocks):
            await processor.process_async(audio)

    begin, cpu = time.perf_counter(), time.process_time()
    await asyncio.gather(*(stream(p) for p in processors))
    return time.perf_counter() - begin, time.process_time() - cpu


async def serial_then_parallel(model, seconds: float) -> tuple[float, float]:
    serial = (await unpaced(model, seconds, 1))[0] + (await unpaced(model, seconds, 1))[0]
    parallel = (await unpaced(model, seconds, 2))[0]
    return serial, parallel


async def round_trip(model, calls: int) -> tuple[float, float]:
    """Median seconds per call of Processor.process and of an awaited process_async."""
    config = zav_sdk.ProcessorConfig(MODEL_RATE, BLOCK)
    audio = speech_like(BLOCK)
    sync = zav_sdk.Processor(model, config)
    asynchronous = zav_sdk.ProcessorAsync(model, config)
    sync_runs, async_runs = [], []
    for _ in range(7):
        begin = time.perf_counter()
        for _ in range(calls):
            sync.process(audio)
        sync_runs.append((time.perf_counter() - begin) / calls)
        begin = time.perf_counter()
        for _ in range(calls):
            await asynchronous.process_async(audio)
        async_runs.append((time.perf_counter() - begin) / calls)
    return statistics.median(sync_runs), statistics.median(async_runs)


async def main() -> int:
    directory = pathlib.Path(tempfile.mkdtemp())
    write_file(directory / "dfn.zavmodel", dfn_container(**SHIPPED_SIZE))
    write_file(directory / "passthrough.zavmodel",
               ModelContainer("passthrough-16k", fixtures.SCRATCH_ARENA, fixtures.STACK_ARENA,
                              fixtures.HEAP_ARENA, Passthrough(),
                              Enhancement(fixtures.stft(MODEL_RATE, 320, 160), 0)))
    dfn = zav_sdk.Model.from_file(directory / "dfn.zavmodel")
    passthrough = zav_sdk.Model.from_file(directory / "passthrough.zavmodel")
    print(f"processing threads: {os.environ.get('ZAV_NUM_THREADS', 'default')}, "
          f"processors available: {len(os.sched_getaffinity(0))}")

    reference = zav_sdk.Processor(dfn, zav_sdk.ProcessorConfig(MODEL_RATE, BLOCK))
    audio = speech_like(BLOCK)
    wall, cpu = time.perf_counter(), time.thread_time()
    for _ in range(300):
        reference.process(audio)
    wall, cpu = (time.perf_counter() - wall) / 300, (time.thread_time() - cpu) / 300
    print(f"deep-filter network, one 10 ms block with Processor.process: {cpu * 1e3:.3f} ms CPU time "
          f"({wall * 1e3:.3f} ms wall); 32 streams need {STREAMS * cpu / BLOCK_SECONDS:.2f} "
          f"processor-seconds of CPU time per second of audio; {load()}")

    result = await paced(dfn, 5.0)
    print(f"32 paced streams, {result['audio']:.0f} s of audio each: wall {result['wall']:.2f} s, "
          f"{result['late_share'] * 100:.1f} % of blocks late, 99th percentile lateness "
          f"{result['p99'] * 1e3:.1f} ms, worst {result['worst'] * 1e3:.1f} ms; {load()}")
    wall, cpu = await unpaced(dfn, 2.0, STREAMS)
    print(f"32 unpaced streams, 2 s of audio each: wall {wall:.2f} s (real-time factor {wall / 2.0:.2f}), "
          f"the process got {cpu / wall:.2f} processors on average ({cpu:.2f} s CPU); {load()}")

    serial, parallel = await serial_then_parallel(dfn, 20.0)
    print(f"two instances, 20 s of audio each: one after the other {serial:.2f} s, at once "
          f"{parallel:.2f} s, ratio {parallel / serial:.2f} (0.5 = fully parallel); {load()}")

    sync_call, async_call = await round_trip(passthrough, 2000)
    print(f"Passthrough 16 kHz / 160: Processor.process {sync_call * 1e6:.1f} us, process_async round trip "
          f"{async_call * 1e6:.1f} us, overhead {(async_call - sync_call) * 1e6:.1f} us per call; {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
