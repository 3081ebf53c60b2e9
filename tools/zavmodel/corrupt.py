"""Damages model files on purpose, so loader tests can hit one check at a time.

Byte-level helpers take a `ModelFile` (bytes plus layout from the writer) and return new bytes.
Where a case needs the checksums to stay valid so that a later check is the one that fires,
pass `fix_checksums=True`: the payload CRC and then the header CRC are recomputed and written
back in the same encoded widths, so no offset moves. Record-level helpers re-encode a container
with writer options instead.
"""

from __future__ import annotations

import struct
from dataclasses import replace

from tools.zavmodel.encoding import crc32, encode_uint
from tools.zavmodel.records import ModelContainer
from tools.zavmodel.writer import (
    HEADER_FIELDS, HEADER_LEN_SIZE, ModelFile, WriteOptions, assemble, build_file)

_FIELD_BITS = dict(HEADER_FIELDS)


def flip_byte(model_file: ModelFile, region: str, index: int = 0, mask: int = 0xFF,
              fix_checksums: bool = False) -> bytes:
    """XORs byte `index` (negative counts from the end) of a named layout region with `mask`."""
    start, end = model_file.layout.region(region)
    position = (start if index >= 0 else end) + index
    if not start <= position < end:
        raise IndexError(f"byte {index} is outside region {region} [{start}, {end})")
    data = bytearray(model_file.data)
    data[position] ^= mask
    return _finish(model_file, data, fix_checksums)


def patch_section(model_file: ModelFile, path: str, replacement: bytes, offset: int = 0,
                  fix_checksums: bool = True) -> bytes:
    """Overwrites bytes of the value at `path` in the section, from `offset` within its span."""
    span_start, span_end = model_file.layout.section_spans[path]
    start = model_file.layout.section_offset + span_start + offset
    if offset < 0 or span_start + offset + len(replacement) > span_end:
        raise IndexError(f"patch of {len(replacement)} bytes at {offset} leaves the span of {path}")
    data = bytearray(model_file.data)
    data[start:start + len(replacement)] = replacement
    return _finish(model_file, data, fix_checksums)


def append_bytes(model_file: ModelFile, extra: bytes = b"\0", fix_checksums: bool = False) -> bytes:
    """The file with `extra` appended (checksums fixed on request; the length still mismatches)."""
    return _finish(model_file, bytearray(model_file.data + extra), fix_checksums)


def truncate(model_file: ModelFile, length: int) -> bytes:
    """The first `length` bytes of the file."""
    return model_file.data[:length]


def set_header_len(model_file: ModelFile, header_len: int) -> bytes:
    """The file with its H field (u16 at offset 0) replaced."""
    return struct.pack("<H", header_len) + model_file.data[HEADER_LEN_SIZE:]


def rewrite_header(model_file: ModelFile, fix_header_crc: bool = True, **values: int) -> bytes:
    """Replaces header fields (version, payload_len, payload_crc, header_crc) in place.

    Each value keeps its field's encoded width, so nothing moves; a value that does not fit
    that width raises ValueError. With `fix_header_crc`, header_crc (unless given) is recomputed.
    """
    data = bytearray(model_file.data)
    for name, value in values.items():
        _write_header_field(model_file, data, name, value)
    if fix_header_crc and "header_crc" not in values:
        _fix_header_crc(model_file, data)
    return bytes(data)


def remove_section_bytes(model_file: ModelFile, path: str, offset: int = 0, count: int = 1,
                         options: WriteOptions | None = None) -> ModelFile:
    """A file with valid checksums whose section lacks `count` bytes of the value at `path`.

    The data region is kept; the padding, lengths and checksums are recomputed for the shorter
    section. The result carries no section spans.
    """
    span_start, span_end = model_file.layout.section_spans[path]
    if offset < 0 or span_start + offset + count > span_end:
        raise IndexError(f"{count} bytes at {offset} leave the span of {path}")
    start, end = model_file.layout.region("section")
    section = model_file.data[start:end]
    cut = span_start + offset
    data_start, data_end = model_file.layout.region("data")
    return ModelFile(*assemble(section[:cut] + section[cut + count:], model_file.data[data_start:data_end],
                               options or WriteOptions()))


def with_section_trailer(container: ModelContainer, trailer: bytes = b"\0",
                         options: WriteOptions | None = None) -> ModelFile:
    """A valid file whose section is `trailer` longer than its record."""
    return build_file(container, replace(options or WriteOptions(), section_trailer=trailer))


def with_tensor_reference(container: ModelContainer, path: str, start: int, end: int,
                          options: WriteOptions | None = None) -> ModelFile:
    """A file with valid checksums whose tensor at `path` claims data bytes [start, end)."""
    options = options or WriteOptions()
    overrides = {**options.tensor_ref_overrides, path: (start, end)}
    return build_file(container, replace(options, tensor_ref_overrides=overrides))


def _write_header_field(model_file: ModelFile, data: bytearray, name: str, value: int) -> None:
    start, end = model_file.layout.header_spans[name]
    data[start:end] = encode_uint(value, _FIELD_BITS[name], end - start)


def _fix_header_crc(model_file: ModelFile, data: bytearray) -> None:
    crc_start = model_file.layout.header_spans["header_crc"][0]
    _write_header_field(model_file, data, "header_crc", crc32(data[HEADER_LEN_SIZE:crc_start]))


def _finish(model_file: ModelFile, data: bytearray, fix_checksums: bool) -> bytes:
    if fix_checksums:
        payload_start = model_file.layout.region("payload")[0]
        _write_header_field(model_file, data, "payload_crc", crc32(data[payload_start:]))
        _fix_header_crc(model_file, data)
    return bytes(data)
