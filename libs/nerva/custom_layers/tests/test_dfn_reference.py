"""The NumPy deep-filter reference against hand-computed values, and the C++ networks against it.

The block and network tests of the reference always run. The network tests through the C++ probe
(probe_client.py) skip when ZAV_NETWORK_PROBE is not set.
"""

import math

import numpy as np
import pytest

import dfn_cases as cases
import dfn_reference as ref
from probe_client import BUILD_FAILED
from tools.zavmodel import builders
from tools.zavmodel.records import (
    Activation, BatchNorm2dParams, Conv2dNormActParams, Conv2dParams, DfnVad, FilmFusionParams,
    GruLayerParams, LinearParams, SpeakerFusionConfig)

# Hops streamed through each configuration (GRU states carried across all of them).
STREAM_FRAMES = 120
# Largest error of the network relative to the largest magnitude of the reference output.
RELATIVE_TOLERANCE = 1e-4
PROBABILITY_TOLERANCE = 1e-4
# The reference's own identities hold up to float64 rounding.
EXACT = 1e-12


def f32(values) -> np.ndarray:
    return np.asarray(values, dtype=np.float32)


def conv_params(weight, bias=None, pointwise=None, norm=None) -> Conv2dNormActParams:
    return Conv2dNormActParams(Conv2dParams(f32(weight), None if bias is None else f32(bias)),
                               None if pointwise is None else Conv2dParams(f32(pointwise)), norm)


def taps(*values) -> list:
    """Kernel weights [1, 1, 1, len] for one input and one output channel along frequency."""
    return [[[list(values)]]]


def frame_taps(*values) -> list:
    """Kernel weights [1, 1, len, 1] along time."""
    return [[[[v] for v in values]]]


def signal(*planes) -> np.ndarray:
    """[1, C, T, F] from nested lists of channels."""
    return np.asarray([planes], dtype=np.float64)


# ---------------------------------------------------------------- blocks against hand values

BN_SCALE = 2.0 / math.sqrt(3.0 + 1e-5)

CONV_CASES = [
    # Depthwise 1x1: each channel scaled by its own weight, plus its bias.
    ("depthwise_1x1", ref.ConvConfig(2, 2, (1, 1), None, tpad=True, separable=True, norm=False),
     conv_params([[[[2.0]]], [[[-3.0]]]], [1.0, 0.5]),
     signal([[1, 2, 3]], [[4, 5, 6]]), signal([[3, 5, 7]], [[-11.5, -14.5, -17.5]])),
    # 4 -> 6 separable 1x1: two groups, outputs 0-2 read inputs 0-1, outputs 3-5 read inputs 2-3.
    ("grouped_1x1_4_to_6", ref.ConvConfig(4, 6, (1, 1), None, separable=True, norm=False),
     conv_params([[[[o + 1.0]], [[0.0]]] for o in range(6)]),
     signal([[10]], [[20]], [[30]], [[40]]), signal([[10]], [[20]], [[30]], [[120]], [[150]], [[180]])),
    # Without time padding three frames of a three-frame kernel give one frame.
    ("kernel_frames_to_one", ref.ConvConfig(1, 1, (3, 1), None, norm=False),
     conv_params(frame_taps(1, 2, 3)), signal([[1], [10], [100]]), signal([[321]])),
    ("causal_time_padding", ref.ConvConfig(1, 1, (3, 1), None, tpad=True, norm=False),
     conv_params(frame_taps(1, 2, 3)), signal([[1], [10], [100]]), signal([[3], [32], [321]])),
    # Lookahead kt - 1: all time padding after the last frame.
    ("lookahead_pads_after", ref.ConvConfig(1, 1, (3, 1), None, tpad=True, lookahead=2, norm=False),
     conv_params(frame_taps(1, 2, 3)), signal([[1], [10], [100]]), signal([[321], [210], [100]])),
    # Same padding (1 below, 1 above) then every second position: 5 bins -> 3.
    ("freq_stride_2", ref.ConvConfig(1, 1, (1, 3), None, fstride=2, norm=False),
     conv_params(taps(1, 10, 100)), signal([[1, 2, 3, 4, 5]]), signal([[210, 432, 54]])),
    # Even kernel: 3 padding bins, 1 below and 2 above.
    ("even_kernel_padding", ref.ConvConfig(1, 1, (1, 4), None, norm=False),
     conv_params(taps(1, 10, 100, 1000)), signal([[1, 2, 3, 4]]), signal([[3210, 4321, 432, 43]])),
    ("freq_dilation_2", ref.ConvConfig(1, 1, (1, 3), None, fdilation=2, norm=False),
     conv_params(taps(1, 10, 100)), signal([[1, 2, 3]]), signal([[310, 20, 31]])),
    # Depthwise 1x2 (pad 0 below, 1 above), then the pointwise mix [[1, 1], [0, -1]].
    ("separable_pointwise", ref.ConvConfig(2, 2, (1, 2), None, separable=True, norm=False),
     conv_params([[[[1.0, 10.0]]], [[[2.0, 0.0]]]], pointwise=[[[[1.0]], [[1.0]]], [[[0.0]], [[-1.0]]]]),
     signal([[1, 2]], [[3, 4]]), signal([[27, 10]], [[-6, -8]])),
    # Batch norm gamma 2, beta -1, mean 1, variance 3, then ReLU.
    ("batch_norm_relu", ref.ConvConfig(1, 1, (1, 1)),
     conv_params([[[[1.0]]]], norm=BatchNorm2dParams(f32([2]), f32([-1]), f32([1]), f32([3]))),
     signal([[0, 1, 5]]), signal([[0, 0, 4 * BN_SCALE - 1]])),
    ("gelu", ref.ConvConfig(1, 1, (1, 1), Activation.GELU, norm=False),
     conv_params([[[[1.0]]]]), signal([[-1, 0, 1]]), signal([[-0.15865525393145707, 0, 0.8413447460685429]])),
]


@pytest.mark.parametrize("config, params, x, expected", [c[1:] for c in CONV_CASES],
                         ids=[c[0] for c in CONV_CASES])
def test_conv_norm_act_matches_hand_values(config, params, x, expected):
    y = ref.ConvBlock(config, params)(x)
    assert y.shape == expected.shape
    np.testing.assert_allclose(y, expected, rtol=EXACT, atol=EXACT)


ACTIVATION_CASES = [
    (Activation.ReLU, -2.0, 0.0), (Activation.LeakyReLU, -2.0, -0.02),
    (Activation.GELU, 1.0, 0.8413447460685429),
    (Activation.Sigmoid, 0.0, 0.5), (Activation.SiLU, 1.0, 0.7310585786300049),
    (Activation.Tanh, 1.0, 0.7615941559557649), (Activation.Linear, -2.0, -2.0), (None, -2.0, -2.0),
]


@pytest.mark.parametrize("kind, x, expected", ACTIVATION_CASES,
                         ids=[str(c[0].name if c[0] is not None else "none") for c in ACTIVATION_CASES])
def test_activation_values(kind, x, expected):
    assert ref.activate(np.array([x]), kind)[0] == pytest.approx(expected, abs=1e-15)


def test_pixel_shuffle_folds_channel_groups_into_frequency():
    # A 1x1 convolution 1 -> 4 channels with weights 1..4, shuffled into 2 channels at twice the width:
    # output[c, 2f + j] = conv[2j + c, f].
    config = ref.ConvConfig(1, 2, (1, 1), None, tpad=True, norm=False)
    params = conv_params([[[[1.0]]], [[[2.0]]], [[[3.0]]], [[[4.0]]]])
    y = ref.ConvBlock(config, params, factor=2)(signal([[5, 7]]))
    np.testing.assert_array_equal(y, signal([[5, 15, 7, 21]], [[10, 20, 14, 28]]))


FILTER_CASES = [
    ("one_tap_unit", [[1 + 2j], [-3 + 0.5j]], [[1], [1]], [1 + 2j, -3 + 0.5j]),
    # (1+2i)(3-i) + (0.5i)(2+2i) = (5+5i) + (-1+i)
    ("two_taps", [[1 + 2j, 0.5j]], [[3 - 1j, 2 + 2j]], [4 + 6j]),
]


@pytest.mark.parametrize("spectrum, coefs, expected", [c[1:] for c in FILTER_CASES],
                         ids=[c[0] for c in FILTER_CASES])
def test_complex_spectrogram_filter(spectrum, coefs, expected):
    def planes(values):
        values = np.asarray(values)
        return np.stack([values.real, values.imag])[None]
    y = ref.complex_spectrogram_filter(planes(spectrum), planes(coefs))
    assert y.shape == (1, 2, len(expected), 1)
    np.testing.assert_allclose(y[0, 0, :, 0] + 1j * y[0, 1, :, 0], expected, atol=EXACT)


@pytest.mark.parametrize("gamma, beta, expected", [(0.0, 0.0, [[1.0, -2.0], [3.0, 0.5]]),
                                                   (1.0, 2.0, [[4.0, -2.0], [8.0, 3.0]])],
                         ids=["zero_is_identity", "gamma_1_beta_2"])
def test_film(gamma, beta, expected):
    # Linear2 has zero weights, so its bias is the conditioning: gamma for both channels, then beta.
    conditioner = FilmFusionParams(LinearParams(f32(np.ones((3, 2)))),
                                   LinearParams(f32(np.zeros((2, 4))), f32([gamma, gamma, beta, beta])))
    conditioning = ref.film_conditioning(f32([[0.3, -1.0, 2.0]]), conditioner)
    y = ref.film_modulate(np.array([[[1.0, -2.0], [3.0, 0.5]]]), conditioning)
    np.testing.assert_allclose(y[0], expected, atol=EXACT)


def test_gru_with_zero_weights_halves_the_state():
    layer = GruLayerParams(f32(np.zeros((1, 3))), f32(np.zeros((1, 3))), f32(np.zeros(3)), f32(np.zeros(3)))
    h = np.ones((1, 1))
    for expected in (0.5, 0.25, 0.125):
        h = ref.gru_step(np.array([[7.0]]), h, layer)
        assert h[0, 0] == expected


@pytest.mark.parametrize("groups, n_in, n_out", [(1, 5, 7), (3, 9, 6), (8, 16, 24)], ids=["1", "3", "8"])
def test_grouped_linear_is_block_diagonal(groups, n_in, n_out):
    rng = np.random.default_rng(groups)
    params = builders.WeightFactory(rng).grouped_linear(n_in, n_out, groups)
    matrix = np.zeros((n_in, n_out))
    bias = np.zeros(n_out)
    a, b = n_in // groups, n_out // groups
    for g in range(groups):
        matrix[g * a:(g + 1) * a, g * b:(g + 1) * b] = params.groups[g].weight
        bias[g * b:(g + 1) * b] = params.groups[g].bias
    x = rng.standard_normal((2, 3, n_in))
    np.testing.assert_allclose(ref.grouped_linear(x, params, groups), x @ matrix + bias, atol=EXACT)


def test_erb_features_hand_values():
    # Frame 0: power [1, 1, 4] -> bands [1.5, 4.5]; frame 1 is silent -> 10 log10(1e-10) / 40 = -2.5.
    window = np.zeros((1, 2, 3, 2))
    window[0, 0, :, 0] = [1, 0, 2]
    window[0, 1, :, 0] = [0, 1, 0]
    erb_fb = np.array([[1, 0], [0.5, 0.5], [0, 1]])
    features = ref.erb_features(window, erb_fb)
    assert features.shape == (1, 1, 2, 2)
    expected = [[10 * math.log10(1.5 + 1e-10) / 40, 10 * math.log10(4.5 + 1e-10) / 40], [-2.5, -2.5]]
    np.testing.assert_allclose(features[0, 0], expected, atol=EXACT)


def test_erb_mask_floors_zero_and_negative_values():
    frame = np.arange(1.0, 9.0).reshape(1, 2, 1, 4)
    inverse = np.array([[1, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], dtype=np.float64)
    y = ref.erb_mask(frame, np.array([0.0, -1.0, 0.5]), inverse)
    gains = np.array([1e-4, 1e-4, 1e-4, 0.5])
    np.testing.assert_allclose(y, frame * gains, atol=EXACT)


def test_frame_window_shifts_towards_the_oldest_frame():
    window = ref.FrameWindow(bins=2, frames=3)
    for value in (1, 2, 3):
        current = window.push(np.array([value + 0.5j, 0]))
    np.testing.assert_array_equal(current[0, 0, 0], [1, 2, 3])
    np.testing.assert_array_equal(current[0, 1, 0], [0.5, 0.5, 0.5])
    np.testing.assert_array_equal(window.push(np.array([4, 0]))[0, 0, 0], [2, 3, 4])


@pytest.mark.parametrize("fft_size, hop_size, expected", [(32, 16, 0.03125),
                                                          (40, 10, float(np.float32(0.0125))),
                                                          (960, 480, float(np.float32(960 / 921600)))],
                         ids=["32_16", "40_10", "960_480"])
def test_spectrum_scale(fft_size, hop_size, expected):
    assert ref.spectrum_scale(fft_size, hop_size) == expected


# ---------------------------------------------------------------- the reference network's own identities

IDENTITY_CASES = [
    ("default", {}),
    ("df_lookahead_0", dict(df_lookahead=0, conv_lookahead=0)),
    ("df_lookahead_order_minus_1", dict(df_lookahead=4, conv_lookahead=3)),
    ("odd_shapes", cases.ODD_SHAPES),
    ("wide_not_separable", dict(cases.WIDE, separable=False)),
]


@pytest.mark.parametrize("overrides", [c[1] for c in IDENTITY_CASES], ids=[c[0] for c in IDENTITY_CASES])
def test_identity_weights_return_the_frame_df_lookahead_behind(overrides):
    record = ref.identity_dfn(np.random.default_rng(7), **overrides)
    bins, lag = record.fft_size // 2 + 1, record.df_lookahead
    frames = cases.random_spectra(np.random.default_rng(8), 30, bins)
    spectra, _ = ref.stream(record, frames)
    expected = np.concatenate([np.zeros((lag, bins)), frames[:len(frames) - lag]])
    np.testing.assert_allclose(spectra, expected, rtol=0, atol=EXACT * np.abs(frames).max())


@pytest.mark.parametrize("mask_bias, gain", [(0.0, 1e-4), (-3.0, 1e-4), (0.25, 0.25)],
                         ids=["zero_floored", "negative_floored", "quarter"])
def test_constant_mask_scales_the_identity(mask_bias, gain):
    record = ref.identity_dfn(np.random.default_rng(9))
    record.erb_decoder.conv0_out.norm.bias = f32([mask_bias])
    frames = cases.random_spectra(np.random.default_rng(10), 12, 17).astype(np.complex128)
    spectra, _ = ref.stream(record, frames)
    np.testing.assert_allclose(spectra[2:], gain * frames[:-2], rtol=1e-9, atol=0)


def test_bins_above_nb_df_pass_with_only_the_erb_gain():
    record = builders.random_dfn(np.random.default_rng(11))
    ref.unit_mask(record)
    frames = cases.random_spectra(np.random.default_rng(12), 20, 17)
    spectra, _ = ref.stream(record, frames)
    nb_df = record.nb_df
    np.testing.assert_allclose(spectra[2:, nb_df:], frames[:-2, nb_df:], atol=EXACT * np.abs(frames).max())
    assert np.abs(spectra[2:, :nb_df] - frames[:-2, :nb_df]).max() > 1e-3


def test_conditioner_without_embedding_is_the_network_without_conditioner():
    conditioner = dict(speaker_fusion=SpeakerFusionConfig(8, 6))
    record = cases.NetworkCase("conditioner", overrides=conditioner).record()
    frames = cases.random_spectra(np.random.default_rng(14), 25, 17)
    with_conditioner, _ = ref.stream(record, frames)
    embedding = np.random.default_rng(15).standard_normal((1, 6)).astype(np.float32)
    conditioned, _ = ref.stream(record, frames, embedding)
    record.speaker_fusion, record.conditioner = None, None
    without_conditioner, _ = ref.stream(record, frames)
    np.testing.assert_array_equal(with_conditioner, without_conditioner)
    assert np.abs(conditioned - without_conditioner).max() > 1e-3


def test_vad_head_of_dfn_and_dfnvad_agree():
    record = cases.NetworkCase("vad_head", overrides=dict(vad=builders.SMALL_VAD_CONFIG)).record()
    vad_record = DfnVad(**{name: getattr(record, name) for name in DfnVad.__dataclass_fields__})
    frames = cases.random_spectra(np.random.default_rng(17), 25, 17)
    _, dfn_probs = ref.stream(record, frames)
    vad_spectra, vad_probs = ref.stream(vad_record, frames)
    np.testing.assert_allclose(vad_probs, dfn_probs, rtol=EXACT)
    assert np.all((vad_probs > 0) & (vad_probs < 1)) and np.ptp(vad_probs) > 0
    np.testing.assert_array_equal(vad_spectra, frames)


@pytest.mark.parametrize("case", cases.NETWORK_CASES, ids=[c.id for c in cases.NETWORK_CASES])
def test_reference_runs_every_network_case(case):
    record = case.record()
    frames = cases.random_spectra(np.random.default_rng(1), 4, record.fft_size // 2 + 1)
    spectra, probs = ref.stream(record, frames, case.speaker_embedding(record))
    assert spectra.shape == frames.shape and np.isfinite(spectra).all()
    has_vad = case.kind == cases.VAD or record.vad is not None
    assert np.isfinite(probs).all() if has_vad else np.isnan(probs).all()


@pytest.mark.parametrize("case", cases.BROKEN_CASES, ids=[c.id for c in cases.BROKEN_CASES])
def test_reference_refuses_broken_records(case):
    with pytest.raises(ref.BuildError) as raised:
        ref.build(case.record())
    if case.message is not None:
        assert case.message in str(raised.value)


# ---------------------------------------------------------------- the C++ networks against the reference


@pytest.mark.parametrize("case", cases.NETWORK_CASES, ids=[c.id for c in cases.NETWORK_CASES])
def test_network_matches_reference(case, run_probe):
    record = case.record()
    embedding = case.speaker_embedding(record)
    bins = record.fft_size // 2 + 1
    frames = cases.random_spectra(np.random.default_rng(cases.seed_of(case.id) + 2), STREAM_FRAMES, bins)
    expected, expected_probs = ref.stream(record, frames, embedding)
    result = run_probe(cases.container(record, case.kind), frames, embedding)
    assert result.returncode == 0, result.stderr

    if case.kind == cases.VAD:
        np.testing.assert_array_equal(result.spectra, frames)
    else:
        error = np.abs(result.spectra - expected).max()
        scale = np.abs(expected).max()
        print(f"{case.id}: max spectrum error {error:.3g} of {scale:.3g} ({error / scale:.3g})")
        assert error <= RELATIVE_TOLERANCE * scale

    np.testing.assert_array_equal(np.isnan(result.probs), np.isnan(expected_probs))
    if not np.isnan(expected_probs).all():
        prob_error = np.nanmax(np.abs(result.probs - expected_probs))
        print(f"{case.id}: max probability error {prob_error:.3g}")
        assert prob_error <= PROBABILITY_TOLERANCE


@pytest.mark.parametrize("case", cases.BROKEN_CASES, ids=[c.id for c in cases.BROKEN_CASES])
def test_network_refuses_broken_records(case, run_probe):
    record = case.record()
    frames = cases.random_spectra(np.random.default_rng(0), 3, record.fft_size // 2 + 1)
    result = run_probe(cases.container(record, case.kind), frames)
    assert result.returncode == BUILD_FAILED, result.stderr
    if case.message is not None:
        assert case.message in result.stderr
