"""ZAV_WEIGHT_PRECISION: bfloat16 recurrent and linear weights through zav_sdk.Processor.

The shipped trained 16 kHz deep-filter model runs once with float32 weights and once with bfloat16 ones;
the reduced path must stay within 40 dB SI-SDR of the float32 output on real speech and on a synthetic
voiced signal. The variable is read when the processor builds its network: setting it before the
model is loaded but not at processor creation has no effect, and an unknown value keeps float32.
"""

import pathlib
import wave

import numpy as np
import pytest

import zav_sdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODEL_PATH = ROOT / "models" / "zav-dfn-16k.zavmodel"
SPEECH_PATH = ROOT / "examples" / "data" / "speech-noisy.wav"
RATE = 16000
HOP = 160
VARIABLE = "ZAV_WEIGHT_PRECISION"
# The smallest SI-SDR of the bfloat16 output against the float32 output.
MIN_SI_SDR_DB = 40.0


def real_speech() -> np.ndarray:
    with wave.open(str(SPEECH_PATH)) as f:
        assert (f.getframerate(), f.getnchannels(), f.getsampwidth()) == (RATE, 1, 2)
        pcm = np.frombuffer(f.readframes(f.getnframes()), dtype="<i2")
    return (pcm / 32768.0).astype(np.float32)


def voiced_with_formants(seconds: float = 3.0, seed: int = 7) -> np.ndarray:
    """A harmonic complex on a gliding 110-220 Hz pitch, shaped by three formant resonances, plus noise."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f0 = 110.0 * 2.0 ** (t / seconds + 0.25 * np.sin(2 * np.pi * 0.7 * t))
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    signal = np.zeros(n)
    for k in range(1, 40):
        frequency = k * f0
        envelope = sum(gain / (1.0 + ((frequency - centre) / width) ** 2)
                       for centre, width, gain in ((700.0, 130.0, 1.0), (1220.0, 150.0, 0.6),
                                                   (2600.0, 250.0, 0.3)))
        signal += np.where(frequency < RATE / 2, envelope, 0.0) * np.sin(k * phase)
    signal *= 0.5 * (1.0 + np.sin(2 * np.pi * 3.0 * t))  # syllable-rate amplitude
    signal = 0.3 * signal / np.abs(signal).max()
    return (signal + 0.02 * rng.standard_normal(n)).astype(np.float32)


def enhance(audio: np.ndarray, monkeypatch, at_model=None, at_processor=None) -> np.ndarray:
    """Processes `audio` hop by hop; `at_model` / `at_processor` are the variable's values while the
    model is loaded and while the processor is created (None: unset)."""
    def set_variable(value):
        if value is None:
            monkeypatch.delenv(VARIABLE, raising=False)
        else:
            monkeypatch.setenv(VARIABLE, value)

    set_variable(at_model)
    model = zav_sdk.Model.from_file(MODEL_PATH)
    set_variable(at_processor)
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(RATE, HOP))
    monkeypatch.delenv(VARIABLE, raising=False)
    frames = len(audio) // HOP * HOP
    return np.concatenate([processor.process(audio[i:i + HOP]) for i in range(0, frames, HOP)])


def si_sdr_db(estimate: np.ndarray, reference: np.ndarray) -> float:
    """Scale-invariant signal-to-distortion ratio of `estimate` against `reference`, in dB."""
    reference = reference.astype(np.float64)
    estimate = estimate.astype(np.float64)
    target = reference * (estimate @ reference) / (reference @ reference)
    return float(10 * np.log10((target @ target) / ((estimate - target) @ (estimate - target))))


SIGNALS = [("real_speech", real_speech), ("voiced_with_formants", voiced_with_formants)]


@pytest.mark.parametrize("make_signal", [s[1] for s in SIGNALS], ids=[s[0] for s in SIGNALS])
def test_bf16_output_stays_within_40_db_of_float32(monkeypatch, make_signal):
    audio = make_signal()
    reference = enhance(audio, monkeypatch)
    reduced = enhance(audio, monkeypatch, at_model="bf16", at_processor="bf16")
    assert np.sqrt(np.mean(reference ** 2)) > 1e-3, "the model must pass audio for the comparison to count"
    assert not np.array_equal(reduced, reference), "bf16 weights must change the output at all"
    quality = si_sdr_db(reduced, reference)
    print(f"SI-SDR of the bf16 output against float32: {quality:.1f} dB")
    assert quality >= MIN_SI_SDR_DB


VALUES = [
    # (id, value while the model loads, value while the processor is created, bf16 expected)
    ("set_at_processor_creation", None, "bf16", True),
    ("set_only_while_loading_the_model", "bf16", None, False),
    ("float32_named", "float32", "float32", False),
    ("unknown_value_keeps_float32", "int4", "int4", False),
    ("upper_case_is_unknown", "BF16", "BF16", False),
]


@pytest.mark.parametrize("at_model, at_processor, reduced", [v[1:] for v in VALUES],
                         ids=[v[0] for v in VALUES])
def test_precision_is_taken_when_the_processor_is_created(monkeypatch, at_model, at_processor, reduced):
    audio = voiced_with_formants(seconds=1.0)
    reference = enhance(audio, monkeypatch)
    out = enhance(audio, monkeypatch, at_model=at_model, at_processor=at_processor)
    assert np.array_equal(out, reference) != reduced
