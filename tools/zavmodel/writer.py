"""Writes `.zavmodel` files: header, length-prefixed section, padding, data region.

    offset 0      H (u16)                    header length after this field
    offset 2      magic 7E 2B D9 46 B3
    offset 7      version, payload_len, payload_crc, header_crc (compact), extra header bytes
    offset 2+H    section_len (u32)          |
    offset 6+H    section (ModelContainer)   |  payload, covered by payload_crc
                  padding to 64 from start   |
                  data region (tensor floats)|

The header length depends on the encoded widths of the payload length and both checksums,
and the padding (inside the payload) depends on the header length; the writer searches for
a header length that is consistent, topping the header up with ignored bytes if needed.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field

import numpy as np

from tools.zavmodel.codec import Encoding
from tools.zavmodel.encoding import Encoder, crc32, encode_uint, uint_encoded_sizes
from tools.zavmodel.records import ModelContainer, RawTensor

MAGIC = bytes([0x7E, 0x2B, 0xD9, 0x46, 0xB3])
FORMAT_VERSION = 7
# The data region starts on this boundary relative to the file start, which readers map
# 64-byte aligned, so weight views can be read with aligned vector loads.
DATA_ALIGNMENT = 64
HEADER_LEN_SIZE = 2
SECTION_LEN_SIZE = 4
# Header fields after the magic, with their widths in bits, in encoding order.
HEADER_FIELDS = (("version", 32), ("payload_len", 64), ("payload_crc", 32), ("header_crc", 32))


@dataclass
class WriteOptions:
    """Knobs for writing unusual but (mostly) valid files in tests."""

    version: int = FORMAT_VERSION
    magic: bytes = MAGIC
    # Bytes after header_crc inside the header; readers ignore them and no checksum covers them.
    extra_header: bytes = b""
    # Encode every integer of the header body and section in its widest legal form.
    nonminimal_ints: bool = False
    # Each tensor's first byte is placed at a multiple of this, relative to the data region.
    tensor_alignment: int = DATA_ALIGNMENT
    # Tensor path -> (start, end) written into its record instead of the real placement.
    tensor_ref_overrides: dict[str, tuple[int, int]] = field(default_factory=dict)
    # Bytes appended after the record inside the section (counted by section_len).
    section_trailer: bytes = b""
    pad_fill: int = 0


@dataclass
class TensorPlacement:
    """Where one tensor's record points and what it declares."""

    path: str
    start: int
    end: int
    ndim: int
    shape: tuple[int, ...]
    strides: tuple[int, ...]


@dataclass
class Layout:
    """Byte positions of every part of a written file."""

    header_len: int
    section_len: int
    pad: int
    data_len: int
    # Absolute (start, end) of each header field: version, payload_len, payload_crc,
    # header_crc, extra_header.
    header_spans: dict[str, tuple[int, int]]
    # (start, end) of every value in the section, relative to the section start, by path.
    section_spans: dict[str, tuple[int, int]]
    tensors: list[TensorPlacement]

    @property
    def section_offset(self) -> int:
        """Absolute offset of the section."""
        return HEADER_LEN_SIZE + self.header_len + SECTION_LEN_SIZE

    @property
    def data_offset(self) -> int:
        """Absolute offset of the data region."""
        return self.section_offset + self.section_len + self.pad

    @property
    def file_len(self) -> int:
        """Total file length."""
        return self.data_offset + self.data_len

    def region(self, name: str) -> tuple[int, int]:
        """Absolute (start, end) of a named region.

        Regions: header_len, magic, header_body, section_len, section, padding, data, payload.
        """
        payload_start = HEADER_LEN_SIZE + self.header_len
        regions = {
            "header_len": (0, HEADER_LEN_SIZE),
            "magic": (HEADER_LEN_SIZE, HEADER_LEN_SIZE + len(MAGIC)),
            "header_body": (HEADER_LEN_SIZE + len(MAGIC), payload_start),
            "section_len": (payload_start, self.section_offset),
            "section": (self.section_offset, self.section_offset + self.section_len),
            "padding": (self.section_offset + self.section_len, self.data_offset),
            "data": (self.data_offset, self.file_len),
            "payload": (payload_start, self.file_len),
        }
        return regions[name]


@dataclass
class ModelFile:
    """A written file and its layout."""

    data: bytes
    layout: Layout


def round_up(value: int, alignment: int) -> int:
    """Smallest multiple of `alignment` not below `value`."""
    return -(-value // alignment) * alignment


class _DataRegion:
    """Tensor sink that appends each tensor's floats to the data region."""

    def __init__(self, options: WriteOptions):
        self.data = bytearray()
        self.placements: list[TensorPlacement] = []
        self._options = options
        self.unused_overrides = set(options.tensor_ref_overrides)

    def write_reference(self, encoder: Encoder, path: str, tensor: RawTensor) -> None:
        """Places the floats and writes their (start, end) byte offsets."""
        start = round_up(len(self.data), self._options.tensor_alignment)
        self.data += bytes(start - len(self.data))
        self.data += np.asarray(tensor.values, dtype="<f4").tobytes()
        start, end = self._options.tensor_ref_overrides.get(path, (start, len(self.data)))
        self.unused_overrides.discard(path)
        encoder.uint(start, 64)
        encoder.uint(end, 64)
        self.placements.append(
            TensorPlacement(path, start, end, tensor.ndim, tuple(tensor.shape), tuple(tensor.strides)))


def encode_header(options: WriteOptions, payload_len: int, payload_crc: int,
                  filler: int = 0) -> tuple[bytes, dict[str, tuple[int, int]]]:
    """Encodes H, magic and header body; returns the bytes and each field's absolute span.

    `filler` zero bytes are added after the caller's extra header bytes.
    """
    if len(options.magic) != len(MAGIC):
        raise ValueError(f"the magic has {len(MAGIC)} bytes")

    def width(bits: int) -> int | None:
        return uint_encoded_sizes(bits)[-1] if options.nonminimal_ints else None

    values = {"version": options.version, "payload_len": payload_len, "payload_crc": payload_crc}
    covered = bytearray(options.magic)
    spans: dict[str, tuple[int, int]] = {}
    for name, bits in HEADER_FIELDS[:-1]:
        start = HEADER_LEN_SIZE + len(covered)
        covered += encode_uint(values[name], bits, width(bits))
        spans[name] = (start, HEADER_LEN_SIZE + len(covered))
    header_crc = encode_uint(crc32(covered), 32, width(32))
    crc_start = HEADER_LEN_SIZE + len(covered)
    spans["header_crc"] = (crc_start, crc_start + len(header_crc))
    extra = options.extra_header + bytes(filler)
    spans["extra_header"] = (spans["header_crc"][1], spans["header_crc"][1] + len(extra))
    header = bytes(covered) + header_crc + extra
    return struct.pack("<H", len(header)) + header, spans


def _payload(section: bytes, data: bytes, header_len: int, pad_fill: int) -> tuple[bytes, int]:
    pad = -(HEADER_LEN_SIZE + header_len + SECTION_LEN_SIZE + len(section)) % DATA_ALIGNMENT
    return struct.pack("<I", len(section)) + section + bytes([pad_fill]) * pad + data, pad


def assemble(section: bytes, data: bytes, options: WriteOptions) -> tuple[bytes, Layout]:
    """Frames an encoded section and a data region into file bytes (spans and tensors left empty)."""
    # The natural header length never exceeds magic + 9-byte u64 + three 5-byte u32 + extra.
    longest = len(options.magic) + 9 + 3 * 5 + len(options.extra_header)
    for header_len in range(len(options.magic), longest + 1):
        payload, pad = _payload(section, data, header_len, options.pad_fill)
        header, spans = encode_header(options, len(payload), crc32(payload))
        natural = len(header) - HEADER_LEN_SIZE
        if natural <= header_len:
            header, spans = encode_header(options, len(payload), crc32(payload), header_len - natural)
            break
    return header + payload, Layout(header_len, len(section), pad, len(data), spans, {}, [])


def build_file(container: ModelContainer, options: WriteOptions | None = None) -> ModelFile:
    """Encodes `container` into the bytes of a model file."""
    options = options or WriteOptions()
    region = _DataRegion(options)
    encoding = Encoding(Encoder(options.nonminimal_ints), region)
    encoding.value(container, ModelContainer, "")
    if region.unused_overrides:
        raise KeyError(f"no tensors at {sorted(region.unused_overrides)}")
    data, layout = assemble(encoding.encoder.data() + options.section_trailer, bytes(region.data), options)
    layout.section_spans = encoding.spans
    layout.tensors = region.placements
    return ModelFile(data, layout)


def write_file(path: str | os.PathLike, container: ModelContainer,
               options: WriteOptions | None = None) -> ModelFile:
    """Writes `container` to `path` through a temporary file renamed over the target."""
    model_file = build_file(container, options)
    temporary = f"{os.fspath(path)}.{os.getpid()}.tmp"
    with open(temporary, "wb") as handle:
        handle.write(model_file.data)
    os.replace(temporary, path)
    return model_file
