"""Small deterministic model files, each with a JSON sidecar describing what it holds.

`write_fixtures(outdir)` writes `NAME.zavmodel` and `NAME.json` for every entry of FIXTURES.
Every file is valid. Weights are random from a generator seeded by the fixture name; the
networks' tensor shapes follow their configurations (builders.py), except that the
speaker-embedding fixtures use reduced widths of the fixed architecture.

JSON form of a sidecar (the `ModelContainer` tree, keys in wire order):

- a record is an object of its fields, named as in records.py;
- `network` and `metadata` (enumerations with fields) are objects whose first key is
  "variant" (the variant name, e.g. "Dfn", "Enhancement48k") followed by that variant's fields;
  a variant without fields is {"variant": "Passthrough"};
- simple enumerations (`Activation`, `WindowType`, `WindowSymmetry`, `UpsampleConv`) are
  their variant name strings: "ReLU", "LeakyReLU", "GELU", "Sigmoid", "SiLU", "Tanh",
  "Linear"; "Hann"; "Periodic", "Symmetric"; "PixelShuffle", "TransposedConv";
- an absent optional is null; a fixed array is a list of all its entries (null for empty
  slots); a kernel pair is {"time": t, "freq": f};
- unsigned integers are JSON integers, booleans true/false, strings JSON strings;
- a 32-bit float is the JSON number of its exact value widened to double;
- a duration is {"secs": s, "nanos": n} after carrying whole seconds out of the nanoseconds
  (a file may store nanos of one second or more; `vad_meta` does);
- a tensor is {"ndim": n, "shape": [4 slots], "strides": [4 slots], "count": number of floats
  the record references, "sum": the exact sum of those floats rounded once to double
  (math.fsum; compare with a relative tolerance of about 1e-6), "first": the first float
  as a double, or null when count is 0}.

Unnamed integers that nothing reads are `reserved` (a fixed array `reserved` where a record has
several). `inspect FILE --json` prints the same form for any file.
"""

from __future__ import annotations

import json
import os
import zlib
from dataclasses import dataclass, field
from typing import Callable

import numpy as np

from tools.zavmodel import builders
from tools.zavmodel.codec import to_json
from tools.zavmodel.records import (
    Analysis, Duration, DynamicOaConfig, Enhancement, Enhancement48k, Enrollment, ModelContainer,
    Passthrough, SpeakerFusionConfig, StftConfig, StreamingConfig, TseEnhancement, Vad, VadConfig,
    WindowSymmetry, WindowType, Activation)
from tools.zavmodel.writer import WriteOptions, write_file

# Arena sizes generous enough for the small networks here.
SCRATCH_ARENA = 64 * 1024
STACK_ARENA = 256 * 1024
HEAP_ARENA = 256 * 1024
# Framing of the small networks: 17 bins.
SMALL_FFT = 32
SMALL_HOP = 16


def stft(sample_rate: int, fft_size: int, hop_size: int,
         symmetry: WindowSymmetry = WindowSymmetry.Periodic) -> StftConfig:
    """Hann framing with the window as long as the FFT."""
    return StftConfig(sample_rate, fft_size, fft_size, WindowType.Hann, symmetry, hop_size)


SMALL_STFT = stft(16000, SMALL_FFT, SMALL_HOP)
FULL_VAD = VadConfig(0.6, Duration(0, 250_000_000), Duration(0, 100_000_000))
FULL_DYNAMIC_OA = DynamicOaConfig(
    smoothing_time=Duration(0, 300_000_000), min_speech_duration=Duration(0, 50_000_000),
    speech_hold_duration=Duration(1, 0), vad_threshold_low_clip=0.2, vad_threshold_max=0.8,
    max_dry_wet=0.7, routing_vad_threshold=0.5, routing_min_duration=Duration(2, 500_000_000))
SMALL_TITANET = dict(mels=4, channels=8, final_channels=16, attention=4, embedding=6)


@dataclass
class Fixture:
    """One fixture: how to make its container, and the writer options."""

    make: Callable[[np.random.Generator], ModelContainer]
    options: WriteOptions = field(default_factory=WriteOptions)


def _container(model_id: str, network, metadata) -> ModelContainer:
    return ModelContainer(model_id, SCRATCH_ARENA, STACK_ARENA, HEAP_ARENA, network, metadata)


def _passthrough(sample_rate: int, hop: int) -> Callable[[np.random.Generator], ModelContainer]:
    return lambda rng: _container(f"passthrough-{sample_rate}", Passthrough(),
                                  Enhancement(stft(sample_rate, 2 * hop, hop), 0))


FIXTURES: dict[str, Fixture] = {
    "passthrough_enhancement": Fixture(_passthrough(16000, 160)),
    "passthrough_enhancement_48000": Fixture(_passthrough(48000, 480)),
    "passthrough_enhancement48k": Fixture(
        lambda rng: _container("passthrough-48k", Passthrough(), Enhancement48k())),
    # Ignored header bytes after header_crc, not covered by the header checksum.
    "passthrough_extra_header": Fixture(
        _passthrough(16000, 160), WriteOptions(extra_header=b"\xAAignored\x00")),
    "dfn_full": Fixture(lambda rng: _container(
        "dfn-full",
        builders.random_dfn(rng, mask_activation=Activation.Sigmoid, df_activation=Activation.Linear,
                            vad=builders.SMALL_VAD_CONFIG,
                            speaker_fusion=SpeakerFusionConfig(8, 6, 5)),
        Enhancement(SMALL_STFT, 2, 0.8, 1.25, FULL_VAD, FULL_DYNAMIC_OA))),
    # Tensors only 4-byte aligned inside the data region.
    "dfn_minimal": Fixture(
        lambda rng: _container("dfn-minimal", builders.random_dfn(rng, bias=False, separable=False),
                               Enhancement(SMALL_STFT, 2)),
        WriteOptions(tensor_alignment=4)),
    "dfnvad": Fixture(lambda rng: _container(
        "dfnvad", builders.random_dfn_vad(rng), Vad(SMALL_STFT, 2, FULL_VAD))),
    # Durations stored with nanos above one second, and every integer in its widest form.
    "vad_meta": Fixture(
        lambda rng: _container(
            "vad-meta",
            builders.random_dfn_vad(rng, separable=False, vad=builders.DeepFilterVadConfig(
                5, 3, builders.KernelPair(1, 1), 0, 1)),
            Vad(stft(16000, SMALL_FFT, SMALL_HOP, WindowSymmetry.Symmetric), 2,
                VadConfig(0.25, Duration(0, 1_500_000_000), Duration(2, 3_999_999_999)))),
        WriteOptions(nonminimal_ints=True)),
    "tse": Fixture(lambda rng: _container(
        "tse", builders.random_dfn(rng, speaker_fusion=SpeakerFusionConfig(8, 6)),
        TseEnhancement(SMALL_STFT, 2, 3, 1.0, None, FULL_VAD, None))),
    "fast_enhancer": Fixture(lambda rng: _container(
        "fast-enhancer", builders.random_fast_enhancer(rng),
        Enhancement(SMALL_STFT, 1, None, 2.0, None, FULL_DYNAMIC_OA))),
    "audio_insight_crnn": Fixture(lambda rng: _container(
        "audio-insight-crnn", builders.random_audio_insight_crnn(rng),
        Analysis(SMALL_STFT, 64, 8, [0.5, 0.25, 0.25]))),
    "observability_unet": Fixture(lambda rng: _container(
        "observability-unet", builders.random_observability_unet(rng, bias=False),
        Analysis(SMALL_STFT, 32, 4, [0.0, 1.0, 0.0], StreamingConfig([11, 12])))),
    # All three encoder stage slots empty.
    "analysis": Fixture(lambda rng: _container(
        "analysis", builders.random_observability_unet(rng, stages=0),
        Analysis(SMALL_STFT, 100, 10, [1.0, 2.0, 3.0], StreamingConfig([0, 2 ** 64 - 1])))),
    "titanet": Fixture(lambda rng: _container(
        "titanet", builders.random_titanet(rng, SMALL_FFT // 2 + 1, bias=False, **SMALL_TITANET),
        Enrollment(SMALL_STFT, [1, 2, 3, 4]))),
    "enrollment": Fixture(lambda rng: _container(
        "enrollment", builders.random_titanet(rng, SMALL_FFT // 2 + 1, **SMALL_TITANET),
        Enrollment(stft(16000, SMALL_FFT, SMALL_HOP, WindowSymmetry.Symmetric), [0, 0, 0, 2 ** 40]))),
}


def fixture_container(name: str) -> ModelContainer:
    """The container of fixture `name`, from its own seeded generator."""
    return FIXTURES[name].make(np.random.default_rng(zlib.crc32(name.encode())))


def write_fixtures(outdir: str | os.PathLike) -> list[str]:
    """Writes every fixture and its sidecar into `outdir`; returns the fixture names."""
    os.makedirs(outdir, exist_ok=True)
    for name, fixture in FIXTURES.items():
        container = fixture_container(name)
        write_file(os.path.join(outdir, f"{name}.zavmodel"), container, fixture.options)
        with open(os.path.join(outdir, f"{name}.json"), "w", encoding="utf-8") as handle:
            json.dump(to_json(container, ModelContainer), handle, indent=1)
            handle.write("\n")
    return list(FIXTURES)
