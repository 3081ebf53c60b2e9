"""The peer library (built on first use): aligned output, noise reduction, voice decisions, refusals."""

import pathlib

import numpy as np
import pytest
import soundfile

from tools.evaluation import peers
from tools.evaluation.metrics import vad_labels

EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "data" / "speech-clean.wav"
DENOISERS = [peers.webrtc_ns, peers.speex_denoise]


def level_db(audio):
    return 10 * np.log10(np.mean(np.square(audio)) + 1e-20)


@pytest.mark.parametrize("rate", [16000, 48000], ids=["16k", "48k"])
@pytest.mark.parametrize("denoise", DENOISERS, ids=["webrtc", "speex"])
def test_output_is_aligned_with_the_input(denoise, rate):
    rng = np.random.default_rng(1)
    audio = (1e-3 * rng.standard_normal(rate)).astype(np.float32)
    click = 7 * rate // 10 + 3
    audio[click] = 0.5
    out = denoise(audio, rate)
    assert out.shape == audio.shape
    assert int(np.argmax(np.abs(out))) == click


@pytest.mark.parametrize("denoise", DENOISERS, ids=["webrtc", "speex"])
def test_stationary_noise_is_attenuated(denoise):
    rate = 16000
    noise = (0.05 * np.random.default_rng(2).standard_normal(3 * rate)).astype(np.float32)
    out = denoise(noise, rate)
    # After a second of adaptation the noise floor is at least 6 dB lower.
    assert level_db(out[rate:]) < level_db(noise[rate:]) - 6


def test_webrtc_voice_detection_follows_speech():
    speech, rate = soundfile.read(str(EXAMPLE), dtype="float32")
    silence = np.zeros(rate, np.float32)
    decisions = peers.webrtc_vad(np.concatenate([silence, speech]), rate)
    assert decisions.size == -(-(rate + speech.size) // (rate // 100))
    assert not decisions[:100].any()
    labels = vad_labels(speech, rate)
    assert decisions[100:100 + labels.size][labels].mean() > 0.7


@pytest.mark.parametrize("call", [lambda a: peers.webrtc_ns(a, 44100), lambda a: peers.webrtc_vad(a, 22050)],
                         ids=["ns-44.1k", "vad-22.05k"])
def test_unsupported_rates_are_refused(call):
    with pytest.raises(peers.PeerError, match="refused"):
        call(np.zeros(4410, np.float32))
