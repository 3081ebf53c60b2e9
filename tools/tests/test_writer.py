"""File layout written by the writer, checked field by field from the raw bytes."""

import struct

import numpy as np
import pytest

from tools.tests import samples
from tools.tests.test_encoding import reference_crc32
from tools.zavmodel.codec import to_json
from tools.zavmodel.encoding import Decoder
from tools.zavmodel.reader import parse_model
from tools.zavmodel.records import ModelContainer
from tools.zavmodel.writer import MAGIC, WriteOptions, build_file, write_file


def split_file(data: bytes) -> dict:
    """Reads the layout straight from the bytes, independently of the writer's own account."""
    (header_len,) = struct.unpack_from("<H", data, 0)
    decoder = Decoder(data, 7, 2 + header_len)
    version, payload_len, payload_crc = decoder.uint(32), decoder.uint(64), decoder.uint(32)
    crc_start = decoder.position
    header_crc = decoder.uint(32)
    (section_len,) = struct.unpack_from("<I", data, 2 + header_len)
    section_end = 6 + header_len + section_len
    pad = (64 - section_end % 64) % 64
    return dict(header_len=header_len, magic=data[2:7], version=version, payload_len=payload_len,
                payload_crc=payload_crc, header_crc=header_crc, crc_start=crc_start,
                extra=data[decoder.position:2 + header_len], section_len=section_len,
                section_end=section_end, pad=pad, data_offset=section_end + pad)


def assert_consistent(data: bytes) -> dict:
    parts = split_file(data)
    assert parts["magic"] == MAGIC
    assert parts["version"] == 7
    assert parts["payload_len"] == len(data) - 2 - parts["header_len"]
    assert parts["payload_crc"] == reference_crc32(data[2 + parts["header_len"]:])
    assert parts["header_crc"] == reference_crc32(data[2:parts["crc_start"]])
    assert 0 <= parts["pad"] < 64
    assert parts["data_offset"] % 64 == 0
    assert parts["data_offset"] <= len(data)
    return parts


@pytest.mark.parametrize("id_len", range(0, 70, 3))
def test_padding_brings_data_region_to_64_for_every_section_length(id_len):
    values = np.arange(5, dtype=np.float32) + 0.5
    data = build_file(samples.one_tensor(values, "m" * id_len)).data
    parts = assert_consistent(data)
    assert data[parts["section_end"]:parts["data_offset"]] == bytes(parts["pad"])
    # The filterbank is the first tensor and sits at the start of the data region.
    first = np.frombuffer(data, "<f4", 5, parts["data_offset"])
    np.testing.assert_array_equal(first, values)


def test_section_lengths_cover_every_padding_residue():
    residues = {split_file(build_file(samples.passthrough("p" * n)).data)["section_end"] % 64
                for n in range(64)}
    assert residues == set(range(64))


@pytest.mark.parametrize("extra", [b"", b"\x00", b"ignored bytes", bytes(range(40))])
def test_extra_header_bytes_follow_header_crc_and_are_not_covered(extra):
    data = build_file(samples.passthrough(), WriteOptions(extra_header=extra)).data
    parts = assert_consistent(data)
    assert parts["extra"] == extra


def test_nonminimal_ints_widen_header_and_section():
    minimal = build_file(samples.dfn())
    wide = build_file(samples.dfn(), WriteOptions(nonminimal_ints=True))
    parts = assert_consistent(wide.data)
    assert parts["header_len"] == 5 + 5 + 9 + 5 + 5
    assert wide.layout.section_len > minimal.layout.section_len
    assert to_json(parse_model(wide.data).container) == to_json(samples.dfn())


def test_custom_version_and_magic_are_written():
    data = build_file(samples.passthrough(), WriteOptions(version=300, magic=b"ABCDE")).data
    parts = split_file(data)
    assert (parts["version"], parts["magic"]) == (300, b"ABCDE")
    assert parts["header_crc"] == reference_crc32(data[2:parts["crc_start"]])


def test_padding_fill_byte_is_written_and_covered_by_payload_crc():
    data = build_file(samples.passthrough("pad"), WriteOptions(pad_fill=0xEE)).data
    parts = assert_consistent(data)
    assert parts["pad"] > 0
    assert data[parts["section_end"]:parts["data_offset"]] == b"\xee" * parts["pad"]
    assert parse_model(data).container.model_id == "pad"


@pytest.mark.parametrize("alignment", [4, 8, 64, 128])
def test_every_tensor_starts_on_the_requested_alignment(alignment):
    model_file = build_file(samples.dfn(), WriteOptions(tensor_alignment=alignment))
    parts = assert_consistent(model_file.data)
    parsed = parse_model(model_file.data)
    assert len(parsed.tensors) == len(model_file.layout.tensors) > 100
    for (path, tensor), placement in zip(parsed.tensors, model_file.layout.tensors):
        assert path == placement.path
        assert tensor.start % alignment == 0
        stored = np.frombuffer(model_file.data, "<f4", tensor.count, parts["data_offset"] + tensor.start)
        np.testing.assert_array_equal(tensor.values, stored)
    # The last tensor ends where the file ends.
    assert parts["data_offset"] + parsed.tensors[-1][1].end == len(model_file.data)


def test_decoded_tensors_equal_the_written_arrays():
    container = samples.dfn()
    parsed = parse_model(build_file(container).data)
    tensors = dict(parsed.tensors)
    encoder = container.network.encoder
    cases = {
        "network.erb_fb": container.network.erb_fb,
        "network.erb_inv_fb": container.network.erb_inv_fb,
        "network.encoder.erb_conv0.conv.weight": encoder.erb_conv0.conv.weight,
        "network.encoder.emb_gru.gru.layers[0].weight_hh": encoder.emb_gru.gru.layers[0].weight_hh,
        "network.df_decoder.df_out.groups[1].bias": container.network.df_decoder.df_out.groups[1].bias,
    }
    for path, array in cases.items():
        np.testing.assert_array_equal(tensors[path].array(), array, err_msg=path)


def test_tensor_reference_override_is_written_verbatim():
    container = samples.one_tensor(np.ones(7, dtype=np.float32))
    model_file = build_file(container, WriteOptions(tensor_ref_overrides={"network.mel_fb": (4, 12)}))
    parsed = parse_model(model_file.data)
    path, tensor = parsed.tensors[0]
    assert (path, tensor.start, tensor.end, tensor.count) == ("network.mel_fb", 4, 12, 2)


def test_unknown_override_path_is_refused():
    with pytest.raises(KeyError):
        build_file(samples.passthrough(), WriteOptions(tensor_ref_overrides={"network.nothing": (0, 4)}))


def test_write_file_replaces_target(tmp_path):
    target = tmp_path / "model.zavmodel"
    target.write_bytes(b"old")
    model_file = write_file(target, samples.passthrough())
    assert target.read_bytes() == model_file.data
    assert [p.name for p in tmp_path.iterdir()] == ["model.zavmodel"]


def test_round_trip_through_reader_keeps_every_field():
    container = samples.dfn(vad=samples.builders.SMALL_VAD_CONFIG)
    parsed = parse_model(build_file(container).data)
    assert isinstance(parsed.container, ModelContainer)
    assert to_json(parsed.container) == to_json(container)
