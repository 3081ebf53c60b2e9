"""SI-SDR, STOI and VAD frame scores on cases whose answers are known independently of the code."""

import pathlib

import numpy as np
import pytest
import soundfile
from scipy.signal import resample_poly

from tools.evaluation.metrics import VadScores, si_sdr, stoi, third_octave_bands, vad_labels

EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "data" / "speech-clean.wav"


@pytest.fixture(scope="module")
def speech():
    audio, rate = soundfile.read(str(EXAMPLE), dtype="float64")
    return audio, rate


def orthogonal_pair(length, seed):
    """A signal and a residual exactly orthogonal to it."""
    rng = np.random.default_rng(seed)
    signal = rng.standard_normal(length)
    residual = rng.standard_normal(length)
    residual -= np.dot(residual, signal) / np.dot(signal, signal) * signal
    return signal, residual


@pytest.mark.parametrize("gain, ratio_db", [(1.0, 0.0), (0.3, 20.0), (-2.0, 7.5), (5.0, -10.0)],
                         ids=["equal", "quiet-20dB", "inverted-7.5dB", "loud-minus10dB"])
def test_si_sdr_of_scaled_signal_plus_orthogonal_residual(gain, ratio_db):
    signal, residual = orthogonal_pair(4001, seed=1)
    # Residual energy set so that |gain * signal|^2 / |residual|^2 is ratio_db.
    residual *= np.sqrt(gain ** 2 * np.sum(signal ** 2) / np.sum(residual ** 2) / 10 ** (ratio_db / 10))
    assert si_sdr(signal, gain * signal + residual) == pytest.approx(ratio_db, abs=1e-9)


def test_si_sdr_refuses_different_lengths():
    with pytest.raises(ValueError, match="shapes differ"):
        si_sdr(np.ones(5), np.ones(7))


def test_third_octave_bands_follow_the_definition():
    bands, centres = third_octave_bands()
    np.testing.assert_allclose(centres, 150 * 2 ** (np.arange(15) / 3))
    # 512-point FFT at 10 kHz: bins of 19.53 Hz. Band 0 spans 133.6 to 168.4 Hz, nearest bins 7 and 9;
    # band 14 spans 3394 to 4276 Hz, nearest bins 174 and 219 (the upper bin is excluded).
    assert np.flatnonzero(bands[0]).tolist() == [7, 8]
    assert np.flatnonzero(bands[14]).tolist() == list(range(174, 219))
    assert bands.sum(axis=0).max() == 1  # no bin in two bands


@pytest.mark.parametrize("transform", [lambda x: x, lambda x: 0.25 * x, lambda x: -x],
                         ids=["identical", "quieter", "inverted"])
def test_stoi_is_one_for_the_clean_signal_at_any_gain_and_polarity(speech, transform):
    audio, rate = speech
    assert stoi(audio, transform(audio), rate) == pytest.approx(1.0, abs=1e-9)


def test_stoi_ignores_silence_added_before_and_after(speech):
    audio, rate = speech
    # At 10 kHz (no resampling), whole frame hops long, silent at both ends so that frames reaching
    # into the added silence hold no speech.
    ten_khz = resample_poly(audio, 5, 8)[:128 * 300]
    ten_khz[:512] = 0
    ten_khz[-512:] = 0
    rng = np.random.default_rng(2)
    noisy = ten_khz + 0.05 * rng.standard_normal(ten_khz.size)
    # Whole frame hops (128 samples at 10 kHz) of silence: the kept frames are the same frames.
    pad = np.zeros(128 * 9)
    padded_noisy = np.concatenate([pad, noisy, pad])
    padded_noisy[:pad.size] = 0.05 * rng.standard_normal(pad.size)
    padded_noisy[-pad.size:] = 0.05 * rng.standard_normal(pad.size)
    expected = stoi(ten_khz, noisy, 10000)
    assert stoi(np.concatenate([pad, ten_khz, pad]), padded_noisy, 10000) == pytest.approx(expected, abs=1e-9)


def test_stoi_of_unrelated_noise_is_far_below_noisy_speech(speech):
    # Not zero: the clipping at 15 dB above the clean envelope makes any signal follow it a little.
    audio, rate = speech
    noise = np.random.default_rng(3).standard_normal(audio.size)
    assert stoi(audio, noise, rate) < 0.5


# Values measured for real read speech in white noise with implementations of the same definition.
WHITE_NOISE = [(20, 0.98), (10, 0.90), (5, 0.83), (0, 0.74), (-5, 0.64)]


def test_stoi_of_speech_in_white_noise_matches_measured_values(speech):
    audio, rate = speech
    rng = np.random.default_rng(4)
    values = []
    for snr, expected in WHITE_NOISE:
        noise = rng.standard_normal(audio.size)
        noise *= np.sqrt(np.sum(audio ** 2) / np.sum(noise ** 2) / 10 ** (snr / 10))
        values.append(stoi(audio, audio + noise, rate))
        assert values[-1] == pytest.approx(expected, abs=0.05), f"{snr} dB"
    assert values == sorted(values, reverse=True)


def test_stoi_refuses_too_little_speech():
    tone = np.sin(np.arange(3000) * 0.3)
    with pytest.raises(ValueError, match="at least 30 frames"):
        stoi(tone, tone, 10000)


def test_vad_labels_mark_loud_frames_and_bridge_short_pauses():
    rate = 16000
    frame = 160
    tone = 0.5 * np.sin(2 * np.pi * 300 * np.arange(rate) / rate)
    # Frames: 20 silence, 50 tone, 15 silence (bridged), 30 tone, 25 silence (kept), 10 tone, 10 silence.
    layout = [(20, False), (50, True), (15, False), (30, True), (25, False), (10, True), (10, False)]
    audio = np.concatenate([tone[:n * frame] if loud else np.zeros(n * frame) for n, loud in layout])
    expected = np.concatenate([np.full(n, loud) for n, loud in layout])
    expected[70:85] = True
    np.testing.assert_array_equal(vad_labels(audio, rate), expected)


@pytest.mark.parametrize("decisions, labels, expected", [
    ([1, 1, 0, 0], [1, 0, 1, 0], (0.5, 0.5, 0.5)),
    ([1, 1, 1, 1], [1, 1, 0, 0], (0.5, 1.0, 2 / 3)),
    ([0, 0, 0, 0], [1, 1, 0, 0], (0.0, 0.0, 0.0)),
    ([1, 0, 1, 0, 1], [1, 0, 1, 0, 1], (1.0, 1.0, 1.0)),
], ids=["half", "all-speech", "none", "perfect"])
def test_vad_scores(decisions, labels, expected):
    scores = VadScores.of(np.array(decisions, bool), np.array(labels, bool))
    assert (scores.precision, scores.recall, scores.f1) == pytest.approx(expected)
