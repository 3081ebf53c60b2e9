"""Fixture files: valid, deterministic, small, covering every variant, sidecars matching the files."""

import json
import math

import numpy as np
import pytest

from tools.zavmodel import records as r
from tools.zavmodel.codec import to_json
from tools.zavmodel.fixtures import FIXTURES, write_fixtures
from tools.zavmodel.reader import parse_model
from tools.zavmodel.writer import DATA_ALIGNMENT


@pytest.fixture(scope="module")
def fixture_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("fixtures")
    write_fixtures(directory)
    return directory


def load(fixture_dir, name):
    data = (fixture_dir / f"{name}.zavmodel").read_bytes()
    sidecar = json.loads((fixture_dir / f"{name}.json").read_text())
    return data, sidecar


@pytest.mark.parametrize("name", list(FIXTURES))
def test_fixture_is_valid_and_its_sidecar_describes_the_decoded_file(fixture_dir, name):
    data, sidecar = load(fixture_dir, name)
    parsed = parse_model(data)
    assert to_json(parsed.container) == sidecar
    assert len(data) < 32 * 1024


@pytest.mark.parametrize("name", list(FIXTURES))
def test_sidecar_tensor_summaries_match_the_raw_floats(fixture_dir, name):
    data, sidecar = load(fixture_dir, name)
    parsed = parse_model(data)
    for path, tensor in parsed.tensors:
        entry = sidecar
        for part in path.replace("[", ".[").split("."):
            entry = entry[int(part[1:-1])] if part.startswith("[") else entry[part]
        count = (tensor.end - tensor.start) // 4
        floats = np.frombuffer(data, "<f4", count, parsed.data_offset + tensor.start)
        assert entry["count"] == floats.size, path
        assert entry["sum"] == pytest.approx(math.fsum(floats.astype(float)), rel=1e-12, abs=1e-12), path
        assert entry["first"] == float(floats[0]), path
        assert entry["ndim"] == tensor.ndim and entry["shape"] == list(tensor.shape), path
        assert math.prod(entry["shape"]) == entry["count"], path


def test_fixtures_are_deterministic(tmp_path, fixture_dir):
    write_fixtures(tmp_path)
    for name in FIXTURES:
        for suffix in (".zavmodel", ".json"):
            file_name = f"{name}{suffix}"
            assert (tmp_path / file_name).read_bytes() == (fixture_dir / file_name).read_bytes()


def test_fixtures_cover_every_metadata_and_network_variant(fixture_dir):
    metadata, networks = set(), set()
    for name in FIXTURES:
        _, sidecar = load(fixture_dir, name)
        metadata.add(sidecar["metadata"]["variant"])
        networks.add(sidecar["network"]["variant"])
    assert metadata == {"Enhancement", "TseEnhancement", "Vad", "Analysis", "Enhancement48k", "Enrollment"}
    assert networks == {"AudioInsightCrnn", "Passthrough", "Dfn", "DfnVad", "FastEnhancer",
                        "ObservabilityUnet", "TitaNet"}


# (fixture, sample rate, hop) of the plain passthrough enhancement models
PASSTHROUGH_RATES = [("passthrough_enhancement", 16000, 160), ("passthrough_enhancement_48000", 48000, 480)]


@pytest.mark.parametrize("name,rate,hop", PASSTHROUGH_RATES)
def test_passthrough_enhancement_framing(fixture_dir, name, rate, hop):
    _, sidecar = load(fixture_dir, name)
    assert sidecar["network"] == {"variant": "Passthrough"}
    stft = sidecar["metadata"]["stft"]
    assert (stft["sample_rate"], stft["hop_size"], stft["fft_size"]) == (rate, hop, 2 * hop)


def test_enhancement48k_fixture_has_no_fields(fixture_dir):
    _, sidecar = load(fixture_dir, "passthrough_enhancement48k")
    assert sidecar["metadata"] == {"variant": "Enhancement48k"}


def test_vad_meta_durations_are_carried_and_integers_are_wide(fixture_dir):
    data, sidecar = load(fixture_dir, "vad_meta")
    vad = sidecar["metadata"]["vad"]
    assert vad["minimum_speech_duration"] == {"secs": 1, "nanos": 500_000_000}
    assert vad["speech_hold_duration"] == {"secs": 5, "nanos": 999_999_999}
    assert parse_model(data).header.header_len == 5 + 5 + 9 + 5 + 5


def test_dfn_minimal_has_tensors_off_64_byte_boundaries(fixture_dir):
    data, _ = load(fixture_dir, "dfn_minimal")
    starts = [tensor.start for _, tensor in parse_model(data).tensors]
    assert all(start % 4 == 0 for start in starts)
    assert any(start % DATA_ALIGNMENT for start in starts)


def test_dfn_full_and_minimal_differ_in_every_optional_part(fixture_dir):
    _, full = load(fixture_dir, "dfn_full")
    _, minimal = load(fixture_dir, "dfn_minimal")
    for key in ("mask_activation", "df_activation", "vad", "speaker_fusion", "vad_head", "conditioner"):
        assert full["network"][key] is not None and minimal["network"][key] is None, key
    for key in ("default_enhancement_level", "enhancement_level_scale", "vad", "dynamic_oa"):
        assert full["metadata"][key] is not None and minimal["metadata"][key] is None, key
    assert full["network"]["encoder"]["erb_conv0"]["conv"]["bias"] is not None
    assert minimal["network"]["encoder"]["erb_conv0"]["conv"]["bias"] is None


def test_extra_header_fixture_carries_ignored_bytes(fixture_dir):
    data, _ = load(fixture_dir, "passthrough_extra_header")
    assert parse_model(data).header.extra_len == 9


def test_enum_strings_and_float_values_in_sidecar(fixture_dir):
    _, sidecar = load(fixture_dir, "dfn_full")
    network, metadata = sidecar["network"], sidecar["metadata"]
    assert (network["upsample"], network["mask_activation"], network["df_activation"]) == \
        ("PixelShuffle", "Sigmoid", "Linear")
    assert network["separable"] is True
    assert network["conv_kernel_inp"] == {"time": 3, "freq": 3}
    assert metadata["default_enhancement_level"] == r.f32(0.8) != 0.8
    assert metadata["stft"]["window_type"] == "Hann"
