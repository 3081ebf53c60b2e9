"""The reader's checks, in the loader's order, on damaged and unusual files."""

import numpy as np
import pytest

from tools.tests import samples
from tools.zavmodel import corrupt
from tools.zavmodel.builders import SMALL_VAD_CONFIG
from tools.zavmodel.encoding import InvalidBool, UnexpectedEnd, UnexpectedVariant
from tools.zavmodel.reader import ContainerError, ErrorKind, parse_model
from tools.zavmodel.records import GroupedLinearParams, UpsampleConv
from tools.zavmodel.writer import WriteOptions, build_file

DFN = build_file(samples.dfn())
PASSTHROUGH = build_file(samples.passthrough())


def failure(data: bytes) -> ContainerError:
    with pytest.raises(ContainerError) as raised:
        parse_model(data)
    return raised.value


def decode_cause(data: bytes):
    error = failure(data)
    assert error.kind is ErrorKind.Decode and error.status == 100
    return error.cause


@pytest.mark.parametrize("data,missing", [(b"", 2), (b"\x05", 1)], ids=["empty", "one_byte"])
def test_tiny_files_are_unexpected_end(data, missing):
    cause = decode_cause(data)
    assert isinstance(cause, UnexpectedEnd) and cause.missing == missing


@pytest.mark.parametrize("header_len,missing", [(0, 5), (4, 1)])
def test_header_shorter_than_magic_is_unexpected_end_even_in_long_file(header_len, missing):
    cause = decode_cause(corrupt.set_header_len(DFN, header_len))
    assert isinstance(cause, UnexpectedEnd) and cause.missing == missing


def test_header_longer_than_file_is_unexpected_end():
    data = corrupt.set_header_len(PASSTHROUGH, len(PASSTHROUGH.data) + 10)
    cause = decode_cause(data)
    assert isinstance(cause, UnexpectedEnd) and cause.missing == 12


def test_header_body_too_short_for_its_fields_is_decode_error():
    # H = 6 leaves one byte of header body: version only.
    assert isinstance(decode_cause(corrupt.set_header_len(DFN, 6)), UnexpectedEnd)


# (case, damaged bytes, expected kind): one check each, in the loader's order.
ORDER_CASES = [
    ("appended_byte", lambda: corrupt.append_bytes(DFN), ErrorKind.LengthMismatch),
    ("appended_byte_fixed_crcs", lambda: corrupt.append_bytes(DFN, b"\0" * 7, fix_checksums=True),
     ErrorKind.LengthMismatch),
    ("section_byte", lambda: corrupt.flip_byte(DFN, "section", 17), ErrorKind.PayloadChecksum),
    ("padding_byte", lambda: corrupt.flip_byte(DFN, "padding", -1), ErrorKind.PayloadChecksum),
    ("data_byte", lambda: corrupt.flip_byte(DFN, "data", 101, 0x01), ErrorKind.PayloadChecksum),
    ("section_len_byte_high", lambda: corrupt.flip_byte(DFN, "section_len", 3, 0x01), ErrorKind.Decode),
    ("header_crc_changed", lambda: corrupt.rewrite_header(DFN, header_crc=1), ErrorKind.HeaderChecksum),
    ("payload_crc_changed", lambda: corrupt.rewrite_header(DFN, payload_crc=1), ErrorKind.PayloadChecksum),
    ("payload_len_changed", lambda: corrupt.rewrite_header(DFN, payload_len=len(DFN.data)),
     ErrorKind.LengthMismatch),
    ("version_8_stale_crc", lambda: corrupt.rewrite_header(DFN, fix_header_crc=False, version=8),
     ErrorKind.UnsupportedVersion),
    ("version_6_fixed_crc", lambda: corrupt.rewrite_header(DFN, version=6), ErrorKind.UnsupportedVersion),
    ("magic_and_version", lambda: corrupt.rewrite_header(
        build_file(samples.dfn(), WriteOptions(magic=b"\x7e\x2b\xd9\x46\xb4")), version=9),
     ErrorKind.BadMagic),
    ("magic_byte", lambda: corrupt.flip_byte(DFN, "magic", 4), ErrorKind.BadMagic),
    ("header_body_version", lambda: corrupt.flip_byte(DFN, "header_body", 0, 0x01),
     ErrorKind.UnsupportedVersion),
]


@pytest.mark.parametrize("make,kind", [c[1:] for c in ORDER_CASES], ids=[c[0] for c in ORDER_CASES])
def test_each_damage_fails_with_the_first_check_it_breaks(make, kind):
    error = failure(make())
    assert error.kind is kind
    assert error.status == (101 if kind is ErrorKind.UnsupportedVersion else 100)


def test_truncated_file_is_length_mismatch():
    assert failure(corrupt.truncate(DFN, len(DFN.data) - 1)).kind is ErrorKind.LengthMismatch


def test_section_len_beyond_payload_is_unexpected_end():
    # section_len grows by 65536, past the end of the file; both checksums are kept valid.
    data = corrupt.flip_byte(DFN, "section_len", 2, 0x01, fix_checksums=True)
    cause = decode_cause(data)
    assert isinstance(cause, UnexpectedEnd)
    payload_len = DFN.layout.file_len - DFN.layout.region("payload")[0]
    assert cause.missing == DFN.layout.section_len + 65536 - (payload_len - 4)


def test_extra_header_bytes_are_ignored():
    data = build_file(samples.dfn(), WriteOptions(extra_header=b"\xff" * 9)).data
    assert parse_model(data).header.extra_len == 9


def test_section_one_byte_longer_than_record_is_trailing_bytes():
    error = failure(corrupt.with_section_trailer(samples.dfn()).data)
    assert error.kind is ErrorKind.Decode
    assert error.message == "Trailing bytes in model container section"


# (case, start, end as a function of the data region length, expected message or None)
TENSOR_REFERENCES = [
    ("end_at_region_end", 0, lambda n: n, None),
    ("end_past_region_end", 0, lambda n: n + 4, "Tensor offsets outside of data region"),
    ("start_after_end", 8, lambda n: 4, "Tensor offsets outside of data region"),
    ("odd_byte_length", 0, lambda n: 6, "Tensor byte length is not a multiple of element size"),
    ("misaligned_start", 2, lambda n: 6, "Tensor data is not properly aligned"),
]


@pytest.mark.parametrize("start,end_of,message", [c[1:] for c in TENSOR_REFERENCES],
                         ids=[c[0] for c in TENSOR_REFERENCES])
def test_tensor_references_are_checked_against_the_data_region(start, end_of, message):
    container = samples.one_tensor(np.arange(13, dtype=np.float32))
    region_len = build_file(container).layout.data_len
    model_file = corrupt.with_tensor_reference(container, "network.mel_fb", start, end_of(region_len))
    assert model_file.layout.data_len == region_len
    if message is None:
        assert parse_model(model_file.data).tensors[0][1].count == region_len // 4
    else:
        assert failure(model_file.data).message == message


def test_separable_byte_of_two_is_invalid_bool():
    data = corrupt.patch_section(DFN, "network.separable", b"\x02")
    assert isinstance(decode_cause(data), InvalidBool)


def test_upsample_index_one_decodes():
    data = corrupt.patch_section(DFN, "network.upsample", b"\x01")
    assert parse_model(data).container.network.upsample is UpsampleConv.TransposedConv


def test_vad_and_speaker_tags_zero_mean_no_head_and_no_conditioner():
    network = parse_model(DFN.data).container.network
    assert (network.vad, network.speaker_fusion, network.vad_head, network.conditioner) == (None,) * 4
    spans = DFN.layout.section_spans
    for path in ("network.vad", "network.speaker_fusion", "network.vad_head", "network.conditioner"):
        start, end = spans[path]
        assert DFN.data[DFN.layout.section_offset + start:DFN.layout.section_offset + end] == b"\x00"


def test_vad_head_extra_conv_tags_are_always_four():
    model_file = build_file(samples.dfn(vad=SMALL_VAD_CONFIG))
    head = parse_model(model_file.data).container.network.vad_head
    assert [slot is not None for slot in head.extra_convs] == [True, False, False, False]
    # The same file without its fourth (empty) tag fails, though its checksums are valid.
    shorter = corrupt.remove_section_bytes(model_file, "network.vad_head.extra_convs[3]")
    assert shorter.layout.section_len == model_file.layout.section_len - 1
    decode_cause(shorter.data)


def test_grouped_linear_with_every_group_absent_decodes():
    container = samples.dfn()
    container.network.df_decoder.df_out = GroupedLinearParams(0, [None] * 8)
    parsed = parse_model(build_file(container).data)
    assert parsed.container.network.df_decoder.df_out.groups == [None] * 8


def test_bad_option_tag_inside_network_names_its_type():
    data = corrupt.patch_section(DFN, "network.vad_head", b"\x02")
    cause = decode_cause(data)
    assert isinstance(cause, UnexpectedVariant) and cause.type_name == "Option<VadDecoderParams>"


def test_lenient_parse_collects_problems_in_loader_order():
    data = corrupt.rewrite_header(DFN, fix_header_crc=False, version=8)
    parsed = parse_model(data, verify=False)
    assert [p.kind for p in parsed.problems] == [ErrorKind.UnsupportedVersion, ErrorKind.HeaderChecksum]
    assert parsed.container.model_id == "dfn"
