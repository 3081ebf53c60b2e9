"""Each corruption helper changes exactly the bytes it promises to change."""

import numpy as np
import pytest

from tools.tests import samples
from tools.zavmodel import corrupt
from tools.zavmodel.codec import to_json
from tools.zavmodel.reader import ContainerError, ErrorKind, parse_model
from tools.zavmodel.writer import ModelFile, build_file

DFN = build_file(samples.dfn())
REGIONS = ["header_len", "magic", "header_body", "section_len", "section", "padding", "data"]


def changed_positions(before: bytes, after: bytes) -> set[int]:
    assert len(before) == len(after)
    return {i for i, (a, b) in enumerate(zip(before, after)) if a != b}


def span_positions(*spans: tuple[int, int]) -> set[int]:
    return {i for start, end in spans for i in range(start, end)}


def test_sample_has_every_region():
    for region in REGIONS:
        start, end = DFN.layout.region(region)
        assert end > start, region


@pytest.mark.parametrize("index", [0, -1])
@pytest.mark.parametrize("region", REGIONS)
def test_flip_byte_changes_one_byte_inside_its_region(region, index):
    start, end = DFN.layout.region(region)
    changed = changed_positions(DFN.data, corrupt.flip_byte(DFN, region, index, 0x10))
    assert changed == {start if index == 0 else end - 1}


@pytest.mark.parametrize("region", ["section", "padding", "data"])
def test_flip_byte_with_fixed_checksums_touches_only_the_byte_and_crc_fields(region):
    data = corrupt.flip_byte(DFN, region, 3, 0x01, fix_checksums=True)
    spans = DFN.layout.header_spans
    allowed = span_positions(spans["payload_crc"], spans["header_crc"])
    position = DFN.layout.region(region)[0] + 3
    changed = changed_positions(DFN.data, data)
    assert position in changed and changed - {position} <= allowed
    try:
        parse_model(data)
    except ContainerError as error:
        assert error.kind is ErrorKind.Decode  # never a checksum failure


def test_flip_byte_outside_region_is_refused():
    start, end = DFN.layout.region("magic")
    with pytest.raises(IndexError):
        corrupt.flip_byte(DFN, "magic", end - start)


def test_patch_section_changes_only_the_value_span_and_checksums():
    data = corrupt.patch_section(DFN, "network.conv_ch", b"\x07")
    start, end = DFN.layout.section_spans["network.conv_ch"]
    offset = DFN.layout.section_offset
    spans = DFN.layout.header_spans
    changed = changed_positions(DFN.data, data)
    assert offset + start in changed
    allowed = span_positions((offset + start, offset + end), spans["payload_crc"], spans["header_crc"])
    assert changed <= allowed
    assert parse_model(data).container.network.conv_ch == 7


def test_patch_section_past_the_span_is_refused():
    with pytest.raises(IndexError):
        corrupt.patch_section(DFN, "network.conv_ch", b"\x07\x07")


@pytest.mark.parametrize("extra", [b"\0", b"abcdefg"])
def test_append_bytes_keeps_the_file_as_prefix(extra):
    data = corrupt.append_bytes(DFN, extra)
    assert data == DFN.data + extra


def test_truncate_keeps_a_prefix():
    assert corrupt.truncate(DFN, 11) == DFN.data[:11]


@pytest.mark.parametrize("header_len", [0, 4, 300])
def test_set_header_len_changes_only_the_first_two_bytes(header_len):
    data = corrupt.set_header_len(DFN, header_len)
    assert data[2:] == DFN.data[2:]
    assert int.from_bytes(data[:2], "little") == header_len


# (fields to set, whether header_crc is recomputed)
HEADER_REWRITES = [
    ({"version": 8}, False),
    ({"version": 8}, True),
    ({"payload_crc": 12345678}, True),
    ({"payload_len": 3}, False),
    ({"header_crc": 5}, True),
]


@pytest.mark.parametrize("values,fix", HEADER_REWRITES, ids=lambda v: str(v))
def test_rewrite_header_touches_only_named_fields(values, fix):
    data = corrupt.rewrite_header(DFN, fix_header_crc=fix, **values)
    spans = DFN.layout.header_spans
    touched = list(values) + (["header_crc"] if fix else [])
    assert changed_positions(DFN.data, data) <= span_positions(*(spans[name] for name in touched))
    header = parse_model(data, verify=False).header if "payload_len" not in values else None
    if header is not None:
        for name, value in values.items():
            assert getattr(header, name) == value
        assert (header.header_crc == header.computed_header_crc) == (fix and "header_crc" not in values)


def test_rewrite_header_refuses_values_wider_than_the_field():
    with pytest.raises(ValueError):
        corrupt.rewrite_header(DFN, version=1000)


def test_remove_section_bytes_keeps_data_region_and_valid_checksums():
    shorter = corrupt.remove_section_bytes(DFN, "network.hop_size")
    start, _ = DFN.layout.section_spans["network.hop_size"]
    old = DFN.data[slice(*DFN.layout.region("section"))]
    new = shorter.data[slice(*shorter.layout.region("section"))]
    assert new == old[:start] + old[start + 1:]
    assert shorter.data[slice(*shorter.layout.region("data"))] == DFN.data[slice(*DFN.layout.region("data"))]
    assert shorter.layout.data_offset % 64 == 0
    with pytest.raises(ContainerError) as raised:
        parse_model(shorter.data)
    assert raised.value.kind is ErrorKind.Decode


def test_section_trailer_extends_only_the_section():
    longer = corrupt.with_section_trailer(samples.dfn(), b"\xAB\xCD")
    old = DFN.data[slice(*DFN.layout.region("section"))]
    assert longer.data[slice(*longer.layout.region("section"))] == old + b"\xAB\xCD"
    assert longer.data[slice(*longer.layout.region("data"))] == DFN.data[slice(*DFN.layout.region("data"))]


def test_tensor_reference_changes_only_that_tensor():
    path = "network.erb_decoder.conv0_out.conv.weight"
    damaged = corrupt.with_tensor_reference(samples.dfn(), path, 0, 8)
    before = dict(parse_model(DFN.data).tensors)
    after = dict(parse_model(damaged.data).tensors)
    assert before.keys() == after.keys()
    for name in before:
        same = (before[name].start, before[name].end) == (after[name].start, after[name].end)
        assert same == (name != path), name
    np.testing.assert_array_equal(after[path].values, before["network.erb_fb"].values[:2])


def test_helpers_do_not_modify_their_input():
    copy = ModelFile(bytes(DFN.data), DFN.layout)
    corrupt.flip_byte(copy, "data", 0, fix_checksums=True)
    corrupt.rewrite_header(copy, version=9)
    assert copy.data == DFN.data
    assert to_json(parse_model(copy.data).container) == to_json(samples.dfn())
