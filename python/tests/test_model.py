"""Model loading from Python: round trips through real model files and every loader failure."""

import gc
import os
import pathlib

import pytest

import zav_sdk
from conftest import passthrough_container, sidecar
from tools.zavmodel import corrupt, fixtures
from tools.zavmodel.writer import ModelFile, build_file

FIXTURE_NAMES = list(fixtures.FIXTURES)
MESSAGES = {
    zav_sdk.ModelInvalidError: "The model file is invalid or corrupted. Verify the file is correct.",
    zav_sdk.ModelVersionUnsupportedError: "The model file version is not compatible with this SDK version.",
    zav_sdk.FileSystemError:
        "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
}


def test_model_has_no_public_constructor():
    with pytest.raises(TypeError):
        zav_sdk.Model()
    assert zav_sdk.Model.__module__ == "zav_sdk"


@pytest.mark.parametrize("name", FIXTURE_NAMES)
def test_every_fixture_loads_with_the_values_the_writer_wrote(fixture_dir, name):
    written = sidecar(fixture_dir, name)
    model = zav_sdk.Model.from_file(fixture_dir / f"{name}.zavmodel")
    assert model.get_id() == written["model_id"]
    metadata = written["metadata"]
    if metadata["variant"] == "Enhancement48k":
        rate, hop = 48000, 480
    else:
        rate, hop = metadata["stft"]["sample_rate"], metadata["stft"]["hop_size"]
    assert model.get_optimal_sample_rate() == rate
    for caller_rate in (0, 8000, 16000, 22050, 44100, 48000, 192000):
        assert model.get_optimal_block_size(caller_rate) == caller_rate * hop // rate


def test_str_and_pathlike_load_the_same_model(fixture_dir):
    path = fixture_dir / "passthrough_enhancement.zavmodel"
    assert isinstance(path, pathlib.PurePath)
    assert zav_sdk.Model.from_file(path).get_id() == zav_sdk.Model.from_file(str(path)).get_id()

    class Custom:
        def __fspath__(self):
            return str(path)

    assert zav_sdk.Model.from_file(Custom()).get_id() == "passthrough-16000"
    assert zav_sdk.Model.from_file(path=str(path)).get_id() == "passthrough-16000"


@pytest.mark.parametrize("rate,expected", [(16000, 160), (48000, 480), (44100, 441), (0, 0)])
def test_optimal_block_size_of_a_16k_model(write_model, rate, expected):
    model = zav_sdk.Model.from_file(write_model(passthrough_container(16000, 160)))
    assert model.get_optimal_block_size(rate) == expected
    assert model.get_optimal_block_size(sample_rate=rate) == expected


def test_enhancement48k_model(fixture_dir):
    model = zav_sdk.Model.from_file(fixture_dir / "passthrough_enhancement48k.zavmodel")
    assert model.get_optimal_sample_rate() == 48000
    assert model.get_optimal_block_size(48000) == 480
    assert model.get_optimal_block_size(16000) == 160


@pytest.mark.parametrize("value,error", [(-1, OverflowError), (2**32, OverflowError), ("48000", TypeError),
                                         (48000.0, TypeError), (None, TypeError)])
def test_optimal_block_size_argument_conversion(fixture_dir, value, error):
    model = zav_sdk.Model.from_file(fixture_dir / "passthrough_enhancement.zavmodel")
    with pytest.raises(error, match="argument 'sample_rate'"):
        model.get_optimal_block_size(value)


def test_missing_file_and_directory_raise_file_system_error(tmp_path):
    for path in (tmp_path / "missing.zavmodel", tmp_path):
        with pytest.raises(zav_sdk.FileSystemError) as raised:
            zav_sdk.Model.from_file(path)
        assert raised.value.message == MESSAGES[zav_sdk.FileSystemError]
        assert str(raised.value) == MESSAGES[zav_sdk.FileSystemError]


def test_path_arguments_are_checked(tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        zav_sdk.Model.from_file(42)
    with pytest.raises(ValueError, match="argument 'path'"):
        zav_sdk.Model.from_file(str(tmp_path / "a\0b"))


def test_undecodable_path_bytes_become_replacement_characters(tmp_path, passthrough_file):
    # The core receives the path with U+FFFD in place of the byte, so the original file is not found,
    # while a file actually named with U+FFFD is.
    raw_name = os.fsencode(tmp_path) + b"/model-\xff.zavmodel"
    with open(raw_name, "wb") as handle:
        handle.write(passthrough_file.data)
    with pytest.raises(zav_sdk.FileSystemError):
        zav_sdk.Model.from_file(raw_name.decode("utf-8", "surrogateescape"))
    (tmp_path / "model-\ufffd.zavmodel").write_bytes(passthrough_file.data)
    name = raw_name.decode("utf-8", "surrogateescape")
    assert zav_sdk.Model.from_file(name).get_id() == "passthrough-16000"


def _damaged_files(model_file):
    layout = model_file.layout
    yield "empty", b"", zav_sdk.ModelInvalidError
    yield "one byte", model_file.data[:1], zav_sdk.ModelInvalidError
    yield "header length 4", corrupt.set_header_len(model_file, 4), zav_sdk.ModelInvalidError
    yield "truncated", corrupt.truncate(model_file, layout.file_len - 1), zav_sdk.ModelInvalidError
    yield "appended byte", corrupt.append_bytes(model_file), zav_sdk.ModelInvalidError
    yield "bad magic and version", corrupt.rewrite_header(
        ModelFile(corrupt.flip_byte(model_file, "magic", 2), layout), version=8), zav_sdk.ModelInvalidError
    stale = corrupt.rewrite_header(model_file, fix_header_crc=False, version=8)
    yield "version 8, stale header crc", stale, zav_sdk.ModelVersionUnsupportedError
    yield "version 6", corrupt.rewrite_header(model_file, version=6), zav_sdk.ModelVersionUnsupportedError
    # The header body starts with the version, so flipping its first byte is a version error.
    yield "flipped version byte", corrupt.flip_byte(model_file, "header_body", 0), \
        zav_sdk.ModelVersionUnsupportedError
    yield "flipped header crc byte", corrupt.flip_byte(model_file, "header_body", -1), \
        zav_sdk.ModelInvalidError
    regions = ["magic", "section_len", "section"] + (["data"] if layout.data_len else [])
    for region in regions:
        for index in (0, -1):
            yield f"flipped {region}[{index}]", corrupt.flip_byte(model_file, region, index), \
                zav_sdk.ModelInvalidError
    if layout.pad:
        yield "flipped padding", corrupt.flip_byte(model_file, "padding", 0), zav_sdk.ModelInvalidError


def test_damaged_files_raise_their_error(write_bytes, passthrough_file):
    checked = 0
    for case, data, error in _damaged_files(passthrough_file):
        with pytest.raises(Exception) as raised:
            zav_sdk.Model.from_file(write_bytes(data, "damaged"))
        assert type(raised.value) is error, case
        assert raised.value.message == MESSAGES[error], case
        checked += 1
    assert checked >= 15


def test_damaged_model_with_weights(write_bytes):
    model_file = build_file(fixtures.fixture_container("dfn_full"))
    assert zav_sdk.Model.from_file(write_bytes(model_file.data, "intact")).get_id() == "dfn-full"
    for case, data, error in _damaged_files(model_file):
        with pytest.raises(Exception) as raised:
            zav_sdk.Model.from_file(write_bytes(data, "damaged"))
        assert type(raised.value) is error, case


def test_trailing_section_bytes_and_extra_header_bytes(write_bytes, fixture_dir):
    container = passthrough_container(16000, 160)
    trailing = corrupt.with_section_trailer(container, b"\0")
    with pytest.raises(zav_sdk.ModelInvalidError):
        zav_sdk.Model.from_file(write_bytes(trailing.data))
    extra_header = zav_sdk.Model.from_file(fixture_dir / "passthrough_extra_header.zavmodel")
    assert extra_header.get_id() == "passthrough-16000"


def test_identifier_with_zero_byte_is_invalid(write_model):
    with pytest.raises(zav_sdk.ModelInvalidError):
        zav_sdk.Model.from_file(write_model(passthrough_container(model_id="bad\0id")))


def test_zero_sample_rate_is_refused_at_load(write_model):
    with pytest.raises(zav_sdk.ModelInvalidError):
        zav_sdk.Model.from_file(write_model(passthrough_container(sample_rate=0, hop=480)))


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def _mappings_of(path):
    with open("/proc/self/maps") as maps:
        return [line for line in maps if str(path) in line]


def test_failed_loads_leave_no_descriptor_or_mapping(write_bytes, passthrough_file):
    cases = list(_damaged_files(passthrough_file))
    paths = [write_bytes(data, f"damaged-{i}") for i, (_, data, _) in enumerate(cases)]
    before = _open_descriptors()
    for _ in range(20):
        for path in paths:
            with pytest.raises(Exception):
                zav_sdk.Model.from_file(path)
    assert _open_descriptors() == before
    for path in paths:
        assert _mappings_of(path) == []


def test_loaded_model_is_mapped_until_released(fixture_dir):
    path = fixture_dir / "dfn_full.zavmodel"
    before = _open_descriptors()
    model = zav_sdk.Model.from_file(path)
    assert _mappings_of(path), "the model stays mapped while it lives"
    assert _open_descriptors() == before, "the descriptor is closed once the file is mapped"
    del model
    gc.collect()
    assert _mappings_of(path) == []
