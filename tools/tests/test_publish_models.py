"""The publishing tool: the manifest it writes for a directory of model files, and what it refuses."""

import hashlib
import json
import pathlib
import subprocess
import sys

import pytest

from tools import publish_models
from tools.tests import samples
from tools.zavmodel import corrupt
from tools.zavmodel.writer import build_file

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tools.publish_models", *args], cwd=REPO_ROOT,
                          capture_output=True, text=True, check=False)


def write(directory: pathlib.Path, name: str, data: bytes) -> bytes:
    (directory / name).write_bytes(data)
    return data


def test_manifest_lists_every_model_file_by_its_stored_identifier(tmp_path):
    first = write(tmp_path, "b.zavmodel", build_file(samples.passthrough("denoiser")).data)
    second = write(tmp_path, "a model.zavmodel", build_file(samples.passthrough("dfn")).data)
    (tmp_path / "notes.txt").write_text("not a model")
    (tmp_path / "folder.zavmodel").mkdir()

    result = run(str(tmp_path), "--prefix", "files/")
    assert result.returncode == 0, result.stderr
    assert "2 model file(s) under 2 identifier(s)" in result.stdout
    text = (tmp_path / "manifest.json").read_text()
    assert json.loads(text) == {"models": {
        "dfn": {"versions": {"v7": {"file": "files/a%20model.zavmodel", "filename": "a model.zavmodel",
                                    "checksum": hashlib.sha256(second).hexdigest()}}},
        "denoiser": {"versions": {"v7": {"file": "files/b.zavmodel", "filename": "b.zavmodel",
                                         "checksum": hashlib.sha256(first).hexdigest()}}}}}
    entry_keys = list(json.loads(text, object_pairs_hook=lambda pairs: pairs)[0][1][0][1][0][1][0][1])
    assert [key for key, _ in entry_keys] == ["file", "filename", "checksum"]
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "a model.zavmodel", "b.zavmodel", "folder.zavmodel", "manifest.json", "notes.txt"]


def test_empty_directory_gives_an_empty_manifest(tmp_path):
    assert run(str(tmp_path)).returncode == 0
    assert json.loads((tmp_path / "manifest.json").read_text()) == {"models": {}}


@pytest.mark.parametrize("files,message", [
    pytest.param({"bad.zavmodel": corrupt.truncate(build_file(samples.passthrough()), 40)},
                 "bad.zavmodel: not a loadable model file", id="damaged file"),
    pytest.param({"one.zavmodel": build_file(samples.passthrough("same")).data,
                  "two.zavmodel": build_file(samples.passthrough("same")).data},
                 "two.zavmodel: model `same` v7 is already published by one.zavmodel", id="same identifier"),
])
def test_refuses_directories_it_cannot_publish(tmp_path, files, message):
    for name, data in files.items():
        write(tmp_path, name, data)
    result = run(str(tmp_path))
    assert result.returncode == 1
    assert message in result.stderr
    assert not (tmp_path / "manifest.json").exists()


def test_build_manifest_without_prefix_places_files_beside_the_manifest(tmp_path):
    data = write(tmp_path, "m.zavmodel", build_file(samples.passthrough("m")).data)
    assert publish_models.build_manifest(tmp_path) == {"models": {"m": {"versions": {"v7": {
        "file": "m.zavmodel", "filename": "m.zavmodel", "checksum": hashlib.sha256(data).hexdigest()}}}}}
