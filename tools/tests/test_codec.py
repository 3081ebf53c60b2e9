"""Record encoding against hand-computed bytes, decode failures, tensors and the JSON form."""

import math
import struct
from typing import Optional

import numpy as np
import pytest

from tools.zavmodel import records as r
from tools.zavmodel.codec import decode_record, encode_record, to_json
from tools.zavmodel.encoding import DecodeError, UnexpectedEnd, UnexpectedVariant


def f32_bytes(*values: float) -> bytes:
    return struct.pack(f"<{len(values)}f", *values)


STFT_16K = r.StftConfig(16000, 320, 320, r.WindowType.Hann, r.WindowSymmetry.Symmetric, 160)
# 16000 -> fb 80 3e; 320 -> fb 40 01; Hann 0; Symmetric 1; 160 -> a0
STFT_16K_BYTES = bytes.fromhex("fb803e fb4001 fb4001 00 01 a0")

# (case, value, hint, hand-computed bytes)
RECORD_BYTES = [
    ("kernel_pair", r.KernelPair(3, 300), r.KernelPair, bytes.fromhex("03 fb2c01")),
    ("stft", STFT_16K, r.StftConfig, STFT_16K_BYTES),
    ("speaker_fusion_absent_hidden", r.SpeakerFusionConfig(8, 6), r.SpeakerFusionConfig,
     bytes.fromhex("08 06 00")),
    ("speaker_fusion_hidden", r.SpeakerFusionConfig(8, 6, 251), r.SpeakerFusionConfig,
     bytes.fromhex("08 06 01 fbfb00")),
    ("vad_config", r.VadConfig(0.5, r.Duration(1, 2), r.Duration(0, 1000)), r.VadConfig,
     f32_bytes(0.5) + bytes.fromhex("01 02 00 fbe803")),
    ("enhancement_minimal", r.Enhancement(STFT_16K, 2), r.ModelMetadata,
     b"\x00" + STFT_16K_BYTES + bytes.fromhex("02 00 00 00 00")),
    ("enhancement_levels", r.Enhancement(STFT_16K, 0, 0.25, 2.0), r.ModelMetadata,
     b"\x00" + STFT_16K_BYTES + b"\x00\x01" + f32_bytes(0.25) + b"\x01" + f32_bytes(2.0) + b"\x00\x00"),
    ("enhancement48k", r.Enhancement48k(), r.ModelMetadata, b"\x04"),
    ("enrollment", r.Enrollment(STFT_16K, [1, 2, 3, 400]), r.ModelMetadata,
     b"\x05" + STFT_16K_BYTES + bytes.fromhex("01 02 03 fb9001")),
    ("analysis", r.Analysis(STFT_16K, 5, 7, [1.0, 0.5, 0.25], r.StreamingConfig([11, 13])), r.ModelMetadata,
     b"\x03" + STFT_16K_BYTES + b"\x05\x07" + f32_bytes(1.0, 0.5, 0.25) + b"\x01\x0b\x0d"),
    ("passthrough", r.Passthrough(), r.ModelNetwork, b"\x01"),
    ("head_config", r.AttentionPoolConfig([4, None, 2], r.Activation.GELU, r.Activation.Linear, 0.5),
     r.AttentionPoolConfig, bytes.fromhex("01 04 00 01 02 02 06") + f32_bytes(0.5)),
    ("dfn_vad_config", r.DeepFilterVadConfig(9, 2, r.KernelPair(1, 3), 4, 0), r.DeepFilterVadConfig,
     bytes.fromhex("09 02 01 03 04 00")),
]


@pytest.mark.parametrize("value,hint,expected", [c[1:] for c in RECORD_BYTES],
                         ids=[c[0] for c in RECORD_BYTES])
def test_records_encode_to_hand_computed_bytes_and_back(value, hint, expected):
    assert encode_record(value, hint) == expected
    assert to_json(decode_record(expected, hint), hint) == to_json(value, hint)


@pytest.mark.parametrize("value,hint,expected", [c[1:] for c in RECORD_BYTES],
                         ids=[c[0] for c in RECORD_BYTES])
def test_nonminimal_records_decode_to_the_same_value(value, hint, expected):
    wide = encode_record(value, hint, nonminimal_ints=True)
    assert len(wide) >= len(expected)
    assert to_json(decode_record(wide, hint), hint) == to_json(value, hint)


# (enumeration whose index is out of range, bytes that carry that index)
BAD_VARIANTS = [
    ("ModelNetwork", r.ModelNetwork, b"\x07"),
    ("ModelMetadata", r.ModelMetadata, b"\x06"),
    ("WindowType", r.StftConfig, bytes.fromhex("01 02 02 01 00 01")),
    ("WindowSymmetry", r.StftConfig, bytes.fromhex("01 02 02 00 02 01")),
    ("Activation", r.AttentionPoolConfig, bytes.fromhex("00 00 00 07 00") + f32_bytes(1.0)),
    ("Option<u64>", r.SpeakerFusionConfig, bytes.fromhex("01 02 02")),
]


@pytest.mark.parametrize("name,hint,data", BAD_VARIANTS, ids=[c[0] for c in BAD_VARIANTS])
def test_out_of_range_variant_names_its_type(name, hint, data):
    with pytest.raises(UnexpectedVariant) as raised:
        decode_record(data, hint)
    assert raised.value.type_name == name


def test_upsample_index_beyond_transposed_fails_with_its_name():
    # Dfn fields 1-11 (u64s, kernel pairs, separable) then the UpsampleConv index 2.
    data = bytes(7) + bytes.fromhex("01 01 01 01") + b"\x04\x00" + b"\x02"
    with pytest.raises(UnexpectedVariant) as raised:
        decode_record(b"\x02" + data, r.ModelNetwork)
    assert raised.value.type_name == "UpsampleConv"


def test_record_cut_short_is_unexpected_end():
    with pytest.raises(UnexpectedEnd):
        decode_record(STFT_16K_BYTES[:-1], r.StftConfig)


def test_wrong_fixed_array_length_is_refused_when_writing():
    with pytest.raises(ValueError, match="fixed array"):
        encode_record(r.Enrollment(STFT_16K, [1, 2, 3]), r.ModelMetadata)


# Shapes of 1 to 4 dimensions, odd sizes included: (shape, expected 4-slot shape, expected strides)
TENSOR_SLOTS = [
    ((5,), (1, 1, 1, 5), (5, 5, 5, 1)),
    ((7, 11), (1, 1, 7, 11), (77, 77, 11, 1)),
    ((5, 7, 13), (1, 5, 7, 13), (455, 91, 13, 1)),
    ((2, 3, 5, 7), (2, 3, 5, 7), (105, 35, 7, 1)),
]


@pytest.mark.parametrize("shape,slots,strides", TENSOR_SLOTS, ids=lambda v: "x".join(map(str, v)))
def test_tensor_shape_is_right_aligned_with_contiguous_strides(shape, slots, strides):
    array = np.arange(math.prod(shape), dtype=np.float32).reshape(shape)
    tensor = r.RawTensor.from_array(array)
    assert (tensor.ndim, tensor.shape, tensor.strides) == (len(shape), slots, strides)
    np.testing.assert_array_equal(tensor.array(), array)


@pytest.mark.parametrize("view", ["transposed", "stepped", "reversed"])
def test_non_contiguous_arrays_are_stored_row_major(view):
    base = np.arange(7 * 11, dtype=np.float32).reshape(7, 11)
    array = {"transposed": base.T, "stepped": base[::2, 1::3], "reversed": base[::-1, ::-1]}[view]
    tensor = r.RawTensor.from_array(array)
    np.testing.assert_array_equal(tensor.values, np.array(array).reshape(-1))
    np.testing.assert_array_equal(tensor.array(), array)


def test_raw_tensor_keeps_explicit_non_contiguous_strides():
    values = np.arange(12, dtype=np.float32)
    # A 3 x 4 matrix stored column-major: element (i, j) at j * 3 + i.
    tensor = r.RawTensor(2, (1, 1, 3, 4), (12, 12, 1, 3), values)
    np.testing.assert_array_equal(tensor.array(), values.reshape(4, 3).T)


def test_inline_tensor_is_count_then_floats_aligned_by_count_width():
    # The option tag is at offset 0, so the count starts at offset 1: a 3-byte count puts the
    # floats at offset 4.
    hint = Optional[r.Tensor]
    data = encode_record(np.array([1.5, -2.0], dtype=np.float32), hint)
    # tag, count 2 as fb 02 00, floats, ndim 1, shape (1, 1, 1, 2), strides (2, 2, 2, 1)
    assert data == (bytes.fromhex("01 fb0200") + f32_bytes(1.5, -2.0)
                    + bytes.fromhex("01 01 01 01 02 02 02 02 01"))
    decoded = decode_record(data, hint)
    np.testing.assert_array_equal(decoded.values, [1.5, -2.0])
    assert (decoded.start, decoded.end) == (4, 12)


def test_inline_tensor_at_even_offset_is_misaligned():
    data = encode_record(np.ones(3, dtype=np.float32), r.Tensor)
    with pytest.raises(DecodeError, match="Tensor data is not properly aligned"):
        decode_record(data, r.Tensor)


def test_tensor_json_counts_sums_and_takes_first():
    array = np.array([[0.1, 0.2, 0.3], [1e8, -1e8, 0.25]], dtype=np.float32)
    expected_sum = math.fsum(float(x) for x in array.reshape(-1))
    assert to_json(array, r.Tensor) == {
        "ndim": 2, "shape": [1, 1, 2, 3], "strides": [6, 6, 3, 1], "count": 6,
        "sum": expected_sum, "first": float(np.float32(0.1))}


def test_json_form_of_enumerations_options_durations_and_floats():
    metadata = r.Vad(STFT_16K, 1, r.VadConfig(0.1, r.Duration(0, 2_500_000_000), r.Duration(1, 0)))
    assert to_json(metadata, r.ModelMetadata) == {
        "variant": "Vad",
        "stft": {"sample_rate": 16000, "fft_size": 320, "window_size": 320, "window_type": "Hann",
                 "window_symmetry": "Symmetric", "hop_size": 160},
        "lookahead_frames": 1,
        "vad": {"sensitivity": float(np.float32(0.1)),
                "minimum_speech_duration": {"secs": 2, "nanos": 500_000_000},
                "speech_hold_duration": {"secs": 1, "nanos": 0}},
    }
    assert to_json(r.Passthrough(), r.ModelNetwork) == {"variant": "Passthrough"}
    assert to_json(r.GruParams(), r.GruParams) == {"reserved": 0, "layers": [None] * 4}
