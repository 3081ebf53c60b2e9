"""Compact encoding primitives against hand-computed bytes, and CRC-32 against a bitwise reference."""

import struct

import numpy as np
import pytest

from tools.zavmodel.encoding import (
    Decoder, DecodeError, Encoder, InvalidBool, InvalidIntegerType, UnexpectedEnd,
    UnexpectedVariant, crc32, encode_uint)

# (value, bits, minimal encoding)
MINIMAL_UINTS = [
    (0, 32, "00"),
    (250, 64, "fa"),
    (251, 64, "fb fb 00"),
    (0xFFFF, 16, "fb ff ff"),
    (0x10000, 32, "fc 00 00 01 00"),
    (0xFFFFFFFF, 32, "fc ff ff ff ff"),
    (0x100000000, 64, "fd 00 00 00 00 01 00 00 00"),
    (2**64 - 1, 64, "fd ff ff ff ff ff ff ff ff"),
]


@pytest.mark.parametrize("value,bits,hex_bytes", MINIMAL_UINTS, ids=lambda v: str(v))
def test_uint_minimal_form_matches_hand_encoding(value, bits, hex_bytes):
    expected = bytes.fromhex(hex_bytes)
    assert encode_uint(value, bits) == expected
    assert Decoder(expected).uint(bits) == value


# (bits, bytes, decoded value): longer-than-needed forms that stay within the field's type.
NONMINIMAL_UINTS = [
    (16, "fb 05 00", 5),
    (32, "fb 07 00", 7),
    (32, "fc 07 00 00 00", 7),
    (64, "fc 00 00 00 00", 0),
    (64, "fd 2a 00 00 00 00 00 00 00", 42),
]


@pytest.mark.parametrize("bits,hex_bytes,value", NONMINIMAL_UINTS, ids=lambda v: str(v))
def test_uint_nonminimal_forms_are_accepted(bits, hex_bytes, value):
    decoder = Decoder(bytes.fromhex(hex_bytes))
    assert decoder.uint(bits) == value
    assert decoder.remaining == 0


# (bits, marker): markers announcing a type wider than the field, or reserved ones.
INVALID_MARKERS = [(16, 252), (16, 253), (32, 253), (16, 254), (32, 254), (64, 254), (64, 255), (32, 255)]


@pytest.mark.parametrize("bits,marker", INVALID_MARKERS, ids=lambda v: str(v))
def test_uint_marker_wider_than_field_is_invalid_integer_type(bits, marker):
    with pytest.raises(InvalidIntegerType):
        Decoder(bytes([marker]) + bytes(8)).uint(bits)


@pytest.mark.parametrize("hex_bytes,missing", [("", 1), ("fb 01", 1), ("fc 01 02", 2), ("fd", 8)])
def test_uint_truncated_reports_missing_bytes(hex_bytes, missing):
    with pytest.raises(UnexpectedEnd) as raised:
        Decoder(bytes.fromhex(hex_bytes)).uint(64)
    assert raised.value.missing == missing


@pytest.mark.parametrize("size,expected", [(1, "07"), (3, "fb 07 00"), (5, "fc 07 00 00 00"),
                                           (9, "fd 07 00 00 00 00 00 00 00")])
def test_encode_uint_with_explicit_width(size, expected):
    assert encode_uint(7, 64, size) == bytes.fromhex(expected)


@pytest.mark.parametrize("value,bits,size", [(251, 64, 1), (70000, 32, 3), (1, 32, 9), (2**32, 32, None)])
def test_encode_uint_refuses_values_that_do_not_fit(value, bits, size):
    with pytest.raises(ValueError):
        encode_uint(value, bits, size)


def test_encoder_nonminimal_uses_widest_legal_form_per_field():
    encoder = Encoder(nonminimal_ints=True)
    encoder.uint(3, 16)
    encoder.uint(3, 32)
    encoder.uint(3, 64)
    assert encoder.data() == bytes.fromhex("fb0300 fc03000000 fd0300000000000000")


def test_scalars_round_trip_with_hand_bytes():
    encoder = Encoder()
    encoder.f32(1.5)
    encoder.boolean(True)
    encoder.tag(False)
    encoder.string("hé")
    encoder.duration(3, 250)
    # float, bool, absent tag, the 3-byte string "hé", duration (3 s, 250 ns)
    expected = struct.pack("<f", 1.5) + b"\x01" + b"\x00" + b"\x03h\xc3\xa9" + b"\x03\xfa"
    assert encoder.data() == expected
    decoder = Decoder(encoder.data())
    assert decoder.f32() == 1.5
    assert decoder.boolean() is True
    assert decoder.tag("Option<u64>") is False
    assert decoder.string() == "hé"
    assert decoder.duration() == (3, 250)
    assert decoder.remaining == 0


@pytest.mark.parametrize("secs,nanos,expected", [
    (0, 999_999_999, (0, 999_999_999)),
    (0, 1_000_000_000, (1, 0)),
    (2, 3_999_999_999, (5, 999_999_999)),
    (2**64 - 1, 999_999_999, (2**64 - 1, 999_999_999)),
])
def test_duration_carries_whole_seconds(secs, nanos, expected):
    encoder = Encoder()
    encoder.duration(secs, nanos)
    assert Decoder(encoder.data()).duration() == expected


def test_duration_carry_overflow_fails():
    encoder = Encoder()
    encoder.duration(2**64 - 1, 1_000_000_000)
    with pytest.raises(DecodeError, match="overflow"):
        Decoder(encoder.data()).duration()


@pytest.mark.parametrize("value", [2, 7, 255])
def test_bool_other_than_zero_or_one_fails(value):
    with pytest.raises(InvalidBool):
        Decoder(bytes([value])).boolean()


@pytest.mark.parametrize("value", [2, 255])
def test_option_tag_other_than_zero_or_one_names_the_type(value):
    with pytest.raises(UnexpectedVariant) as raised:
        Decoder(bytes([value])).tag("Option<Tensor>")
    assert raised.value.type_name == "Option<Tensor>"


def test_variant_index_beyond_last_fails_with_enumeration_name():
    with pytest.raises(UnexpectedVariant) as raised:
        Decoder(bytes([2])).variant("WindowSymmetry", 2)
    assert (raised.value.type_name, raised.value.index) == ("WindowSymmetry", 2)


def test_string_with_invalid_utf8_fails():
    with pytest.raises(DecodeError, match="UTF-8"):
        Decoder(b"\x02\xc3\x28").string()


def test_string_longer_than_input_is_unexpected_end():
    with pytest.raises(UnexpectedEnd) as raised:
        Decoder(b"\x05abc").string()
    assert raised.value.missing == 2


def reference_crc32(data: bytes) -> int:
    """Bitwise CRC-32 straight from its definition: reflected EDB88320, all-ones in, complement out."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def test_crc32_of_standard_check_string():
    assert crc32(b"123456789") == 0xCBF43926
    assert crc32(b"") == 0


@pytest.mark.parametrize("length", [1, 5, 7, 11, 13, 64, 1000])
def test_crc32_matches_bitwise_reference(length):
    data = np.random.default_rng(length).integers(0, 256, length, dtype=np.uint8).tobytes()
    assert crc32(data) == reference_crc32(data)
