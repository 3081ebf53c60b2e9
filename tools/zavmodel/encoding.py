"""Compact binary encoding used by the header body and the section of `.zavmodel` files.

Unsigned integers are variable-length: a first byte below 251 is the value itself; 251, 252
and 253 announce a following little-endian u16, u32 or u64. Non-minimal forms are legal, but
a marker wider than the field's own type (253 for a u32 field, 254 anywhere, 255 reserved)
is an invalid integer type. Floats are 4 raw little-endian bytes, options a 0/1 tag byte,
strings a u64 byte count plus UTF-8 bytes, durations a u64 of seconds plus a u32 of nanos.
"""

from __future__ import annotations

import struct
import zlib

NANOS_PER_SECOND = 1_000_000_000

# Payload width in bytes announced by each marker byte.
_MARKER_WIDTH = {251: 2, 252: 4, 253: 8}
_WIDTH_MARKER = {width: marker for marker, width in _MARKER_WIDTH.items()}
_WIDTH_FORMAT = {2: "<H", 4: "<I", 8: "<Q"}
_SINGLE_BYTE_LIMIT = 251


def crc32(data: bytes | bytearray | memoryview) -> int:
    """CRC-32 of IEEE 802.3 (reflected EDB88320, all-ones start, final complement)."""
    return zlib.crc32(data) & 0xFFFFFFFF


def uint_max(bits: int) -> int:
    """Largest value of an unsigned integer of `bits` bits."""
    return (1 << bits) - 1


def uint_encoded_sizes(bits: int) -> tuple[int, ...]:
    """Encoded byte counts a field of `bits` bits may use: 1, then 1 + each legal payload width."""
    return (1,) + tuple(1 + width for width in (2, 4, 8) if width * 8 <= bits)


def encode_uint(value: int, bits: int, size: int | None = None) -> bytes:
    """Encodes `value` of a `bits`-bit field; minimal unless `size` (1, 3, 5 or 9 bytes) is given."""
    if not 0 <= value <= uint_max(bits):
        raise ValueError(f"{value} does not fit an unsigned {bits}-bit field")
    if size is None:
        size = next(s for s in uint_encoded_sizes(bits) if _fits(value, s))
    if size not in uint_encoded_sizes(bits):
        raise ValueError(f"a u{bits} field cannot be encoded in {size} bytes")
    if not _fits(value, size):
        raise ValueError(f"{value} does not fit an encoding of {size} bytes")
    if size == 1:
        return bytes([value])
    width = size - 1
    return bytes([_WIDTH_MARKER[width]]) + struct.pack(_WIDTH_FORMAT[width], value)


def _fits(value: int, size: int) -> bool:
    if size == 1:
        return value < _SINGLE_BYTE_LIMIT
    return value <= uint_max(8 * (size - 1))


class DecodeError(Exception):
    """A compact-encoding failure; `message` is the text a reader reports."""

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message


class UnexpectedEnd(DecodeError):
    """The input ended `missing` bytes before the value did."""

    def __init__(self, missing: int):
        super().__init__(f"unexpected end of input: {missing} more bytes needed")
        self.missing = missing


class InvalidIntegerType(DecodeError):
    """A marker byte announced a type wider than the field, or was 254/255."""

    def __init__(self, marker: int, bits: int):
        super().__init__(f"invalid integer type: marker {marker} in a u{bits} field")
        self.marker = marker


class UnexpectedVariant(DecodeError):
    """An option tag or enumeration index outside the type's variants."""

    def __init__(self, type_name: str, index: int):
        super().__init__(f"unexpected variant {index} of {type_name}")
        self.type_name = type_name
        self.index = index


class InvalidBool(DecodeError):
    """A boolean byte other than 0 or 1."""

    def __init__(self, value: int):
        super().__init__(f"invalid boolean byte {value}")
        self.value = value


class Encoder:
    """Appends compact-encoded values to a growing byte buffer."""

    def __init__(self, nonminimal_ints: bool = False):
        self._buffer = bytearray()
        # Tests use the widest legal form of every integer to prove readers accept it.
        self._nonminimal_ints = nonminimal_ints

    @property
    def position(self) -> int:
        """Number of bytes written so far."""
        return len(self._buffer)

    def data(self) -> bytes:
        """The bytes written so far."""
        return bytes(self._buffer)

    def uint(self, value: int, bits: int) -> None:
        """Writes an unsigned integer of a `bits`-bit field."""
        size = uint_encoded_sizes(bits)[-1] if self._nonminimal_ints else None
        self._buffer += encode_uint(value, bits, size)

    def f32(self, value: float) -> None:
        """Writes a 32-bit float."""
        self._buffer += struct.pack("<f", value)

    def boolean(self, value: bool) -> None:
        """Writes a one-byte boolean."""
        self._buffer.append(1 if value else 0)

    def tag(self, present: bool) -> None:
        """Writes an option tag."""
        self._buffer.append(1 if present else 0)

    def string(self, value: str) -> None:
        """Writes a byte count and the UTF-8 bytes of `value`."""
        raw = value.encode("utf-8")
        self.uint(len(raw), 64)
        self._buffer += raw

    def duration(self, secs: int, nanos: int) -> None:
        """Writes a duration as u64 seconds and u32 nanoseconds, as given (no carry)."""
        self.uint(secs, 64)
        self.uint(nanos, 32)

    def raw(self, data: bytes) -> None:
        """Appends bytes unchanged."""
        self._buffer += data


class Decoder:
    """Reads compact-encoded values from `buffer[start:end]`; positions are absolute."""

    def __init__(self, buffer: bytes | memoryview, start: int = 0, end: int | None = None):
        self._buffer = memoryview(buffer)
        self.position = start
        self.end = len(buffer) if end is None else end

    @property
    def remaining(self) -> int:
        """Bytes left before the end."""
        return self.end - self.position

    def take(self, count: int) -> memoryview:
        """Consumes `count` raw bytes."""
        if count > self.remaining:
            raise UnexpectedEnd(count - self.remaining)
        chunk = self._buffer[self.position:self.position + count]
        self.position += count
        return chunk

    def byte(self) -> int:
        """Consumes one byte."""
        return self.take(1)[0]

    def uint(self, bits: int) -> int:
        """Reads an unsigned integer of a `bits`-bit field."""
        first = self.byte()
        if first < _SINGLE_BYTE_LIMIT:
            return first
        width = _MARKER_WIDTH.get(first)
        if width is None or width * 8 > bits:
            raise InvalidIntegerType(first, bits)
        return struct.unpack(_WIDTH_FORMAT[width], self.take(width))[0]

    def f32(self) -> float:
        """Reads a 32-bit float."""
        return struct.unpack("<f", self.take(4))[0]

    def boolean(self) -> bool:
        """Reads a one-byte boolean."""
        value = self.byte()
        if value > 1:
            raise InvalidBool(value)
        return value == 1

    def tag(self, type_name: str) -> bool:
        """Reads an option tag of the optional type `type_name`."""
        value = self.byte()
        if value > 1:
            raise UnexpectedVariant(type_name, value)
        return value == 1

    def variant(self, type_name: str, count: int) -> int:
        """Reads an enumeration index below `count`."""
        index = self.uint(32)
        if index >= count:
            raise UnexpectedVariant(type_name, index)
        return index

    def string(self) -> str:
        """Reads a UTF-8 string."""
        length = self.uint(64)
        try:
            return bytes(self.take(length)).decode("utf-8")
        except UnicodeDecodeError as error:
            raise DecodeError(f"invalid UTF-8 in string: {error.reason}") from None

    def duration(self) -> tuple[int, int]:
        """Reads a duration, carrying whole seconds out of the nanoseconds."""
        secs = self.uint(64)
        nanos = self.uint(32)
        secs += nanos // NANOS_PER_SECOND
        if secs > uint_max(64):
            raise DecodeError("overflow when carrying nanoseconds into seconds")
        return secs, nanos % NANOS_PER_SECOND
