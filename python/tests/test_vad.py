"""Vad, VadContext and VadParameter through the public Python API, with a DfnVad model from the writer."""

import gc
import weakref

import numpy as np
import pytest

import zav_sdk
from conftest import passthrough_container

V = zav_sdk.VadParameter
# The dfnvad fixture: 16 kHz, hop 16, defaults sensitivity 0.6, minimum speech 0.25 s, hold 0.1 s.
HOP = 16


@pytest.fixture
def vad_model(fixture_dir):
    return zav_sdk.Model.from_file(fixture_dir / "dfnvad.zavmodel")


def speech_like(length, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(length) / 16000
    return (0.3 * np.sin(2 * np.pi * 300 * t) * (np.sin(2 * np.pi * 3 * t) > 0)
            + 0.05 * rng.standard_normal(length)).astype(np.float32)


def probabilities(vad, audio, block):
    context = vad.get_context()
    seen = []
    for start in range(0, audio.size - block + 1, block):
        vad.process(audio[start:start + block])
        seen.append((context.raw_vad_probability(), context.is_speech_detected()))
    return seen


def test_parameter_enumeration():
    assert V.SpeechHoldDuration == 0 and V.Sensitivity == 1 and V.MinimumSpeechDuration == 2
    assert repr(V.MinimumSpeechDuration) == "VadParameter.MinimumSpeechDuration"
    assert V.Sensitivity != V.SpeechHoldDuration
    with pytest.raises(TypeError):
        {V.Sensitivity: 1}
    with pytest.raises(TypeError):
        V.Sensitivity > 0


def test_wrong_model_kinds_are_refused(write_model, vad_model):
    enhancement = zav_sdk.Model.from_file(write_model(passthrough_container(16000, 160)))
    with pytest.raises(zav_sdk.ModelTypeUnsupportedError):
        zav_sdk.Vad(enhancement)
    with pytest.raises(zav_sdk.ModelTypeUnsupportedError):
        zav_sdk.Processor(vad_model)


def test_process_rules(vad_model):
    vad = zav_sdk.Vad(vad_model)
    with pytest.raises(zav_sdk.NotInitializedError):
        vad.process(np.zeros(HOP, dtype=np.float32))
    vad.initialize(zav_sdk.ProcessorConfig.optimal(vad_model))
    assert vad.process(np.zeros(HOP, dtype=np.float32)) is None
    with pytest.raises(zav_sdk.AudioConfigMismatchError):
        vad.process(np.zeros(HOP + 1, dtype=np.float32))
    with pytest.raises(TypeError, match="argument 'audio'"):
        vad.process(np.zeros(HOP, dtype=np.float64))
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
        zav_sdk.Vad(vad_model, zav_sdk.ProcessorConfig(7999, HOP))


def test_defaults_ranges_and_stored_values(vad_model):
    context = zav_sdk.Vad(vad_model, zav_sdk.ProcessorConfig(16000, HOP)).get_context()
    assert context.get_parameter(V.Sensitivity) == pytest.approx(0.6)
    assert context.get_parameter(V.MinimumSpeechDuration) == pytest.approx(0.25)
    assert context.get_parameter(V.SpeechHoldDuration) == pytest.approx(0.1)
    # Not a multiple of the 1 ms model window: the detector rounds, the stored value reads back exactly.
    context.set_parameter(V.SpeechHoldDuration, 0.0123456)
    assert context.get_parameter(V.SpeechHoldDuration) == np.float32(0.0123456)
    for parameter, bad in [(V.Sensitivity, 1.01), (V.Sensitivity, float("nan")),
                           (V.MinimumSpeechDuration, 1.5), (V.SpeechHoldDuration, -0.1)]:
        with pytest.raises(zav_sdk.ParameterOutOfRangeError):
            context.set_parameter(parameter, bad)
    assert context.get_parameter(V.Sensitivity) == pytest.approx(0.6)
    with pytest.warns(DeprecationWarning, match=r"parameter\(\) is deprecated"):
        assert context.parameter(V.MinimumSpeechDuration) == pytest.approx(0.25)
    assert context.get_prediction_delay() >= 0


def test_caller_array_untouched_and_strided_view_matches_its_copy(vad_model):
    source = speech_like(HOP * 3 * 200)
    strided = source[::3]
    before = strided.copy()
    source_before = source.copy()
    config = zav_sdk.ProcessorConfig(16000, HOP)
    from_view = probabilities(zav_sdk.Vad(vad_model, config), strided, HOP)
    from_copy = probabilities(zav_sdk.Vad(vad_model, config), np.ascontiguousarray(strided), HOP)
    np.testing.assert_array_equal(strided, before)
    np.testing.assert_array_equal(source, source_before)
    assert from_view == from_copy
    assert any(p != 0.0 for p, _ in from_view), "the detector published probabilities"


@pytest.mark.parametrize("layout", ["contiguous", "strided"])
@pytest.mark.parametrize("frames,accepted", [(HOP * 2, True), (HOP, True), (HOP * 2 + 1, False)],
                         ids=["block", "shorter", "longer"])
def test_frame_counts_follow_the_configuration_whatever_the_layout(vad_model, layout, frames, accepted):
    vad = zav_sdk.Vad(vad_model, zav_sdk.ProcessorConfig(16000, HOP * 2, variable_block_size=True))
    source = speech_like(frames * 2)
    block = source[::2] if layout == "strided" else source[:frames]
    if accepted:
        vad.process(block)
    else:
        with pytest.raises(zav_sdk.AudioConfigMismatchError):
            vad.process(block)


def test_reset_is_visible_at_once_and_contexts_outlive_the_detector(vad_model):
    vad = zav_sdk.Vad(vad_model, zav_sdk.ProcessorConfig(16000, HOP))
    context = vad.get_context()
    context.set_parameter(V.Sensitivity, 0.0)
    context.set_parameter(V.MinimumSpeechDuration, 0.0)
    audio = speech_like(HOP * 50)
    for start in range(0, audio.size, HOP):
        vad.process(audio[start:start + HOP])
    assert context.raw_vad_probability() > 0.0
    assert context.is_speech_detected()
    context.reset()
    assert context.is_speech_detected() is False
    assert context.raw_vad_probability() == 0.0
    vad_ref = weakref.ref(vad)
    del vad
    gc.collect()
    assert vad_ref() is None
    assert context.get_parameter(V.Sensitivity) == 0.0
    context.set_parameter(V.Sensitivity, 0.5)
    assert context.is_speech_detected() is False
