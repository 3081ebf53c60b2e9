"""Schema-driven encoding, decoding and JSON form of the records of records.py.

Every record's wire layout follows from its dataclass fields and annotations, so encoding,
decoding and the JSON form are three walks over the same schema. Tensors are handed to a
tensor sink (writing) or source (reading): inside a container their floats live in the data
region and the record holds byte offsets; a record encoded on its own carries them inline.
"""

from __future__ import annotations

import dataclasses
import enum
import functools
import math
import typing
from dataclasses import dataclass
from typing import Annotated, Protocol, Union

import numpy as np

from tools.zavmodel.encoding import Decoder, DecodeError, Encoder, encode_uint, uint_encoded_sizes
from tools.zavmodel.records import (
    NUM_TENSOR_SLOTS, DecodedTensor, Duration, Family, FixedLength, RawTensor, Wire, f32)

_FLOAT_SIZE = 4


@dataclass(frozen=True)
class Node:
    """What a type annotation means on the wire.

    kind is one of: uint, f32, bool, str, duration, tensor, option, fixed, enum, family, record.
    """

    kind: str
    bits: int = 0
    inner: object = None
    count: int = 0
    cls: type | None = None
    name: str = ""
    variants: tuple[type, ...] = ()


@functools.lru_cache(maxsize=None)
def classify(hint) -> Node:
    """The wire meaning of an annotation from records.py."""
    if typing.get_origin(hint) is Annotated:
        base, *extras = typing.get_args(hint)
        for extra in extras:
            if extra in (Wire.U32, Wire.U64):
                return Node("uint", bits=extra.value)
            if extra is Wire.F32:
                return Node("f32")
            if extra is Wire.TENSOR:
                return Node("tensor")
            if isinstance(extra, FixedLength):
                (element,) = typing.get_args(base)
                return Node("fixed", inner=element, count=extra.count)
            if isinstance(extra, Family):
                return Node("family", name=extra.name, variants=typing.get_args(base))
        raise TypeError(f"unknown annotation {hint!r}")
    if typing.get_origin(hint) is Union:
        args = typing.get_args(hint)
        none_type = type(None)
        if len(args) == 2 and none_type in args:
            return Node("option", inner=next(a for a in args if a is not none_type))
        raise TypeError(f"bare union {hint!r}; enumerations with fields need a Family")
    if hint is bool:
        return Node("bool")
    if hint is str:
        return Node("str")
    if hint is Duration:
        return Node("duration")
    if isinstance(hint, type) and issubclass(hint, enum.IntEnum):
        return Node("enum", cls=hint)
    if dataclasses.is_dataclass(hint):
        return Node("record", cls=hint)
    raise TypeError(f"type {hint!r} has no wire form")


@functools.lru_cache(maxsize=None)
def record_fields(cls: type) -> tuple[tuple[str, object], ...]:
    """(name, annotation) of each field of a record, in wire order."""
    hints = typing.get_type_hints(cls, include_extras=True)
    return tuple((f.name, hints[f.name]) for f in dataclasses.fields(cls))


def type_name(hint) -> str:
    """Readable name of a wire type, used in decode errors."""
    node = classify(hint)
    if node.kind == "uint":
        return f"u{node.bits}"
    if node.kind == "option":
        return f"Option<{type_name(node.inner)}>"
    if node.kind == "fixed":
        return f"[{type_name(node.inner)}; {node.count}]"
    if node.kind in ("enum", "record"):
        return node.cls.__name__
    if node.kind == "family":
        return node.name
    return {"f32": "f32", "bool": "bool", "str": "String", "duration": "Duration",
            "tensor": "Tensor"}[node.kind]


@functools.lru_cache(maxsize=None)
def contains_tensor(hint) -> bool:
    """Whether values of this type can hold a tensor (weights rather than configuration)."""
    node = classify(hint)
    if node.kind == "tensor":
        return True
    if node.kind in ("option", "fixed"):
        return contains_tensor(node.inner)
    if node.kind == "family":
        return any(contains_tensor(v) for v in node.variants)
    if node.kind == "record":
        return any(contains_tensor(h) for _, h in record_fields(node.cls))
    return False


def as_raw_tensor(value) -> RawTensor:
    """A tensor field value as a RawTensor (NumPy arrays are stored contiguous)."""
    return value if isinstance(value, RawTensor) else RawTensor.from_array(value)


def join(path: str, name: str) -> str:
    """Dotted path of a field below `path`."""
    return f"{path}.{name}" if path else name


# ---------------------------------------------------------------- encoding


class TensorSink(Protocol):
    """Writes the data reference of a tensor record and places its floats."""

    def write_reference(self, encoder: Encoder, path: str, tensor: RawTensor) -> None:
        """Writes the reference for `tensor` at the encoder's position."""


class InlineTensors:
    """Tensor data inside the record: element count, then the floats."""

    def write_reference(self, encoder: Encoder, path: str, tensor: RawTensor) -> None:
        """Writes the count and the floats inline.

        Readers require the floats 4-byte aligned from the buffer start. The count's encoded
        width (1, 3, 5 or 9 bytes) is chosen to get there; that works when the count starts at
        an odd offset, otherwise the minimal form is written and the record cannot be read.
        """
        sizes = [size for size in uint_encoded_sizes(64)
                 if (encoder.position + size) % _FLOAT_SIZE == 0 and _encodable(tensor.count, size)]
        encoder.raw(encode_uint(tensor.count, 64, sizes[0] if sizes else None))
        encoder.raw(np.asarray(tensor.values, dtype="<f4").tobytes())


def _encodable(value: int, size: int) -> bool:
    try:
        encode_uint(value, 64, size)
    except ValueError:
        return False
    return True


class Encoding:
    """State of one encoding walk: the encoder, the tensor sink and the byte span of every path."""

    def __init__(self, encoder: Encoder, sink: TensorSink):
        self.encoder = encoder
        self.sink = sink
        self.spans: dict[str, tuple[int, int]] = {}

    def value(self, value, hint, path: str) -> None:
        """Encodes `value` of type `hint`, recording its span under `path`."""
        start = self.encoder.position
        self._value(value, hint, path)
        self.spans[path] = (start, self.encoder.position)

    def _value(self, value, hint, path: str) -> None:
        enc = self.encoder
        node = classify(hint)
        match node.kind:
            case "uint":
                enc.uint(value, node.bits)
            case "f32":
                enc.f32(value)
            case "bool":
                enc.boolean(value)
            case "str":
                enc.string(value)
            case "duration":
                enc.duration(value.secs, value.nanos)
            case "tensor":
                tensor = as_raw_tensor(value)
                self.sink.write_reference(enc, path, tensor)
                enc.uint(tensor.ndim, 64)
                for size in tensor.shape:
                    enc.uint(size, 64)
                for stride in tensor.strides:
                    enc.uint(stride, 64)
            case "option":
                enc.tag(value is not None)
                if value is not None:
                    self.value(value, node.inner, path)
            case "fixed":
                if len(value) != node.count:
                    raise ValueError(f"{path}: fixed array needs {node.count} entries, got {len(value)}")
                for index, item in enumerate(value):
                    self.value(item, node.inner, f"{path}[{index}]")
            case "enum":
                enc.uint(int(node.cls(value)), 32)
            case "family":
                index = node.variants.index(type(value))
                enc.uint(index, 32)
                self._record(value, path)
            case "record":
                if not isinstance(value, node.cls):
                    raise TypeError(f"{path}: expected {node.cls.__name__}, got {type(value).__name__}")
                self._record(value, path)

    def _record(self, value, path: str) -> None:
        for name, hint in record_fields(type(value)):
            self.value(getattr(value, name), hint, join(path, name))


def encode_record(value, hint=None, nonminimal_ints: bool = False) -> bytes:
    """Encodes a value on its own, tensors inline (the form outside container parsing)."""
    encoding = Encoding(Encoder(nonminimal_ints), InlineTensors())
    encoding.value(value, type(value) if hint is None else hint, "")
    return encoding.encoder.data()


# ---------------------------------------------------------------- decoding


class TensorSource(Protocol):
    """Reads the data reference of a tensor record and returns (floats, start, end)."""

    def read_reference(self, decoder: Decoder) -> tuple[np.ndarray, int, int]:
        """Reads the reference at the decoder's position."""


def _check_aligned(address: int) -> None:
    if address % _FLOAT_SIZE:
        raise DecodeError("Tensor data is not properly aligned")


class InlineTensorSource:
    """Tensor data inside the record; positions are offsets from a 64-byte aligned buffer start."""

    def read_reference(self, decoder: Decoder) -> tuple[np.ndarray, int, int]:
        """Reads the element count and the floats that follow it."""
        count = decoder.uint(64)
        start = decoder.position
        _check_aligned(start)
        raw = decoder.take(count * _FLOAT_SIZE)
        return np.frombuffer(raw, dtype="<f4"), start, start + count * _FLOAT_SIZE


class DataRegionSource:
    """Tensor data in the data region: the record holds start and end byte offsets into it."""

    def __init__(self, buffer: bytes, region_start: int, region_len: int):
        self._buffer = buffer
        self._region_start = region_start
        self._region_len = region_len

    def read_reference(self, decoder: Decoder) -> tuple[np.ndarray, int, int]:
        """Reads and checks the offsets, returning a view of the floats."""
        start = decoder.uint(64)
        end = decoder.uint(64)
        if end < start or end > self._region_len:
            raise DecodeError("Tensor offsets outside of data region")
        if (end - start) % _FLOAT_SIZE:
            raise DecodeError("Tensor byte length is not a multiple of element size")
        _check_aligned(self._region_start + start)
        values = np.frombuffer(self._buffer, dtype="<f4", count=(end - start) // _FLOAT_SIZE,
                               offset=self._region_start + start)
        return values, start, end


class Decoding:
    """State of one decoding walk: the decoder, the tensor source and the tensors met, by path."""

    def __init__(self, decoder: Decoder, source: TensorSource):
        self.decoder = decoder
        self.source = source
        self.tensors: list[tuple[str, DecodedTensor]] = []

    def value(self, hint, path: str):
        """Decodes one value of type `hint`."""
        dec = self.decoder
        node = classify(hint)
        match node.kind:
            case "uint":
                return dec.uint(node.bits)
            case "f32":
                return dec.f32()
            case "bool":
                return dec.boolean()
            case "str":
                return dec.string()
            case "duration":
                return Duration(*dec.duration())
            case "tensor":
                values, start, end = self.source.read_reference(dec)
                ndim = dec.uint(64)
                shape = tuple(dec.uint(64) for _ in range(NUM_TENSOR_SLOTS))
                strides = tuple(dec.uint(64) for _ in range(NUM_TENSOR_SLOTS))
                tensor = DecodedTensor(ndim, shape, strides, values, start, end)
                self.tensors.append((path, tensor))
                return tensor
            case "option":
                present = dec.tag(type_name(hint))
                return self.value(node.inner, path) if present else None
            case "fixed":
                return [self.value(node.inner, f"{path}[{i}]") for i in range(node.count)]
            case "enum":
                return node.cls(dec.variant(node.cls.__name__, len(node.cls)))
            case "family":
                index = dec.variant(node.name, len(node.variants))
                return self._record(node.variants[index], path)
            case "record":
                return self._record(node.cls, path)
        raise AssertionError(node.kind)

    def _record(self, cls: type, path: str):
        return cls(**{name: self.value(hint, join(path, name))
                      for name, hint in record_fields(cls)})


def decode_record(data: bytes, hint) -> object:
    """Decodes a value encoded on its own (tensors inline); all bytes must be consumed."""
    decoding = Decoding(Decoder(data), InlineTensorSource())
    value = decoding.value(hint, "")
    if decoding.decoder.remaining:
        raise DecodeError(f"{decoding.decoder.remaining} trailing bytes after the record")
    return value


# ---------------------------------------------------------------- JSON form


def tensor_json(tensor: RawTensor) -> dict:
    """JSON summary of a tensor: dimensions, slots, element count, exact sum, first element."""
    values = np.asarray(tensor.values, dtype=np.float32)
    return {
        "ndim": int(tensor.ndim),
        "shape": [int(s) for s in tensor.shape],
        "strides": [int(s) for s in tensor.strides],
        "count": int(values.size),
        "sum": math.fsum(values.astype(np.float64).tolist()),
        "first": float(values[0]) if values.size else None,
    }


def to_json(value, hint=None):
    """The JSON form of a value of type `hint` (default: the value's own record type)."""
    node = classify(type(value) if hint is None else hint)
    match node.kind:
        case "uint" | "str" | "bool":
            return value
        case "f32":
            return f32(value)
        case "duration":
            normal = value.normalized()
            return {"secs": normal.secs, "nanos": normal.nanos}
        case "tensor":
            return tensor_json(as_raw_tensor(value))
        case "option":
            return None if value is None else to_json(value, node.inner)
        case "fixed":
            return [to_json(item, node.inner) for item in value]
        case "enum":
            return node.cls(value).name
        case "family":
            return {"variant": type(value).__name__, **_record_json(value)}
        case "record":
            return _record_json(value)
    raise AssertionError(node.kind)


def _record_json(value) -> dict:
    return {name: to_json(getattr(value, name), hint) for name, hint in record_fields(type(value))}
