"""analyzer_pair, Collector, Analyzer, AnalysisResult and FileAnalyzer through the public Python API, with
analysis models from the project's writer, checked against the NumPy references of the STFT and of the
analysis networks."""

import math
import sys
import threading
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

import zav_sdk
from conftest import passthrough_container

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "libs" / "nerva" / "custom_layers" / "tests"))
sys.path.insert(0, str(ROOT / "core" / "dsp" / "tests"))

import analysis_reference as network_ref  # noqa: E402
import stft_reference  # noqa: E402
from tools.zavmodel import builders, fixtures  # noqa: E402
from tools.zavmodel.records import Analysis, ModelContainer  # noqa: E402
from tools.zavmodel.writer import write_file  # noqa: E402

# Both models: 16 kHz, fft 32 / hop 16 (17 bins); heads ending in Sigmoid.
RATE = 16000
HOP = 16
BINS = 17
FIELDS = ["risk_score", "speaker_reverb", "speaker_loudness", "interfering_speech", "noise",
          "codec_degradation", "packet_loss"]
# Analysis settings of the two models: max_frames, min_frames, risk weights.
MODELS = {"observability_unet": (32, 4, [0.0, 1.0, 0.0]), "audio_insight_crnn": (64, 8, [0.5, 0.25, 0.25])}
RELATIVE_TOLERANCE = 1e-4


def speech_like(length, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(length) / RATE
    return (0.3 * np.sin(2 * np.pi * 300 * t) * (np.sin(2 * np.pi * 3 * t) > 0)
            + 0.05 * rng.standard_normal(length)).astype(np.float32)


def reference_snapshot(audio, max_frames):
    """The reference STFT of every hop of `audio`, the newest max_frames frames oldest first, zeros after."""
    framing = stft_reference.model(RATE, 32, 32, HOP, stft_reference.PERIODIC)
    derived = stft_reference.derive(framing, RATE)
    window = stft_reference.hann(stft_reference.PERIODIC, derived["window_size"], derived["fft_size"])
    spectra = stft_reference.analyze_all(audio, window, derived)[-max_frames:]
    snapshot = np.zeros((max_frames, BINS), dtype=np.complex64)
    snapshot[:len(spectra)] = spectra.reshape(-1, BINS)
    return snapshot


@pytest.fixture(scope="module")
def analysis_models(tmp_path_factory):
    """Directory of the two analysis models and their records: builders' random weights made lively
    (larger linear weights, batch norms calibrated on speech-like audio) so that scores follow the audio."""
    directory = tmp_path_factory.mktemp("analysis")
    records = {}
    for name, (max_frames, min_frames, weights) in MODELS.items():
        rng = np.random.default_rng(zlib.crc32(name.encode()))
        if name == "observability_unet":
            record = builders.random_observability_unet(rng)
        else:
            record = builders.random_audio_insight_crnn(rng)
        sample = reference_snapshot(speech_like(max_frames * HOP, seed=100), max_frames)
        network_ref.enliven(record, BINS, network_ref.magnitudes(sample))
        metadata = Analysis(fixtures.SMALL_STFT, max_frames, min_frames, weights)
        write_file(directory / f"{name}.zavmodel", ModelContainer(
            name, fixtures.SCRATCH_ARENA, fixtures.STACK_ARENA, fixtures.HEAP_ARENA, record, metadata))
        records[name] = record
    return directory, records


@pytest.fixture(params=sorted(MODELS))
def model_name(request):
    return request.param


@pytest.fixture
def model(analysis_models, model_name):
    return zav_sdk.Model.from_file(analysis_models[0] / f"{model_name}.zavmodel")


@pytest.fixture
def unet(analysis_models):
    return zav_sdk.Model.from_file(analysis_models[0] / "observability_unet.zavmodel")


@pytest.fixture
def expected_scores(analysis_models):
    """expected_scores(model name, audio): what a fresh pair fed `audio` in hops must report, from the
    reference STFT and the reference network."""
    def expected(name, audio):
        max_frames, _, weights = MODELS[name]
        snapshot = reference_snapshot(audio, max_frames)
        raw = network_ref.build(analysis_models[1][name], BINS).forward(network_ref.magnitudes(snapshot))
        interfering = raw[6] if math.isnan(max(raw[6], raw[7])) else max(raw[6], raw[7])
        return np.array([network_ref.risk_score(raw, weights), raw[3], raw[4], interfering, raw[5], raw[8],
                         raw[9]])
    return expected


def configured_pair(model, block=HOP, variable=False):
    collector, analyzer = zav_sdk.analyzer_pair(model)
    collector.initialize(zav_sdk.ProcessorConfig(RATE, block, variable))
    return collector, analyzer


def scores(result):
    return np.array([getattr(result, name) for name in FIELDS])


# ---------------------------------------------------------------- the pair and its argument checks


def test_pair_types_and_no_constructors(model):
    collector, analyzer = zav_sdk.analyzer_pair(model)
    assert type(collector) is zav_sdk.Collector and type(analyzer) is zav_sdk.Analyzer
    for cls in (zav_sdk.Collector, zav_sdk.Analyzer, zav_sdk.AnalysisResult):
        with pytest.raises(TypeError):
            cls()


def test_pair_refuses_models_that_are_not_analysis_models(write_model):
    model = zav_sdk.Model.from_file(write_model(passthrough_container(16000, 160)))
    with pytest.raises(zav_sdk.ModelTypeUnsupportedError):
        zav_sdk.analyzer_pair(model)
    with pytest.raises(zav_sdk.ModelTypeUnsupportedError):
        zav_sdk.FileAnalyzer(model)


@pytest.mark.parametrize("call, error, text", [
    (lambda m: zav_sdk.analyzer_pair(None), TypeError, "model"),
    (lambda m: zav_sdk.analyzer_pair(model=None), TypeError, "model"),
    (lambda m: zav_sdk.analyzer_pair(m)[0].initialize(None), TypeError, "config"),
    (lambda m: zav_sdk.analyzer_pair(m)[0].initialize(config=(16000, 16)), TypeError, "config"),
    (lambda m: configured_pair(m)[0].buffer([0.0] * HOP), TypeError, "buffer"),
    (lambda m: configured_pair(m)[0].buffer(np.zeros(HOP)), TypeError, "buffer"),
    (lambda m: configured_pair(m)[0].buffer(np.zeros((1, HOP), np.float32)), TypeError, "buffer"),
    (lambda m: configured_pair(m)[0].buffer(audio=np.zeros(HOP, np.float32)), TypeError, "buffer"),
    (lambda m: zav_sdk.FileAnalyzer(m).analyze(np.zeros(10), RATE), TypeError, "audio"),
    (lambda m: zav_sdk.FileAnalyzer(m).analyze(np.zeros(10, np.float32), -1), OverflowError, None),
    (lambda m: zav_sdk.FileAnalyzer(m).analyze(np.zeros(10, np.float32), 2 ** 32), OverflowError, None),
    (lambda m: zav_sdk.FileAnalyzer(m).analyze(np.zeros(10, np.float32), RATE, -5), OverflowError, None),
    (lambda m: zav_sdk.FileAnalyzer(m).analyze(np.zeros(10, np.float32), RATE, 1.5), TypeError, None),
], ids=["pair_none", "pair_keyword_none", "initialize_none", "initialize_tuple", "buffer_list",
        "buffer_float64", "buffer_2d", "buffer_wrong_keyword", "file_float64", "file_negative_rate",
        "file_rate_too_large", "file_negative_step", "file_float_step"])
def test_argument_checks(unet, call, error, text):
    with pytest.raises(error) as raised:
        call(unet)
    if text is not None:
        assert text in str(raised.value)


def test_arguments_by_keyword(unet):
    collector, analyzer = zav_sdk.analyzer_pair(model=unet)
    collector.initialize(config=zav_sdk.ProcessorConfig(RATE, HOP))
    collector.buffer(buffer=np.zeros(HOP, np.float32))
    file_analyzer = zav_sdk.FileAnalyzer(model=unet)
    results = file_analyzer.analyze(audio=np.zeros(10, np.float32), sample_rate=RATE, step_samples=None)
    assert len(results) == 1


# ---------------------------------------------------------------- collector rules


@pytest.mark.parametrize("config, calls, errors", [
    (None, [HOP], [zav_sdk.NotInitializedError]),
    ((7999, HOP, False), [HOP], [zav_sdk.NotInitializedError]),
    ((192001, HOP, False), [HOP], [zav_sdk.NotInitializedError]),
    ((RATE, HOP, False), [HOP, HOP - 1, HOP + 1],
     [None, zav_sdk.AudioConfigMismatchError, zav_sdk.AudioConfigMismatchError]),
    ((RATE, HOP, True), [HOP, 5, 0, HOP + 1], [None, None, None, zav_sdk.AudioConfigMismatchError]),
    ((44100, 441, False), [441, 441], [None, None]),
], ids=["never_initialized", "rate_7999", "rate_192001", "fixed_block", "variable_block", "resampled"])
def test_collector_configuration_and_block_rules(unet, config, calls, errors):
    collector, analyzer = zav_sdk.analyzer_pair(unet)
    if config is not None:
        if config[0] in (7999, 192001):
            with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
                collector.initialize(zav_sdk.ProcessorConfig(*config))
        else:
            collector.initialize(zav_sdk.ProcessorConfig(*config))
    for length, error in zip(calls, errors):
        block = speech_like(length)
        if error is None:
            collector.buffer(block)
        else:
            with pytest.raises(error):
                collector.buffer(block)
    assert isinstance(analyzer.analyze_buffered(), zav_sdk.AnalysisResult)


def test_buffer_leaves_the_array_unchanged(unet):
    collector, _ = configured_pair(unet)
    block = speech_like(2 * HOP)
    original = block.copy()
    collector.buffer(block[:HOP])
    collector.buffer(block[::2])  # strided view: copied before the core sees it
    view = block[::-1][:HOP]
    view.flags.writeable = False
    collector.buffer(view)
    np.testing.assert_array_equal(block, original)


# ---------------------------------------------------------------- analyses against the references


@pytest.mark.parametrize("hops", [0, 5, 31, 33, 150],
                         ids=["no_audio", "partial", "one_short", "overfull", "long_overfull"])
def test_analysis_matches_the_reference_pipeline(model, model_name, hops, expected_scores):
    audio = speech_like(hops * HOP, seed=hops)
    collector, analyzer = configured_pair(model)
    for start in range(0, audio.size, HOP):
        collector.buffer(audio[start:start + HOP])
    got = scores(analyzer.analyze_buffered())
    expected = expected_scores(model_name, audio)
    assert np.abs(got - expected).max() <= RELATIVE_TOLERANCE * np.abs(expected).max()
    if hops:
        # The scores follow the audio, so the comparison above is a strong one.
        assert np.abs(expected - expected_scores(model_name, audio[:0])).max() > 1e-3


def test_reset_gives_silence_until_the_next_buffer_call(unet, expected_scores):
    silence = scores(zav_sdk.analyzer_pair(unet)[1].analyze_buffered())
    collector, analyzer = configured_pair(unet)
    audio = speech_like(40 * HOP, seed=3)
    for start in range(0, audio.size, HOP):
        collector.buffer(audio[start:start + HOP])
    assert np.abs(scores(analyzer.analyze_buffered()) - silence).max() > 1e-4
    analyzer.reset()
    np.testing.assert_array_equal(scores(analyzer.analyze_buffered()), silence)
    # The first call after the request starts a fresh history holding only its own audio.
    tail = audio[-HOP:]
    collector.buffer(tail)
    got = scores(analyzer.analyze_buffered())
    expected = expected_scores("observability_unet", tail)
    assert np.abs(got - expected).max() <= RELATIVE_TOLERANCE * np.abs(expected).max()


def test_recurrent_state_carries_over_until_reset(analysis_models):
    model = zav_sdk.Model.from_file(analysis_models[0] / "audio_insight_crnn.zavmodel")
    _, analyzer = zav_sdk.analyzer_pair(model)
    first, second = scores(analyzer.analyze_buffered()), scores(analyzer.analyze_buffered())
    assert np.abs(first - second).max() > 1e-6
    analyzer.reset()
    np.testing.assert_array_equal(scores(analyzer.analyze_buffered()), first)


# ---------------------------------------------------------------- AnalysisResult


def test_result_attributes_lie_in_range_and_repr_is_shortest(model):
    collector, analyzer = configured_pair(model)
    audio = speech_like(20 * HOP)
    for start in range(0, audio.size, HOP):
        collector.buffer(audio[start:start + HOP])
    result = analyzer.analyze_buffered()
    text = repr(result)
    assert text.startswith("AnalysisResult(") and text.endswith(")")
    pairs = [item.split("=") for item in text[len("AnalysisResult("):-1].split(", ")]
    assert [name for name, _ in pairs] == FIELDS
    for name, value in pairs:
        attribute = getattr(result, name)
        assert 0.0 <= attribute <= 1.0
        assert np.float32(attribute) == attribute  # a 32-bit value
        assert value == np.format_float_positional(np.float32(attribute), unique=True, trim="0")
        assert "e" not in value
    with pytest.raises(AttributeError):
        result.noise = 0.5
    assert result != analyzer.analyze_buffered()


# ---------------------------------------------------------------- FileAnalyzer

FILE_CASES = [
    ("3_s_one_padded_window", 3 * RATE, RATE, None, 1),
    ("12_s_no_step", 12 * RATE, RATE, None, 2),
    ("12_s_step_1_s", 12 * RATE, RATE, RATE, 8),
    ("exactly_5_s", 5 * RATE, RATE, None, 1),
    ("5_s_plus_1", 5 * RATE + 1, RATE, 1, 2),
    ("empty", 0, RATE, None, 1),
    ("8_khz_7_s_step_half_s", 7 * 8000, 8000, 4000, 5),
]


@pytest.mark.parametrize("samples, rate, step, count", [c[1:] for c in FILE_CASES],
                         ids=[c[0] for c in FILE_CASES])
def test_file_analyzer_window_count(unet, samples, rate, step, count):
    results = zav_sdk.FileAnalyzer(unet).analyze(speech_like(samples), rate, step)
    assert len(results) == count
    assert all(isinstance(r, zav_sdk.AnalysisResult) for r in results)


@pytest.mark.parametrize("rate, step", [(RATE, 0), (0, None), (0, 16000)],
                         ids=["step_0", "rate_0", "rate_0_step"])
def test_file_analyzer_refuses_zero_rate_and_step(unet, rate, step):
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError) as raised:
        zav_sdk.FileAnalyzer(unet).analyze(speech_like(RATE), rate, step)
    assert str(raised.value)


def test_file_analyzer_windows_see_their_own_audio(model):
    analyzer = zav_sdk.FileAnalyzer(model)
    audio = speech_like(12 * RATE, seed=9)
    windows = analyzer.analyze(audio, RATE)
    # Each window starts from a reset pair: the same as analysing that window's audio alone, and audio
    # shorter than a window is the same as that audio followed by zeros.
    np.testing.assert_array_equal(scores(analyzer.analyze(audio[:5 * RATE], RATE)[0]), scores(windows[0]))
    np.testing.assert_array_equal(scores(analyzer.analyze(audio[5 * RATE:10 * RATE], RATE)[0]),
                                  scores(windows[1]))
    short = audio[:3 * RATE]
    padded = np.concatenate([short, np.zeros(2 * RATE, np.float32)])
    np.testing.assert_array_equal(scores(analyzer.analyze(short, RATE)[0]),
                                  scores(analyzer.analyze(padded, RATE)[0]))
    # A rate the model does not run at natively works too, on the same instance.
    assert len(analyzer.analyze(speech_like(6 * 44100), 44100, 44100)) == 2


def test_file_analyzer_reads_strided_audio_without_changing_it(unet):
    audio = speech_like(2 * 6 * RATE)
    original = audio.copy()
    strided = zav_sdk.FileAnalyzer(unet).analyze(audio[::2], RATE)
    contiguous = zav_sdk.FileAnalyzer(unet).analyze(np.ascontiguousarray(audio[::2]), RATE)
    np.testing.assert_array_equal([scores(r) for r in strided], [scores(r) for r in contiguous])
    np.testing.assert_array_equal(audio, original)


# ---------------------------------------------------------------- threads


def test_buffering_at_real_time_pace_while_analysing_reads_only_published_snapshots(unet):
    # The U-Net has no state, so an analysis depends only on the snapshot it reads. With one hop per
    # call the collector publishes once per call; a single-threaded replay gives the scores of every
    # snapshot it can publish, and every analysis made while another thread buffers must be one of them.
    calls = 2000
    audio = speech_like(calls * HOP, seed=21)
    collector, analyzer = configured_pair(unet)
    possible = {tuple(scores(analyzer.analyze_buffered()))}
    for call in range(calls):
        collector.buffer(audio[call * HOP:(call + 1) * HOP])
        possible.add(tuple(scores(analyzer.analyze_buffered())))

    collector, analyzer = configured_pair(unet)
    done = threading.Event()
    errors = []

    def audio_thread():
        try:
            period = HOP / RATE
            start = time.monotonic()
            for call in range(calls):
                collector.buffer(audio[call * HOP:(call + 1) * HOP])
                delay = start + (call + 1) * period - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            errors.append(error)
        finally:
            done.set()

    thread = threading.Thread(target=audio_thread)
    thread.start()
    seen = []
    while not done.is_set():
        seen.append(tuple(scores(analyzer.analyze_buffered())))
    thread.join()
    assert not errors
    assert all(s in possible for s in seen)
    assert len(set(seen)) > 10


def test_analyzer_and_collector_each_refuse_a_second_concurrent_call(unet):
    collector, analyzer = configured_pair(unet)
    started, release = threading.Event(), threading.Event()
    # One thread analyses in a loop (holding the analyzer's flag while the core works, without the
    # interpreter lock); a reset from another thread meanwhile must raise instead of waiting.
    outcomes = []

    def analyse():
        started.set()
        while not release.is_set():
            try:
                analyzer.analyze_buffered()
            except RuntimeError:  # the main thread's reset held the flag for a moment
                pass

    thread = threading.Thread(target=analyse)
    thread.start()
    started.wait()
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline and not outcomes:
        try:
            analyzer.reset()
        except RuntimeError as error:
            outcomes.append(str(error))
    release.set()
    thread.join()
    assert outcomes == ["Already borrowed"]
    collector.buffer(np.zeros(HOP, np.float32))
