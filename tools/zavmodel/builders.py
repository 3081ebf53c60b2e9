"""Random-weight network records whose tensor shapes follow each network's configuration.

Every builder takes a seeded `numpy.random.Generator` and keyword overrides of a small default
configuration, and returns one complete `ModelNetwork` record. Shapes follow the layer rules:
linear weights are input x output, 2-D convolution weights out x in/groups x kt x kf, 1-D ones
out x in/groups x k, GRU weights input x 3H and H x 3H (gates r, z, n), batch norms four
per-channel vectors. A `Conv2dNormAct` block configured `separable` is grouped by
gcd(in, out) and gets a 1x1 pointwise stage when grouped and its kernel is not 1x1.
"""

from __future__ import annotations

import math
from typing import Optional

import numpy as np

from tools.zavmodel.records import (
    Activation, AttentionPoolConfig, AttentionPoolParams, AttentivePoolParams, AudioInsightCrnn,
    BatchNorm2dParams, ConvAsrEncoderParams, Conv2dNormActParams, Conv2dParams,
    CrnnConvBlockParams, DecoderLayerParams, DeepFilterVadConfig, DfDecoderParams, Dfn,
    DfnEncoderParams, DfnVad, ErbDecoderParams, FastDecoderParams, FastEncoderParams,
    FastEnhancer, FilmFusionParams, GroupedLinearParams, GruLayerParams, GruParams,
    JasperBlockParams, JasperConvBlockParams, JasperResidualParams, KernelPair, LinearParams,
    ObservabilityUnet, RnnFormerBlockParams, RnnFormerParams, SpeakerFusionConfig,
    SqueezedGruParams, TitaNet, UnetEncoderParams, UnetEncoderStageParams, UpsampleConv,
    VadDecoderParams)

GRU_SLOTS = 4
GROUP_SLOTS = 8
FAST_ENHANCER_SLOTS = 8
POOL_HIDDEN_SLOTS = 3
UNET_STAGE_SLOTS = 3
# Channel reduction of the squeeze-excite block of the speaker network.
SQUEEZE_REDUCTION = 8


class WeightFactory:
    """Makes parameter records with random weights of the right shapes."""

    def __init__(self, rng: np.random.Generator, bias: bool = True):
        self.rng = rng
        # Whether optional biases of linear and convolution layers are present.
        self.bias = bias

    def tensor(self, *shape: int, scale: float = 0.1) -> np.ndarray:
        """Normal random float32 values with standard deviation `scale`."""
        return (self.rng.standard_normal(shape) * scale).astype(np.float32)

    def _optional_bias(self, size: int) -> Optional[np.ndarray]:
        return self.tensor(size) if self.bias else None

    def linear(self, n_in: int, n_out: int) -> LinearParams:
        """A linear layer n_in -> n_out."""
        return LinearParams(self.tensor(n_in, n_out), self._optional_bias(n_out))

    def conv2d(self, out_ch: int, in_ch: int, kernel: tuple[int, int], groups: int = 1,
               bias: Optional[bool] = None) -> Conv2dParams:
        """A 2-D convolution in_ch -> out_ch."""
        with_bias = self.bias if bias is None else bias
        return Conv2dParams(self.tensor(out_ch, in_ch // groups, *kernel),
                            self.tensor(out_ch) if with_bias else None)

    def conv1d(self, out_ch: int, in_ch: int, kernel: int, groups: int = 1) -> Conv2dParams:
        """A 1-D convolution in_ch -> out_ch."""
        return Conv2dParams(self.tensor(out_ch, in_ch // groups, kernel), self._optional_bias(out_ch))

    def batch_norm(self, channels: int) -> BatchNorm2dParams:
        """Batch-norm statistics with a positive running variance."""
        return BatchNorm2dParams(
            (1.0 + self.tensor(channels)).astype(np.float32), self.tensor(channels),
            self.tensor(channels), self.rng.uniform(0.5, 1.5, channels).astype(np.float32))

    def gru(self, n_in: int, hidden: int, layers: int) -> GruParams:
        """A GRU with biases; layers beyond the first take the hidden state as input."""
        if not 1 <= layers <= GRU_SLOTS:
            raise ValueError(f"a GRU has 1 to {GRU_SLOTS} layers, got {layers}")
        slots: list[Optional[GruLayerParams]] = [None] * GRU_SLOTS
        for layer in range(layers):
            width = n_in if layer == 0 else hidden
            slots[layer] = GruLayerParams(self.tensor(width, 3 * hidden), self.tensor(hidden, 3 * hidden),
                                          self.tensor(3 * hidden), self.tensor(3 * hidden))
        return GruParams(0, slots)

    def grouped_linear(self, n_in: int, n_out: int, groups: int) -> GroupedLinearParams:
        """`groups` linear layers, each over its slice of the input and output."""
        if not 1 <= groups <= GROUP_SLOTS or n_in % groups or n_out % groups:
            raise ValueError(f"{groups} groups do not split {n_in} -> {n_out}")
        slots: list[Optional[LinearParams]] = [None] * GROUP_SLOTS
        for group in range(groups):
            slots[group] = self.linear(n_in // groups, n_out // groups)
        return GroupedLinearParams(0, slots)

    def squeezed_gru(self, n_in: int, hidden: int, layers: int, groups: int,
                     n_out: Optional[int] = None) -> SqueezedGruParams:
        """Grouped input linear, GRU and optional grouped output linear."""
        return SqueezedGruParams(
            self.grouped_linear(n_in, hidden, groups), self.gru(hidden, hidden, layers),
            None if n_out is None else self.grouped_linear(hidden, n_out, groups))

    def conv_norm_act(self, in_ch: int, out_ch: int, kernel: tuple[int, int], separable: bool = False,
                      norm: bool = True) -> Conv2dNormActParams:
        """A convolution block; grouped and pointwise-completed when `separable`."""
        groups = math.gcd(in_ch, out_ch) if separable else 1
        pointwise = None
        if groups > 1 and tuple(kernel) != (1, 1):
            pointwise = self.conv2d(out_ch, out_ch, (1, 1), bias=False)
        return Conv2dNormActParams(self.conv2d(out_ch, in_ch, kernel, groups), pointwise,
                                   self.batch_norm(out_ch) if norm else None)

    def pixel_shuffle(self, in_ch: int, out_ch: int, factor: int, kernel: tuple[int, int],
                      separable: bool = False, norm: bool = True) -> Conv2dNormActParams:
        """A convolution to out_ch x factor channels for a pixel shuffle along frequency.

        Separable: grouped in_ch -> out_ch, then pointwise out_ch -> out_ch x factor.
        """
        wide = out_ch * factor
        groups = math.gcd(in_ch, out_ch) if separable else 1
        if groups > 1 and tuple(kernel) != (1, 1):
            return Conv2dNormActParams(self.conv2d(out_ch, in_ch, kernel, groups),
                                       self.conv2d(wide, out_ch, (1, 1), bias=False),
                                       self.batch_norm(wide) if norm else None)
        return Conv2dNormActParams(self.conv2d(wide, in_ch, kernel), None,
                                   self.batch_norm(wide) if norm else None)


def _pair(kernel: KernelPair) -> tuple[int, int]:
    return kernel.time, kernel.freq


# ---------------------------------------------------------------- deep-filter networks

# A small but complete deep-filter configuration: 17 bins, 8 ERB bands, 4 deep-filtered bins.
SMALL_DFN_CONFIG = dict(
    fft_size=32, hop_size=16, nb_erb=8, nb_df=4, df_order=5, df_lookahead=2, conv_lookahead=2,
    conv_kernel_inp=KernelPair(3, 3), conv_kernel=KernelPair(1, 3), conv_ch=4, separable=True,
    upsample=UpsampleConv.PixelShuffle, emb_hidden_dim=8, enc_gru_layers=1, erb_dec_gru_layers=2,
    df_gru_layers=1, lin_groups=2, mask_activation=None, df_activation=None, vad=None,
    speaker_fusion=None)

_DFN_VAD_FIELDS = ("fft_size", "hop_size", "nb_erb", "nb_df", "df_order", "df_lookahead",
                   "conv_lookahead", "conv_kernel_inp", "conv_kernel", "conv_ch", "separable",
                   "emb_hidden_dim", "enc_gru_layers", "lin_groups")


def band_filterbanks(bins: int, bands: int) -> tuple[np.ndarray, np.ndarray]:
    """Rectangular band filterbanks: [bins x bands] band means and [bands x bins] band spread."""
    forward = np.zeros((bins, bands), dtype=np.float32)
    inverse = np.zeros((bands, bins), dtype=np.float32)
    for band, members in enumerate(np.array_split(np.arange(bins), bands)):
        forward[members, band] = 1.0 / len(members)
        inverse[band, members] = 1.0
    return forward, inverse


def _check_dfn_config(config: dict) -> None:
    erb, df, order = config["nb_erb"], config["nb_df"], config["df_order"]
    if erb % 4 or df % 2:
        raise ValueError("nb_erb must be divisible by 4 and nb_df even")
    if not config["conv_lookahead"] <= config["df_lookahead"] < order:
        raise ValueError("need conv_lookahead <= df_lookahead < df_order")
    if order - config["df_lookahead"] + config["conv_lookahead"] < config["conv_kernel_inp"].time:
        raise ValueError("the input-convolution window does not fit the frame window")


def _dfn_encoder(factory: WeightFactory, config: dict) -> DfnEncoderParams:
    channels, erb, df = config["conv_ch"], config["nb_erb"], config["nb_df"]
    groups, hidden = config["lin_groups"], config["emb_hidden_dim"]
    kernel_inp, kernel = _pair(config["conv_kernel_inp"]), _pair(config["conv_kernel"])
    separable = config["separable"]
    return DfnEncoderParams(
        erb_conv0=factory.conv_norm_act(1, channels, kernel_inp, separable),
        erb_conv1=factory.conv_norm_act(channels, channels, kernel, separable),
        erb_conv2=factory.conv_norm_act(channels, channels, kernel, separable),
        erb_conv3=factory.conv_norm_act(channels, channels, kernel, separable),
        df_conv0=factory.conv_norm_act(2, channels, kernel_inp, separable),
        df_conv1=factory.conv_norm_act(channels, channels, kernel, separable),
        df_fc_emb=factory.grouped_linear(channels * df // 2, channels * erb // 4, groups),
        emb_gru=factory.squeezed_gru(2 * channels * erb // 4, hidden, config["enc_gru_layers"], groups))


def _vad_head(factory: WeightFactory, vad: DeepFilterVadConfig, hidden: int) -> VadDecoderParams:
    if vad.extra_conv_count > 4:
        raise ValueError("a VAD head has at most 4 extra convolutions")
    kernel = _pair(vad.kernel)
    extra: list[Optional[Conv2dNormActParams]] = [None] * 4
    for index in range(vad.extra_conv_count):
        extra[index] = factory.conv_norm_act(vad.channels, vad.channels, kernel)
    return VadDecoderParams(factory.conv_norm_act(1, vad.channels, kernel), factory.linear(hidden, 1),
                            factory.linear(vad.channels, 1), 0, extra)


def random_dfn(rng: np.random.Generator, bias: bool = True, **overrides) -> Dfn:
    """A deep-filter network record (SMALL_DFN_CONFIG updated by `overrides`) with random weights.

    The VAD head and the conditioner are present exactly when `vad` and `speaker_fusion` are.
    """
    config = {**SMALL_DFN_CONFIG, **overrides}
    _check_dfn_config(config)
    factory = WeightFactory(rng, bias)
    channels, erb, df, order = config["conv_ch"], config["nb_erb"], config["nb_df"], config["df_order"]
    groups, hidden, separable = config["lin_groups"], config["emb_hidden_dim"], config["separable"]
    kernel = _pair(config["conv_kernel"])
    erb_fb, erb_inv_fb = band_filterbanks(config["fft_size"] // 2 + 1, erb)

    def pointwise() -> Conv2dNormActParams:
        return factory.conv_norm_act(channels, channels, (1, 1), separable)

    erb_decoder = ErbDecoderParams(
        emb_gru=factory.squeezed_gru(hidden, hidden, config["erb_dec_gru_layers"], groups,
                                     channels * erb // 4),
        conv3p=pointwise(), convt3=factory.conv_norm_act(channels, channels, kernel, separable),
        conv2p=pointwise(), convt2=factory.pixel_shuffle(channels, channels, 2, kernel, separable),
        conv1p=pointwise(), convt1=factory.pixel_shuffle(channels, channels, 2, kernel, separable),
        conv0p=pointwise(), conv0_out=factory.conv_norm_act(channels, 1, kernel, separable))
    df_decoder = DfDecoderParams(
        df_gru=factory.squeezed_gru(hidden, hidden, config["df_gru_layers"], groups),
        df_convp=factory.conv_norm_act(channels, 2 * order, (1, 1), separable),
        df_out=factory.grouped_linear(hidden, 2 * order * df, groups))
    vad: Optional[DeepFilterVadConfig] = config["vad"]
    fusion: Optional[SpeakerFusionConfig] = config["speaker_fusion"]
    conditioner = None
    if fusion is not None:
        width = fusion.embedding_dim if fusion.hidden_dim is None else fusion.hidden_dim
        conditioner = FilmFusionParams(factory.linear(fusion.embedding_dim, width),
                                       factory.linear(width, 2 * fusion.film_channels))
    return Dfn(**config, erb_fb=erb_fb, encoder=_dfn_encoder(factory, config),
               erb_decoder=erb_decoder, df_decoder=df_decoder,
               vad_head=None if vad is None else _vad_head(factory, vad, hidden),
               conditioner=conditioner, erb_inv_fb=erb_inv_fb)


# VAD head shape of the small networks: 2 channels, kernel 1 x 3 (one frame in), one extra conv.
SMALL_VAD_CONFIG = DeepFilterVadConfig(reserved=0, channels=2, kernel=KernelPair(1, 3),
                                       extra_conv_count=1, lookahead=0)


def random_dfn_vad(rng: np.random.Generator, bias: bool = True, **overrides) -> DfnVad:
    """A deep-filter VAD network record with random weights (small defaults, `vad` included)."""
    config = {**{name: SMALL_DFN_CONFIG[name] for name in _DFN_VAD_FIELDS}, "vad": SMALL_VAD_CONFIG,
              **overrides}
    _check_dfn_config(config)
    factory = WeightFactory(rng, bias)
    erb_fb, _ = band_filterbanks(config["fft_size"] // 2 + 1, config["nb_erb"])
    return DfnVad(**config, erb_fb=erb_fb, encoder=_dfn_encoder(factory, config),
                  vad_head=_vad_head(factory, config["vad"], config["emb_hidden_dim"]))


# ---------------------------------------------------------------- fast enhancer

SMALL_FAST_ENHANCER_CONFIG = dict(
    fft_size=32, channels=4, first_kernel_f=3, freq_factor=2, dec_kernel_f=3, dec_layers=2,
    enc_kernel_f=3, lookahead=1, enc_layers=2, lookahead_layers=1, taps=3, rnn_blocks=1,
    rnn_channels=4, rnn_freq=4, ffn_freq_hidden=8, activation=Activation.SiLU)


def random_fast_enhancer(rng: np.random.Generator, bias: bool = True, **overrides) -> FastEnhancer:
    """A fast-enhancer record with random weights; unused slots of the fixed arrays are absent."""
    config = {**SMALL_FAST_ENHANCER_CONFIG, **overrides}
    factory = WeightFactory(rng, bias)
    channels, factor, taps = config["channels"], config["freq_factor"], config["taps"]
    rnn_channels, rnn_freq = config["rnn_channels"], config["rnn_freq"]
    narrow = (config["fft_size"] // 2) // factor
    enc_layer: list[Optional[Conv2dNormActParams]] = [None] * FAST_ENHANCER_SLOTS
    for index in range(config["enc_layers"]):
        frames = config["lookahead"] + 1 if index < config["lookahead_layers"] else 1
        enc_layer[index] = factory.conv_norm_act(channels, channels, (frames, config["enc_kernel_f"]))
    blocks: list[Optional[RnnFormerBlockParams]] = [None] * FAST_ENHANCER_SLOTS
    for index in range(config["rnn_blocks"]):
        blocks[index] = RnnFormerBlockParams(
            factory.gru(rnn_channels, rnn_channels, 1), factory.linear(rnn_channels, rnn_channels),
            factory.linear(rnn_freq, config["ffn_freq_hidden"]),
            factory.linear(config["ffn_freq_hidden"], rnn_freq), factory.linear(rnn_channels, rnn_channels))
    dec_layer: list[Optional[DecoderLayerParams]] = [None] * FAST_ENHANCER_SLOTS
    for index in range(config["dec_layers"]):
        dec_layer[index] = DecoderLayerParams(
            factory.conv_norm_act(2 * channels, channels, (1, 1)),
            factory.conv_norm_act(channels, channels, (1, config["dec_kernel_f"])))
    return FastEnhancer(
        **config,
        encoder=FastEncoderParams(0, factory.conv_norm_act(2, channels, (1, config["first_kernel_f"])),
                                  enc_layer),
        rnn_former=RnnFormerParams(
            factory.linear(narrow, rnn_freq), factory.linear(rnn_freq, narrow),
            factory.conv_norm_act(channels, rnn_channels, (1, 1)),
            factory.conv_norm_act(rnn_channels, channels, (1, 1)), 0, blocks),
        decoder=FastDecoderParams(
            0, factory.conv_norm_act(2 * channels, channels, (1, 1)),
            factory.pixel_shuffle(channels, 2 * taps, factor, (1, config["first_kernel_f"]), norm=False),
            dec_layer))


# ---------------------------------------------------------------- analysis networks


def _head(factory: WeightFactory, width: int, config: AttentionPoolConfig,
          outputs: int) -> AttentionPoolParams:
    hidden: list[Optional[LinearParams]] = [None] * POOL_HIDDEN_SLOTS
    previous = width
    for index, size in enumerate(config.hidden_dims):
        if size is None:
            break
        hidden[index] = factory.linear(previous, size)
        previous = size
    return AttentionPoolParams(
        (1.0 + factory.tensor(width)).astype(np.float32), factory.tensor(width),
        factory.linear(width, 1), 0, hidden, factory.linear(previous, outputs))


SMALL_HEAD_CONFIGS = (
    AttentionPoolConfig([6, None, None], Activation.ReLU, Activation.Sigmoid, 1.0),
    AttentionPoolConfig([6, 5, None], Activation.GELU, Activation.Sigmoid, 2.0))
HEAD_OUTPUTS = (3, 7)

SMALL_CRNN_CONFIG = dict(
    segment_len=8, segment_hop=4, conv_channels=[2, 3, 4], kernel=KernelPair(3, 3),
    pool_sizes=[KernelPair(4, 4), KernelPair(2, 2), KernelPair(2, 2)], gru_layers=1, gru_hidden=6,
    head1_outputs=HEAD_OUTPUTS[0], head2_outputs=HEAD_OUTPUTS[1],
    head1_config=SMALL_HEAD_CONFIGS[0], head2_config=SMALL_HEAD_CONFIGS[1])


def same_conv_length(length: int, kernel: int, padding: bool = True) -> int:
    """Output length of a stride-1 convolution with zero padding of kernel // 2 on each side (or none):
    the input length for odd kernels, one more for even ones."""
    padded = length + (2 * (kernel // 2) if padding else 0)
    return padded - kernel + 1


def crnn_gru_input(config: dict) -> int:
    """Values per segment after the CRNN's convolution stack: c3 x V (x 1 for an odd kernel)."""
    c3, kt, kf = config["conv_channels"][2], config["kernel"].time, config["kernel"].freq
    last_pool = config["pool_sizes"][2]
    frames = same_conv_length(same_conv_length(last_pool.time, kt), kt)
    width = same_conv_length(same_conv_length(last_pool.freq, kf), last_pool.freq, padding=False)
    return c3 * frames * width


def random_audio_insight_crnn(rng: np.random.Generator, bias: bool = True, **overrides) -> AudioInsightCrnn:
    """A CRNN analysis record with random weights."""
    config = {**SMALL_CRNN_CONFIG, **overrides}
    factory = WeightFactory(rng, bias)
    c1, c2, c3 = config["conv_channels"]
    kernel = _pair(config["kernel"])
    last_pool = config["pool_sizes"][2]
    shapes = [(c1, 1, kernel), (c2, c1, kernel), (c3, c2, kernel), (c3, c3, kernel), (c3, c3, kernel),
              (c3, c3, (kernel[0], last_pool.freq))]
    blocks = [CrnnConvBlockParams(factory.conv2d(out_ch, in_ch, k), factory.batch_norm(out_ch))
              for out_ch, in_ch, k in shapes]
    hidden = config["gru_hidden"]
    return AudioInsightCrnn(
        **config, conv_blocks=blocks, gru=factory.gru(crnn_gru_input(config), hidden, config["gru_layers"]),
        head1_params=_head(factory, hidden, config["head1_config"], config["head1_outputs"]),
        head2_params=_head(factory, hidden, config["head2_config"], config["head2_outputs"]))


SMALL_UNET_CONFIG = dict(
    fft_size=32, reserved=0, base_channels=2, kernel=KernelPair(3, 3), stages=2,
    head1_outputs=HEAD_OUTPUTS[0], head2_outputs=HEAD_OUTPUTS[1],
    head1_config=SMALL_HEAD_CONFIGS[0], head2_config=SMALL_HEAD_CONFIGS[1])


def random_observability_unet(rng: np.random.Generator, bias: bool = True, **overrides) -> ObservabilityUnet:
    """A U-Net analysis record with random weights; stage slots beyond `stages` are absent."""
    config = {**SMALL_UNET_CONFIG, **overrides}
    factory = WeightFactory(rng, bias)
    kernel = _pair(config["kernel"])

    def double_conv(in_ch: int, out_ch: int) -> UnetEncoderStageParams:
        return UnetEncoderStageParams(factory.conv2d(out_ch, in_ch, kernel), factory.batch_norm(out_ch),
                                      factory.conv2d(out_ch, out_ch, kernel), factory.batch_norm(out_ch))

    stages: list[Optional[UnetEncoderStageParams]] = [None] * UNET_STAGE_SLOTS
    channels, width = 1, config["fft_size"] // 2 + 1
    for index in range(config["stages"]):
        out_ch = config["base_channels"] * 2 ** index
        stages[index] = double_conv(channels, out_ch)
        channels = out_ch
        width = same_conv_length(same_conv_length(width, kernel[1]), kernel[1]) // 2
    deepest = config["base_channels"] * 2 ** config["stages"]
    return ObservabilityUnet(
        **config, encoder=UnetEncoderParams(0, stages), bottleneck=double_conv(channels, deepest),
        final_linear=factory.linear(same_conv_length(same_conv_length(width, kernel[1]), kernel[1]), 1),
        head1_params=_head(factory, deepest, config["head1_config"], config["head1_outputs"]),
        head2_params=_head(factory, deepest, config["head2_config"], config["head2_outputs"]))


# ---------------------------------------------------------------- speaker embedding network

# Widths of the fixed speaker-embedding architecture; smaller values keep a record's structure
# (and its format) but do not build.
TITANET_WIDTHS = dict(mels=80, channels=1024, final_channels=3072, attention=128, embedding=192)
# (sub-blocks, kernel, residual) of the five encoder blocks.
TITANET_BLOCKS = ((1, 3, False), (3, 7, True), (3, 11, True), (3, 15, True), (1, 1, False))


def random_titanet(rng: np.random.Generator, bins: int, bias: bool = True, **widths) -> TitaNet:
    """A speaker-embedding record with random weights for `bins` spectrum bins."""
    w = {**TITANET_WIDTHS, **widths}
    factory = WeightFactory(rng, bias)
    blocks: list[Optional[JasperBlockParams]] = []
    last = len(TITANET_BLOCKS) - 1
    in_ch = w["mels"]
    for index, (count, kernel, residual) in enumerate(TITANET_BLOCKS):
        out_ch = w["final_channels"] if index == last else w["channels"]
        subs: list[Optional[JasperConvBlockParams]] = [None] * 3
        for sub in range(count):
            sub_in = in_ch if sub == 0 else out_ch
            subs[sub] = JasperConvBlockParams(factory.conv1d(sub_in, sub_in, kernel, groups=sub_in),
                                              factory.conv1d(out_ch, sub_in, 1), factory.batch_norm(out_ch))
        squeezed = out_ch // SQUEEZE_REDUCTION
        blocks.append(JasperBlockParams(
            0, subs, factory.linear(out_ch, squeezed), factory.linear(squeezed, out_ch),
            JasperResidualParams(factory.conv1d(out_ch, in_ch, 1), factory.batch_norm(out_ch))
            if residual else None))
        in_ch = out_ch
    channels, attention = w["final_channels"], w["attention"]
    return TitaNet(
        mel_fb=np.abs(factory.tensor(w["mels"], bins)),
        encoder=ConvAsrEncoderParams(0, blocks),
        pool=AttentivePoolParams(factory.conv1d(attention, 3 * channels, 1), factory.batch_norm(attention),
                                 factory.conv1d(channels, attention, 1)),
        final_norm=factory.batch_norm(2 * channels),
        final_conv=factory.conv1d(w["embedding"], 2 * channels, 1))
