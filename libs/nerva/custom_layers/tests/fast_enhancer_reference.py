"""Independent NumPy model of the fast enhancer network, written from its formulas.

Float64 throughout from the float32 weights of a `FastEnhancer` record; every step follows the
network's description literally (the permutations included), with the convolution, linear, GRU and
filter helpers of dfn_reference.py. Tensors are [batch, channels, time, freq] unless a shape is given.

    FastEnhancerNet.forward   one hop: window [1, 2, bins, taps] -> frame [1, 2, bins, 1]
    stream(record, frames)    feeds T frames in order through a fresh runner -> spectra [T, bins]
"""

from __future__ import annotations

from typing import Optional

import numpy as np

import dfn_reference as ref
from tools.zavmodel.records import Activation, FastEnhancer

# Slots of the fixed arrays of the record.
LAYER_SLOTS = 8

# Construction failures that belong to this network.
PARAMS_MISSING = "Params should exist"
ITEM_MISSING = "Item should exist"
TOO_FEW_SKIPS = "Iterator should have enough items in it"
FREQ_FACTOR_ZERO = "FastEnhancer freq_factor must be non-zero"
FREQ_FACTOR_DIVIDES = "FastEnhancer freq_factor must divide fft_size / 2"
TAPS_TOO_FEW = "FastEnhancer taps must cover the lookahead frames and the enhanced one"
LEAKY_RELU = "LeakyReLU activation is not supported in Conv2dNormAct"


class RnnFormerBlock:
    """Time GRU per frequency position (state kept), frequency perceptron, channel projections."""

    def __init__(self, params):
        ref.check_gru(params.gru, 1)
        self.params = params
        self.state: Optional[np.ndarray] = None

    def forward(self, y: np.ndarray) -> np.ndarray:
        """y [T, 1, Fr, R] -> the same shape."""
        if y.ndim != 4:
            raise ValueError("Unexpected shape")
        frames, _, positions, channels = y.shape
        g = y.reshape(frames, positions, channels)
        h = np.zeros((positions, channels)) if self.state is None else self.state
        steps = []
        for t in range(frames):
            h = ref.gru_step(g[t], h, self.params.gru.layers[0])
            steps.append(h)
        self.state = h
        g = np.stack(steps).reshape(frames, 1, positions, channels)
        y = y + ref.linear(g, self.params.gru_proj)
        h = np.transpose(y, (0, 1, 3, 2))
        h = ref.linear(np.maximum(ref.linear(h, self.params.ffn_in), 0.0), self.params.ffn_out)
        h = np.transpose(h, (0, 1, 3, 2))
        return y + ref.linear(h, self.params.chan_proj)


class FastEnhancerNet:
    """The network with its RNN-former states; one `forward` per hop."""

    def __init__(self, record: FastEnhancer):
        if record.freq_factor == 0:
            raise ref.BuildError(FREQ_FACTOR_ZERO)
        if (record.fft_size // 2) % record.freq_factor:
            raise ref.BuildError(FREQ_FACTOR_DIVIDES)
        if record.activation == Activation.LeakyReLU:
            raise ref.BuildError(LEAKY_RELU)
        if record.taps < record.lookahead + 1:
            raise ref.BuildError(TAPS_TOO_FEW)
        if record.dec_layers > record.enc_layers:
            raise ref.BuildError(TOO_FEW_SKIPS)
        self.record = record
        channels, factor, act = record.channels, record.freq_factor, record.activation
        lookahead = record.lookahead
        self.first_conv = ref.ConvBlock(
            ref.ConvConfig(2, channels, (1, record.first_kernel_f), act, fstride=factor, tpad=True),
            record.encoder.first_conv)
        self.enc_layers = []
        for i in range(record.enc_layers):
            params = record.encoder.enc_layer[i]
            if params is None:
                raise ref.BuildError(PARAMS_MISSING)
            n = lookahead if i < record.lookahead_layers else 0
            self.enc_layers.append(ref.ConvBlock(
                ref.ConvConfig(channels, channels, (n + 1, record.enc_kernel_f), act, tpad=True, lookahead=n),
                params))
        rnn = record.rnn_former
        self.freq_in, self.freq_out = rnn.freq_in, rnn.freq_out
        self.conv_in = ref.ConvBlock(ref.ConvConfig(channels, record.rnn_channels, (1, 1), None, tpad=True),
                                     rnn.conv_in)
        self.conv_out = ref.ConvBlock(ref.ConvConfig(record.rnn_channels, channels, (1, 1), None, tpad=True),
                                      rnn.conv_out)
        self.blocks = []
        for i in range(record.rnn_blocks):
            if rnn.blocks[i] is None:
                raise ref.BuildError(PARAMS_MISSING)
            self.blocks.append(RnnFormerBlock(rnn.blocks[i]))
        merge = ref.ConvConfig(2 * channels, channels, (1, 1), act, tpad=True)
        self.dec_layers = []
        for j in range(record.dec_layers):
            params = record.decoder.dec_layer[j]
            if params is None:
                raise ref.BuildError(ITEM_MISSING)
            conv = ref.ConvConfig(channels, channels, (1, record.dec_kernel_f), act, tpad=True)
            self.dec_layers.append((ref.ConvBlock(merge, params.merge), ref.ConvBlock(conv, params.conv)))
        self.final_merge = ref.ConvBlock(merge, record.decoder.final_merge)
        self.upsample = ref.ConvBlock(
            ref.ConvConfig(channels, 2 * record.taps, (1, record.first_kernel_f), None, norm=False),
            record.decoder.upsample, factor=factor)

    def conv_blocks(self) -> list:
        """Every convolution block (test data calibrates the batch norms through them)."""
        blocks = [self.first_conv, *self.enc_layers, self.conv_in, self.conv_out]
        for merge, conv in self.dec_layers:
            blocks += [merge, conv]
        return blocks + [self.final_merge, self.upsample]

    def rnn_former(self, x: np.ndarray) -> np.ndarray:
        """x [1, C, 1, F'] -> x + the stack's output."""
        y = np.transpose(ref.linear(np.transpose(x, (0, 2, 1, 3)), self.freq_in), (0, 2, 1, 3))
        y = np.transpose(self.conv_in(y), (2, 0, 3, 1))  # [T, 1, Fr, R]
        for block in self.blocks:
            y = block.forward(y)
        y = self.conv_out(np.transpose(y, (1, 3, 0, 2)))  # [1, C, 1, Fr]
        y = np.transpose(ref.linear(np.transpose(y, (0, 2, 1, 3)), self.freq_out), (0, 2, 1, 3))
        return x + y

    def forward(self, window: np.ndarray) -> np.ndarray:
        """Window [1, 2, bins, K] (oldest frame first) -> enhanced frame [1, 2, bins, 1]."""
        record = self.record
        bins, taps, lookahead = window.shape[2], record.taps, record.lookahead
        x = window[:, :, :bins - 1, :]
        xt = np.transpose(x, (0, 1, 3, 2))[:, :, taps - lookahead - 1:, :]
        skips = [self.first_conv(xt)]
        for layer in self.enc_layers:
            skips.append(layer(skips[-1]))
        skips = [s[:, :, 0:1, :] for s in skips]
        h = self.rnn_former(skips[-1])
        for merge, conv in self.dec_layers:
            h = conv(merge(np.concatenate([h, skips.pop()], axis=1)))
        h = self.final_merge(np.concatenate([h, skips.pop()], axis=1))
        h = self.upsample(h)  # [1, 2K, 1, F]
        coefs = np.transpose(h.reshape(1, 2, taps, bins - 1), (0, 1, 3, 2))
        y = ref.complex_spectrogram_filter(x, coefs)
        return np.concatenate([y, np.zeros((1, 2, 1, 1))], axis=2)


def stream(record: FastEnhancer, frames: np.ndarray) -> np.ndarray:
    """Feeds complex frames [T, bins] in order through a fresh network and window."""
    return feed(FastEnhancerNet(record), frames)


def feed(network: FastEnhancerNet, frames: np.ndarray) -> np.ndarray:
    """Feeds complex frames [T, bins] through `network` with a fresh window -> spectra [T, bins]."""
    window = ref.FrameWindow(frames.shape[1], network.record.taps)
    spectra = np.zeros(frames.shape, dtype=np.complex128)
    for t, frame in enumerate(frames):
        out = network.forward(window.push(frame))
        spectra[t] = out[0, 0, :, 0] + 1j * out[0, 1, :, 0]
    return spectra
