"""Fast enhancer configurations and broken records, shared by the network and processor tests.

A `FastCase` is a small configuration (builders.SMALL_FAST_ENHANCER_CONFIG updated by `overrides`)
with random weights made lively (`enliven`); a `FastBrokenCase` is a valid record with one fault that
building the network must refuse, and the message the refusal carries (None where none is fixed).
"""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np

import dfn_cases
import dfn_reference as ref
import fast_enhancer_reference as fast_ref
from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import Activation, BatchNorm2dParams, Enhancement, FastEnhancer, ModelContainer

MODEL_RATE = 16000
# Arenas generous enough for every configuration below.
SCRATCH_ARENA = 64 * 1024
STACK_ARENA = 512 * 1024
HEAP_ARENA = 512 * 1024

# 21 bins (F = 20, F' = 4 at freq_factor 5), odd channel counts, even kernels (asymmetric padding),
# five taps with two frames of lookahead.
ODD_SHAPES = dict(
    fft_size=40, channels=3, first_kernel_f=4, freq_factor=5, dec_kernel_f=4, dec_layers=2, enc_kernel_f=2,
    lookahead=2, enc_layers=3, lookahead_layers=1, taps=5, rnn_blocks=2, rnn_channels=5, rnn_freq=3,
    ffn_freq_hidden=7, activation=Activation.GELU)


def hop_of(record: FastEnhancer) -> int:
    """The hop of the test models: half the FFT."""
    return record.fft_size // 2


# ---------------------------------------------------------------- weights that keep every path alive
# Random weights leave the network nearly constant (see dfn_cases): the linear and GRU weights get a
# gain and every batch norm the statistics of its input on sample spectra.

CALIBRATION_FRAMES = 24
# One pass per convolution block of the deepest chain: encoder, RNN-former, decoder.
CALIBRATION_EXTRA_PASSES = 4


def _calibrate_once(record: FastEnhancer, frames: np.ndarray) -> None:
    network = fast_ref.FastEnhancerNet(record)
    inputs: dict[int, list] = {}
    blocks = [block for block in network.conv_blocks() if block.config.norm]
    for block in blocks:
        block.observer = inputs.setdefault(id(block), []).append
    fast_ref.feed(network, frames)
    for block in blocks:
        values = np.concatenate([np.moveaxis(y, 1, -1).reshape(-1, y.shape[1]) for y in inputs[id(block)]])
        norm = block.params.norm
        block.params.norm = BatchNorm2dParams(
            norm.weight, norm.bias, values.mean(axis=0).astype(np.float32),
            (values.var(axis=0) + dfn_cases.VARIANCE_FLOOR).astype(np.float32))


def enliven(record: FastEnhancer) -> None:
    """Scales the linear and GRU weights and sets every batch norm's statistics from sample spectra."""
    dfn_cases.scale_linear_weights(record, dfn_cases.LINEAR_GAIN)
    frames = dfn_cases.random_spectra(np.random.default_rng(0), CALIBRATION_FRAMES, record.fft_size // 2 + 1)
    passes = 1 + record.enc_layers + 2 + 2 * record.dec_layers + 1
    # Before calibration some pre-activations are huge; their SiLU and sigmoid saturate harmlessly.
    with np.errstate(over="ignore"):
        for _ in range(min(passes, 8) + CALIBRATION_EXTRA_PASSES):
            _calibrate_once(record, frames)


@dataclass(frozen=True)
class FastCase:
    """One configuration streamed through the reference and the network."""

    id: str
    overrides: dict = field(default_factory=dict)
    bias: bool = True
    upsample_bias: bool = True

    def built_record(self) -> FastEnhancer:
        """The builders' record with weights from the case's own seeded generator."""
        record = builders.random_fast_enhancer(np.random.default_rng(dfn_cases.seed_of(self.id)), self.bias,
                                               **self.overrides)
        if not self.upsample_bias:
            record.decoder.upsample.conv.bias = None
        return record

    def record(self) -> FastEnhancer:
        """A fresh copy of the built record with lively weights."""
        key = repr(self)
        if key not in _LIVELY_RECORDS:
            record = self.built_record()
            enliven(record)
            _LIVELY_RECORDS[key] = record
        return copy.deepcopy(_LIVELY_RECORDS[key])


_LIVELY_RECORDS: dict[str, FastEnhancer] = {}


def container(record: FastEnhancer, model_id: str = "fast-case") -> ModelContainer:
    """An Enhancement model around `record`, framed at 16 kHz with the network's FFT and half of it as hop;
    its lookahead is the network's."""
    stft = fixtures.stft(MODEL_RATE, record.fft_size, hop_of(record))
    metadata = Enhancement(stft, record.lookahead, None, None, None, None)
    return ModelContainer(model_id, SCRATCH_ARENA, STACK_ARENA, HEAP_ARENA, record, metadata)


FAST_CASES = [
    FastCase("default"),
    FastCase("lookahead_0", dict(lookahead=0, lookahead_layers=0, taps=2)),
    FastCase("lookahead_2_in_1_of_3_layers", dict(lookahead=2, lookahead_layers=1, enc_layers=3, dec_layers=3,
                                                  taps=4)),
    FastCase("lookahead_in_every_layer", dict(lookahead=1, lookahead_layers=2, enc_layers=2, taps=2)),
    FastCase("no_rnn_blocks", dict(rnn_blocks=0)),
    FastCase("three_rnn_blocks", dict(rnn_blocks=3, rnn_channels=6, rnn_freq=5, ffn_freq_hidden=3)),
    FastCase("decoder_shorter_than_encoder", dict(enc_layers=3, dec_layers=1)),
    FastCase("no_decoder_layers", dict(enc_layers=2, dec_layers=0)),
    FastCase("no_encoder_layers", dict(enc_layers=0, dec_layers=0, lookahead_layers=0)),
    FastCase("freq_factor_1", dict(freq_factor=1, rnn_freq=6)),
    FastCase("freq_factor_4_kernel_5", dict(freq_factor=4, first_kernel_f=5)),
    FastCase("relu", dict(activation=Activation.ReLU)),
    FastCase("gelu", dict(activation=Activation.GELU)),
    FastCase("tanh", dict(activation=Activation.Tanh)),
    FastCase("sigmoid", dict(activation=Activation.Sigmoid)),
    FastCase("linear", dict(activation=Activation.Linear)),
    FastCase("no_biases", bias=False),
    FastCase("upsample_without_bias", upsample_bias=False),
    FastCase("odd_shapes", ODD_SHAPES),
    FastCase("eight_layers_each", dict(enc_layers=8, dec_layers=8, rnn_blocks=8, lookahead_layers=3, taps=2)),
]


@dataclass(frozen=True)
class FastBrokenCase:
    """A record with one fault that building the network must refuse."""

    id: str
    breaks: Callable[[FastEnhancer], None]
    message: Optional[str]
    overrides: dict = field(default_factory=dict)

    def record(self) -> FastEnhancer:
        """The valid record of the configuration, then broken."""
        record = FastCase(self.id, self.overrides).built_record()
        self.breaks(record)
        return record


_set, _keep = dfn_cases._set, dfn_cases._keep

FAST_BROKEN_CASES = [
    FastBrokenCase("encoder_layer_absent", _set("encoder.enc_layer[1]", None), fast_ref.PARAMS_MISSING),
    FastBrokenCase("rnn_block_absent", _set("rnn_former.blocks[1]", None), fast_ref.PARAMS_MISSING,
                   dict(rnn_blocks=2)),
    FastBrokenCase("decoder_layer_absent", _set("decoder.dec_layer[0]", None), fast_ref.ITEM_MISSING),
    FastBrokenCase("more_decoder_than_encoder_layers", _keep, fast_ref.TOO_FEW_SKIPS,
                   dict(enc_layers=1, dec_layers=2)),
    FastBrokenCase("first_conv_norm_absent", _set("encoder.first_conv.norm", None), ref.NORM_MISSING),
    FastBrokenCase("conv_in_norm_absent", _set("rnn_former.conv_in.norm", None), ref.NORM_MISSING),
    FastBrokenCase("decoder_conv_norm_absent", _set("decoder.dec_layer[1].conv.norm", None),
                   ref.NORM_MISSING),
    FastBrokenCase("gru_bias_hh_absent", _set("rnn_former.blocks[0].gru.layers[0].bias_hh", None),
                   ref.GRU_BIAS_HH_MISSING),
    FastBrokenCase("gru_layer_absent", _set("rnn_former.blocks[0].gru.layers[0]", None),
                   ref.GRU_LAYER_MISSING),
    FastBrokenCase("freq_factor_0", _set("freq_factor", 0), fast_ref.FREQ_FACTOR_ZERO),
    FastBrokenCase("freq_factor_not_dividing", _set("freq_factor", 3), fast_ref.FREQ_FACTOR_DIVIDES),
    FastBrokenCase("taps_shorter_than_lookahead", _keep, fast_ref.TAPS_TOO_FEW, dict(taps=1, lookahead=1)),
    FastBrokenCase("leaky_relu", _keep, fast_ref.LEAKY_RELU, dict(activation=Activation.LeakyReLU)),
    FastBrokenCase("freq_in_too_narrow", _set("rnn_former.freq_in.weight", np.zeros((3, 4), np.float32)),
                   None),
]
