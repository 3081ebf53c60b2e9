"""The evaluation script end to end on the bundled speech, synthetic noise files and writer-made models."""

import pathlib

import sys

import numpy as np
import pytest
import soundfile

import zav_sdk
from tools.evaluation import corpus, evaluate, testmodels
from tools.zavmodel.reader import parse_model
from tools.zavmodel.writer import write_file

ROOT = pathlib.Path(__file__).resolve().parents[3]
EXAMPLE = ROOT / "examples" / "data" / "speech-clean.wav"
sys.path.insert(0, str(ROOT / "libs" / "nerva" / "custom_layers" / "tests"))
import dfn_reference  # noqa: E402
RATE = 16000


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    """Two speech files (halves of the bundled example, one at 48 kHz stereo) and two noise files."""
    root = tmp_path_factory.mktemp("material")
    speech, noise = root / "speech", root / "noise"
    speech.mkdir()
    noise.mkdir()
    audio, rate = soundfile.read(str(EXAMPLE), dtype="float64")
    half = audio.size // 2
    soundfile.write(str(speech / "a.wav"), audio[:half], rate)
    upsampled = corpus.resample(audio[half:], rate, 48000)
    soundfile.write(str(speech / "b.flac"), np.stack([upsampled, upsampled], axis=1), 48000)
    rng = np.random.default_rng(0)
    soundfile.write(str(noise / "white.wav"), 0.1 * rng.standard_normal(3 * RATE), RATE)
    t = np.arange(RATE) / RATE
    hum = 0.1 * np.sin(2 * np.pi * 50 * t) + 0.05 * np.sin(2 * np.pi * 150 * t)
    soundfile.write(str(noise / "hum.flac"), hum, RATE)
    return speech, noise


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("eval-models")
    made = {"passthrough": testmodels.passthrough(), "dfn": testmodels.dfn(0, vad_head=True),
            "vad": testmodels.dfn_vad(6)}
    for name, container in made.items():
        write_file(directory / f"{name}.zavmodel", container)
    return {name: directory / f"{name}.zavmodel" for name in made}


def test_passthrough_model_scores_exactly_like_its_input(material, model_files):
    speech_dir, noise_dir = material
    speech = corpus.load_clips(speech_dir, RATE, evaluate.MIN_SPEECH_SECONDS)
    noises = corpus.load_clips(noise_dir, RATE, 0.0)
    assert [clip.name for clip in speech] == ["a.wav", "b.flac"]
    model = zav_sdk.Model.from_file(model_files["passthrough"])
    scores = evaluate.evaluate(speech, noises, RATE, 0, {"zav_sdk": evaluate.sdk_enhancer(model)},
                               {"WebRTC VAD": evaluate.webrtc_detector}, None, "passthrough")
    inputs = [np.mean(scores.si_sdr[str(snr), "input"]) for snr in evaluate.SNRS_DB]
    assert inputs == sorted(inputs)
    for snr in evaluate.SNRS_DB:
        key = str(snr)
        np.testing.assert_allclose(scores.si_sdr[key, "zav_sdk"], scores.si_sdr[key, "input"], atol=1e-3)
        np.testing.assert_allclose(scores.stoi[key, "zav_sdk"], scores.stoi[key, "input"], atol=1e-4)
    assert min(scores.si_sdr[evaluate.CLEAN, "zav_sdk"]) > 60
    assert scores.vad_scores("WebRTC VAD", [evaluate.CLEAN]).recall > 0.5


def test_clips_with_too_little_speech_for_stoi_are_not_measurable():
    rate = 16000
    tone = np.sin(2 * np.pi * 440 * np.arange(rate) / rate)
    burst = np.concatenate([np.zeros(rate), tone[:rate // 4], np.zeros(rate)])  # 0.25 s of sound
    assert not evaluate.stoi_measurable(corpus.Clip("burst", burst), rate)
    assert evaluate.stoi_measurable(corpus.Clip("tone", tone), rate)


def test_the_same_seed_gives_the_same_mixtures(material):
    speech_dir, noise_dir = material
    speech = corpus.load_clips(speech_dir, RATE, evaluate.MIN_SPEECH_SECONDS)
    noises = corpus.load_clips(noise_dir, RATE, 0.0)
    runs = [evaluate.evaluate(speech, noises, RATE, seed, {}, {}, None, "none").stoi for seed in (1, 1, 2)]
    assert runs[0] == runs[1] and runs[0] != runs[2]


def test_script_writes_table_figure_and_file_list(material, model_files, tmp_path, capsys):
    speech_dir, noise_dir = material
    status = evaluate.main(["--speech", str(speech_dir), "--noise", str(noise_dir),
                            "--model", str(model_files["dfn"]), "--vad-model", str(model_files["vad"]),
                            "--out", str(tmp_path), "--limit", "1"])
    assert status == 0
    table = (tmp_path / "evaluation.md").read_text()
    assert table in capsys.readouterr().out
    for row in ("| -5 dB |", "| +0 dB |", "| +5 dB |", "| +10 dB |", "| mean |", "| zav_sdk Vad |",
                "| zav_sdk enhancer VAD head |", "| WebRTC VAD |", "SI-SDRi Speex", "STOI WebRTC"):
        assert row in table
    assert "1 speech files" in table and "0 others too short" in table
    assert (tmp_path / "spectrogram.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert len((tmp_path / "clips.txt").read_text().splitlines()) == 1 + 2


def test_head_detector_computes_the_enhancers_own_vad_probabilities(model_files, tmp_path):
    """The NumPy reference of both networks: the derived detector's probability per frame is the one the
    enhancer's head computes inside the enhancement network."""
    assert evaluate.head_detector_model(model_files["passthrough"], tmp_path) is None
    head = evaluate.head_detector_model(model_files["dfn"], tmp_path)
    zav_sdk.Vad(head, zav_sdk.ProcessorConfig.optimal(head))
    enhancer = parse_model(model_files["dfn"].read_bytes()).container.network
    detector = parse_model((tmp_path / "enhancer-vad-head.zavmodel").read_bytes()).container.network
    rng = np.random.default_rng(7)
    shape = (30, enhancer.fft_size // 2 + 1)
    levels = 10 ** rng.uniform(-3, 2, (30, 1))
    frames = (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) * levels
    _, expected = dfn_reference.stream(enhancer, frames)
    _, seen = dfn_reference.stream(detector, frames)
    # Small random weights move the probability only slightly; far more than the tolerance below.
    assert np.std(expected) > 1e-6
    np.testing.assert_allclose(seen, expected, rtol=1e-12)
