"""Fast enhancer models through zav_sdk.Processor: the whole pipeline against Python STFT -> NumPy
reference network -> overlap-add, at the model's rate and at other rates, and refused networks.

The networks come from the fast enhancer reference's case tables (libs/nerva/custom_layers/tests).
"""

import pathlib
import sys

import numpy as np
import pytest

import zav_sdk
from test_dfn_processor import ReferenceStft, run_blocks, speech_like

NETWORK_TESTS = pathlib.Path(__file__).resolve().parents[2] / "libs" / "nerva" / "custom_layers" / "tests"
sys.path.insert(0, str(NETWORK_TESTS))
import fast_enhancer_cases as cases  # noqa: E402
import fast_enhancer_reference as fast_ref  # noqa: E402

MODEL_RATE = cases.MODEL_RATE
RELATIVE_TOLERANCE = 1e-4


def virtual_rate_reference(record, audio: np.ndarray, rate: int) -> np.ndarray:
    """The pipeline's wet output at caller rate `rate`: an STFT with every length scaled by rate / model
    rate, the shared bins scaled into the model's spectrum, the reference network, and back."""
    fft, hop = record.fft_size, cases.hop_of(record)
    caller_fft, caller_hop = rate * fft // MODEL_RATE, rate * hop // MODEL_RATE
    model_bins, caller_bins = fft // 2 + 1, caller_fft // 2 + 1
    shared = min(model_bins, caller_bins)
    stft = ReferenceStft(caller_fft, caller_hop)
    caller = stft.analyze(audio)
    model = np.zeros((len(caller), model_bins), np.complex128)
    model[:, :shared] = caller[:, :shared] * np.float32(fft / caller_fft)
    enhanced = fast_ref.stream(record, model.astype(np.complex64))
    back = np.zeros((len(caller), caller_bins), np.complex128)
    back[:, :shared] = enhanced[:, :shared] * np.float32(caller_fft / fft)
    return stft.synthesize(back)


PIPELINE_CASES = [
    # (network case, caller rate)
    ("default", MODEL_RATE),
    ("lookahead_0", MODEL_RATE),
    ("decoder_shorter_than_encoder", MODEL_RATE),
    ("odd_shapes", MODEL_RATE),
    ("default", 32000),
    ("three_rnn_blocks", 8000),
    ("odd_shapes", 24000),
]
CASES_BY_ID = {c.id: c for c in cases.FAST_CASES}


@pytest.mark.parametrize("case_id, rate", PIPELINE_CASES, ids=[f"{c}_{r}" for c, r in PIPELINE_CASES])
def test_processor_output_is_the_reference_network_between_stft_and_overlap_add(write_model, case_id, rate):
    record = CASES_BY_ID[case_id].record()
    model = zav_sdk.Model.from_file(write_model(cases.container(record)))
    caller_hop = rate * cases.hop_of(record) // MODEL_RATE
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(rate, caller_hop))
    audio = speech_like(caller_hop * 150)
    out = run_blocks(processor, audio, [caller_hop])
    expected = virtual_rate_reference(record, audio, rate)
    error = np.abs(out - expected).max()
    scale = np.abs(expected).max()
    print(f"{case_id} at {rate} Hz: max output error {error:.3g} of {scale:.3g}")
    assert error <= RELATIVE_TOLERANCE * scale


@pytest.mark.parametrize("case", cases.FAST_BROKEN_CASES, ids=[c.id for c in cases.FAST_BROKEN_CASES])
def test_broken_networks_are_refused_at_creation(write_model, case):
    model = zav_sdk.Model.from_file(write_model(cases.container(case.record())))
    with pytest.raises(zav_sdk.ModelTypeUnsupportedError):
        zav_sdk.Processor(model)
