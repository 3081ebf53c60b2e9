"""The NumPy analysis reference against hand-computed values, and the C++ analysis networks against it.

The network tests through the C++ probe skip when ZAV_ANALYSIS_PROBE is not set. The probe is called as

    probe MODEL.zavmodel INPUT.f32 OUTPUT.f32 FRAMES [RESET_BEFORE ...]

INPUT holds K snapshots of FRAMES frames of F complex bins (re, im float32, little-endian); OUTPUT holds
ten float32 raw scores per snapshot (NaN when the runner gave none). Exit code 3 means the runner
refused to build; its message is on stderr.
"""

import copy
import math
import os
import subprocess
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np
import pytest

import analysis_reference as ref
import dfn_reference
from dfn_cases import random_spectra
from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import (
    Activation, Analysis, AttentionPoolConfig, AudioInsightCrnn, KernelPair, LinearParams, ModelContainer)
from tools.zavmodel.writer import write_file

CRNN = "crnn"
UNET = "unet"
MODEL_RATE = 16000
# Arenas generous enough for every configuration below.
SCRATCH_ARENA = 64 * 1024
STACK_ARENA = 2 * 1024 * 1024
HEAP_ARENA = 4 * 1024 * 1024
# Analyses per probe run: the CRNN's GRU state is carried across all of them.
ANALYSES = 3
# Largest error of the network relative to the largest magnitude of the reference scores.
RELATIVE_TOLERANCE = 1e-4
EXACT = 1e-12
PROBE_ENV = "ZAV_ANALYSIS_PROBE"
BUILD_FAILED = 3
PROBE_TIMEOUT_SECONDS = 120


def seed_of(name: str) -> int:
    """A stable per-case seed."""
    return zlib.crc32(name.encode())


def heads(activation: Activation, temperature: float = 0.7) -> dict:
    """Head configurations using `activation` after the hidden layers of both heads and after the
    output of the first (the second ends in Linear, so that its scores are unbounded)."""
    return dict(head1_config=AttentionPoolConfig([6, None, None], activation, activation, temperature),
                head2_config=AttentionPoolConfig([5, 4, 3], activation, Activation.Linear, 1.5))


@dataclass(frozen=True)
class AnalysisCase:
    """One configuration analysed by the reference and the network."""

    id: str
    kind: str
    frames: int
    overrides: dict = field(default_factory=dict)
    bias: bool = True
    # Spectrum size of the CRNN cases (the U-Net takes its own fft_size).
    fft_size: int = 32
    # Layer-norm weight and bias of the heads.
    norm_affine: bool = True

    @property
    def model_fft_size(self) -> int:
        return self.overrides.get("fft_size", 32) if self.kind == UNET else self.fft_size

    @property
    def bins(self) -> int:
        return self.model_fft_size // 2 + 1

    def built_record(self):
        """The builders' record with weights from the case's own seeded generator."""
        rng = np.random.default_rng(seed_of(self.id))
        if self.kind == CRNN:
            record = builders.random_audio_insight_crnn(rng, self.bias, **self.overrides)
        else:
            record = builders.random_observability_unet(rng, self.bias, **self.overrides)
        if not self.norm_affine:
            for params in (record.head1_params, record.head2_params):
                params.norm_weight = params.norm_bias = None
        return record

    def record(self):
        """The built record with enlarged linear weights and batch norms calibrated on sample spectra."""
        key = repr(self)
        if key not in _LIVELY:
            record = self.built_record()
            sample = random_spectra(np.random.default_rng(0), self.frames, self.bins)
            ref.enliven(record, self.bins, ref.magnitudes(sample))
            _LIVELY[key] = record
        return copy.deepcopy(_LIVELY[key])

    def snapshots(self, count: int = ANALYSES) -> np.ndarray:
        """[count, frames, bins] complex64 snapshots."""
        rng = np.random.default_rng(seed_of(self.id) + 1)
        return np.stack([random_spectra(rng, self.frames, self.bins) for _ in range(count)])


_LIVELY: dict = {}


def container(record, fft_size: int, max_frames: int, model_id: str = "analysis-case") -> ModelContainer:
    """An analysis model around `record`, framed at 16 kHz with a half-FFT hop."""
    metadata = Analysis(fixtures.stft(MODEL_RATE, fft_size, fft_size // 2), max_frames, 0, [0.5, 0.25, 0.25])
    return ModelContainer(model_id, SCRATCH_ARENA, STACK_ARENA, HEAP_ARENA, record, metadata)


# 21 bins, odd channel counts and pool sizes, two GRU layers of odd width.
CRNN_ODD = dict(conv_channels=[3, 5, 7], kernel=KernelPair(3, 5),
                pool_sizes=[KernelPair(5, 7), KernelPair(3, 5), KernelPair(3, 3)], gru_layers=2, gru_hidden=5)

NETWORK_CASES = [
    # Segment counts around L = 8 (H = 4): fewer frames than L, exactly L, L + 1, many.
    AnalysisCase("crnn_frames_below_L", CRNN, 5),
    AnalysisCase("crnn_frames_eq_L", CRNN, 8),
    AnalysisCase("crnn_frames_L_plus_1", CRNN, 9),
    AnalysisCase("crnn_hop_eq_L_L_plus_1", CRNN, 9, dict(segment_hop=8)),
    AnalysisCase("crnn_11_segments", CRNN, 47),
    AnalysisCase("crnn_odd_shapes", CRNN, 23, dict(CRNN_ODD, segment_len=7, segment_hop=3), fft_size=40),
    AnalysisCase("crnn_even_kernel", CRNN, 12, dict(kernel=KernelPair(2, 4))),
    AnalysisCase("crnn_gru_4_layers_no_bias", CRNN, 16, dict(gru_layers=4), bias=False),
    AnalysisCase("crnn_heads_without_hidden_or_norm", CRNN, 16, dict(
        head1_config=AttentionPoolConfig([None] * 3, Activation.ReLU, Activation.Sigmoid, 1.0),
        head2_config=AttentionPoolConfig([None] * 3, Activation.ReLU, Activation.Tanh, 0.25)),
        norm_affine=False),
    AnalysisCase("crnn_tanh", CRNN, 16, heads(Activation.Tanh)),
    AnalysisCase("unet_stages_0", UNET, 11, dict(stages=0)),
    AnalysisCase("unet_stages_1", UNET, 11, dict(stages=1)),
    AnalysisCase("unet_stages_2", UNET, 16),
    AnalysisCase("unet_stages_3_odd", UNET, 27, dict(stages=3, fft_size=40, base_channels=3)),
    AnalysisCase("unet_even_kernel", UNET, 13, dict(kernel=KernelPair(2, 4))),
    AnalysisCase("unet_wide_kernel_no_bias", UNET, 9, dict(kernel=KernelPair(5, 3), stages=1), bias=False),
    AnalysisCase("unet_no_norm_affine", UNET, 10, norm_affine=False),
] + [
    AnalysisCase(f"unet_{activation.name}", UNET, 12, heads(activation, temperature=0.5))
    for activation in Activation
]


def test_every_activation_is_covered():
    used = set()
    for case in NETWORK_CASES:
        for name in ("head1_config", "head2_config"):
            config = case.overrides.get(name, builders.SMALL_HEAD_CONFIGS[name == "head2_config"])
            used |= {config.hidden_activation, config.output_activation}
    assert used == set(Activation)


# ---------------------------------------------------------------- the reference against hand values

SEGMENT_CASES = [
    # (frames, L, H, expected first frame of every segment)
    ("below_L", 5, 8, 4, [0]),
    ("eq_L", 8, 8, 4, [0]),
    ("L_plus_1_hop_L", 9, 8, 8, [0, 8]),
    ("L_plus_1_hop_4", 9, 8, 4, [0, 4]),
    ("exact_fit", 16, 8, 4, [0, 4, 8]),
    ("zero_frames", 0, 8, 4, [0]),
]


@pytest.mark.parametrize("frames, length, hop, starts", [c[1:] for c in SEGMENT_CASES],
                         ids=[c[0] for c in SEGMENT_CASES])
def test_segments_hold_their_frames_then_zeros(frames, length, hop, starts):
    m = np.arange(1.0, frames * 3 + 1).reshape(frames, 3)
    parts = ref.segments(m, length, hop)
    assert len(parts) == len(starts) == ref.segment_count(frames, length, hop)
    for start, part in zip(starts, parts):
        taken = max(0, min(length, frames - start))
        np.testing.assert_array_equal(part[:taken], m[start:start + taken])
        np.testing.assert_array_equal(part[taken:], 0.0)


def test_attention_pool_hand_values():
    # D = 2, T = 2. Layer norm of [1, 3] gives [-s1, s1] and of [4, 0] gives [s2, -s2]; the scores are
    # y . [1, 0] / 0.5; the pooled row is softmax-weighted; the output layer is [1, 2].
    config = AttentionPoolConfig([None] * 3, Activation.ReLU, Activation.Linear, 0.5)
    params = ref.AttentionPoolParams(None, None, LinearParams(np.array([[1.0], [0.0]], np.float32)), 0,
                                     [None] * 3, LinearParams(np.array([[1.0], [2.0]], np.float32)))
    pool = ref.AttentionPool(config, params, 2, 1)
    y = pool(np.array([[[1.0, 3.0], [4.0, 0.0]]]))
    s1, s2 = 1.0 / math.sqrt(1.0 + ref.LN_EPSILON), 2.0 / math.sqrt(4.0 + ref.LN_EPSILON)
    a = np.exp([-2 * s1, 2 * s2]) / np.exp([-2 * s1, 2 * s2]).sum()
    pooled = a[0] * np.array([-s1, s1]) + a[1] * np.array([s2, -s2])
    assert y[0, 0] == pytest.approx(pooled[0] + 2 * pooled[1], abs=EXACT)


def test_adaptive_pool_uses_overlapping_windows():
    # 5 rows to 3: [0, 2), [1, 4), [3, 5).
    x = np.array([1.0, 5.0, 2.0, 0.0, 3.0]).reshape(1, 1, 5, 1)
    np.testing.assert_array_equal(ref.adaptive_max_pool(x, 3, 1)[0, 0, :, 0], [5, 5, 3])


def test_risk_score_weights():
    raw = np.arange(10, dtype=np.float32) / 10
    assert ref.risk_score(raw, [0, 1, 0]) == np.float32(raw[0])
    assert ref.risk_score(raw, [1, 0, 0]) == np.float32(raw[2])


@pytest.mark.parametrize("case", NETWORK_CASES, ids=[c.id for c in NETWORK_CASES])
def test_reference_scores_depend_on_the_audio(case):
    # A network whose scores ignore the audio would make the comparison below weak.
    network = ref.build(case.record(), case.bins)
    first, second = (network.forward(ref.magnitudes(s)) for s in case.snapshots(2))
    network.reset()
    assert np.isfinite(first).all() and np.abs(first - second).max() > 1e-3


# ---------------------------------------------------------------- the probe program


@pytest.fixture(scope="module")
def probe_path() -> str:
    """The probe program; skips the test when it was not built or not named."""
    path = os.environ.get(PROBE_ENV)
    if not path:
        pytest.skip(f"{PROBE_ENV} is not set: the C++ analysis probe is run through CTest")
    return path


@pytest.fixture
def run_probe(probe_path, tmp_path):
    """run_probe(container, snapshots [K, frames, bins], resets) -> (returncode, stderr, scores [K, 10])."""
    def run(model: ModelContainer, snapshots: np.ndarray, resets=()):
        path, inputs, outputs = tmp_path / "model.zavmodel", tmp_path / "input.f32", tmp_path / "output.f32"
        write_file(path, model)
        interleaved = np.empty(snapshots.shape + (2,), dtype="<f4")
        interleaved[..., 0], interleaved[..., 1] = snapshots.real, snapshots.imag
        interleaved.tofile(inputs)
        command = [probe_path, str(path), str(inputs), str(outputs), str(snapshots.shape[1])]
        done = subprocess.run(command + [str(r) for r in resets], capture_output=True, text=True,
                              timeout=PROBE_TIMEOUT_SECONDS)
        if done.returncode != 0:
            return done.returncode, done.stderr, None
        return 0, done.stderr, np.fromfile(outputs, dtype="<f4").reshape(len(snapshots), 10)
    return run


@pytest.mark.parametrize("case", NETWORK_CASES, ids=[c.id for c in NETWORK_CASES])
def test_network_matches_reference(case, run_probe):
    record = case.record()
    snapshots = case.snapshots()
    network = ref.build(copy.deepcopy(record), case.bins)
    expected = np.stack([network.forward(ref.magnitudes(s)) for s in snapshots])
    code, stderr, scores = run_probe(container(record, case.model_fft_size, case.frames), snapshots)
    assert code == 0, stderr
    error = np.abs(scores - expected).max()
    scale = np.abs(expected).max()
    print(f"{case.id}: max score error {error:.3g} of {scale:.3g}")
    assert error <= RELATIVE_TOLERANCE * scale


@pytest.mark.parametrize("kind", [CRNN, UNET])
def test_state_carries_between_analyses_and_reset_restarts_it(kind, run_probe):
    # Four analyses of one snapshot, reset before the third: the CRNN's second analysis starts from the
    # state the first left, the third from zeros again; the U-Net has no state.
    case = AnalysisCase(f"state_{kind}", kind, 12)
    snapshot = case.snapshots(1)
    code, stderr, scores = run_probe(container(case.record(), case.model_fft_size, case.frames),
                                     np.repeat(snapshot, 4, axis=0), resets=[2])
    assert code == 0, stderr
    np.testing.assert_array_equal(scores[2], scores[0])
    np.testing.assert_array_equal(scores[3], scores[1])
    if kind == CRNN:
        assert np.abs(scores[1] - scores[0]).max() > 1e-3
    else:
        np.testing.assert_array_equal(scores[1], scores[0])


@dataclass(frozen=True)
class BrokenCase:
    """A valid record with one fault that building the runner must refuse."""

    id: str
    kind: str
    breaks: Callable
    message: Optional[str]
    overrides: dict = field(default_factory=dict)
    frames: int = 12

    def record(self):
        # The builders share their default head configurations between records: break a copy.
        record = copy.deepcopy(AnalysisCase(self.id, self.kind, self.frames, self.overrides).built_record())
        self.breaks(record)
        return record


def _set(path: str, value) -> Callable:
    """A breaker that sets the attribute (or list slot, written [i]) at dotted `path` to `value`."""
    def breaks(record):
        target = record
        parts = path.split(".")
        for part in parts[:-1]:
            name, _, index = part.partition("[")
            target = getattr(target, name) if not index else getattr(target, name)[int(index[:-1])]
        name, _, index = parts[-1].partition("[")
        if index:
            getattr(target, name)[int(index[:-1])] = value
        else:
            setattr(target, name, value)
    return breaks


def _keep(record) -> None:
    """Leaves the record as built (the fault is in the overrides)."""


def _hole(record: AudioInsightCrnn) -> None:
    record.head2_config.hidden_dims[1] = None
    record.head2_params.hidden[1] = None
    record.head2_config.hidden_dims[2] = 4
    record.head2_params.hidden[2] = LinearParams(np.zeros((6, 4), np.float32))


BROKEN_CASES = [
    BrokenCase("head_width_without_params", CRNN, _set("head1_params.hidden[0]", None), ref.EXPECTED_PARAMS),
    BrokenCase("head_params_without_width", CRNN, _set("head1_config.hidden_dims[0]", None),
               ref.EXPECTED_LAYER_CONFIG, overrides=dict(head1_config=AttentionPoolConfig(
                   [6, None, None], Activation.ReLU, Activation.Sigmoid, 1.0))),
    BrokenCase("head_hidden_hole", CRNN, _hole, ref.EXPECTED_HIDDEN_LAYER),
    BrokenCase("unet_stage_missing", UNET, _set("encoder.stages[1]", None), ref.EXPECTED_STAGE),
    BrokenCase("crnn_gru_layer_missing", CRNN, _set("gru.layers[1]", None), dfn_reference.GRU_LAYER_MISSING,
               overrides=dict(gru_layers=2)),
    BrokenCase("crnn_gru_bias_hh_missing", CRNN, _set("gru.layers[0].bias_hh", None),
               dfn_reference.GRU_BIAS_HH_MISSING),
    BrokenCase("crnn_gru_5_layers", CRNN, _set("gru_layers", 5), None),
    BrokenCase("crnn_head_outputs_4", CRNN, _set("head1_outputs", 4), None),
    BrokenCase("crnn_segment_hop_0", CRNN, _set("segment_hop", 0), None),
    BrokenCase("crnn_conv_channels_wrong", CRNN, _set("conv_channels", [2, 3, 5]), None),
    BrokenCase("crnn_pool_size_0", CRNN, _set("pool_sizes[1]", KernelPair(0, 2)), None),
    BrokenCase("unet_fft_size_mismatch", UNET, _set("fft_size", 64), None),
    BrokenCase("unet_4_stages", UNET, _set("stages", 4), None),
    BrokenCase("unet_final_linear_wrong", UNET,
               _set("final_linear", LinearParams(np.zeros((5, 1), np.float32))), None),
    BrokenCase("unet_norm_wrong", UNET, _set("bottleneck.norm2.running_var", np.ones(3, np.float32)), None),
]


@pytest.mark.parametrize("case", BROKEN_CASES, ids=[c.id for c in BROKEN_CASES])
def test_reference_refuses_broken_records(case):
    bins = AnalysisCase(case.id, case.kind, case.frames, case.overrides).bins
    with pytest.raises(ref.BuildError) as raised:
        ref.build(case.record(), bins)
    if case.message is not None:
        assert case.message in str(raised.value)


@pytest.mark.parametrize("case", BROKEN_CASES, ids=[c.id for c in BROKEN_CASES])
def test_network_refuses_broken_records(case, run_probe):
    probe_case = AnalysisCase(case.id, case.kind, case.frames, case.overrides)
    code, stderr, _ = run_probe(container(case.record(), probe_case.model_fft_size, case.frames),
                                probe_case.snapshots(1))
    assert code == BUILD_FAILED, stderr
    if case.message is not None:
        assert case.message in stderr


@pytest.mark.parametrize("frames, accepted", [(3, False), (4, True)], ids=["3_frames", "4_frames"])
def test_unet_refuses_max_frames_its_stages_empty(frames, accepted, run_probe):
    # Two stages halve 3 frames to 1 and then to 0; 4 frames leave 1.
    case = AnalysisCase("unet_short", UNET, frames)
    code, stderr, scores = run_probe(container(case.built_record(), 32, frames), case.snapshots(1))
    assert (code == 0) == accepted, stderr
    if accepted:
        assert np.isfinite(scores).all()
