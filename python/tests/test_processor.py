"""Processor, ProcessorConfig, ProcessorParameter and ProcessorContext through the public Python API."""

import gc
import threading
import warnings
import weakref

import numpy as np
import pytest

import zav_sdk
from conftest import passthrough_container

P = zav_sdk.ProcessorParameter


@pytest.fixture
def model(write_model):
    return zav_sdk.Model.from_file(write_model(passthrough_container(48000, 480)))


def impulse_response(processor, block_sizes, length):
    """Feeds a unit impulse at sample 0 followed by silence; returns the concatenated output."""
    total = sum(block_sizes)
    signal = np.zeros(max(total, length), dtype=np.float32)
    signal[0] = 1.0
    out, position = [], 0
    for size in block_sizes:
        out.append(processor.process(signal[position:position + size]))
        position += size
    return np.concatenate(out)


# ---- ProcessorConfig ----

def test_config_values_repr_and_attributes():
    config = zav_sdk.ProcessorConfig(48000, 480)
    assert (config.sample_rate, config.block_size, config.variable_block_size) == (48000, 480, False)
    assert repr(config) == "ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false)"
    config.variable_block_size = True
    config.block_size = 2**63
    assert repr(config) == f"ProcessorConfig(sample_rate=48000, block_size={2**63}, variable_block_size=true)"
    with pytest.raises(OverflowError):
        config.block_size = -1
    with pytest.raises(OverflowError):
        config.sample_rate = 2**32
    with pytest.raises(TypeError, match="argument 'variable_block_size'"):
        config.variable_block_size = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del config.sample_rate
    assert config != zav_sdk.ProcessorConfig(48000, 2**63, True)
    unchecked = zav_sdk.ProcessorConfig(sample_rate=1, block_size=0, variable_block_size=False)
    assert unchecked.sample_rate == 1


def test_optimal_config(model):
    config = zav_sdk.ProcessorConfig.optimal(model)
    assert (config.sample_rate, config.block_size, config.variable_block_size) == (48000, 480, False)
    assert zav_sdk.ProcessorConfig.optimal(model, sample_rate=44100).block_size == 441
    custom = zav_sdk.ProcessorConfig.optimal(model, sample_rate=48000, block_size=512,
                                             variable_block_size=True)
    assert (custom.sample_rate, custom.block_size, custom.variable_block_size) == (48000, 512, True)
    with pytest.raises(OverflowError):
        zav_sdk.ProcessorConfig.optimal(model, sample_rate=-1)
    with pytest.raises(TypeError):
        zav_sdk.ProcessorConfig.optimal("not a model")


# ---- ProcessorParameter ----

def test_parameter_members_compare_with_ints_only_for_equality():
    assert P.Bypass == 0 and P.EnhancementLevel == 1 and P.VoiceGain == 2
    assert P.EnhancementLevel != P.Bypass
    assert P.Bypass == P.Bypass and not (P.Bypass != 0)
    assert int(P.EnhancementLevel) == 1
    assert repr(P.Bypass) == "ProcessorParameter.Bypass"
    assert repr(P.VoiceGain) == "ProcessorParameter.VoiceGain"
    with pytest.raises(TypeError):
        P.Bypass < 1
    with pytest.raises(TypeError):
        hash(P.Bypass)
    with pytest.raises(TypeError):
        {P.Bypass: 1}
    with pytest.raises(TypeError):
        P()


# ---- Processor construction and initialization ----

def test_process_before_initialize_raises_not_initialized(model):
    processor = zav_sdk.Processor(model)
    with pytest.raises(zav_sdk.NotInitializedError) as raised:
        processor.process(np.zeros(480, dtype=np.float32))
    assert raised.value.message == "Handle must be initialized before calling this operation."


@pytest.mark.parametrize("config", [(7999, 480), (192001, 480), (48000, 0)], ids=str)
def test_unsupported_configs(model, config):
    processor = zav_sdk.Processor(model)
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
        processor.initialize(zav_sdk.ProcessorConfig(*config))
    with pytest.raises(zav_sdk.NotInitializedError):
        processor.process(np.zeros(480, dtype=np.float32))
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
        zav_sdk.Processor(model, zav_sdk.ProcessorConfig(*config))


def test_failed_initialize_keeps_the_processor_usable(model):
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480))
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
        processor.initialize(zav_sdk.ProcessorConfig(1000, 480))
    # The Python mark stays set; the core reports the failed configuration itself.
    with pytest.raises(zav_sdk.NotInitializedError):
        processor.process(np.zeros(480, dtype=np.float32))
    processor.initialize(zav_sdk.ProcessorConfig(48000, 480))
    assert processor.process(np.zeros(480, dtype=np.float32)).shape == (480,)


def test_constructor_argument_types(model):
    with pytest.raises(TypeError, match="argument 'model'"):
        zav_sdk.Processor("model")
    with pytest.raises(TypeError, match="argument 'config'"):
        zav_sdk.Processor(model, config=(48000, 480))
    with pytest.raises(TypeError, match="argument 'otel_config'"):
        zav_sdk.Processor(model, otel_config=object())


def test_vad_model_is_refused(fixture_dir):
    vad_model = zav_sdk.Model.from_file(fixture_dir / "dfnvad.zavmodel")
    with pytest.raises(zav_sdk.ModelTypeUnsupportedError) as raised:
        zav_sdk.Processor(vad_model)
    assert raised.value.message == "The model type is not supported by the requested API."


# ---- Audio handling ----

@pytest.mark.parametrize("audio", [np.zeros(480, dtype=np.float64), np.zeros((1, 480), dtype=np.float32),
                                   [0.0] * 480, np.zeros(480, dtype=">f4")], ids=["f64", "2d", "list", "be"])
def test_process_accepts_only_one_dimensional_float32_arrays(model, audio):
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig.optimal(model))
    with pytest.raises(TypeError, match="argument 'audio'"):
        processor.process(audio)


def test_strided_views_give_the_same_result_and_the_input_is_untouched(model):
    rng = np.random.default_rng(3)
    source = rng.standard_normal(480 * 3 * 6).astype(np.float32)
    views = {"contiguous": None, "step3": source[::3], "reversed": source[::-1][::3],
             "readonly": None}
    results = {}
    for name, view in views.items():
        processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480))
        data = view if view is not None else source[::3].copy()
        if name == "readonly":
            data.setflags(write=False)
        if name == "reversed":
            np.testing.assert_array_equal(data, source[::-1][::3])
        before = data.copy()
        out = [processor.process(data[i * 480:(i + 1) * 480]) for i in range(len(data) // 480)]
        np.testing.assert_array_equal(data, before)
        assert all(o.dtype == np.float32 and o.shape == (480,) for o in out)
        results[name] = (np.concatenate(out), before)
    reference = results["contiguous"][0]
    np.testing.assert_array_equal(results["step3"][0], reference)
    np.testing.assert_array_equal(results["readonly"][0], reference)
    # The reversed view is different audio; it must equal processing its own contiguous copy.
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480))
    copy = np.ascontiguousarray(results["reversed"][1])
    own = np.concatenate([processor.process(copy[i * 480:(i + 1) * 480]) for i in range(len(copy) // 480)])
    np.testing.assert_array_equal(results["reversed"][0], own)


def test_empty_block(model):
    fixed = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480))
    with pytest.raises(zav_sdk.AudioConfigMismatchError) as raised:
        fixed.process(np.zeros(0, dtype=np.float32))
    assert raised.value.message == ("Audio block configuration differs from the one provided during "
                                    "initialization")
    variable = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480, True))
    out = variable.process(np.zeros(0, dtype=np.float32))
    assert out.shape == (0,) and out.dtype == np.float32


def test_wrong_block_length_raises_mismatch_and_loses_nothing(model):
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 512))
    delay = processor.get_context().get_audio_delay()
    rng = np.random.default_rng(5)
    signal = rng.standard_normal(512 * 10).astype(np.float32)
    out = []
    for i in range(10):
        if i == 4:
            with pytest.raises(zav_sdk.AudioConfigMismatchError):
                processor.process(np.ones(511, dtype=np.float32))
        out.append(processor.process(signal[i * 512:(i + 1) * 512]))
    out = np.concatenate(out)
    np.testing.assert_allclose(out[delay:], signal[:out.size - delay], atol=1e-5)


# ---- Delay ----

DELAY_CASES = [
    # (model rate, hop, caller rate, block size, variable)
    (48000, 480, 48000, 480, False),
    (48000, 480, 48000, 512, False),
    (48000, 480, 48000, 256, False),
    (48000, 480, 48000, 240, False),
    (48000, 480, 48000, 441, False),
    (48000, 480, 44100, 441, False),
    (48000, 480, 16000, 160, False),
    (48000, 480, 96000, 960, False),
    (16000, 160, 16000, 160, False),
    (16000, 160, 48000, 480, False),
    (48000, 480, 48000, 480, True),
    (16000, 160, 22050, 300, True),
]


@pytest.mark.parametrize("model_rate,hop,rate,block,variable", DELAY_CASES, ids=str)
def test_impulse_comes_out_exactly_after_the_reported_delay(write_model, model_rate, hop, rate, block,
                                                            variable):
    model = zav_sdk.Model.from_file(write_model(passthrough_container(model_rate, hop)))
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(rate, block, variable))
    delay = processor.get_context().get_audio_delay()
    rng = np.random.default_rng(block)
    length = delay + 4 * block + 1000
    if variable:
        sizes = []
        while sum(sizes) < length:
            sizes.append(int(rng.integers(0, block + 1)))
    else:
        sizes = [block] * (length // block + 1)
    out = impulse_response(processor, sizes, length)
    peak = int(np.argmax(np.abs(out)))
    assert peak == delay
    if rate <= model_rate:
        assert out[peak] == pytest.approx(1.0, abs=1e-5)
        assert np.max(np.abs(np.delete(out, peak))) < 1e-5
    else:
        # Above the model's Nyquist frequency the wet output is zero: the impulse comes out band-limited,
        # still centred on the delay.
        assert 0.3 < out[peak] < 1.0


def test_delay_values(write_model):
    model = zav_sdk.Model.from_file(write_model(passthrough_container(48000, 480)))
    base = zav_sdk.Processor(model).get_context().get_audio_delay()
    assert base == 480  # frame of 960 minus the hop, no look-ahead
    for block, extra in [(480, 0), (960, 0), (512, 448), (256, 448), (240, 240), (441, 477)]:
        processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, block))
        assert processor.get_context().get_audio_delay() == base + extra, block
    variable = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480, True))
    assert variable.get_context().get_audio_delay() == base + 479


def test_lookahead_adds_to_the_delay(write_model):
    model = zav_sdk.Model.from_file(write_model(passthrough_container(48000, 480, lookahead=2)))
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480))
    assert processor.get_context().get_audio_delay() == 480 + 2 * 480
    # The dry path is delayed by the network's look-ahead too (a Passthrough network itself has none,
    # so the bypassed signal shows it).
    processor.get_context().set_parameter(P.Bypass, 1.0)
    out = impulse_response(processor, [480] * 6, 2880)
    assert int(np.argmax(out)) == 1440 and out[1440] == 1.0


# ---- Context ----

def test_context_parameters(model):
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig.optimal(model))
    context = processor.get_context()
    assert context.get_parameter(P.Bypass) == 0.0
    assert context.get_parameter(P.EnhancementLevel) == 1.0
    context.set_parameter(P.Bypass, 0.3)
    assert context.get_parameter(P.Bypass) == 1.0
    context.set_parameter(parameter=P.EnhancementLevel, value=0.25)
    assert processor.get_context().get_parameter(P.EnhancementLevel) == 0.25
    for bad in (1.5, -0.01, float("nan")):
        with pytest.raises(zav_sdk.ParameterOutOfRangeError):
            context.set_parameter(P.EnhancementLevel, bad)
    assert context.get_parameter(P.EnhancementLevel) == 0.25
    context.set_parameter(P.EnhancementLevel, 1)  # ints convert
    with pytest.raises(TypeError, match="argument 'parameter'"):
        context.set_parameter(1, 0.5)
    with pytest.raises(TypeError, match="argument 'value'"):
        context.set_parameter(P.EnhancementLevel, "high")


def test_model_default_level_is_the_initial_level(write_model):
    model = zav_sdk.Model.from_file(write_model(passthrough_container(default_level=0.4, level_scale=2.0)))
    context = zav_sdk.Processor(model).get_context()
    assert context.get_parameter(P.EnhancementLevel) == pytest.approx(0.4)


def test_deprecations(model):
    context = zav_sdk.Processor(model).get_context()
    voice_gain = "ProcessorParameter.VoiceGain is deprecated and has no effect"
    with pytest.warns(DeprecationWarning, match=voice_gain):
        assert context.get_parameter(P.VoiceGain) == 1.0
    with pytest.warns(DeprecationWarning, match="ProcessorParameter.VoiceGain is deprecated"):
        context.set_parameter(P.VoiceGain, 3.0)
    alias = r"parameter\(\) is deprecated, use get_parameter\(\) instead"
    with pytest.warns(DeprecationWarning, match=alias):
        assert context.parameter(P.EnhancementLevel) == 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            context.parameter(P.EnhancementLevel)


def test_bypass_and_level_zero_keep_the_delay(model):
    rng = np.random.default_rng(11)
    signal = rng.standard_normal(480 * 12).astype(np.float32)
    for parameter, value in [(P.Bypass, 1.0), (P.EnhancementLevel, 0.0)]:
        processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480))
        delay = processor.get_context().get_audio_delay()
        processor.get_context().set_parameter(parameter, value)
        out = np.concatenate([processor.process(signal[i * 480:(i + 1) * 480]) for i in range(12)])
        np.testing.assert_array_equal(out[delay:], signal[:out.size - delay])


def test_reset_restarts_with_silence(model):
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 512))
    context = processor.get_context()
    delay = context.get_audio_delay()
    ones = np.ones(512, dtype=np.float32)
    for _ in range(6):
        processor.process(ones)
    context.reset()
    context.reset()
    out = np.concatenate([processor.process(ones) for _ in range(6)])
    buffering = delay - 480  # the part of the delay held in the output ring
    assert buffering == 448
    assert np.all(out[:buffering] == 0.0), "the output ring restarts with its latency zeros"
    np.testing.assert_allclose(out[:delay], 0.0, atol=1e-5)
    np.testing.assert_allclose(out[delay:], 1.0, atol=1e-5)


# ---- Lifetime and threads ----

def test_handles_can_be_released_in_any_order(write_model):
    path = write_model(passthrough_container(48000, 480))
    model = zav_sdk.Model.from_file(path)
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480))
    context = processor.get_context()
    model_ref = weakref.ref(model)
    del model
    gc.collect()
    assert model_ref() is None
    assert processor.process(np.ones(480, dtype=np.float32)).shape == (480,)
    processor_ref = weakref.ref(processor)
    del processor
    gc.collect()
    assert processor_ref() is None
    context.set_parameter(P.EnhancementLevel, 0.5)
    assert context.get_parameter(P.EnhancementLevel) == 0.5
    assert context.get_audio_delay() == 480
    context.reset()
    with open("/proc/self/maps") as maps:
        assert str(path) not in maps.read()


def test_other_threads_progress_while_process_runs_and_second_call_is_refused(write_model):
    # A large variable block keeps the core busy for a while with the interpreter lock released.
    model = zav_sdk.Model.from_file(write_model(passthrough_container(48000, 480)))
    block = 48000 * 20
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, block, True))
    audio = np.zeros(block, dtype=np.float32)
    started, finished = threading.Event(), threading.Event()
    ticks, errors = [], []

    def run():
        started.set()
        done = 0
        while done < 3:
            try:
                processor.process(audio)
                done += 1
            except RuntimeError:
                pass  # the main thread's short call held the processor at that moment
        finished.set()

    worker = threading.Thread(target=run)
    worker.start()
    started.wait()
    while not finished.is_set():
        ticks.append(1)
        try:
            processor.process(audio[:10])
        except RuntimeError as error:
            errors.append(str(error))
    worker.join()
    assert len(ticks) > 1, "the main thread kept running while the worker processed"
    assert errors and set(errors) == {"Already borrowed"}


def test_contexts_work_from_other_threads_while_processing(model):
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480))
    stop = threading.Event()
    failures = []

    def control():
        context = contexts.pop()
        values = np.linspace(0, 1, 7)
        i = 0
        while not stop.is_set():
            try:
                context.set_parameter(P.EnhancementLevel, float(values[i % 7]))
                context.set_parameter(P.Bypass, float(i % 2))
                if i % 5 == 0:
                    context.reset()
                assert context.get_audio_delay() == 480
            except Exception as error:  # noqa: BLE001 - collected for the assertion below
                failures.append(error)
            i += 1

    contexts = [processor.get_context() for _ in range(3)]
    threads = [threading.Thread(target=control) for _ in range(3)]
    for thread in threads:
        thread.start()
    audio = np.ones(480, dtype=np.float32)
    for _ in range(2000):
        assert processor.process(audio).shape == (480,)
    stop.set()
    for thread in threads:
        thread.join()
    assert failures == []


def test_failed_constructor_with_config_leaves_no_core_processor(write_model):
    # A core processor holds a model reference, which keeps the file mapped: if the failed constructor
    # left one behind, the mapping would outlive the Python model.
    path = write_model(passthrough_container(48000, 480))
    model = zav_sdk.Model.from_file(path)
    for _ in range(3):
        with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
            zav_sdk.Processor(model, zav_sdk.ProcessorConfig(1000, 480))
    del model
    gc.collect()
    with open("/proc/self/maps") as maps:
        assert str(path) not in maps.read()
