"""zav_sdk.VadAsync against zav_sdk.Vad: the same predictions, untouched input, errors where they belong."""

import asyncio

import numpy as np
import pytest

import zav_sdk
from async_models import speech_like
from conftest import passthrough_container

# The dfnvad fixture model: 16 kHz, 1 ms hops.
RATE = 16000
BLOCK = 16


@pytest.fixture
def vad_model(fixture_dir):
    return zav_sdk.Model.from_file(fixture_dir / "dfnvad.zavmodel")


def config():
    return zav_sdk.ProcessorConfig(RATE, BLOCK)


@pytest.mark.asyncio
async def test_predictions_equal_those_of_vad(vad_model):
    audio = speech_like(400 * BLOCK).reshape(400, BLOCK)
    detector = zav_sdk.VadAsync(vad_model, config())
    reference = zav_sdk.Vad(vad_model, config())
    context, expected_context = detector.get_context(), reference.get_context()
    for block in audio:
        before = block.copy()
        assert await detector.process_async(block) is None
        reference.process(block)
        np.testing.assert_array_equal(block, before)
        assert context.raw_vad_probability() == expected_context.raw_vad_probability()
        assert context.is_speech_detected() == expected_context.is_speech_detected()
    assert isinstance(context, zav_sdk.VadContext)


@pytest.mark.asyncio
async def test_overlapping_calls_queue_and_copy_their_input(vad_model):
    audio = speech_like(50 * BLOCK).reshape(50, BLOCK)
    detector = zav_sdk.VadAsync(vad_model, config())
    reference = zav_sdk.Vad(vad_model, config())
    pending = []
    for block in audio:
        reused = block.copy()
        pending.append(detector.process_async(reused))
        reused[:] = 0.0
        reference.process(block)
    assert await asyncio.gather(*pending) == [None] * len(audio)
    assert detector.get_context().raw_vad_probability() == reference.get_context().raw_vad_probability()


@pytest.mark.asyncio
async def test_errors(vad_model):
    detector = zav_sdk.VadAsync(vad_model)
    with pytest.raises(TypeError, match="argument 'audio'"):
        detector.process_async(np.zeros(BLOCK, np.float64))
    awaitable = detector.process_async(np.zeros(BLOCK, np.float32))
    with pytest.raises(zav_sdk.NotInitializedError):
        await awaitable
    await detector.initialize_async(config())
    with pytest.raises(zav_sdk.AudioConfigMismatchError):
        await detector.process_async(np.zeros(BLOCK + 1, np.float32))
    await detector.process_async(np.zeros(BLOCK, np.float32))


def test_enhancement_model_is_refused(write_model):
    model = zav_sdk.Model.from_file(write_model(passthrough_container(16000, 160)))
    with pytest.raises(zav_sdk.ModelTypeUnsupportedError):
        zav_sdk.VadAsync(model)


def test_constructor_with_unsupported_config_raises(vad_model):
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
        zav_sdk.VadAsync(vad_model, zav_sdk.ProcessorConfig(7999, BLOCK))
