"""The NumPy fast enhancer reference on weights whose output is known, and the C++ network against it.

The network tests run the model's runner through the C++ probe (probe_client.py) and skip when
ZAV_NETWORK_PROBE is not set.
"""

import numpy as np
import pytest

import dfn_cases
import fast_enhancer_cases as cases
import fast_enhancer_reference as fast_ref
from probe_client import BUILD_FAILED
from tools.zavmodel import builders
from tools.zavmodel.records import Conv2dParams

# Hops streamed through each configuration (GRU states carried across all of them).
STREAM_FRAMES = 120
# Largest error of the network relative to the largest magnitude of the reference output.
RELATIVE_TOLERANCE = 1e-4
# The reference's identities hold up to float64 rounding.
EXACT = 1e-12


def identity_fast_enhancer(rng: np.random.Generator, **overrides):
    """A random record whose filter is tap K - N - 1 = 1 + 0i in every bin: the enhanced frame is the
    window's frame `lookahead` hops old.

    The upsampling convolution has zero weights, so each output channel is its bias; pixel-shuffle
    channel j·2K + c' lands on channel c' of bin f·S + j, and channel c·K + k holds part c of tap k, so
    only the biases of c' = K - N - 1 (real part of that tap) are 1.
    """
    record = builders.random_fast_enhancer(rng, **overrides)
    taps, factor = record.taps, record.freq_factor
    bias = np.zeros(2 * taps * factor, np.float32)
    for j in range(factor):
        bias[j * 2 * taps + taps - record.lookahead - 1] = 1.0
    upsample = record.decoder.upsample
    upsample.conv = Conv2dParams(np.zeros_like(upsample.conv.weight), bias)
    return record


IDENTITY_CASES = [
    ("default", {}),
    ("lookahead_0", dict(lookahead=0, lookahead_layers=0, taps=2)),
    ("lookahead_2_taps_5", dict(lookahead=2, taps=5)),
    ("freq_factor_1", dict(freq_factor=1)),
    ("odd_shapes", cases.ODD_SHAPES),
]


@pytest.mark.parametrize("overrides", [c[1] for c in IDENTITY_CASES], ids=[c[0] for c in IDENTITY_CASES])
def test_reference_identity_filter_returns_the_frame_lookahead_hops_old(overrides):
    record = identity_fast_enhancer(np.random.default_rng(7), **overrides)
    bins, lag = record.fft_size // 2 + 1, record.lookahead
    frames = dfn_cases.random_spectra(np.random.default_rng(8), 20, bins)
    spectra = fast_ref.stream(record, frames)
    expected = np.concatenate([np.zeros((lag, bins)), frames[:len(frames) - lag]])
    expected[:, -1] = 0
    np.testing.assert_allclose(spectra, expected, rtol=0, atol=EXACT * np.abs(frames).max())


def test_reference_rnn_former_without_blocks_is_the_projection_chain():
    # conv_in and conv_out are 1x1 convolutions with batch norm and no activation: affine maps around the
    # frequency linears.
    record = builders.random_fast_enhancer(np.random.default_rng(3), rnn_blocks=0)
    network = fast_ref.FastEnhancerNet(record)
    x = np.random.default_rng(4).standard_normal((1, record.channels, 1, 8))
    rnn = record.rnn_former

    def affine(y, conv, norm):
        w = np.asarray(conv.weight, np.float64)[:, :, 0, 0]
        y = np.einsum("oc,bctf->botf", w, y) + np.asarray(conv.bias, np.float64)[None, :, None, None]
        stats = [np.asarray(v, np.float64)[None, :, None, None]
                 for v in (norm.running_mean, norm.running_var, norm.weight, norm.bias)]
        mean, var, gamma, beta = stats
        return (y - mean) / np.sqrt(var + 1e-5) * gamma + beta

    y = x @ np.asarray(rnn.freq_in.weight, np.float64) + np.asarray(rnn.freq_in.bias, np.float64)
    y = affine(affine(y, rnn.conv_in.conv, rnn.conv_in.norm), rnn.conv_out.conv, rnn.conv_out.norm)
    y = y @ np.asarray(rnn.freq_out.weight, np.float64) + np.asarray(rnn.freq_out.bias, np.float64)
    np.testing.assert_allclose(network.rnn_former(x), x + y, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("case", cases.FAST_BROKEN_CASES, ids=[c.id for c in cases.FAST_BROKEN_CASES])
def test_reference_refuses_broken_records(case):
    if case.message is None:
        pytest.skip("a weight-shape fault the reference does not check")
    with pytest.raises(fast_ref.ref.BuildError, match=case.message):
        fast_ref.FastEnhancerNet(case.record())


# ---------------------------------------------------------------- the C++ network against the reference


@pytest.mark.parametrize("case", cases.FAST_CASES, ids=[c.id for c in cases.FAST_CASES])
def test_network_matches_reference(case, run_probe):
    record = case.record()
    bins = record.fft_size // 2 + 1
    rng = np.random.default_rng(dfn_cases.seed_of(case.id) + 2)
    frames = dfn_cases.random_spectra(rng, STREAM_FRAMES, bins)
    expected = fast_ref.stream(record, frames)
    result = run_probe(cases.container(record), frames)
    assert result.returncode == 0, result.stderr
    assert np.all(result.spectra[:, -1] == 0)
    assert np.isnan(result.probs).all()
    error = np.abs(result.spectra - expected).max()
    scale = np.abs(expected).max()
    # A network whose output hardly moves would hide layout errors below the tolerance.
    assert np.abs(expected - expected.mean(axis=0)).max() > 0.1 * scale
    print(f"{case.id}: max spectrum error {error:.3g} of {scale:.3g} ({error / scale:.3g})")
    assert error <= RELATIVE_TOLERANCE * scale


@pytest.mark.parametrize("overrides", [c[1] for c in IDENTITY_CASES], ids=[c[0] for c in IDENTITY_CASES])
def test_network_identity_filter_returns_the_frame_lookahead_hops_old(overrides, run_probe):
    record = identity_fast_enhancer(np.random.default_rng(7), **overrides)
    bins, lag = record.fft_size // 2 + 1, record.lookahead
    frames = dfn_cases.random_spectra(np.random.default_rng(8), 20, bins)
    result = run_probe(cases.container(record), frames)
    assert result.returncode == 0, result.stderr
    expected = np.concatenate([np.zeros((lag, bins)), frames[:len(frames) - lag]]).astype(np.complex64)
    expected[:, -1] = 0
    np.testing.assert_array_equal(result.spectra, expected)


@pytest.mark.parametrize("case", cases.FAST_BROKEN_CASES, ids=[c.id for c in cases.FAST_BROKEN_CASES])
def test_network_refuses_broken_records(case, run_probe):
    record = case.record()
    frames = dfn_cases.random_spectra(np.random.default_rng(0), 3, record.fft_size // 2 + 1)
    result = run_probe(cases.container(record), frames)
    assert result.returncode == BUILD_FAILED, result.stderr
    if case.message is not None:
        assert case.message in result.stderr
