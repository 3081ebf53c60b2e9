"""The command line, run as users run it: `python3 -m tools.zavmodel ...` from the repository root."""

import json
import pathlib
import subprocess
import sys

import pytest

from tools.tests import samples
from tools.zavmodel import corrupt
from tools.zavmodel.writer import build_file

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tools.zavmodel", *args], cwd=REPO_ROOT,
                          capture_output=True, text=True, check=False)


@pytest.fixture(scope="module")
def dfn_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "dfn.zavmodel"
    model_file = build_file(samples.dfn())
    path.write_bytes(model_file.data)
    return path, model_file


def test_inspect_valid_file(dfn_file):
    path, model_file = dfn_file
    result = run("inspect", str(path))
    assert result.returncode == 0, result.stderr
    out = result.stdout
    layout = model_file.layout
    assert f"header: H={layout.header_len} magic=7e 2b d9 46 b3 (ok) version=7" in out
    assert (f"layout: section {layout.section_len} bytes at {layout.section_offset}, "
            f"padding {layout.pad}") in out
    assert "model type: Enhancement" in out
    assert "stft: sample_rate=16000 fft_size=32 window_size=32 window_type=Hann" in out
    assert "network: Dfn" in out and "  lin_groups = 2" in out and "  vad = absent" in out
    assert f"tensors: {len(layout.tensors)}," in out
    assert "network.erb_fb" in out and "17x8" in out
    assert "network.erb_decoder.convt2.pointwise.weight" in out
    assert out.rstrip().endswith("status: 0 valid")


# (case, damage, expected status line start)
DAMAGE = [
    ("data_byte", lambda f: corrupt.flip_byte(f, "data", 0), "status: 100 invalid (PayloadChecksum"),
    ("version", lambda f: corrupt.rewrite_header(f, fix_header_crc=False, version=8),
     "status: 101 invalid (UnsupportedVersion"),
    ("header_len", lambda f: corrupt.set_header_len(f, 4), "status: 100 invalid (Decode"),
    ("empty", lambda f: b"", "status: 100 invalid (Decode"),
]


@pytest.mark.parametrize("damage,status_line", [c[1:] for c in DAMAGE], ids=[c[0] for c in DAMAGE])
def test_inspect_damaged_file_reports_loader_status(tmp_path, dfn_file, damage, status_line):
    path = tmp_path / "damaged.zavmodel"
    path.write_bytes(damage(dfn_file[1]))
    result = run("inspect", str(path))
    assert result.returncode == 1
    assert result.stdout.splitlines()[-1].startswith(status_line)


def test_inspect_shows_content_of_file_with_bad_checksum(tmp_path, dfn_file):
    path = tmp_path / "damaged.zavmodel"
    path.write_bytes(corrupt.flip_byte(dfn_file[1], "data", 0))
    out = run("inspect", str(path)).stdout
    assert "payload_crc=" in out and "MISMATCH" in out
    assert "network: Dfn" in out


def test_fixtures_command_and_inspect_json_agree(tmp_path):
    result = run("fixtures", str(tmp_path))
    assert result.returncode == 0, result.stderr
    for name in ("dfn_full", "passthrough_enhancement48k", "vad_meta"):
        inspected = run("inspect", "--json", str(tmp_path / f"{name}.zavmodel"))
        assert inspected.returncode == 0, inspected.stderr
        assert json.loads(inspected.stdout) == json.loads((tmp_path / f"{name}.json").read_text())
