"""Trainable PyTorch forms of the deep-filter networks `Dfn` (with VAD head) and `DfnVad`.

The layers, their order and every formula follow the engine's networks (the float64 NumPy model in
libs/nerva/custom_layers/tests/dfn_reference.py is the executable description). Training runs whole
sequences; the result equals the engine's frame-by-frame run because

  * every convolution after the two input convolutions has time size 1 (no state across frames
    besides the GRUs and the frame window), and
  * the sequence is preceded by df_order - 1 zero *spectrum* frames, exactly the zeros the engine's
    frame window starts with, so padded features equal the features of silence.

Shapes: spectra are complex tensors [B, T, F]; network tensors [B, C, T, W]. Output step t of
`forward` is the enhanced frame t - df_lookahead (the engine's output of the hop that brought frame t).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, asdict
from typing import Optional

import torch
import torch.nn.functional as F
from torch import nn

BN_EPSILON = 1e-5
LOG_FLOOR = 1e-10
LOG_DIVISOR = 40.0
MASK_FLOOR = 1e-4


@dataclass
class NetConfig:
    """Configuration shared by both networks (names as in the model records)."""

    fft_size: int = 320
    hop_size: int = 160
    nb_erb: int = 32
    nb_df: int = 64
    df_order: int = 5
    df_lookahead: int = 2
    conv_lookahead: int = 2
    conv_kernel_inp: tuple = (3, 3)
    conv_kernel: tuple = (1, 3)
    conv_ch: int = 16
    separable: bool = True
    emb_hidden_dim: int = 128
    enc_gru_layers: int = 1
    erb_dec_gru_layers: int = 2
    df_gru_layers: int = 2
    lin_groups: int = 8
    vad_channels: int = 4
    vad_kernel: tuple = (1, 3)
    vad_extra_convs: int = 1
    sample_rate: int = 16000

    def __post_init__(self):
        self.conv_kernel_inp = tuple(self.conv_kernel_inp)
        self.conv_kernel = tuple(self.conv_kernel)
        self.vad_kernel = tuple(self.vad_kernel)
        if self.conv_kernel[0] != 1 or self.vad_kernel[0] != 1:
            raise ValueError("convolutions after the input convolutions must have time size 1 (streaming)")

    @property
    def bins(self) -> int:
        return self.fft_size // 2 + 1

    def as_dict(self) -> dict:
        return asdict(self)


def spectrum_scale(fft_size: int, hop_size: int) -> float:
    """2 * hop / fft^2 in single precision, as the engine forms it."""
    hop2 = torch.tensor(2 * hop_size, dtype=torch.float32)
    return float(hop2 / torch.tensor(fft_size * fft_size, dtype=torch.float32))


def erb_band_sizes(sample_rate: int, fft_size: int, nb_bands: int, min_bins: int = 2) -> list[int]:
    """Bins per band on the ERB scale, each band at least `min_bins` wide, covering all bins."""
    bins = fft_size // 2 + 1
    nyquist = sample_rate / 2

    def hz_to_erb(hz):
        return 9.265 * math.log1p(hz / (24.7 * 9.265))

    def erb_to_hz(erb):
        return 24.7 * 9.265 * (math.exp(erb / 9.265) - 1)

    step = hz_to_erb(nyquist) / nb_bands
    edges = [round(erb_to_hz(step * (i + 1)) / nyquist * (bins - 1)) for i in range(nb_bands)]
    sizes, previous = [], 0
    for index, edge in enumerate(edges):
        remaining = nb_bands - index - 1
        # Leave room for the remaining bands, and never go under the minimum width.
        edge = min(max(edge, previous + min_bins), bins - remaining * min_bins)
        sizes.append(edge - previous)
        previous = edge
    sizes[-1] += bins - previous
    return sizes


def erb_filterbanks(config: NetConfig) -> tuple[torch.Tensor, torch.Tensor]:
    """Forward [bins, bands] (band means) and inverse [bands, bins] (band spread) filterbanks."""
    sizes = erb_band_sizes(config.sample_rate, config.fft_size, config.nb_erb)
    forward = torch.zeros(config.bins, config.nb_erb)
    inverse = torch.zeros(config.nb_erb, config.bins)
    start = 0
    for band, size in enumerate(sizes):
        forward[start:start + size, band] = 1.0 / size
        inverse[band, start:start + size] = 1.0
        start += size
    return forward, inverse


# ---------------------------------------------------------------- blocks


class ConvNormAct(nn.Module):
    """Frequency padding, (grouped) convolution, optional pointwise stage, batch norm, activation.

    With `factor` > 1 it is the pixel-shuffle block: output channels out * factor reshuffled along
    frequency (output[..., f * r + j] = y[:, j * out + c]).
    """

    def __init__(self, in_ch: int, out_ch: int, kernel: tuple, activation: Optional[str] = "relu",
                 fstride: int = 1, separable: bool = False, factor: int = 1, fpad: bool = True):
        super().__init__()
        self.out_ch, self.factor, self.activation, self.fstride = out_ch, factor, activation, fstride
        kt, kf = kernel
        total = kf - 1 if fpad else 0
        self.fpad = (total // 2, total - total // 2)
        groups = math.gcd(in_ch, out_ch) if separable else 1
        self.pointwise_stage = separable and groups > 1 and tuple(kernel) != (1, 1)
        wide = out_ch * factor
        if self.pointwise_stage:
            self.conv = nn.Conv2d(in_ch, out_ch, kernel, stride=(1, fstride), groups=groups, bias=True)
            self.pointwise = nn.Conv2d(out_ch, wide, 1, bias=False)
        else:
            self.conv = nn.Conv2d(in_ch, wide, kernel, stride=(1, fstride),
                                  groups=groups if factor == 1 else 1, bias=True)
            self.pointwise = None
        self.norm = nn.BatchNorm2d(wide, eps=BN_EPSILON)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = self.conv(F.pad(x, (self.fpad[0], self.fpad[1], 0, 0)))
        if self.pointwise is not None:
            y = self.pointwise(y)
        y = activate(self.norm(y), self.activation)
        if self.factor == 1:
            return y
        b, _, t, w = y.shape
        y = y.view(b, self.factor, self.out_ch, t, w).permute(0, 2, 3, 4, 1)
        return y.reshape(b, self.out_ch, t, w * self.factor)


def activate(x: torch.Tensor, kind: Optional[str]) -> torch.Tensor:
    if kind is None or kind == "linear":
        return x
    if kind == "relu":
        return torch.relu(x)
    if kind == "sigmoid":
        return torch.sigmoid(x)
    if kind == "tanh":
        return torch.tanh(x)
    raise ValueError(kind)


class GroupedLinear(nn.Module):
    """`groups` linears, slice g of the input to output columns of group g; weights [g, in/g, out/g]."""

    def __init__(self, n_in: int, n_out: int, groups: int):
        super().__init__()
        self.groups = groups
        bound = 1.0 / math.sqrt(n_in // groups)
        weight = torch.empty(groups, n_in // groups, n_out // groups).uniform_(-bound, bound)
        self.weight = nn.Parameter(weight)
        self.bias = nn.Parameter(torch.zeros(groups, n_out // groups))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        shape = x.shape[:-1]
        x = x.reshape(*shape, self.groups, -1)
        y = torch.einsum("...gi,gio->...go", x, self.weight) + self.bias
        return y.reshape(*shape, -1)


class SqueezedGru(nn.Module):
    """ReLU(grouped linear), multi-layer GRU, optional ReLU(grouped linear) output."""

    def __init__(self, n_in: int, hidden: int, layers: int, groups: int, n_out: Optional[int] = None):
        super().__init__()
        self.linear_in = GroupedLinear(n_in, hidden, groups)
        self.gru = nn.GRU(hidden, hidden, layers, batch_first=True)
        self.linear_out = None if n_out is None else GroupedLinear(hidden, n_out, groups)

    def forward(self, x: torch.Tensor, state: Optional[torch.Tensor] = None):
        y, state = self.gru(torch.relu(self.linear_in(x)), state)
        if self.linear_out is not None:
            y = torch.relu(self.linear_out(y))
        return y, state


def channels_last_flat(x: torch.Tensor) -> torch.Tensor:
    """[B, C, T, W] -> [B, T, W * C] with the channel index fastest."""
    b, c, t, w = x.shape
    return x.permute(0, 2, 3, 1).reshape(b, t, w * c)


# ---------------------------------------------------------------- networks


class Encoder(nn.Module):
    def __init__(self, cfg: NetConfig):
        super().__init__()
        ch, sep = cfg.conv_ch, cfg.separable
        self.erb_conv0 = ConvNormAct(1, ch, cfg.conv_kernel_inp, separable=sep)
        self.erb_conv1 = ConvNormAct(ch, ch, cfg.conv_kernel, fstride=2, separable=sep)
        self.erb_conv2 = ConvNormAct(ch, ch, cfg.conv_kernel, fstride=2, separable=sep)
        self.erb_conv3 = ConvNormAct(ch, ch, cfg.conv_kernel, separable=sep)
        self.df_conv0 = ConvNormAct(2, ch, cfg.conv_kernel_inp, separable=sep)
        self.df_conv1 = ConvNormAct(ch, ch, cfg.conv_kernel, fstride=2, separable=sep)
        self.df_fc_emb = GroupedLinear(ch * cfg.nb_df // 2, ch * cfg.nb_erb // 4, cfg.lin_groups)
        self.emb_gru = SqueezedGru(2 * ch * cfg.nb_erb // 4, cfg.emb_hidden_dim, cfg.enc_gru_layers,
                                   cfg.lin_groups)

    def forward(self, feat_erb, feat_spec, state=None):
        e0 = self.erb_conv0(feat_erb)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.df_conv0(feat_spec)
        c1 = self.df_conv1(c0)
        cemb = torch.relu(self.df_fc_emb(channels_last_flat(c1)))
        emb, state = self.emb_gru(torch.cat([channels_last_flat(e3), cemb], dim=-1), state)
        return e0, e1, e2, e3, emb, c0, state


class ErbDecoder(nn.Module):
    def __init__(self, cfg: NetConfig):
        super().__init__()
        ch, sep, k = cfg.conv_ch, cfg.separable, cfg.conv_kernel
        self.ch = ch
        self.emb_gru = SqueezedGru(cfg.emb_hidden_dim, cfg.emb_hidden_dim, cfg.erb_dec_gru_layers,
                                   cfg.lin_groups, ch * cfg.nb_erb // 4)
        self.conv3p = ConvNormAct(ch, ch, (1, 1), separable=sep)
        self.convt3 = ConvNormAct(ch, ch, k, separable=sep)
        self.conv2p = ConvNormAct(ch, ch, (1, 1), separable=sep)
        self.convt2 = ConvNormAct(ch, ch, k, separable=sep, factor=2)
        self.conv1p = ConvNormAct(ch, ch, (1, 1), separable=sep)
        self.convt1 = ConvNormAct(ch, ch, k, separable=sep, factor=2)
        self.conv0p = ConvNormAct(ch, ch, (1, 1), separable=sep)
        self.conv0_out = ConvNormAct(ch, 1, k, activation="sigmoid", separable=sep)

    def forward(self, emb, e0, e1, e2, e3, state=None):
        m, state = self.emb_gru(emb, state)
        b, t, _ = m.shape
        m = m.reshape(b, t, -1, self.ch).permute(0, 3, 1, 2)
        d3 = self.convt3(self.conv3p(e3) + m)
        d2 = self.convt2(self.conv2p(e2) + d3)
        d1 = self.convt1(self.conv1p(e1) + d2)
        return self.conv0_out(self.conv0p(e0) + d1), state


class DfDecoder(nn.Module):
    def __init__(self, cfg: NetConfig):
        super().__init__()
        self.order, self.nb_df = cfg.df_order, cfg.nb_df
        self.df_gru = SqueezedGru(cfg.emb_hidden_dim, cfg.emb_hidden_dim, cfg.df_gru_layers, cfg.lin_groups)
        self.df_convp = ConvNormAct(cfg.conv_ch, 2 * cfg.df_order, (1, 1), separable=cfg.separable)
        self.df_out = GroupedLinear(cfg.emb_hidden_dim, 2 * cfg.df_order * cfg.nb_df, cfg.lin_groups)

    def forward(self, emb, c0, state=None):
        """-> complex coefficients [B, T, D, O] (tap k multiplies window frame k, oldest first)."""
        h, state = self.df_gru(emb, state)
        p = self.df_convp(c0).permute(0, 2, 3, 1)  # [B, T, D, 2O]
        b, t, _ = h.shape
        coefs = torch.tanh(self.df_out(h)).reshape(b, t, self.nb_df, 2 * self.order) + p
        coefs = coefs.reshape(b, t, self.nb_df, self.order, 2)
        return torch.complex(coefs[..., 0], coefs[..., 1]), state


class VadHead(nn.Module):
    def __init__(self, cfg: NetConfig):
        super().__init__()
        self.conv0 = ConvNormAct(1, cfg.vad_channels, cfg.vad_kernel)
        self.extra = nn.ModuleList(ConvNormAct(cfg.vad_channels, cfg.vad_channels, cfg.vad_kernel)
                                   for _ in range(cfg.vad_extra_convs))
        self.freq_linear = nn.Linear(cfg.emb_hidden_dim, 1)
        self.output_linear = nn.Linear(cfg.vad_channels, 1)

    def forward(self, emb: torch.Tensor) -> torch.Tensor:
        """Embedding [B, T, H] -> speech logit [B, T] (the engine applies the sigmoid)."""
        y = self.conv0(emb[:, None])
        for conv in self.extra:
            y = conv(y)
        y = self.freq_linear(y)[..., 0].transpose(1, 2)  # [B, T, channels]
        return self.output_linear(y)[..., 0]


class Front(nn.Module):
    """Zero-frame padding, scaling and the ERB and complex features of every step."""

    def __init__(self, cfg: NetConfig):
        super().__init__()
        self.cfg = cfg
        self.scale = spectrum_scale(cfg.fft_size, cfg.hop_size)
        erb_fb, erb_inv_fb = erb_filterbanks(cfg)
        self.register_buffer("erb_fb", erb_fb)
        self.register_buffer("erb_inv_fb", erb_inv_fb)
        # Steps see the input-convolution frames ending at window index stop - 1.
        self.stop = cfg.df_order - cfg.df_lookahead + cfg.conv_lookahead
        self.t_out = cfg.df_order - cfg.df_lookahead - 1

    def forward(self, spec: torch.Tensor, history: Optional[torch.Tensor] = None):
        """Complex [B, T, F] -> (scaled spectrum with history [B, T + O - 1, F], feat_erb, feat_spec).

        `history` holds the df_order - 1 frames before `spec` (a continued stream); zeros otherwise.
        """
        cfg = self.cfg
        if history is None:
            history = torch.zeros(spec.shape[0], cfg.df_order - 1, spec.shape[2], dtype=spec.dtype)
        x = torch.cat([history, spec], dim=1) * self.scale
        steps = spec.shape[1]
        kt = cfg.conv_kernel_inp[0]
        # Frames feeding step t's input convolutions: t + stop - kt .. t + stop - 1 of x.
        frames = x[:, self.stop - kt:self.stop - 1 + steps]
        power = frames.real ** 2 + frames.imag ** 2
        feat_erb = (10.0 * torch.log10(power @ self.erb_fb + LOG_FLOOR) / LOG_DIVISOR)[:, None]
        low = frames[..., :cfg.nb_df]
        feat_spec = torch.stack([low.real, low.imag], dim=1)
        return x, feat_erb, feat_spec


class DfnTorch(nn.Module):
    """The enhancement network with VAD head; forward over whole sequences (see module docstring)."""

    def __init__(self, cfg: NetConfig, vad: bool = True):
        super().__init__()
        self.cfg = cfg
        self.front = Front(cfg)
        self.encoder = Encoder(cfg)
        self.erb_decoder = ErbDecoder(cfg)
        self.df_decoder = DfDecoder(cfg)
        self.vad = VadHead(cfg) if vad else None

    def forward(self, spec: torch.Tensor, states: Optional[dict] = None,
                history: Optional[torch.Tensor] = None):
        """Complex noisy spectra [B, T, F] -> (enhanced [B, T, F] complex, VAD logits [B, T], states, gains).

        Output step t is frame t - df_lookahead. To continue a stream, pass the `states` of the previous
        call and its last df_order - 1 input frames as `history`.
        """
        cfg = self.cfg
        states = states or {}
        x, feat_erb, feat_spec = self.front(spec, history)
        e0, e1, e2, e3, emb, c0, s_enc = self.encoder(feat_erb, feat_spec, states.get("enc"))
        logits = self.vad(emb) if self.vad is not None else None
        mask, s_erb = self.erb_decoder(emb, e0, e1, e2, e3, states.get("erb"))
        coefs, s_df = self.df_decoder(emb, c0, states.get("df"))
        steps = spec.shape[1]
        # Window of step t: padded frames t .. t + O - 1; the unchanged bins come from frame t + t_out.
        windows = x[..., :cfg.nb_df].unfold(1, cfg.df_order, 1)[:, :steps]  # [B, T, D, O]
        y_df = (windows * coefs).sum(-1)
        y = torch.cat([y_df, x[:, self.front.t_out:self.front.t_out + steps, cfg.nb_df:]], dim=-1)
        gains = torch.clamp(mask[:, 0], min=MASK_FLOOR) @ self.front.erb_inv_fb  # [B, T, F]
        y = y * gains / self.front.scale
        return y, logits, dict(enc=s_enc, erb=s_erb, df=s_df), gains


class DfnVadTorch(nn.Module):
    """The dedicated VAD network: encoder and VAD head."""

    def __init__(self, cfg: NetConfig):
        super().__init__()
        self.cfg = cfg
        self.front = Front(cfg)
        self.encoder = Encoder(cfg)
        self.vad = VadHead(cfg)

    def forward(self, spec: torch.Tensor, states: Optional[dict] = None,
                history: Optional[torch.Tensor] = None):
        """Complex spectra [B, T, F] -> (VAD logits [B, T], states); continues a stream as DfnTorch does."""
        _, feat_erb, feat_spec = self.front(spec, history)
        encoded = self.encoder(feat_erb, feat_spec, (states or {}).get("enc"))
        return self.vad(encoded[4]), dict(enc=encoded[6])
