"""Independent NumPy model of the deep-filter networks, written from their formulas.

Everything is computed in float64 from the float32 weights of a `Dfn` or `DfnVad` record
(tools/zavmodel/records.py), with explicit windows and loops rather than the engine's own
algorithms (no im2col, no arenas). Network tensors are NumPy arrays shaped [batch, channels, time,
freq] unless a shape is given, and the streaming objects carry the GRU hidden states
from one call to the next exactly as a runner does.

    FrameWindow             the runner's window of the newest `df_order` spectrum frames
    DeepFilterNet.forward   one hop of the enhancement network -> (frame [1, 2, 1, F], VAD prob)
    DfnVadNet.forward       one hop of the dedicated VAD network -> probability
    stream(record, frames)  feeds T frames in order; enhanced frames and probabilities
    identity_dfn(rng)       a Dfn record whose ERB gains are 1 and whose deep filter is the identity
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Optional, Union

import numpy as np

from tools.zavmodel import builders
from tools.zavmodel.records import (
    Activation, BatchNorm2dParams, Conv2dNormActParams, Conv2dParams, Dfn, DfnVad, GroupedLinearParams,
    LinearParams, RawTensor, UpsampleConv)

# Batch-norm epsilon of every block of these networks.
BN_EPSILON = 1e-5
# ERB features: 10 * log10(band energy + LOG_FLOOR) / LOG_DIVISOR.
LOG_FLOOR = 1e-10
LOG_DIVISOR = 40.0
# Smallest ERB-mask value before it is spread onto the bins.
MASK_FLOOR = 1e-4
# Slots of the fixed arrays of the parameter records.
GRU_SLOTS = 4
GROUP_SLOTS = 8

# Construction failures: the messages the networks give for records that do not fit their configuration.
NORM_MISSING = "Conv2dNormAct is configured with a norm layer but no weights were provided"
POINTWISE_MISSING = "Conv2dNormAct is configured with a separable layer but no weights were provided"
OUTPUT_LAYER_MISSING = "SqueezedGru is configured with an output layer but no weights were provided"
GROUP_MISSING = "Params should exist"
GRU_LAYER_MISSING = "GruParams missing layer parameters"
GRU_BIAS_IH_MISSING = "GRU layer was configured with bias but no input-hidden bias was provided"
GRU_BIAS_HH_MISSING = "GRU layer was configured with bias but no hidden-hidden bias was provided"
TRANSPOSED_UPSAMPLING = "not implemented: Transposed upsampling convolution not supported yet"
VAD_HEAD_MISSING = "Expected VAD decoder params"
CONDITIONER_MISSING = "Expected conditioner params"
# Only the tail of this one is fixed; the activation's name comes first.
DF_ACTIVATION_SUFFIX = "in DfDecoder"


class BuildError(ValueError):
    """A parameter record that does not fit its configuration; the network refuses to build."""


def as_f64(tensor: Union[np.ndarray, RawTensor, None]) -> Optional[np.ndarray]:
    """A record tensor (array or RawTensor) as a float64 array; None stays None."""
    if tensor is None:
        return None
    if isinstance(tensor, RawTensor):
        tensor = tensor.array()
    return np.asarray(tensor, dtype=np.float32).astype(np.float64)


def spectrum_scale(fft_size: int, hop_size: int) -> float:
    """2 * hop / fft^2, formed in single precision from the two integers."""
    return float(np.float32(2 * hop_size) / np.float32(fft_size * fft_size))


# ---------------------------------------------------------------- element-wise and linear


def activate(x: np.ndarray, kind: Optional[Activation]) -> np.ndarray:
    """The activation table; None and Linear leave x unchanged."""
    if kind is None or kind == Activation.Linear:
        return x
    if kind == Activation.ReLU:
        return np.maximum(x, 0.0)
    if kind == Activation.LeakyReLU:
        return np.where(x > 0, x, 0.01 * x)
    if kind == Activation.GELU:
        erf = np.vectorize(math.erf, otypes=[np.float64])
        return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))
    if kind == Activation.Sigmoid:
        return sigmoid(x)
    if kind == Activation.SiLU:
        return x / (1.0 + np.exp(-x))
    if kind == Activation.Tanh:
        return np.tanh(x)
    raise ValueError(f"unknown activation {kind}")


def linear(x: np.ndarray, params: LinearParams) -> np.ndarray:
    """x . weight (+ bias) over the last axis."""
    y = x @ as_f64(params.weight)
    if params.bias is not None:
        y = y + as_f64(params.bias)
    return y


def check_grouped_linear(params: GroupedLinearParams, groups: int) -> None:
    """Groups 1 to 8, each of the first `groups` slots present."""
    if not 1 <= groups <= GROUP_SLOTS:
        raise BuildError(f"GroupedLinear needs 1 to {GROUP_SLOTS} groups, got {groups}")
    if any(slot is None for slot in params.groups[:groups]):
        raise BuildError(GROUP_MISSING)


def grouped_linear(x: np.ndarray, params: GroupedLinearParams, groups: int) -> np.ndarray:
    """Slice g of the last axis through group g's linear into output columns of group g."""
    width = x.shape[-1] // groups
    slices = [linear(x[..., g * width:(g + 1) * width], params.groups[g]) for g in range(groups)]
    return np.concatenate(slices, axis=-1)


def sigmoid(x: np.ndarray) -> np.ndarray:
    """1 / (1 + e^-x)."""
    return 1.0 / (1.0 + np.exp(-x))


# ---------------------------------------------------------------- convolution blocks


def conv2d(x: np.ndarray, params: Conv2dParams, groups: int = 1, fstride: int = 1,
           fdilation: int = 1) -> np.ndarray:
    """Unpadded grouped 2-D convolution of [B, Cin, T, F], time stride and dilation 1."""
    weight = as_f64(params.weight)
    batch, in_ch, frames, width = x.shape
    out_ch, per_group, kt, kf = weight.shape
    if per_group * groups != in_ch:
        raise ValueError(f"weight {weight.shape} does not fit {in_ch} input channels in {groups} groups")
    out_t = frames - kt + 1
    out_f = (width - fdilation * (kf - 1) - 1) // fstride + 1
    out = np.zeros((batch, out_ch, out_t, out_f))
    outs_per_group = out_ch // groups
    for g in range(groups):
        xs = x[:, g * per_group:(g + 1) * per_group]
        ws = weight[g * outs_per_group:(g + 1) * outs_per_group]
        for i in range(kt):
            for j in range(kf):
                start = j * fdilation
                patch = xs[:, :, i:i + out_t, start:start + (out_f - 1) * fstride + 1:fstride]
                out[:, g * outs_per_group:(g + 1) * outs_per_group] += np.einsum(
                    "bctf,oc->botf", patch, ws[:, :, i, j])
    if params.bias is not None:
        out += as_f64(params.bias)[None, :, None, None]
    return out


def pad_tf(x: np.ndarray, before: int, after: int, low: int, high: int) -> np.ndarray:
    """Zero padding along time (before, after) and frequency (low, high)."""
    return np.pad(x, ((0, 0), (0, 0), (before, after), (low, high)))


def batch_norm(x: np.ndarray, params: BatchNorm2dParams) -> np.ndarray:
    """Inference batch norm per channel of [B, C, T, F]."""
    def per_channel(tensor):
        return as_f64(tensor)[None, :, None, None]
    return ((x - per_channel(params.running_mean)) / np.sqrt(per_channel(params.running_var) + BN_EPSILON)
            * per_channel(params.weight) + per_channel(params.bias))


@dataclass(frozen=True)
class ConvConfig:
    """Configuration of one Conv2dNormAct block."""

    in_ch: int
    out_ch: int
    kernel: tuple[int, int]
    activation: Optional[Activation] = Activation.ReLU
    fstride: int = 1
    fdilation: int = 1
    fpad: bool = True
    tpad: bool = False
    lookahead: int = 0
    separable: bool = False
    norm: bool = True

    @property
    def groups(self) -> int:
        """gcd(in, out) when separable, else 1."""
        return math.gcd(self.in_ch, self.out_ch) if self.separable else 1

    @property
    def pointwise(self) -> bool:
        """A 1x1 pointwise stage follows a grouped convolution whose kernel is not 1x1."""
        return self.separable and self.groups > 1 and self.kernel != (1, 1)

    def paddings(self) -> tuple[int, int, int, int]:
        """(frames before, frames after, bins below, bins above)."""
        kt, kf = self.kernel
        total_f = (kf - 1) * self.fdilation if self.fpad else 0
        before, after = (kt - 1 - self.lookahead, self.lookahead) if self.tpad else (0, 0)
        return before, after, total_f // 2, total_f - total_f // 2


def check_conv(config: ConvConfig, params: Conv2dNormActParams) -> None:
    """The batch norm and the pointwise stage must be present when the configuration needs them."""
    if config.norm and params.norm is None:
        raise BuildError(NORM_MISSING)
    if config.pointwise and params.pointwise is None:
        raise BuildError(POINTWISE_MISSING)


def convolve(x: np.ndarray, config: ConvConfig, params: Conv2dNormActParams, factor: int = 1) -> np.ndarray:
    """Padding, grouped convolution and pointwise stage: the input of the batch norm.

    With `factor` > 1 (pixel shuffle) a separable block is the grouped convolution in -> out followed
    by the pointwise out -> out * factor, and any other block one convolution in -> out * factor.
    """
    padded = pad_tf(x, *config.paddings())
    if config.pointwise:
        grouped = conv2d(padded, params.conv, config.groups, config.fstride, config.fdilation)
        return conv2d(grouped, params.pointwise)
    groups = config.groups if factor == 1 else 1
    return conv2d(padded, params.conv, groups, config.fstride, config.fdilation)


def normalize_activate(y: np.ndarray, config: ConvConfig, params: Conv2dNormActParams) -> np.ndarray:
    """Optional batch norm, then the activation."""
    if config.norm:
        y = batch_norm(y, params.norm)
    return activate(y, config.activation)


def pixel_shuffle(y: np.ndarray, out_ch: int, factor: int) -> np.ndarray:
    """[B, out_ch * r, T, F] -> [B, out_ch, T, F * r] with
    output[b, c, t, f * r + j] = y[b, j * out_ch + c, t, f]."""
    batch, _, frames, width = y.shape
    out = np.empty((batch, out_ch, frames, width * factor))
    for j in range(factor):
        out[:, :, :, j::factor] = y[:, j * out_ch:(j + 1) * out_ch]
    return out


def complex_spectrogram_filter(spectrum: np.ndarray, coefs: np.ndarray) -> np.ndarray:
    """sum_k S[b, :, f, k] * W[b, :, f, k] as complex products -> [B, 2, F, 1]."""
    s = spectrum[:, 0] + 1j * spectrum[:, 1]
    w = coefs[:, 0] + 1j * coefs[:, 1]
    y = (s * w).sum(axis=-1, keepdims=True)
    return np.stack([y.real, y.imag], axis=1)


def film_conditioning(embedding: np.ndarray, conditioner) -> np.ndarray:
    """Linear2(SiLU(Linear1(embedding))): [B, E] -> [B, 2K], gamma first, beta second."""
    hidden = activate(linear(np.asarray(embedding, dtype=np.float64), conditioner.linear1), Activation.SiLU)
    return linear(hidden, conditioner.linear2)


def film_modulate(features: np.ndarray, conditioning: np.ndarray) -> np.ndarray:
    """(1 + gamma[b, k]) * x[b, t, k] + beta[b, k] for features [B, T, K]."""
    channels = features.shape[-1]
    gamma = conditioning[:, None, :channels]
    beta = conditioning[:, None, channels:2 * channels]
    return (1.0 + gamma) * features + beta


# ---------------------------------------------------------------- recurrent blocks


def check_gru(params, layers: int) -> None:
    """1 to 4 layers, each present with both biases (every GRU of these networks has biases)."""
    if not 1 <= layers <= GRU_SLOTS:
        raise BuildError(f"a GRU has 1 to {GRU_SLOTS} layers, got {layers}")
    for layer in params.layers[:layers]:
        if layer is None:
            raise BuildError(GRU_LAYER_MISSING)
        if layer.bias_ih is None:
            raise BuildError(GRU_BIAS_IH_MISSING)
        if layer.bias_hh is None:
            raise BuildError(GRU_BIAS_HH_MISSING)


def gru_step(x: np.ndarray, h: np.ndarray, layer) -> np.ndarray:
    """One GRU step (gates r, z, n) for rows x [B, in], state h [B, H]."""
    hidden = h.shape[-1]
    gi = x @ as_f64(layer.weight_ih)
    gh = h @ as_f64(layer.weight_hh)
    if layer.bias_ih is not None:
        gi = gi + as_f64(layer.bias_ih)
    if layer.bias_hh is not None:
        gh = gh + as_f64(layer.bias_hh)
    r = sigmoid(gi[:, :hidden] + gh[:, :hidden])
    z = sigmoid(gi[:, hidden:2 * hidden] + gh[:, hidden:2 * hidden])
    n = np.tanh(gi[:, 2 * hidden:] + r * gh[:, 2 * hidden:])
    return z * h + (1.0 - z) * n


class SqueezedGru:
    """Grouped input linear, a multi-layer batch-first GRU whose state persists, optional output linear."""

    def __init__(self, params, hidden: int, layers: int, groups: int, output: bool = False):
        check_grouped_linear(params.linear_in, groups)
        check_gru(params.gru, layers)
        if output:
            if params.linear_out is None:
                raise BuildError(OUTPUT_LAYER_MISSING)
            check_grouped_linear(params.linear_out, groups)
        self.params = params
        self.hidden = hidden
        self.layers = layers
        self.groups = groups
        self.output = output
        self.state: Optional[list[np.ndarray]] = None

    def forward(self, x: np.ndarray) -> np.ndarray:
        """[B, T, in] -> [B, T, hidden or output]; advances the state by T frames."""
        # Every SqueezedGru of these networks has ReLU after its linears.
        x = np.maximum(grouped_linear(x, self.params.linear_in, self.groups), 0.0)
        batch, frames, _ = x.shape
        state = self.state or [np.zeros((batch, self.hidden)) for _ in range(self.layers)]
        for layer in range(self.layers):
            outputs = []
            h = state[layer]
            for t in range(frames):
                h = gru_step(x[:, t], h, self.params.gru.layers[layer])
                outputs.append(h)
            state[layer] = h
            x = np.stack(outputs, axis=1)
        self.state = state
        if self.output:
            x = np.maximum(grouped_linear(x, self.params.linear_out, self.groups), 0.0)
        return x


# ---------------------------------------------------------------- features and mask


def erb_features(window: np.ndarray, erb_fb: np.ndarray) -> np.ndarray:
    """Complex window [1, 2, F, T] -> 10 log10(|X|^2 . erb_fb + 1e-10) / 40 as [1, 1, T, E]."""
    power = window[0, 0] ** 2 + window[0, 1] ** 2  # [F, T]
    bands = power.T @ erb_fb  # [T, E]
    return (10.0 * np.log10(bands + LOG_FLOOR) / LOG_DIVISOR)[None, None]


def df_features(window: np.ndarray, nb_df: int) -> np.ndarray:
    """Complex window [1, 2, F, T] -> its lowest nb_df bins as [1, 2, T, nb_df]."""
    return np.transpose(window, (0, 1, 3, 2))[:, :, :, :nb_df].copy()


def erb_mask(frame: np.ndarray, mask: np.ndarray, erb_inv_fb: np.ndarray) -> np.ndarray:
    """Floors the band mask at 1e-4, spreads it to the bins and scales frame [1, 2, 1, F]."""
    gains = np.maximum(mask.reshape(1, -1), MASK_FLOOR) @ erb_inv_fb  # [1, F]
    return frame * gains.reshape(1, 1, 1, -1)


def channels_last_flat(x: np.ndarray) -> np.ndarray:
    """[B, C, 1, W] -> [B, 1, W * C] with the channel index fastest."""
    return np.transpose(x, (0, 2, 3, 1)).reshape(x.shape[0], x.shape[2], -1)


# ---------------------------------------------------------------- network blocks


class ConvBlock:
    """A Conv2dNormAct (or, with `factor` > 1, pixel-shuffle) block bound to its checked weights."""

    def __init__(self, config: ConvConfig, params: Conv2dNormActParams, factor: int = 1):
        check_conv(config, params)
        self.config, self.params, self.factor = config, params, factor
        # Called with every batch-norm input when set; test data uses it to derive running statistics.
        self.observer: Optional[Callable[[np.ndarray], None]] = None

    def __call__(self, x: np.ndarray) -> np.ndarray:
        y = convolve(x, self.config, self.params, self.factor)
        if self.observer is not None:
            self.observer(y)
        y = normalize_activate(y, self.config, self.params)
        return y if self.factor == 1 else pixel_shuffle(y, self.config.out_ch, self.factor)


class DfnEncoder:
    """ERB and DF convolution paths, DF embedding and the encoder GRU."""

    def __init__(self, cfg, params):
        channels, separable = cfg.conv_ch, cfg.separable
        kernel_inp = (cfg.conv_kernel_inp.time, cfg.conv_kernel_inp.freq)
        kernel = (cfg.conv_kernel.time, cfg.conv_kernel.freq)
        # The input convolutions see exactly their kernel's frames, so they have no time padding.
        erb_inp = ConvConfig(1, channels, kernel_inp, separable=separable)
        df_inp = ConvConfig(2, channels, kernel_inp, separable=separable)
        halving = ConvConfig(channels, channels, kernel, fstride=2, tpad=True, separable=separable)
        keeping = ConvConfig(channels, channels, kernel, tpad=True, separable=separable)
        self.erb_conv0 = ConvBlock(erb_inp, params.erb_conv0)
        self.erb_conv1 = ConvBlock(halving, params.erb_conv1)
        self.erb_conv2 = ConvBlock(halving, params.erb_conv2)
        self.erb_conv3 = ConvBlock(keeping, params.erb_conv3)
        self.df_conv0 = ConvBlock(df_inp, params.df_conv0)
        self.df_conv1 = ConvBlock(halving, params.df_conv1)
        check_grouped_linear(params.df_fc_emb, cfg.lin_groups)
        self.df_fc_emb, self.groups = params.df_fc_emb, cfg.lin_groups
        self.emb_gru = SqueezedGru(params.emb_gru, cfg.emb_hidden_dim, cfg.enc_gru_layers, cfg.lin_groups)

    def forward(self, feat_erb: np.ndarray, feat_spec: np.ndarray):
        """-> (e0, e1, e2, e3, emb [1, 1, H], c0)."""
        e0 = self.erb_conv0(feat_erb)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.df_conv0(feat_spec)
        c1 = self.df_conv1(c0)
        cemb = np.maximum(grouped_linear(channels_last_flat(c1), self.df_fc_emb, self.groups), 0.0)
        emb = np.concatenate([channels_last_flat(e3), cemb], axis=-1)
        return e0, e1, e2, e3, self.emb_gru.forward(emb), c0


class ErbDecoder:
    """Decoder GRU, skip connections from the ERB encoder path and two pixel-shuffle upsamplings."""

    def __init__(self, cfg, params):
        channels, separable = cfg.conv_ch, cfg.separable
        kernel = (cfg.conv_kernel.time, cfg.conv_kernel.freq)
        self.channels = channels
        self.emb_gru = SqueezedGru(params.emb_gru, cfg.emb_hidden_dim, cfg.erb_dec_gru_layers, cfg.lin_groups,
                                   output=True)
        skip = ConvConfig(channels, channels, (1, 1), tpad=True, separable=separable)
        # The pixel-shuffle blocks pad kt - 1 frames before and floor((kf - 1) / 2) bins below, the
        # rest above: the same paddings as a causal same-width convolution.
        keeping = ConvConfig(channels, channels, kernel, tpad=True, separable=separable)
        mask_activation = Activation.Sigmoid if cfg.mask_activation is None else cfg.mask_activation
        mask = ConvConfig(channels, 1, kernel, tpad=True, separable=separable, activation=mask_activation)
        self.conv3p = ConvBlock(skip, params.conv3p)
        self.convt3 = ConvBlock(keeping, params.convt3)
        self.conv2p = ConvBlock(skip, params.conv2p)
        self.convt2 = ConvBlock(keeping, params.convt2, factor=2)
        self.conv1p = ConvBlock(skip, params.conv1p)
        self.convt1 = ConvBlock(keeping, params.convt1, factor=2)
        self.conv0p = ConvBlock(skip, params.conv0p)
        self.conv0_out = ConvBlock(mask, params.conv0_out)

    def forward(self, emb, e0, e1, e2, e3) -> np.ndarray:
        """-> mask [1, 1, 1, E]."""
        m = self.emb_gru.forward(emb)  # [1, 1, C * E / 4]
        width = m.shape[-1] // self.channels
        m = np.transpose(m.reshape(1, 1, width, self.channels), (0, 3, 1, 2))
        d3 = self.convt3(self.conv3p(e3) + m)
        d2 = self.convt2(self.conv2p(e2) + d3)
        d1 = self.convt1(self.conv1p(e1) + d2)
        return self.conv0_out(self.conv0p(e0) + d1)


class DfDecoder:
    """DF GRU, 1x1 convolution of the DF encoder output and the coefficient layer."""

    def __init__(self, cfg, params):
        self.order, self.nb_df, self.groups = cfg.df_order, cfg.nb_df, cfg.lin_groups
        self.df_gru = SqueezedGru(params.df_gru, cfg.emb_hidden_dim, cfg.df_gru_layers, cfg.lin_groups)
        self.df_convp = ConvBlock(ConvConfig(cfg.conv_ch, 2 * cfg.df_order, (1, 1), tpad=True,
                                             separable=cfg.separable), params.df_convp)
        check_grouped_linear(params.df_out, cfg.lin_groups)
        self.df_out = params.df_out
        self.activation = Activation.Tanh if cfg.df_activation is None else cfg.df_activation
        if self.activation not in (Activation.Tanh, Activation.Linear):
            raise BuildError(f"Unsupported activation {self.activation.name} {DF_ACTIVATION_SUFFIX}")

    def forward(self, emb, c0) -> np.ndarray:
        """-> coefficients [1, 2, D, O]; channel 2k + c holds tap k, part c."""
        h = self.df_gru.forward(emb)
        p = np.transpose(self.df_convp(c0), (0, 2, 3, 1))  # [1, 1, D, 2O]
        w = activate(grouped_linear(h, self.df_out, self.groups), self.activation)
        coefs = w.reshape(1, 1, self.nb_df, 2 * self.order) + p
        return np.transpose(coefs[:, 0].reshape(1, self.nb_df, self.order, 2), (0, 3, 1, 2))


class VadDecoder:
    """Speech probability per frame from the encoder embedding [B, 1, T, H]."""

    def __init__(self, vad_cfg, params):
        if vad_cfg.extra_conv_count > len(params.extra_convs):
            raise BuildError(f"a VAD head has at most {len(params.extra_convs)} extra convolutions")
        kernel = (vad_cfg.kernel.time, vad_cfg.kernel.freq)
        # The head's convolutions are never separable and have no time padding.
        self.conv0 = ConvBlock(ConvConfig(1, vad_cfg.channels, kernel), params.conv0)
        extra = ConvConfig(vad_cfg.channels, vad_cfg.channels, kernel)
        self.extra = []
        for slot in params.extra_convs[:vad_cfg.extra_conv_count]:
            if slot is None:
                raise BuildError("a configured extra convolution of the VAD head has no weights")
            self.extra.append(ConvBlock(extra, slot))
        self.freq_linear, self.output_linear = params.freq_linear, params.output_linear

    def forward(self, x: np.ndarray) -> np.ndarray:
        """-> [B, T', 1]."""
        y = self.conv0(x)
        for conv in self.extra:
            y = conv(y)
        y = linear(y, self.freq_linear)[..., 0]  # [B, channels, T']
        return sigmoid(linear(np.transpose(y, (0, 2, 1)), self.output_linear))


# ---------------------------------------------------------------- networks


class _Front:
    """Scaling and feature extraction shared by both networks."""

    def __init__(self, cfg):
        self.scale = spectrum_scale(cfg.fft_size, cfg.hop_size)
        self.nb_df = cfg.nb_df
        stop = cfg.df_order - cfg.df_lookahead + cfg.conv_lookahead
        self.feature_frames = slice(stop - cfg.conv_kernel_inp.time, stop)
        self.order = cfg.df_order
        self.t_out = cfg.df_order - cfg.df_lookahead - 1
        self.erb_fb = as_f64(cfg.erb_fb)

    def features(self, window: np.ndarray):
        """-> (X scaled, feat_erb, feat_spec)."""
        x = window * self.scale
        xf = x[:, :, :, self.feature_frames]
        return x, erb_features(xf, self.erb_fb), df_features(xf, self.nb_df)


class DeepFilterNet:
    """The enhancement network with its three GRU states; one `forward` per hop."""

    def __init__(self, record: Dfn):
        if record.upsample != UpsampleConv.PixelShuffle:
            raise BuildError(TRANSPOSED_UPSAMPLING)
        if record.vad is not None and record.vad_head is None:
            raise BuildError(VAD_HEAD_MISSING)
        if record.speaker_fusion is not None:
            if record.conditioner is None:
                raise BuildError(CONDITIONER_MISSING)
            if record.speaker_fusion.film_channels != record.emb_hidden_dim:
                raise BuildError("the conditioner must modulate emb_hidden_dim channels")
        self.record = record
        self.front = _Front(record)
        self.encoder = DfnEncoder(record, record.encoder)
        self.erb_decoder = ErbDecoder(record, record.erb_decoder)
        self.df_decoder = DfDecoder(record, record.df_decoder)
        self.vad = None if record.vad is None else VadDecoder(record.vad, record.vad_head)
        self.erb_inv_fb = as_f64(record.erb_inv_fb)

    def forward(self, window: np.ndarray, embedding: Optional[np.ndarray] = None):
        """Window [1, 2, F, O] (oldest frame first) -> (frame [1, 2, 1, F], VAD probability or None)."""
        nb_df, t_out = self.record.nb_df, self.front.t_out
        x, feat_erb, feat_spec = self.front.features(window)
        e0, e1, e2, e3, emb, c0 = self.encoder.forward(feat_erb, feat_spec)
        prob = None if self.vad is None else float(self.vad.forward(emb[:, None])[0, 0, 0])
        if self.record.conditioner is not None and embedding is not None:
            emb = film_modulate(emb, film_conditioning(embedding, self.record.conditioner))
        mask = self.erb_decoder.forward(emb, e0, e1, e2, e3)
        coefs = self.df_decoder.forward(emb, c0)
        y_df = complex_spectrogram_filter(x[:, :, :nb_df, :], coefs)
        y = np.concatenate([y_df, x[:, :, nb_df:, t_out:t_out + 1]], axis=2)  # [1, 2, F, 1]
        y = erb_mask(np.transpose(y, (0, 1, 3, 2)), mask, self.erb_inv_fb)
        return y / self.front.scale, prob


class DfnVadNet:
    """The dedicated VAD network: encoder and VAD head; one `forward` per hop."""

    def __init__(self, record: DfnVad):
        self.front = _Front(record)
        self.encoder = DfnEncoder(record, record.encoder)
        self.vad = VadDecoder(record.vad, record.vad_head)

    def forward(self, window: np.ndarray) -> float:
        """Window [1, 2, F, O] -> speech probability of the hop."""
        _, feat_erb, feat_spec = self.front.features(window)
        emb = self.encoder.forward(feat_erb, feat_spec)[4]
        return float(self.vad.forward(emb[:, None])[0, 0, 0])


class FrameWindow:
    """The runner's zero-initialised [1, 2, bins, frames] window, oldest frame first."""

    def __init__(self, bins: int, frames: int):
        self.data = np.zeros((1, 2, bins, frames))

    def push(self, frame: np.ndarray) -> np.ndarray:
        """Drops the oldest frame, appends complex `frame` [bins] as the newest; returns the window."""
        self.data[:, :, :, :-1] = self.data[:, :, :, 1:]
        self.data[0, 0, :, -1] = frame.real
        self.data[0, 1, :, -1] = frame.imag
        return self.data


def build(record: Union[Dfn, DfnVad]) -> Union[DeepFilterNet, DfnVadNet]:
    """The network of a Dfn or DfnVad record (raises BuildError when the record does not fit)."""
    return DfnVadNet(record) if isinstance(record, DfnVad) else DeepFilterNet(record)


def stream(record: Union[Dfn, DfnVad], frames: np.ndarray,
           embedding: Optional[np.ndarray] = None) -> tuple[np.ndarray, np.ndarray]:
    """Feeds complex frames [T, F] in order through a fresh runner of `record`."""
    return feed(build(record), frames, embedding)


def feed(network: Union[DeepFilterNet, DfnVadNet], frames: np.ndarray,
         embedding: Optional[np.ndarray] = None) -> tuple[np.ndarray, np.ndarray]:
    """Feeds complex frames [T, F] in order through `network` with a fresh frame window.

    Returns (spectra [T, F] complex, probabilities [T], NaN where the network gives none). A DfnVad
    network returns its input spectra unchanged, as its runner does.
    """
    is_vad = isinstance(network, DfnVadNet)
    window = FrameWindow(frames.shape[1], network.front.order)
    spectra = np.array(frames, dtype=np.complex128)
    probs = np.full(len(frames), np.nan)
    for t, frame in enumerate(frames):
        current = window.push(frame)
        if is_vad:
            probs[t] = network.forward(current)
            continue
        out, prob = network.forward(current, embedding)
        spectra[t] = out[0, 0, 0] + 1j * out[0, 1, 0]
        if prob is not None:
            probs[t] = prob
    return spectra, probs


# ---------------------------------------------------------------- identity weights


def unit_mask(record: Dfn) -> None:
    """Makes the ERB mask exactly 1 in every band: conv0_out outputs its batch-norm bias 1, linearly.

    With the rectangular filterbank of the builders every bin then gets the gain 1.
    """
    out = record.erb_decoder.conv0_out
    out.conv = Conv2dParams(np.zeros_like(out.conv.weight), None)
    out.norm = BatchNorm2dParams(np.zeros(1, np.float32), np.ones(1, np.float32),
                                 np.zeros(1, np.float32), np.ones(1, np.float32))
    record.mask_activation = Activation.Linear


def identity_filter(record: Dfn) -> None:
    """Makes the deep filter tap t_out = 1 + 0i and every other tap 0 in every bin.

    df_out gives 0 (zero weights and biases; Tanh(0) = 0), and df_convp gives the constant
    ReLU(batch-norm bias) with bias 1 on channel 2 * t_out (tap t_out, real part), 0 elsewhere.
    """
    order, t_out = record.df_order, record.df_order - record.df_lookahead - 1
    decoder = record.df_decoder
    decoder.df_out = GroupedLinearParams(0, [
        None if group is None else LinearParams(np.zeros_like(group.weight),
                                                None if group.bias is None else np.zeros_like(group.bias))
        for group in decoder.df_out.groups])
    bias = np.zeros(2 * order, np.float32)
    bias[2 * t_out] = 1.0
    convp = decoder.df_convp
    convp.conv = Conv2dParams(np.zeros_like(convp.conv.weight), None)
    convp.norm = BatchNorm2dParams(np.zeros(2 * order, np.float32), bias, np.zeros(2 * order, np.float32),
                                   np.ones(2 * order, np.float32))


def identity_dfn(rng: np.random.Generator, **overrides) -> Dfn:
    """A random Dfn record (builders.random_dfn) made to return frame t_out of its window unchanged."""
    record = builders.random_dfn(rng, **overrides)
    unit_mask(record)
    identity_filter(record)
    return record
