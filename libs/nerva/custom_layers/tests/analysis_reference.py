"""Independent NumPy model of the two analysis networks, written from their formulas.

Everything is computed in float64 from the float32 weights of an `AudioInsightCrnn` or
`ObservabilityUnet` record (tools/zavmodel/records.py) with explicit windows and loops. Images are
NumPy arrays shaped [batch, channels, time, freq]; sequences [batch, time, features].

    magnitudes(snapshot)        |X| of a [frames, bins] complex snapshot
    segments(M, L, H)           the CRNN's segments of a magnitude spectrogram
    AttentionPool               one pooling head: [B, T, D] -> [B, k]
    AudioInsightCrnn.forward    ten raw scores; the GRU state is carried to the next call
    ObservabilityUnet.forward   ten raw scores
    build(record, bins)         the network of a record, or BuildError
    calibrate(record, bins, M)  sets every batch norm's statistics from a sample spectrogram
    enliven(record, bins, M)    larger linear and GRU weights, then calibrate
"""

from __future__ import annotations

import math
from typing import Union

import numpy as np

from dfn_cases import scale_linear_weights
from dfn_reference import (
    BuildError, activate, as_f64, batch_norm, check_gru, conv2d, gru_step, linear, pad_tf)
from tools.zavmodel.records import (
    Activation, AttentionPoolConfig, AttentionPoolParams, AudioInsightCrnn as CrnnRecord, BatchNorm2dParams,
    Conv2dParams, ObservabilityUnet as UnetRecord)

# Epsilon of the pooling heads' layer norm.
LN_EPSILON = 1e-5
HEAD_OUTPUTS = (3, 7)
UNET_STAGE_SLOTS = 3
# Messages of construction failures the networks share with the engine.
EXPECTED_PARAMS = "Expected params"
EXPECTED_LAYER_CONFIG = "Expected layer config"
EXPECTED_HIDDEN_LAYER = "Expected hidden layer"
EXPECTED_STAGE = "Expected encoder stage params"
# Keeps channels that are constant on the sample data from amplifying rounding noise.
VARIANCE_FLOOR = 1e-2
# Linear and GRU weights get this gain so that the attention and the heads are far from uniform.
LINEAR_GAIN = 3.0


def magnitudes(snapshot: np.ndarray) -> np.ndarray:
    """sqrt(re^2 + im^2) of every value, float64."""
    snapshot = np.asarray(snapshot, dtype=np.complex64)
    re, im = snapshot.real.astype(np.float64), snapshot.imag.astype(np.float64)
    return np.sqrt(re * re + im * im)


def segment_count(frames: int, length: int, hop: int) -> int:
    """1 when frames <= L, else ceil((frames - L) / H) + 1."""
    return 1 if frames <= length else math.ceil((frames - length) / hop) + 1


def segments(m: np.ndarray, length: int, hop: int) -> list[np.ndarray]:
    """Segment i holds frames i*H .. i*H + L - 1 of m [frames, bins], zeros past the end."""
    out = []
    for i in range(segment_count(m.shape[0], length, hop)):
        seg = np.zeros((length, m.shape[1]))
        part = m[i * hop:i * hop + length]
        seg[:len(part)] = part
        out.append(seg)
    return out


def adaptive_max_pool(x: np.ndarray, out_h: int, out_w: int) -> np.ndarray:
    """Cell (i, j) is the maximum over rows floor(i H / oh) .. ceil((i + 1) H / oh) and likewise columns."""
    height, width = x.shape[-2:]
    out = np.empty(x.shape[:-2] + (out_h, out_w))
    for i in range(out_h):
        r0, r1 = (i * height) // out_h, -(-((i + 1) * height) // out_h)
        for j in range(out_w):
            c0, c1 = (j * width) // out_w, -(-((j + 1) * width) // out_w)
            out[..., i, j] = x[..., r0:r1, c0:c1].max(axis=(-2, -1))
    return out


def max_pool_2x2(x: np.ndarray) -> np.ndarray:
    """Kernel 2 x 2, stride 2, floor mode."""
    height, width = x.shape[-2] // 2 * 2, x.shape[-1] // 2 * 2
    x = x[..., :height, :width]
    return np.maximum(np.maximum(x[..., 0::2, 0::2], x[..., 0::2, 1::2]),
                      np.maximum(x[..., 1::2, 0::2], x[..., 1::2, 1::2]))


def layer_norm(x: np.ndarray, weight, bias) -> np.ndarray:
    """(x - mean) / sqrt(biased variance + 1e-5) over the last axis, then * weight + bias where given."""
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mean) / np.sqrt(var + LN_EPSILON)
    if weight is not None:
        y = y * as_f64(weight)
    if bias is not None:
        y = y + as_f64(bias)
    return y


def _linear_shape(params, n_in: int, n_out: int, name: str) -> None:
    weight = as_f64(params.weight)
    if weight.ndim != 2 or weight.shape != (n_in, n_out):
        raise BuildError(f"{name} weight {weight.shape} is not {n_in} x {n_out}")
    if params.bias is not None and as_f64(params.bias).size != n_out:
        raise BuildError(f"{name} bias does not have {n_out} values")


class ConvBlock:
    """Stride-1 convolution with "same" zero padding (floor(k/2) each side, frequency optional), batch
    norm and an activation. `calibrating` sets the batch norm's statistics from the first input seen."""

    def __init__(self, conv: Conv2dParams, norm: BatchNorm2dParams, in_ch: int, out_ch: int,
                 kernel: tuple[int, int], activation: Activation, freq_padding: bool = True):
        weight = as_f64(conv.weight)
        if weight.shape != (out_ch, in_ch) + tuple(kernel):
            raise BuildError(f"convolution weight {weight.shape} is not {(out_ch, in_ch) + tuple(kernel)}")
        for tensor in (norm.weight, norm.bias, norm.running_mean, norm.running_var):
            if as_f64(tensor).size != out_ch:
                raise BuildError("batch norm statistics need one value per channel")
        self.conv, self.norm, self.kernel, self.activation = conv, norm, kernel, activation
        self.padding = (kernel[0] // 2, kernel[1] // 2 if freq_padding else 0)
        self.calibrating = False

    def out_len(self, axis: int, n: int) -> int:
        """Output length along time (0) or frequency (1); 0 for an empty input."""
        padded = n + 2 * self.padding[axis]
        return 0 if n == 0 or padded < self.kernel[axis] else padded - self.kernel[axis] + 1

    def __call__(self, x: np.ndarray) -> np.ndarray:
        pt, pf = self.padding
        y = conv2d(pad_tf(x, pt, pt, pf, pf), self.conv)
        if self.calibrating:
            values = np.moveaxis(y, 1, -1).reshape(-1, y.shape[1])
            self.norm.running_mean = values.mean(axis=0).astype(np.float32)
            self.norm.running_var = (values.var(axis=0) + VARIANCE_FLOOR).astype(np.float32)
            self.calibrating = False
        return activate(batch_norm(y, self.norm), self.activation)


class AttentionPool:
    """Layer norm over D, softmax attention over time, weighted sum, hidden perceptron, output layer."""

    def __init__(self, config: AttentionPoolConfig, params: AttentionPoolParams, width: int, outputs: int):
        for tensor in (params.norm_weight, params.norm_bias):
            if tensor is not None and as_f64(tensor).size != width:
                raise BuildError("layer norm parameters need one value per feature")
        _linear_shape(params.score, width, 1, "score")
        self.hidden = []
        previous, ended = width, False
        for size, layer in zip(config.hidden_dims, params.hidden):
            if size is None and layer is None:
                ended = True
                continue
            if size is None:
                raise BuildError(EXPECTED_LAYER_CONFIG)
            if layer is None:
                raise BuildError(EXPECTED_PARAMS)
            if ended:
                raise BuildError(EXPECTED_HIDDEN_LAYER)
            _linear_shape(layer, previous, size, "hidden")
            self.hidden.append(layer)
            previous = size
        _linear_shape(params.output, previous, outputs, "output")
        self.config, self.params = config, params

    def __call__(self, x: np.ndarray) -> np.ndarray:
        y = layer_norm(x, self.params.norm_weight, self.params.norm_bias)
        s = linear(y, self.params.score)[..., 0] / float(np.float32(self.config.temperature))
        a = np.exp(s - s.max(axis=-1, keepdims=True))
        a = a / a.sum(axis=-1, keepdims=True)
        p = np.einsum("bt,btd->bd", a, y)
        for layer in self.hidden:
            p = activate(linear(p, layer), self.config.hidden_activation)
        return activate(linear(p, self.params.output), self.config.output_activation)


def _heads(record, width: int) -> tuple[AttentionPool, AttentionPool]:
    if (record.head1_outputs, record.head2_outputs) != HEAD_OUTPUTS:
        raise BuildError("the heads must have 3 and 7 outputs")
    return (AttentionPool(record.head1_config, record.head1_params, width, HEAD_OUTPUTS[0]),
            AttentionPool(record.head2_config, record.head2_params, width, HEAD_OUTPUTS[1]))


class AudioInsightCrnn:
    """Segments -> six convolution blocks and three adaptive pools -> GRU over segments -> two heads."""

    def __init__(self, record: CrnnRecord, bins: int):
        if record.segment_len == 0 or record.segment_hop == 0:
            raise BuildError("segment length and hop must be positive")
        c1, c2, c3 = record.conv_channels
        kernel = (record.kernel.time, record.kernel.freq)
        pools = [(p.time, p.freq) for p in record.pool_sizes]
        if min(min(p) for p in pools) == 0:
            raise BuildError("pool sizes must be positive")
        shapes = [(1, c1, kernel), (c1, c2, kernel), (c2, c3, kernel), (c3, c3, kernel), (c3, c3, kernel),
                  (c3, c3, (kernel[0], pools[2][1]))]
        self.blocks = [ConvBlock(b.conv, b.norm, i, o, k, Activation.ReLU, freq_padding=n < 5)
                       for n, (b, (i, o, k)) in enumerate(zip(record.conv_blocks, shapes))]
        frames6 = self.blocks[5].out_len(0, self.blocks[4].out_len(0, pools[2][0]))
        width6 = self.blocks[5].out_len(1, self.blocks[4].out_len(1, pools[2][1]))
        if frames6 == 0 or width6 == 0:
            raise BuildError("the pools leave no values")
        self.features = c3 * frames6 * width6
        self.hidden = record.gru_hidden
        check_gru(record.gru, record.gru_layers)
        for index, layer in enumerate(record.gru.layers[:record.gru_layers]):
            width = self.features if index == 0 else self.hidden
            if as_f64(layer.weight_ih).shape != (width, 3 * self.hidden):
                raise BuildError("GRU weight_ih does not fit")
        self.layers = record.gru.layers[:record.gru_layers]
        self.heads = _heads(record, self.hidden)
        self.record, self.pools = record, pools
        self.state = np.zeros((record.gru_layers, 1, self.hidden))

    def segment_features(self, segment: np.ndarray) -> np.ndarray:
        """[c3 * V (* W6)] features of one [L, bins] segment, channel first."""
        b = self.blocks
        x = segment[None, None]
        x = adaptive_max_pool(b[0](x), *self.pools[0])
        x = adaptive_max_pool(b[1](x), *self.pools[1])
        x = adaptive_max_pool(b[3](b[2](x)), *self.pools[2])
        return b[5](b[4](x)).reshape(-1)

    def forward(self, m: np.ndarray) -> np.ndarray:
        """Ten raw scores of a magnitude spectrogram [frames, bins]; advances the GRU state."""
        steps = np.stack([self.segment_features(s)
                          for s in segments(m, self.record.segment_len, self.record.segment_hop)])
        x = steps
        for index, layer in enumerate(self.layers):
            h = self.state[index]
            outputs = []
            for t in range(x.shape[0]):
                h = gru_step(x[t:t + 1], h, layer)
                outputs.append(h[0])
            self.state[index] = h
            x = np.stack(outputs)
        return np.concatenate([head(x[None])[0] for head in self.heads])

    def reset(self) -> None:
        """Zeroes the GRU state."""
        self.state[:] = 0.0

    def conv_blocks(self) -> list[ConvBlock]:
        """The convolution blocks in order."""
        return self.blocks


class ObservabilityUnet:
    """M encoder stages (double convolution + 2x2 max pool), bottleneck, linear over frequency, two heads."""

    def __init__(self, record: UnetRecord, bins: int):
        if record.fft_size // 2 + 1 != bins:
            raise BuildError("fft_size does not match the model's framing")
        if record.stages > UNET_STAGE_SLOTS or record.base_channels == 0:
            raise BuildError("at most 3 stages and at least one base channel")
        kernel = (record.kernel.time, record.kernel.freq)

        def double(params, in_ch, out_ch):
            return [ConvBlock(params.conv1, params.norm1, in_ch, out_ch, kernel, Activation.LeakyReLU),
                    ConvBlock(params.conv2, params.norm2, out_ch, out_ch, kernel, Activation.LeakyReLU)]

        self.stages = []
        channels = 1
        for index in range(record.stages):
            params = record.encoder.stages[index]
            if params is None:
                raise BuildError(EXPECTED_STAGE)
            out_ch = record.base_channels * 2 ** index
            self.stages.append(double(params, channels, out_ch))
            channels = out_ch
        self.deepest = record.base_channels * 2 ** record.stages
        self.bottleneck = double(record.bottleneck, channels, self.deepest)
        width = self.out_len(1, bins)
        if width == 0:
            raise BuildError("the stages leave no frequency positions")
        _linear_shape(record.final_linear, width, 1, "final linear")
        self.heads = _heads(record, self.deepest)
        self.record = record

    def out_len(self, axis: int, n: int) -> int:
        """Length along time (0) or frequency (1) after the stages and the bottleneck."""
        for first, second in self.stages:
            n = second.out_len(axis, first.out_len(axis, n)) // 2
        first, second = self.bottleneck
        return second.out_len(axis, first.out_len(axis, n))

    def forward(self, m: np.ndarray) -> np.ndarray:
        """Ten raw scores of a magnitude spectrogram [frames, bins]."""
        if self.out_len(0, m.shape[0]) == 0:
            raise ValueError(f"{m.shape[0]} frames do not survive {len(self.stages)} stages")
        x = m[None, None]
        for first, second in self.stages:
            x = max_pool_2x2(second(first(x)))
        first, second = self.bottleneck
        x = second(first(x))
        x = linear(x, self.record.final_linear)[..., 0]  # [1, C, T']
        x = np.swapaxes(x, 1, 2)  # [1, T', C]
        return np.concatenate([head(x)[0] for head in self.heads])

    def reset(self) -> None:
        """The U-Net has no state."""

    def conv_blocks(self) -> list[ConvBlock]:
        """The convolution blocks in order."""
        return [block for pair in self.stages + [self.bottleneck] for block in pair]


Network = Union[AudioInsightCrnn, ObservabilityUnet]


def build(record: Union[CrnnRecord, UnetRecord], bins: int) -> Network:
    """The reference network of a record for spectra of `bins` bins; BuildError when they do not fit."""
    if isinstance(record, CrnnRecord):
        return AudioInsightCrnn(record, bins)
    return ObservabilityUnet(record, bins)


def risk_score(raw: np.ndarray, weights) -> float:
    """(r2 w0 + r0 w1) + r1 w2 in single precision."""
    r = np.asarray(raw, dtype=np.float32)
    w = np.asarray(weights, dtype=np.float32)
    return float(np.float32(np.float32(r[2] * w[0]) + np.float32(r[0] * w[1])) + np.float32(r[1] * w[2]))


def calibrate(record: Union[CrnnRecord, UnetRecord], bins: int, m: np.ndarray) -> None:
    """Sets every batch norm's statistics, block after block, from the conv outputs on `m`.

    Random weights leave small networks nearly constant (the batch-norm offsets swamp the tiny
    convolution outputs); a trained network's statistics match its data, and this gives the test
    networks the same, so that every path of the comparison carries signal.
    """
    network = build(record, bins)
    for block in network.conv_blocks():
        block.calibrating = True
    network.forward(m)


def enliven(record: Union[CrnnRecord, UnetRecord], bins: int, m: np.ndarray) -> None:
    """Random weights made lively: larger linear and GRU weights, batch norms calibrated on `m`."""
    scale_linear_weights(record, LINEAR_GAIN)
    calibrate(record, bins, m)
