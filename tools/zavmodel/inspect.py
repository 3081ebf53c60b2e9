"""Human-readable report of a `.zavmodel` file: header, checksums, layout, model and tensors.

The report is built from this package's own decoder. A file the loader would refuse is still
shown as far as it can be decoded, followed by the loader's verdict.
"""

from __future__ import annotations

import json
from typing import Iterator

from tools.zavmodel.codec import classify, contains_tensor, join, record_fields, to_json
from tools.zavmodel.encoding import crc32
from tools.zavmodel.reader import ContainerError, ParsedModel, parse_model, read_header
from tools.zavmodel.records import (
    ModelContainer, ModelMetadata, ModelNetwork, StftConfig, f32, stft_of)
from tools.zavmodel.writer import MAGIC


def scalar_text(value, hint) -> str:
    """One scalar value as text."""
    kind = classify(hint).kind
    if value is None:
        return "absent"
    if kind == "f32":
        return f"{f32(value):.9g}"
    if kind == "duration":
        normal = value.normalized()
        return f"{normal.secs}.{normal.nanos:09d} s"
    if kind == "enum":
        return classify(hint).cls(value).name
    if kind == "str":
        return json.dumps(value)
    return str(value)


def field_lines(value, hint, path: str, skip_weights: bool) -> Iterator[tuple[str, str]]:
    """(path, text) for every scalar below `value`; fields holding weights skipped on request."""
    node = classify(hint)
    if node.kind == "option":
        if value is None:
            yield path, "absent"
        else:
            yield from field_lines(value, node.inner, path, skip_weights)
    elif node.kind == "fixed" and classify(node.inner).kind not in ("record", "family", "option"):
        yield path, f"[{', '.join(scalar_text(v, node.inner) for v in value)}]"
    elif node.kind == "fixed":
        for index, item in enumerate(value):
            yield from field_lines(item, node.inner, f"{path}[{index}]", skip_weights)
    elif node.kind in ("record", "family"):
        for name, field_hint in record_fields(type(value)):
            if not (skip_weights and contains_tensor(field_hint)):
                yield from field_lines(getattr(value, name), field_hint, join(path, name), skip_weights)
    else:
        yield path, scalar_text(value, hint)


def _match(stored: int, computed: int) -> str:
    return "match" if stored == computed else "MISMATCH"


def _header_lines(data: bytes) -> list[str]:
    header = read_header(data)
    implied = header.payload_offset + header.payload_len
    payload_crc = crc32(data[header.payload_offset:])
    return [
        f"header: H={header.header_len} magic={header.magic.hex(' ')} "
        f"({'ok' if header.magic == MAGIC else 'WRONG'}) version={header.version}",
        f"  payload_len={header.payload_len} (file length {len(data)}, header implies {implied})",
        f"  payload_crc={header.payload_crc:#010x} (computed {payload_crc:#010x}: "
        f"{_match(header.payload_crc, payload_crc)})",
        f"  header_crc={header.header_crc:#010x} (computed {header.computed_header_crc:#010x}: "
        f"{_match(header.header_crc, header.computed_header_crc)})",
        f"  ignored header bytes: {header.extra_len}",
    ]


def _model_lines(parsed: ParsedModel) -> list[str]:
    container = parsed.container
    lines = [
        f"layout: section {parsed.section_len} bytes at {parsed.section_offset}, padding {parsed.pad}, "
        f"data region {parsed.data_len} bytes at {parsed.data_offset}",
        f"model_id: {json.dumps(container.model_id)}",
        f"arenas: scratch={container.scratch_arena_size} stack={container.stack_arena_size} "
        f"heap={container.heap_arena_size} bytes",
        f"model type: {type(container.metadata).__name__}",
    ]
    stft = stft_of(container.metadata)
    if stft is not None:
        implied = " (implied by the model type)" if getattr(container.metadata, "stft", None) is None else ""
        settings = field_lines(stft, StftConfig, "", False)
        lines.append(f"  stft{implied}: " + " ".join(f"{path}={text}" for path, text in settings))
    lines += [f"  {path} = {text}" for path, text in field_lines(container.metadata, ModelMetadata, "", False)
              if not path.startswith("stft.")]
    lines.append(f"network: {type(container.network).__name__}")
    lines += [f"  {path} = {text}" for path, text in field_lines(container.network, ModelNetwork, "", True)]
    total = sum(tensor.count for _, tensor in parsed.tensors)
    lines.append(f"tensors: {len(parsed.tensors)}, {total} elements, {4 * total} bytes")
    width = max((len(path) for path, _ in parsed.tensors), default=0)
    for path, tensor in parsed.tensors:
        shape = "x".join(str(s) for s in tensor.shape[4 - tensor.ndim:]) if 1 <= tensor.ndim <= 4 \
            else f"ndim={tensor.ndim} slots={list(tensor.shape)}"
        lines.append(f"  {path:<{width}}  {shape:<14} {tensor.count:>8}  @{tensor.start}")
    return lines


def loader_verdict(data: bytes) -> tuple[int, ContainerError | None]:
    """The library status the loader returns for `data` (0 when valid) and its error."""
    try:
        parse_model(data)
    except ContainerError as error:
        return error.status, error
    return 0, None


def describe(data: bytes, name: str = "") -> tuple[str, int]:
    """The report of a file and the status the loader would return."""
    lines = [f"file: {name} ({len(data)} bytes)"]
    try:
        lines += _header_lines(data)
        lines += _model_lines(parse_model(data, verify=False))
    except ContainerError as error:
        lines.append(f"cannot decode further: {error}")
    status, error = loader_verdict(data)
    lines.append(f"status: {status} " + ("valid" if error is None else f"invalid ({error})"))
    return "\n".join(lines), status


def describe_json(data: bytes) -> tuple[str | None, int, ContainerError | None]:
    """The JSON form of a file's container (as in fixture sidecars), if decodable, and the verdict."""
    status, error = loader_verdict(data)
    try:
        container = parse_model(data, verify=False).container
    except ContainerError:
        return None, status, error
    return json.dumps(to_json(container, ModelContainer), indent=1), status, error
