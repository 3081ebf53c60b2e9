"""The shipped trained models load through zav_sdk, pass the engine's checks and run at every tested
caller rate with the delay their framing implies."""

from pathlib import Path

import numpy as np
import pytest

zav_sdk = pytest.importorskip("zav_sdk")

MODELS = Path(__file__).resolve().parents[2] / "models"
ENHANCER = MODELS / "zav-dfn-16k.zavmodel"
VAD = MODELS / "zav-dfnvad-16k.zavmodel"
# FFT 320, hop 160 and 2 hops of lookahead at 16 kHz: (320 - 160) + 2 x 160 samples at the model rate.
DELAY_SECONDS = 480 / 16000


def noise_bursts(rate: int, seconds: float) -> np.ndarray:
    rng = np.random.default_rng(5)
    n = int(rate * seconds)
    gate = (np.arange(n) // (rate // 4)) % 2
    return (0.1 * rng.standard_normal(n) * gate).astype(np.float32)


@pytest.mark.parametrize("rate", [16000, 48000, 44100, 8000], ids=lambda r: f"{r}Hz")
def test_enhancer_runs_with_the_delay_of_its_framing(rate):
    model = zav_sdk.Model.from_file(ENHANCER)
    hop = rate // 100
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(rate, hop))
    assert processor.get_context().get_audio_delay() == round(DELAY_SECONDS * rate)
    audio = noise_bursts(rate, 1.0)
    blocks = [processor.process(audio[i:i + hop]) for i in range(0, len(audio) // hop * hop, hop)]
    out = np.concatenate(blocks)
    assert out.shape == (len(audio) // hop * hop,)
    assert np.isfinite(out).all()


@pytest.mark.parametrize("rate", [16000, 48000], ids=lambda r: f"{r}Hz")
def test_vad_gives_probabilities(rate):
    hop = rate // 100
    vad = zav_sdk.Vad(zav_sdk.Model.from_file(VAD), zav_sdk.ProcessorConfig(rate, hop))
    context = vad.get_context()
    audio = noise_bursts(rate, 1.0)
    probs = []
    for i in range(0, len(audio) // hop * hop, hop):
        vad.process(audio[i:i + hop])
        probs.append(context.raw_vad_probability())
    probs = np.array(probs)
    assert np.isfinite(probs).all() and (probs >= 0).all() and (probs <= 1).all()
