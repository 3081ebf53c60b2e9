"""The event loop is never blocked by enhancement: a timer on the loop keeps firing while 32 streams
process long blocks.

Were the work done on the loop's thread, each round of the 32 streams would hold the loop for 32 block
times; the bound below is 8 block times (the block time measured with Processor in the same run), far
above the scheduling noise of a correct implementation and far below what blocking would cause.
"""

import asyncio
import time

import pytest

import zav_sdk
from async_models import MODEL_RATE, dfn_container, speech_like

STREAMS = 32
BLOCK = MODEL_RATE // 2
BLOCKS_PER_STREAM = 2
TICK = 0.005


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    from tools.zavmodel.writer import write_file
    path = tmp_path_factory.mktemp("loop") / "dfn.zavmodel"
    write_file(path, dfn_container())
    return zav_sdk.Model.from_file(path)


def block_time(model, block):
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(MODEL_RATE, BLOCK))
    processor.process(block)
    start = time.perf_counter()
    for _ in range(3):
        processor.process(block)
    return (time.perf_counter() - start) / 3


@pytest.mark.asyncio
async def test_loop_timer_keeps_firing_while_streams_process(model):
    block = speech_like(BLOCK)
    config = zav_sdk.ProcessorConfig(MODEL_RATE, BLOCK)
    processors = [zav_sdk.ProcessorAsync(model, config) for _ in range(STREAMS)]
    done = asyncio.Event()
    gaps = []

    async def timer():
        last = time.perf_counter()
        while not done.is_set():
            await asyncio.sleep(TICK)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    async def stream(processor):
        for _ in range(BLOCKS_PER_STREAM):
            await processor.process_async(block)

    ticking = asyncio.ensure_future(timer())
    await asyncio.gather(*(stream(p) for p in processors))
    done.set()
    await ticking
    once = block_time(model, block)
    # The streams took many ticks, and no tick came late by more than a few blocks' time.
    assert len(gaps) > 10
    assert max(gaps) < TICK + 8 * once, (max(gaps), once)
