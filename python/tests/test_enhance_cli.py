"""The zav-enhance command through real files: formats, channels, rates, alignment, levels, VAD and errors."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
import soundfile

import zav_sdk
from tools.evaluation import testmodels
from tools.zavmodel.writer import write_file
from zav_enhance import offline, shipped

# 16-bit samples survive the float round trip through a Passthrough model within one step.
PCM16_STEP = 1 / 32768
RATES = (8000, 11025, 16000, 22050, 44100, 48000, 96000)
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data" / "speech-clean.wav"


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    directory = tmp_path_factory.mktemp("cli-models")
    made = {"passthrough": testmodels.passthrough(), "dfn": testmodels.dfn(3, vad_head=False),
            "vad": testmodels.dfn_vad(4)}
    made.update({f"passthrough-{rate}": testmodels.passthrough(rate) for rate in RATES})
    for name, container in made.items():
        write_file(directory / f"{name}.zavmodel", container)
    return {name: directory / f"{name}.zavmodel" for name in made}


def run_cli(*args):
    command = [sys.executable, "-m", "zav_enhance", *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True)


def impulses(frames, channels, rate, seed=0):
    """Low noise with one impulse per channel at a different place; returns audio and the positions."""
    rng = np.random.default_rng(seed)
    audio = 0.01 * rng.standard_normal((frames, channels))
    positions = [frames // 3 + 977 * channel for channel in range(channels)]
    for channel, position in enumerate(positions):
        audio[position, channel] = 0.8
    return audio.astype(np.float32), positions


@pytest.mark.parametrize("suffix, subtype, rate, channels", [
    (".wav", "PCM_16", 16000, 1),
    (".flac", "PCM_16", 44100, 2),
    (".wav", "FLOAT", 48000, 3),
    (".flac", "PCM_24", 22050, 1),
    (".wav", "PCM_16", 8000, 1),
    (".wav", "PCM_16", 96000, 2),
    (".wav", "PCM_16", 11025, 1),
], ids=["wav-16k-mono", "flac-44.1k-stereo", "wav-float-48k-3ch", "flac-24bit-22.05k", "wav-8k",
        "wav-96k-stereo", "wav-11.025k"])
def test_passthrough_output_equals_the_input_at_the_same_index(tmp_path, models, suffix, subtype, rate,
                                                               channels):
    """A Passthrough model at the file's own rate gives back the input exactly, at the same index."""
    audio, positions = impulses(int(1.3 * rate) + 7, channels, rate)
    source, target = tmp_path / f"in{suffix}", tmp_path / f"out{suffix}"
    soundfile.write(str(source), audio, rate, subtype)
    result = run_cli(source, target, "--model", models[f"passthrough-{rate}"])
    assert result.returncode == 0, result.stderr
    written, written_rate = soundfile.read(str(source), dtype="float32", always_2d=True)
    out, out_rate = soundfile.read(str(target), dtype="float32", always_2d=True)
    info = soundfile.info(str(target))
    assert (out_rate, out.shape, info.subtype) == (rate, written.shape, subtype)
    for channel, position in enumerate(positions):
        assert int(np.argmax(np.abs(out[:, channel]))) == position
    np.testing.assert_allclose(out, written, atol=PCM16_STEP if subtype == "PCM_16" else 1e-5)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([source.name, target.name])


@pytest.mark.parametrize("rate", [8000, 44100, 96000], ids=["8k", "44.1k", "96k"])
def test_a_16k_model_serves_other_rates_aligned(tmp_path, models, rate):
    audio, positions = impulses(rate, 1, rate, seed=1)
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    soundfile.write(str(source), audio, rate, "FLOAT")
    result = run_cli(source, target, "--model", models["passthrough"])
    assert result.returncode == 0, result.stderr
    out = soundfile.read(str(target), dtype="float32")[0]
    assert out.shape == (rate,) and int(np.argmax(np.abs(out))) == positions[0]


def test_level_zero_passes_a_deep_filter_model_unchanged_and_level_one_does_not(tmp_path, models):
    rate = 16000
    audio, _ = impulses(rate, 1, rate, seed=2)
    source = tmp_path / "in.wav"
    soundfile.write(str(source), audio, rate, "FLOAT")
    outputs = {}
    for level in ("0", "1"):
        target = tmp_path / f"out-{level}.wav"
        result = run_cli(source, target, "--model", models["dfn"], "--level", level)
        assert result.returncode == 0, result.stderr
        outputs[level] = soundfile.read(str(target), dtype="float32", always_2d=True)[0]
    np.testing.assert_allclose(outputs["0"], audio, atol=1e-6)
    assert np.isfinite(outputs["1"]).all() and np.max(np.abs(outputs["1"] - audio)) > 1e-3


def test_vad_prints_speech_segments_per_channel(tmp_path, models):
    rate = 16000
    audio, _ = impulses(2 * rate, 2, rate, seed=3)
    source = tmp_path / "in.flac"
    soundfile.write(str(source), audio, rate)
    result = run_cli(source, tmp_path / "out.flac", "--model", models["passthrough"], "--vad",
                     "--vad-model", models["vad"])
    assert result.returncode == 0, result.stderr
    for line in result.stdout.splitlines():
        channel, start, end = line.split("\t")
        assert channel in ("0", "1") and 0 <= float(start) < float(end) <= 2.0


def test_the_installed_command_uses_the_shipped_model_and_keeps_speech_aligned(tmp_path):
    """Whatever model is shipped: clean real speech comes out as long as it went in and not shifted."""
    command = pathlib.Path(sys.executable).parent / "zav-enhance"
    target = tmp_path / "out.wav"
    result = subprocess.run([str(command), str(EXAMPLE), str(target)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    speech = soundfile.read(str(EXAMPLE), dtype="float64")[0]
    out = soundfile.read(str(target), dtype="float64")[0]
    assert out.shape == speech.shape
    lags = np.arange(-400, 401)
    correlation = [np.dot(speech[400:-400], out[400 + lag:out.size - 400 + lag]) for lag in lags]
    assert lags[int(np.argmax(correlation))] == 0


@pytest.mark.parametrize("finder, option",
                         [(shipped.enhancer_path, "--model"), (shipped.vad_path, "--vad-model")],
                         ids=["enhancer", "vad"])
def test_a_missing_shipped_model_names_the_option_to_use(monkeypatch, finder, option):
    monkeypatch.setattr(shipped, "ENHANCER_FILE", None)
    monkeypatch.setattr(shipped, "VAD_FILE", "not-installed.zavmodel")
    with pytest.raises(shipped.ShippedModelMissing, match=f"give one with {option}"):
        finder()


def write_ogg(path):
    soundfile.write(str(path), np.zeros(8000, np.float32), 16000, format="OGG")


@pytest.mark.parametrize("make_input, output, extra, message", [
    (None, "out.wav", [], "input file not found"),
    (lambda p: p.write_text("not audio"), "out.wav", [], "not a WAV or FLAC file"),
    (write_ogg, "out.wav", [], "OGG .* not supported, only WAV and FLAC"),
    (lambda p: soundfile.write(str(p), np.zeros(800), 7000, "PCM_16", format="WAV"), "out.wav", [],
     "sample rate 7000 Hz is not supported"),
    (lambda p: soundfile.write(str(p), np.zeros(800), 16000, format="WAV"), "missing-dir/out.wav", [],
     "cannot write"),
    (lambda p: soundfile.write(str(p), np.zeros(800), 16000, format="WAV"), "out.mp3", [],
     "must end in .wav or .flac"),
    (lambda p: (soundfile.write(str(p), np.zeros(800), 16000, format="WAV"), (p.parent / "dir.wav").mkdir()),
     "dir.wav", [], "cannot write .*dir.wav: Is a directory"),
    (lambda p: soundfile.write(str(p), np.zeros(800), 16000, format="WAV"), "out.wav",
     ["--model", "no-such.zavmodel"], "enhancement model not found"),
    (lambda p: soundfile.write(str(p), np.zeros(800), 16000, format="WAV"), "out.wav",
     ["--model", "in.wav"], "cannot load enhancement model"),
], ids=["missing-input", "not-audio", "ogg", "rate-7000", "unwritable", "mp3-output", "output-is-directory",
        "missing-model", "bad-model"])
def test_bad_input_gives_a_message_and_exit_status_1(tmp_path, monkeypatch, make_input, output, extra,
                                                     message):
    source = tmp_path / "in.wav"
    if make_input is not None:
        make_input(source)
    before = sorted(p.name for p in tmp_path.iterdir())
    monkeypatch.chdir(tmp_path)  # model paths in `extra` are relative
    result = run_cli(source, tmp_path / output, *extra)
    assert result.returncode == 1
    assert result.stderr.startswith("zav-enhance: error: ")
    assert re.search(message, result.stderr), result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_a_detection_model_is_refused_as_enhancer(tmp_path, models):
    source = tmp_path / "in.wav"
    soundfile.write(str(source), np.zeros(1600), 16000, "PCM_16")
    result = run_cli(source, tmp_path / "out.wav", "--model", models["vad"])
    assert result.returncode == 1 and "the model cannot be used for this" in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav"]


@pytest.mark.parametrize("length", [1, 159, 160, 16001], ids=["1", "159", "160", "16001"])
def test_progress_counts_every_input_sample_once(models, length):
    audio = np.zeros(length, np.float32)
    for run, name in [(offline.enhance, "passthrough"), (offline.speech_probabilities, "vad")]:
        counted = []
        run(zav_sdk.Model.from_file(models[name]), audio, 16000, progress=counted.append)
        assert sum(counted) == length, name


def test_failed_run_leaves_an_existing_output_untouched(tmp_path, models):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    soundfile.write(str(source), np.zeros(800), 7000, "PCM_16")
    target.write_bytes(b"previous")
    assert run_cli(source, target, "--model", models["passthrough"]).returncode == 1
    assert target.read_bytes() == b"previous"


@pytest.mark.parametrize("args, message", [
    (["--level", "1.5"], "--level must lie between 0 and 1"),
    (["--vad-model", "v.zavmodel"], "--vad-model needs --vad"),
], ids=["level-out-of-range", "vad-model-without-vad"])
def test_bad_arguments_exit_with_status_2(tmp_path, args, message):
    result = run_cli(tmp_path / "in.wav", tmp_path / "out.wav", *args)
    assert result.returncode == 2 and message in result.stderr
