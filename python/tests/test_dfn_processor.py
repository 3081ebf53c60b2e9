"""Deep-filter models through zav_sdk.Processor and zav_sdk.Vad: identity weights, the whole pipeline
against the NumPy reference, DfnVad probabilities, the gated mixer and its switches, refused networks.

The networks come from the deep-filter reference's case tables (libs/nerva/custom_layers/tests). A
valid network refused by the build fails the tests that need it, with one clear message.
"""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zav_sdk
from tools.zavmodel import builders
from tools.zavmodel.records import Duration, DynamicOaConfig
from tools.zavmodel.writer import write_file

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "libs" / "nerva" / "custom_layers" / "tests"))
import dfn_cases as cases  # noqa: E402
import dfn_reference as ref  # noqa: E402

P = zav_sdk.ProcessorParameter
MODEL_RATE = cases.MODEL_RATE
HOP = builders.SMALL_DFN_CONFIG["hop_size"]
# STFT, identity network and inverse STFT reproduce speech-level audio up to float32 rounding.
IDENTITY_TOLERANCE = 2e-5
# Mixes recomputed here in float32; the gain recursion may differ by an ulp of its coefficient.
MIX_TOLERANCE = 5e-6
LEVEL = 0.64
CREATORS = {cases.ENHANCEMENT: zav_sdk.Processor, cases.VAD: zav_sdk.Vad}


@pytest.fixture(scope="module")
def require_buildable(tmp_path_factory):
    """require_buildable(kind) fails the test at once when this build refuses a valid network of `kind`."""
    verdicts: dict[str, bool] = {}

    def require(kind: str) -> None:
        if kind not in verdicts:
            path = tmp_path_factory.mktemp("valid") / f"{kind}.zavmodel"
            write_file(path, cases.container(cases.NetworkCase("default", kind).built_record(), kind))
            try:
                CREATORS[kind](zav_sdk.Model.from_file(path))
                verdicts[kind] = True
            except zav_sdk.ModelTypeUnsupportedError:
                verdicts[kind] = False
        if not verdicts[kind]:
            pytest.fail(f"this zav_sdk build refuses a valid {kind} deep-filter network")
    return require


def speech_like(frames: int, seed: int = 3) -> np.ndarray:
    """Two tones plus noise at speech level."""
    rng = np.random.default_rng(seed)
    n = np.arange(frames)
    tones = (0.3 * np.sin(2 * np.pi * 440 * n / MODEL_RATE)
             + 0.2 * np.sin(2 * np.pi * 1900 * n / MODEL_RATE + 1))
    return (tones + 0.1 * rng.standard_normal(frames)).astype(np.float32)


def run_blocks(processor, audio: np.ndarray, sizes) -> np.ndarray:
    """Processes `audio` in blocks of the cycled `sizes`; checks each caller block is left unchanged."""
    out, position, index = [], 0, 0
    while position < len(audio):
        size = min(sizes[index % len(sizes)], len(audio) - position)
        block = audio[position:position + size]
        before = block.copy()
        out.append(processor.process(block))
        np.testing.assert_array_equal(block, before)
        position += size
        index += 1
    return np.concatenate(out)


def delayed(audio: np.ndarray, delay: int) -> np.ndarray:
    return np.concatenate([np.zeros(delay, np.float32), audio[:len(audio) - delay]])


# ---------------------------------------------------------------- identity through the whole processor

IDENTITY_CASES = [
    # (id, network overrides, sample rate, block sizes, variable, delay expected at the optimal block size)
    ("16k_optimal", {}, 16000, [16], False, 16 + 2 * 16),
    ("16k_block_7", {}, 16000, [7], False, None),
    ("16k_variable_13", {}, 16000, [13, 5, 13, 1], True, None),
    ("11025_odd_hop", {}, 11025, [11], False, 11 + 2 * 11),
    ("8k_block_5", {}, 8000, [5], False, None),
    ("df_lookahead_0", dict(df_lookahead=0, conv_lookahead=0), 16000, [16], False, 16),
    ("df_lookahead_order_minus_1", dict(df_lookahead=4, conv_lookahead=3), 16000, [16], False, 16 + 4 * 16),
    ("odd_shapes", cases.ODD_SHAPES, 16000, [10], False, 30 + 3 * 10),
]


@pytest.mark.parametrize("overrides, rate, sizes, variable, optimal_delay", [c[1:] for c in IDENTITY_CASES],
                         ids=[c[0] for c in IDENTITY_CASES])
def test_identity_weights_reconstruct_the_input_after_the_audio_delay(
        require_buildable, write_model, overrides, rate, sizes, variable, optimal_delay):
    # ERB gains exactly 1 and deep-filter tap t_out = 1 + 0i: the network returns the frame df_lookahead
    # hops old, which the model's lookahead (and so the processor's delay) accounts for.
    require_buildable(cases.ENHANCEMENT)
    record = ref.identity_dfn(np.random.default_rng(4), **overrides)
    model = zav_sdk.Model.from_file(write_model(cases.container(record, cases.ENHANCEMENT)))
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(rate, max(sizes), variable))
    delay = processor.get_context().get_audio_delay()
    if optimal_delay is not None:
        assert delay == optimal_delay
    # A quarter second, whole blocks of the fixed size.
    audio = speech_like(rate // 4 // max(sizes) * max(sizes))
    out = run_blocks(processor, audio, sizes)
    np.testing.assert_allclose(out, delayed(audio, delay), rtol=0, atol=IDENTITY_TOLERANCE)


# ---------------------------------------------------------------- the whole processor against the reference


class ReferenceStft:
    """Analysis and weighted overlap-add synthesis at the model rate: periodic Hann window of N points,
    hop E, unnormalised transforms, synthesis window a[i] / sum_{j = i mod E} a[j]^2 / N."""

    def __init__(self, fft_size: int, hop: int):
        self.fft_size, self.hop = fft_size, hop
        self.window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(fft_size) / fft_size)
        overlap_sum = np.array([np.sum(self.window[j::hop] ** 2) for j in range(hop)])
        self.synthesis = self.window / overlap_sum[np.arange(fft_size) % hop] / fft_size

    def analyze(self, audio: np.ndarray) -> np.ndarray:
        """Spectra [hops, N/2 + 1] of the frames ending at each hop, zeros before the signal."""
        padded = np.concatenate([np.zeros(self.fft_size - self.hop), audio.astype(np.float64)])
        frames = np.lib.stride_tricks.sliding_window_view(padded, self.fft_size)[::self.hop]
        return np.fft.rfft(frames * self.window, axis=1)

    def synthesize(self, spectra: np.ndarray) -> np.ndarray:
        spectra = spectra.copy()
        spectra[:, 0] = spectra[:, 0].real
        spectra[:, -1] = spectra[:, -1].real
        frames = np.fft.irfft(spectra, self.fft_size, axis=1) * self.fft_size * self.synthesis
        out = np.zeros(len(spectra) * self.hop + self.fft_size)
        for k, frame in enumerate(frames):
            out[k * self.hop:k * self.hop + self.fft_size] += frame
        return out[:len(spectra) * self.hop]


PIPELINE_CASES = [c for c in cases.NETWORK_CASES if c.id in (
    "default", "not_separable", "groups_8", "gru_layers_2_3_4", "df_lookahead_0", "mask_linear", "df_linear",
    "vad_head_4_extra_1x5", "conditioner_without_embedding", "odd_shapes", "wide")]


@pytest.mark.parametrize("case", PIPELINE_CASES, ids=[c.id for c in PIPELINE_CASES])
def test_processor_output_is_the_reference_network_between_stft_and_overlap_add(
        require_buildable, write_model, case):
    require_buildable(cases.ENHANCEMENT)
    record = case.record()
    model = zav_sdk.Model.from_file(write_model(cases.container(record, cases.ENHANCEMENT)))
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(MODEL_RATE, record.hop_size))
    audio = speech_like(record.hop_size * 150)
    out = run_blocks(processor, audio, [record.hop_size])
    stft = ReferenceStft(record.fft_size, record.hop_size)
    spectra, _ = ref.stream(record, stft.analyze(audio).astype(np.complex64))
    expected = stft.synthesize(spectra)
    error = np.abs(out - expected).max()
    print(f"{case.id}: max output error {error:.3g} of {np.abs(expected).max():.3g}")
    assert error <= 1e-4 * np.abs(expected).max()


VAD_CASES = [c for c in cases.NETWORK_CASES if c.kind == cases.VAD]


@pytest.mark.parametrize("case", VAD_CASES, ids=[c.id for c in VAD_CASES])
def test_vad_probability_is_the_reference_dfnvad_of_each_hop(require_buildable, write_model, case):
    require_buildable(cases.VAD)
    record = case.record()
    vad = zav_sdk.Vad(zav_sdk.Model.from_file(write_model(cases.container(record, cases.VAD))),
                      zav_sdk.ProcessorConfig(MODEL_RATE, record.hop_size))
    context = vad.get_context()
    audio = speech_like(record.hop_size * 150)
    probs = []
    for start in range(0, len(audio), record.hop_size):
        vad.process(audio[start:start + record.hop_size])
        probs.append(context.raw_vad_probability())
    _, expected = ref.stream(record, ReferenceStft(record.fft_size, record.hop_size).analyze(audio)
                             .astype(np.complex64))
    assert np.ptp(expected) > 1e-3
    error = np.abs(np.array(probs) - expected).max()
    print(f"{case.id}: max probability error {error:.3g}")
    assert error <= 1e-4


# ---------------------------------------------------------------- gated mixer

ROUTING_HOPS = 12
SMOOTHING_SECONDS = 0.01
MAX_DRY_WET = 0.7


def dynamic_oa(threshold: float) -> DynamicOaConfig:
    """Gate settings under which the decisions do not depend on the probability's value.

    Routing counts every hop (p > 0 always) and latches after ROUTING_HOPS hops. Threshold 0 makes
    every hop speech at once (no minimum duration); threshold 1 makes none speech.
    """
    return DynamicOaConfig(
        smoothing_time=Duration.from_seconds(SMOOTHING_SECONDS), min_speech_duration=Duration(0, 0),
        speech_hold_duration=Duration.from_seconds(0.05), vad_threshold_low_clip=threshold,
        vad_threshold_max=threshold, max_dry_wet=MAX_DRY_WET, routing_vad_threshold=0.0,
        routing_min_duration=Duration.from_seconds(ROUTING_HOPS * HOP / MODEL_RATE))


def gated_expected(wet: np.ndarray, dry: np.ndarray, routing_hops: int, speech: bool) -> np.ndarray:
    """The gated mix in float32: 0.5 wet + 0.5 dry while routing, then (mix wet + (1 - mix) dry) x gain,
    the gain moving from 0 towards its target by the coefficient 0.01^(1/S) per sample (S > hop, so
    the per-hop countdown never reaches 0 and the gain never snaps)."""
    one = np.float32(1)
    mix = np.float32(LEVEL) * np.float32(MAX_DRY_WET)
    samples = round(SMOOTHING_SECONDS * MODEL_RATE)
    assert samples > HOP
    coefficient = np.float32(0.01) ** (one / np.float32(samples))
    target = one if speech else np.float32(0)
    out = np.empty_like(wet)
    gain = np.float32(0)
    start = routing_hops * HOP
    out[:start] = np.float32(0.5) * wet[:start] + np.float32(0.5) * dry[:start]
    for i in range(start, len(wet)):
        gain = gain * coefficient + (one - coefficient) * target
        out[i] = (mix * wet[i] + (one - mix) * dry[i]) * gain
    return out


@pytest.fixture
def gated(require_buildable, tmp_path):
    """gated(threshold) -> (path of the gated model, wet, dry, audio) for one lively Dfn with a VAD head.

    wet is the same network's output through a model without dynamic mixing at level 1, dry the input
    delayed by the audio delay.
    """
    require_buildable(cases.ENHANCEMENT)
    record = cases.NetworkCase("gated", overrides=dict(vad=builders.SMALL_VAD_CONFIG)).record()
    audio = speech_like(HOP * 60)
    plain = tmp_path / "plain.zavmodel"
    write_file(plain, cases.container(record, cases.ENHANCEMENT))
    processor = zav_sdk.Processor(zav_sdk.Model.from_file(plain), zav_sdk.ProcessorConfig(MODEL_RATE, HOP))
    wet = run_blocks(processor, audio, [HOP])
    dry = delayed(audio, processor.get_context().get_audio_delay())
    assert np.abs(wet - dry).max() > 0.05, "the network must change the signal for the mixes to differ"

    def make(threshold: float):
        path = tmp_path / f"gated_{threshold}.zavmodel"
        write_file(path, cases.container(record, cases.ENHANCEMENT, dynamic_oa(threshold)))
        return path, wet, dry, audio
    return make


@pytest.mark.parametrize("threshold, speech", [(0.0, True), (1.0, False)], ids=["speech", "no_speech"])
def test_gated_mixer_routes_at_half_mix_then_gates(gated, threshold, speech):
    path, wet, dry, audio = gated(threshold)
    processor = zav_sdk.Processor(zav_sdk.Model.from_file(path), zav_sdk.ProcessorConfig(MODEL_RATE, HOP))
    processor.get_context().set_parameter(P.EnhancementLevel, LEVEL)
    out = run_blocks(processor, audio, [HOP])
    expected = gated_expected(wet, dry, ROUTING_HOPS, speech)
    np.testing.assert_allclose(out, expected, rtol=0, atol=MIX_TOLERANCE)
    if not speech:
        assert not out[ROUTING_HOPS * HOP:].any()


SUBPROCESS_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    import zav_sdk
    model_path, audio_path, out_path, level, hop, rate = sys.argv[1:7]
    processor = zav_sdk.Processor(zav_sdk.Model.from_file(model_path),
                                  zav_sdk.ProcessorConfig(int(rate), int(hop)))
    processor.get_context().set_parameter(zav_sdk.ProcessorParameter.EnhancementLevel, float(level))
    audio = np.load(audio_path)
    np.save(out_path, np.concatenate([processor.process(audio[i:i + int(hop)])
                                      for i in range(0, len(audio), int(hop))]))
""")


def process_in_subprocess(tmp_path, model_path, audio, environment: dict) -> np.ndarray:
    """Processes `audio` at LEVEL in a fresh interpreter whose environment adds `environment`
    (the mixer's switches are read when the processor is created)."""
    np.save(tmp_path / "audio.npy", audio)
    env = dict(os.environ, **environment)
    module_dir = str(pathlib.Path(zav_sdk.__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    subprocess.run([sys.executable, "-c", SUBPROCESS_SCRIPT, str(model_path), str(tmp_path / "audio.npy"),
                    str(tmp_path / "out.npy"), str(LEVEL), str(HOP), str(MODEL_RATE)],
                   env=env, check=True, timeout=120)
    return np.load(tmp_path / "out.npy")


@pytest.mark.parametrize("value", ["", "1"], ids=["empty", "one"])
def test_skip_model_postprocessing_uses_the_linear_mix(gated, tmp_path, value):
    path, wet, dry, audio = gated(0.0)
    out = process_in_subprocess(tmp_path, path, audio, {"ZAV_SKIP_MODEL_POSTPROCESSING": value})
    level = np.float32(LEVEL)
    np.testing.assert_allclose(out, level * wet + (np.float32(1) - level) * dry, rtol=0, atol=MIX_TOLERANCE)


def test_disabled_routing_gates_from_the_first_hop(gated, tmp_path):
    path, wet, dry, audio = gated(0.0)
    out = process_in_subprocess(tmp_path, path, audio, {"ZAV_DISABLE_SMART_MIXER_ROUTING": "1"})
    np.testing.assert_allclose(out, gated_expected(wet, dry, 0, speech=True), rtol=0, atol=MIX_TOLERANCE)


# ---------------------------------------------------------------- networks that do not fit their records


@pytest.mark.parametrize("case", cases.BROKEN_CASES, ids=[c.id for c in cases.BROKEN_CASES])
def test_broken_networks_are_refused(require_buildable, write_model, case):
    require_buildable(case.kind)
    model = zav_sdk.Model.from_file(write_model(cases.container(case.record(), case.kind)))
    with pytest.raises(zav_sdk.ModelTypeUnsupportedError):
        CREATORS[case.kind](model)
