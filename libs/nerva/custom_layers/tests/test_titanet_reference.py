"""The speaker embedding network against its NumPy reference, through the enrollment runner.

The runner is driven by the C++ probe (probe_client.py; one call with all frames) and the tests skip
when ZAV_NETWORK_PROBE is not set. The architecture is fixed at full size, so one full model file
(about 85 MB) is written per session; the broken records use reduced widths, which are refused before
their sizes matter when a block is missing.
"""

import dataclasses

import numpy as np
import pytest

import dfn_cases
import probe_client
import titanet_reference as titanet_ref
from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import Conv2dParams, Enrollment, LinearParams, ModelContainer
from tools.zavmodel.writer import write_file

FFT_SIZE = 64
BINS = FFT_SIZE // 2 + 1
# Room for a few hundred frames: the largest temporaries are a few 3072 x T activations.
SCRATCH_ARENA = 1 << 20
STACK_ARENA = 24 << 20
HEAP_ARENA = 48 << 20
# Embedding error (the embedding has unit length).
TOLERANCE = 1e-4
UNIT_NORM_TOLERANCE = 1e-6
ENROLLMENT_REFUSED = 5


def tame(node) -> None:
    """Scales every convolution and linear weight to a standard deviation of 1/sqrt(fan-in), so that
    activations keep their size through the deep encoder instead of saturating the attention."""
    if isinstance(node, (Conv2dParams, LinearParams)):
        weight = np.asarray(node.weight, np.float64)
        fan_in = int(np.prod(weight.shape[1:])) if isinstance(node, Conv2dParams) else weight.shape[0]
        node.weight = (weight / (weight.std() * np.sqrt(fan_in))).astype(np.float32)
    elif isinstance(node, list):
        for item in node:
            tame(item)
    elif dataclasses.is_dataclass(node):
        for item in dataclasses.fields(node):
            tame(getattr(node, item.name))


def container(record, arenas=(SCRATCH_ARENA, STACK_ARENA, HEAP_ARENA)) -> ModelContainer:
    return ModelContainer("titanet-case", *arenas, record,
                          Enrollment(fixtures.stft(16000, FFT_SIZE, FFT_SIZE // 2), [0, 0, 0, 0]))


@pytest.fixture(scope="module")
def full_record():
    record = builders.random_titanet(np.random.default_rng(12), BINS)
    tame(record)
    return record


@pytest.fixture(scope="module")
def enroll(probe_path, full_record, tmp_path_factory):
    """enroll(frames [T, bins] complex, record=None) -> the probe's result, the embedding in `values`.
    The full record's model file is written once; another record gets its own file."""
    workdir = tmp_path_factory.mktemp("titanet")
    model = workdir / "full.zavmodel"
    write_file(model, container(full_record))

    def run(frames, record=None):
        if record is None:
            return probe_client.run_file(probe_path, model, workdir, frames, raw_output=True)
        return probe_client.run(probe_path, workdir, container(record), frames, raw_output=True)
    return run


FRAME_CASES = [("1_frame", 1), ("3_frames", 3), ("250_frames", 250)]


@pytest.mark.parametrize("frames", [c[1] for c in FRAME_CASES], ids=[c[0] for c in FRAME_CASES])
def test_embedding_matches_reference(full_record, enroll, frames):
    spectra = dfn_cases.random_spectra(np.random.default_rng(frames), frames, BINS)
    expected, _ = titanet_ref.embedding(full_record, spectra)
    result = enroll(spectra)
    assert result.returncode == 0, result.stderr
    got = result.values
    assert got.shape == (192,)
    error = np.abs(got - expected).max()
    print(f"{frames} frames: max embedding error {error:.3g}")
    assert error <= TOLERANCE
    assert abs(np.sqrt((got.astype(np.float64) ** 2).sum()) - 1.0) <= UNIT_NORM_TOLERANCE


def test_a_single_frame_gives_zero_features_whatever_its_values(enroll):
    rng = np.random.default_rng(5)
    first = enroll(dfn_cases.random_spectra(rng, 1, BINS) * 10)
    second = enroll(dfn_cases.random_spectra(rng, 1, BINS))
    assert first.returncode == 0 and second.returncode == 0, first.stderr + second.stderr
    np.testing.assert_array_equal(first.values, second.values)


def test_all_zero_input_with_zero_raw_embedding_is_returned_unnormalised(full_record, enroll):
    # Zero projection weights and no bias make the raw embedding exactly 0, which has no direction.
    record = dataclasses.replace(full_record, final_conv=Conv2dParams(
        np.zeros_like(full_record.final_conv.weight), None))
    result = enroll(np.zeros((4, BINS), np.complex64), record)
    assert result.returncode == 0, result.stderr
    np.testing.assert_array_equal(result.values, np.zeros(192, np.float32))


def test_all_zero_input_matches_reference(full_record, enroll):
    spectra = np.zeros((6, BINS), np.complex64)
    expected, _ = titanet_ref.embedding(full_record, spectra)
    result = enroll(spectra)
    assert result.returncode == 0, result.stderr
    assert np.abs(result.values - expected).max() <= TOLERANCE


def test_frames_beyond_the_arenas_are_refused_not_crashed(full_record, probe_path, tmp_path):
    small = container(full_record, (SCRATCH_ARENA, 1 << 20, 1 << 20))
    spectra = dfn_cases.random_spectra(np.random.default_rng(9), 300, BINS)
    result = probe_client.run(probe_path, tmp_path, small, spectra, raw_output=True)
    assert result.returncode == ENROLLMENT_REFUSED
    assert "frames do not fit the model's arenas" in result.stderr


SMALL = fixtures.SMALL_TITANET


def _small_record():
    return builders.random_titanet(np.random.default_rng(3), BINS, **SMALL)


BROKEN_CASES = [
    ("block_absent", lambda r: r.encoder.blocks.__setitem__(2, None), titanet_ref.PARAMS_MISSING),
    ("sub_block_absent", lambda r: r.encoder.blocks[3].sub_blocks.__setitem__(1, None),
     titanet_ref.PARAMS_MISSING),
    ("residual_absent", lambda r: setattr(r.encoder.blocks[1], "residual", None),
     titanet_ref.RESIDUAL_MISSING),
    ("reduced_widths", lambda r: None, None),
]


@pytest.mark.parametrize("breaks, message", [c[1:] for c in BROKEN_CASES], ids=[c[0] for c in BROKEN_CASES])
def test_broken_records_are_refused(probe_path, tmp_path, breaks, message):
    record = _small_record()
    breaks(record)
    if message is not None:
        with pytest.raises(titanet_ref.ref.BuildError, match=message):
            titanet_ref.check_structure(record)
    result = probe_client.run(probe_path, tmp_path, container(record), np.zeros((2, BINS), np.complex64),
                              raw_output=True)
    assert result.returncode == probe_client.BUILD_FAILED, result.stderr
    if message is not None:
        assert message in result.stderr
