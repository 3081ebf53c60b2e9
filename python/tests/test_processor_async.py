"""zav_sdk.ProcessorAsync against zav_sdk.Processor: equal results, call order, copies taken at call time,
where each kind of error surfaces, the caller's context in the completion, contexts, lifetimes."""

import asyncio
import contextvars
import gc

import numpy as np
import pytest

import zav_sdk
from async_models import MODEL_RATE, dfn_container, speech_like
from conftest import passthrough_container

BLOCK = 160


@pytest.fixture(scope="module")
def dfn_model(tmp_path_factory):
    from tools.zavmodel.writer import write_file
    path = tmp_path_factory.mktemp("async") / "dfn.zavmodel"
    write_file(path, dfn_container())
    return zav_sdk.Model.from_file(path)


@pytest.fixture
def passthrough(write_model):
    return zav_sdk.Model.from_file(write_model(passthrough_container(MODEL_RATE, BLOCK)))


def config():
    return zav_sdk.ProcessorConfig(MODEL_RATE, BLOCK)


def blocks(count, seed=5):
    return speech_like(count * BLOCK, seed).reshape(count, BLOCK)


def sync_outputs(model, inputs):
    processor = zav_sdk.Processor(model, config())
    return np.stack([processor.process(block) for block in inputs])


@pytest.mark.asyncio
async def test_long_deep_filter_stream_equals_processor(dfn_model):
    inputs = blocks(600)
    processor = zav_sdk.ProcessorAsync(dfn_model, config())
    outputs = np.stack([await processor.process_async(block) for block in inputs])
    expected = sync_outputs(dfn_model, inputs)
    assert outputs.dtype == np.float32
    assert np.abs(expected).max() > 1e-3  # the network passes signal
    np.testing.assert_array_equal(outputs, expected)


@pytest.mark.asyncio
async def test_concurrent_instances_each_equal_their_processor(dfn_model):
    streams = [blocks(80, seed) for seed in range(6)]
    processors = [zav_sdk.ProcessorAsync(dfn_model, config()) for _ in streams]

    async def run(processor, inputs):
        return np.stack([await processor.process_async(block) for block in inputs])

    outputs = await asyncio.gather(*(run(p, s) for p, s in zip(processors, streams)))
    for inputs, result in zip(streams, outputs):
        np.testing.assert_array_equal(result, sync_outputs(dfn_model, inputs))


@pytest.mark.asyncio
async def test_overlapping_calls_on_one_instance_run_in_call_order(dfn_model):
    inputs = blocks(40)
    processor = zav_sdk.ProcessorAsync(dfn_model, config())
    # Every call is made before any is awaited: none raises an in-use error, all queue.
    outputs = await asyncio.gather(*[processor.process_async(block) for block in inputs])
    np.testing.assert_array_equal(np.stack(outputs), sync_outputs(dfn_model, inputs))


@pytest.mark.asyncio
async def test_input_changed_after_the_call_does_not_change_the_result(dfn_model):
    inputs = blocks(30)
    processor = zav_sdk.ProcessorAsync(dfn_model, config())
    pending = []
    for block in inputs:
        reused = block.copy()
        pending.append(processor.process_async(reused))
        reused[:] = 7.0
    np.testing.assert_array_equal(np.stack(await asyncio.gather(*pending)), sync_outputs(dfn_model, inputs))


@pytest.mark.asyncio
async def test_strided_input_gives_the_result_of_its_copy(passthrough):
    wide = speech_like(3 * BLOCK)
    first = zav_sdk.ProcessorAsync(passthrough, config())
    second = zav_sdk.ProcessorAsync(passthrough, config())
    for view in (wide[::3], wide[::-3]):
        np.testing.assert_array_equal(await first.process_async(view),
                                      await second.process_async(np.ascontiguousarray(view)))


@pytest.mark.asyncio
async def test_not_initialized_raises_when_awaited_and_the_instance_stays_usable(passthrough):
    processor = zav_sdk.ProcessorAsync(passthrough)
    awaitable = processor.process_async(np.zeros(BLOCK, np.float32))
    with pytest.raises(zav_sdk.NotInitializedError, match="Handle must be initialized before calling"):
        await awaitable
    assert await processor.initialize_async(config()) is None
    assert (await processor.process_async(np.zeros(BLOCK, np.float32))).shape == (BLOCK,)


CORE_FAILURES = [
    ("unsupported_rate", lambda p: p.initialize_async(zav_sdk.ProcessorConfig(7999, BLOCK)),
     zav_sdk.AudioConfigUnsupportedError),
    ("block_too_long", lambda p: p.process_async(np.zeros(BLOCK + 1, np.float32)),
     zav_sdk.AudioConfigMismatchError),
    ("empty_block_fixed_size", lambda p: p.process_async(np.zeros(0, np.float32)),
     zav_sdk.AudioConfigMismatchError),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("call,error", [c[1:] for c in CORE_FAILURES], ids=[c[0] for c in CORE_FAILURES])
async def test_core_failures_raise_when_awaited(passthrough, call, error):
    processor = zav_sdk.ProcessorAsync(passthrough, config())
    awaitable = call(processor)
    with pytest.raises(error):
        await awaitable
    await processor.initialize_async(config())
    block = speech_like(BLOCK)
    np.testing.assert_array_equal(await processor.process_async(block),
                                  zav_sdk.Processor(passthrough, config()).process(block))


ARGUMENT_ERRORS = [
    ("float64", lambda p: p.process_async(np.zeros(BLOCK)), TypeError, "argument 'audio'"),
    ("two_dimensional", lambda p: p.process_async(np.zeros((2, BLOCK), np.float32)), TypeError, "audio"),
    ("list", lambda p: p.process_async([0.0] * BLOCK), TypeError, "audio"),
    ("config_type", lambda p: p.initialize_async((MODEL_RATE, BLOCK)), TypeError, "argument 'config'"),
    ("missing_argument", lambda p: p.process_async(), TypeError, ""),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("call,error,match", [c[1:] for c in ARGUMENT_ERRORS],
                         ids=[c[0] for c in ARGUMENT_ERRORS])
async def test_argument_errors_raise_at_call_time(passthrough, call, error, match):
    processor = zav_sdk.ProcessorAsync(passthrough, config())
    with pytest.raises(error, match=match):
        call(processor)


@pytest.mark.parametrize("call", [lambda p: p.process_async(np.zeros(BLOCK, np.float32)),
                                  lambda p: p.initialize_async(config())], ids=["process", "initialize"])
def test_without_a_running_loop_asyncio_raises_its_own_error(passthrough, call):
    processor = zav_sdk.ProcessorAsync(passthrough, config())
    with pytest.raises(RuntimeError) as expected:
        asyncio.get_running_loop()
    with pytest.raises(RuntimeError) as raised:
        call(processor)
    assert str(raised.value) == str(expected.value)


REQUEST = contextvars.ContextVar("request")


class RecordingLoop(asyncio.SelectorEventLoop):
    """Records the value of REQUEST in the context every thread-safe callback is scheduled in."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def call_soon_threadsafe(self, callback, *args, context=None):
        self.seen.append((context or contextvars.copy_context()).get(REQUEST, None))
        return super().call_soon_threadsafe(callback, *args, context=context)


def test_completion_runs_in_a_copy_of_the_callers_context(passthrough):
    async def main():
        processor = zav_sdk.ProcessorAsync(passthrough, config())
        REQUEST.set("first")
        first = processor.process_async(np.zeros(BLOCK, np.float32))
        REQUEST.set("second")
        second = processor.initialize_async(config())
        # The copy was taken at call time: later changes do not reach it.
        REQUEST.set("later")
        await first
        await second

    with asyncio.Runner(loop_factory=RecordingLoop) as runner:
        runner.run(main())
        assert runner.get_loop().seen == ["first", "second"]


@pytest.mark.asyncio
async def test_get_context_waits_for_calls_made_before(passthrough, write_model):
    model = zav_sdk.Model.from_file(write_model(passthrough_container(48000, 480), "p48"))
    processor = zav_sdk.ProcessorAsync(model, zav_sdk.ProcessorConfig(48000, 480))

    def delay(block_size):
        processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, block_size))
        return processor.get_context().get_audio_delay()
    expected = delay(512)
    assert expected != delay(480)
    pending = processor.initialize_async(zav_sdk.ProcessorConfig(48000, 512))
    context = processor.get_context()
    assert isinstance(context, zav_sdk.ProcessorContext)
    assert context.get_audio_delay() == expected
    await pending
    context.set_parameter(zav_sdk.ProcessorParameter.Bypass, 1.0)
    assert processor.get_context().get_parameter(zav_sdk.ProcessorParameter.Bypass) == 1.0


def test_constructor_with_config_initialises_and_refuses_unsupported_ones(passthrough):
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
        zav_sdk.ProcessorAsync(passthrough, zav_sdk.ProcessorConfig(7999, BLOCK))
    with pytest.raises(TypeError, match="argument 'model'"):
        zav_sdk.ProcessorAsync("model.zavmodel")

    async def main():
        return await zav_sdk.ProcessorAsync(passthrough, config()).process_async(np.ones(BLOCK, np.float32))
    assert asyncio.run(main()).shape == (BLOCK,)


@pytest.mark.asyncio
async def test_instance_dropped_with_calls_in_flight_completes_them(dfn_model):
    inputs = blocks(20)
    processor = zav_sdk.ProcessorAsync(dfn_model, config())
    pending = [processor.process_async(block) for block in inputs]
    del processor
    gc.collect()
    np.testing.assert_array_equal(np.stack(await asyncio.gather(*pending)), sync_outputs(dfn_model, inputs))


@pytest.mark.asyncio
async def test_cancelled_awaitable_leaves_the_instance_usable(dfn_model):
    inputs = blocks(10)
    processor = zav_sdk.ProcessorAsync(dfn_model, config())
    cancelled = processor.process_async(inputs[0])
    cancelled.cancel()
    rest = await asyncio.gather(*[processor.process_async(block) for block in inputs[1:]])
    # The cancelled call still ran: the stream went on from its block.
    np.testing.assert_array_equal(np.stack(rest), sync_outputs(dfn_model, inputs)[1:])


def test_signatures():
    import inspect
    assert list(inspect.signature(zav_sdk.ProcessorAsync).parameters) == ["model", "config", "otel_config"]
    assert list(inspect.signature(zav_sdk.ProcessorAsync.process_async).parameters) == ["self", "audio"]
    assert zav_sdk.ProcessorAsync.__doc__.startswith("ProcessorAsync(model, config=None, otel_config=None)")
    assert "ZAV_NUM_THREADS" in zav_sdk.ProcessorAsync.__doc__
    assert zav_sdk.ProcessorAsync.__module__ == "zav_sdk"
