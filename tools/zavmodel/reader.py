"""Reads `.zavmodel` files with the checks of the runtime loader, in the same order.

`parse_model(data)` stops at the first failure with a `ContainerError`, as the loader does.
`parse_model(data, verify=False)` records magic, version, checksum and length problems in
`ParsedModel.problems` and keeps going, so an inspector can show a damaged file's content.
Buffer alignment (the loader's first check) does not apply: Python byte strings are treated
as starting on a 64-byte boundary.
"""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass, field

from tools.zavmodel.codec import DataRegionSource, Decoding
from tools.zavmodel.encoding import Decoder, DecodeError, UnexpectedEnd, crc32
from tools.zavmodel.records import DecodedTensor, ModelContainer
from tools.zavmodel.writer import (
    DATA_ALIGNMENT, FORMAT_VERSION, HEADER_FIELDS, HEADER_LEN_SIZE, MAGIC, SECTION_LEN_SIZE)


class ErrorKind(enum.Enum):
    """Kinds of container failures."""

    Decode = enum.auto()
    BadMagic = enum.auto()
    UnsupportedVersion = enum.auto()
    LengthMismatch = enum.auto()
    HeaderChecksum = enum.auto()
    PayloadChecksum = enum.auto()


MODEL_INVALID = 100
MODEL_VERSION_UNSUPPORTED = 101
# Library status reported for each kind.
STATUS_OF_KIND = {kind: MODEL_INVALID for kind in ErrorKind} | {
    ErrorKind.UnsupportedVersion: MODEL_VERSION_UNSUPPORTED}


class ContainerError(Exception):
    """A model file the loader refuses; `cause` is the decode error behind a Decode failure."""

    def __init__(self, kind: ErrorKind, message: str, cause: DecodeError | None = None):
        super().__init__(f"{kind.name}: {message}")
        self.kind = kind
        self.message = message
        self.cause = cause

    @property
    def status(self) -> int:
        """The library status for this failure."""
        return STATUS_OF_KIND[self.kind]


def _decode_failure(error: DecodeError) -> ContainerError:
    return ContainerError(ErrorKind.Decode, error.message, error)


def _unexpected_end(missing: int) -> ContainerError:
    return _decode_failure(UnexpectedEnd(missing))


@dataclass
class Header:
    """The decoded header and the checksum it should carry."""

    header_len: int
    magic: bytes
    version: int
    payload_len: int
    payload_crc: int
    header_crc: int
    computed_header_crc: int
    extra_len: int  # ignored bytes after header_crc

    @property
    def payload_offset(self) -> int:
        """Absolute offset of the payload (section_len field)."""
        return HEADER_LEN_SIZE + self.header_len


@dataclass
class ParsedModel:
    """A parsed file: header, layout, container and every tensor by path."""

    header: Header
    file_len: int
    computed_payload_crc: int
    section_len: int
    pad: int
    container: ModelContainer
    tensors: list[tuple[str, DecodedTensor]]
    problems: list[ContainerError] = field(default_factory=list)

    @property
    def section_offset(self) -> int:
        """Absolute offset of the section."""
        return self.header.payload_offset + SECTION_LEN_SIZE

    @property
    def data_offset(self) -> int:
        """Absolute offset of the data region."""
        return self.section_offset + self.section_len + self.pad

    @property
    def data_len(self) -> int:
        """Length of the data region."""
        return self.file_len - self.data_offset


def read_header(data: bytes) -> Header:
    """Decodes the header (loader steps 2 to 5); raises ContainerError(Decode) on failure."""
    file_len = len(data)
    if file_len < HEADER_LEN_SIZE:
        raise _unexpected_end(HEADER_LEN_SIZE - file_len)
    (header_len,) = struct.unpack_from("<H", data, 0)
    if header_len > file_len - HEADER_LEN_SIZE:
        raise _unexpected_end(header_len - (file_len - HEADER_LEN_SIZE))
    if header_len < len(MAGIC):
        raise _unexpected_end(len(MAGIC) - header_len)
    body_start = HEADER_LEN_SIZE + len(MAGIC)
    decoder = Decoder(data, body_start, HEADER_LEN_SIZE + header_len)
    values = {}
    crc_start = body_start
    try:
        for name, bits in HEADER_FIELDS:
            crc_start = decoder.position
            values[name] = decoder.uint(bits)
    except DecodeError as error:
        raise _decode_failure(error) from None
    return Header(header_len, bytes(data[HEADER_LEN_SIZE:body_start]), values["version"],
                  values["payload_len"], values["payload_crc"], values["header_crc"],
                  crc32(data[HEADER_LEN_SIZE:crc_start]), decoder.remaining)


def parse_model(data: bytes, verify: bool = True) -> ParsedModel:
    """Parses a whole model file; see the module docstring for `verify`."""
    problems: list[ContainerError] = []

    def fail(error: ContainerError) -> None:
        if verify:
            raise error
        problems.append(error)

    header = read_header(data)
    if header.magic != MAGIC:
        fail(ContainerError(ErrorKind.BadMagic, f"magic {header.magic.hex(' ')}"))
    if header.version != FORMAT_VERSION:
        fail(ContainerError(ErrorKind.UnsupportedVersion,
                            f"found version {header.version}, expected {FORMAT_VERSION}"))
    if header.header_crc != header.computed_header_crc:
        fail(ContainerError(ErrorKind.HeaderChecksum,
                            f"stored {header.header_crc:#010x}, computed {header.computed_header_crc:#010x}"))
    file_len = len(data)
    if file_len != header.payload_offset + header.payload_len:
        fail(ContainerError(ErrorKind.LengthMismatch,
                            f"file has {file_len} bytes, header implies "
                            f"{header.payload_offset + header.payload_len}"))
    # From here on the payload is what the file holds (equal to payload_len when verifying).
    payload_len = file_len - header.payload_offset
    if payload_len < SECTION_LEN_SIZE:
        raise _unexpected_end(SECTION_LEN_SIZE - payload_len)
    (section_len,) = struct.unpack_from("<I", data, header.payload_offset)
    if payload_len - SECTION_LEN_SIZE < section_len:
        raise _unexpected_end(section_len - (payload_len - SECTION_LEN_SIZE))
    computed_payload_crc = crc32(data[header.payload_offset:])
    if computed_payload_crc != header.payload_crc:
        fail(ContainerError(ErrorKind.PayloadChecksum,
                            f"stored {header.payload_crc:#010x}, computed {computed_payload_crc:#010x}"))
    section_offset = header.payload_offset + SECTION_LEN_SIZE
    section_end = section_offset + section_len
    pad = -section_end % DATA_ALIGNMENT
    if file_len - section_end < pad:
        raise _unexpected_end(pad - (file_len - section_end))
    data_offset = section_end + pad
    decoding = Decoding(Decoder(data, section_offset, section_end),
                        DataRegionSource(data, data_offset, file_len - data_offset))
    try:
        container = decoding.value(ModelContainer, "")
        if decoding.decoder.remaining:
            raise DecodeError("Trailing bytes in model container section")
    except DecodeError as error:
        raise _decode_failure(error) from None
    return ParsedModel(header, file_len, computed_payload_crc, section_len, pad, container,
                       decoding.tensors, problems)
