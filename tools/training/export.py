"""Trained PyTorch networks as model records and .zavmodel files (through tools/zavmodel).

The record skeleton comes from the model writer's builders for the same configuration (so every
tensor has the shape the engine expects); each tensor is then replaced by the trained value, with
layouts converted: linear weights are stored input x output, GRU weights input x 3H.
"""

from __future__ import annotations

import numpy as np
import torch

from tools.training.network import ConvNormAct, DfnTorch, DfnVadTorch, GroupedLinear, NetConfig, SqueezedGru
from tools.zavmodel import builders
from tools.zavmodel.records import (
    BatchNorm2dParams, Conv2dNormActParams, Conv2dParams, DeepFilterVadConfig, Dfn, DfnVad, Duration,
    DynamicOaConfig, Enhancement, GroupedLinearParams, GruLayerParams, GruParams, KernelPair, LinearParams,
    ModelContainer, SqueezedGruParams, StftConfig, UpsampleConv, Vad, VadConfig, WindowSymmetry, WindowType,
    Activation)
from tools.zavmodel.writer import write_file

# Arenas of the engine for the shipped sizes (checked by loading the exported file).
SCRATCH_ARENA = 1 << 20
STACK_ARENA = 4 << 20
HEAP_ARENA = 4 << 20

# Dynamic wet/dry mixing of the shipped enhancer, chosen on the development set (real recordings the
# reported evaluation leaves out, validation noises; tools/evaluation/dev_split.py): the gate closes only
# on near-certain non-speech (probability under 0.01 for most of a 1 s window; at 0.05 it also closed
# inside quiet real speech and cost 0.06 STOI on clean input), opens within 20 ms of speech and fades in
# 50 ms; the mix keeps 45 % of the dry signal, which keeps clean input above 15 dB SI-SDR and STOI above
# the input's at 0 and 5 dB while the noise still drops by 2.5-3 dB more than with the peers; routing
# hands over after 0.1 s.
DYNAMIC_OA = DynamicOaConfig(
    smoothing_time=Duration(0, 50_000_000), min_speech_duration=Duration(0, 20_000_000),
    speech_hold_duration=Duration(0, 500_000_000), vad_threshold_low_clip=0.01, vad_threshold_max=0.01,
    max_dry_wet=0.55, routing_vad_threshold=0.05, routing_min_duration=Duration(0, 100_000_000))
VAD_DEFAULTS = VadConfig(0.5, Duration(0, 100_000_000), Duration(0, 300_000_000))


def f32(tensor: torch.Tensor) -> np.ndarray:
    return tensor.detach().cpu().numpy().astype(np.float32)


def conv_block(module: ConvNormAct) -> Conv2dNormActParams:
    norm = module.norm
    return Conv2dNormActParams(
        Conv2dParams(f32(module.conv.weight), f32(module.conv.bias)),
        None if module.pointwise is None else Conv2dParams(f32(module.pointwise.weight), None),
        BatchNorm2dParams(f32(norm.weight), f32(norm.bias), f32(norm.running_mean), f32(norm.running_var)))


def grouped(module: GroupedLinear) -> GroupedLinearParams:
    slots = [LinearParams(f32(module.weight[g]), f32(module.bias[g])) for g in range(module.groups)]
    return GroupedLinearParams(0, slots + [None] * (builders.GROUP_SLOTS - module.groups))


def squeezed(module: SqueezedGru) -> SqueezedGruParams:
    gru = module.gru
    layers = [GruLayerParams(f32(getattr(gru, f"weight_ih_l{k}").T), f32(getattr(gru, f"weight_hh_l{k}").T),
                             f32(getattr(gru, f"bias_ih_l{k}")), f32(getattr(gru, f"bias_hh_l{k}")))
              for k in range(gru.num_layers)]
    return SqueezedGruParams(grouped(module.linear_in),
                             GruParams(0, layers + [None] * (builders.GRU_SLOTS - gru.num_layers)),
                             None if module.linear_out is None else grouped(module.linear_out))


def linear(module: torch.nn.Linear) -> LinearParams:
    return LinearParams(f32(module.weight.T), f32(module.bias))


def vad_config(cfg: NetConfig) -> DeepFilterVadConfig:
    return DeepFilterVadConfig(0, cfg.vad_channels, KernelPair(*cfg.vad_kernel), cfg.vad_extra_convs, 0)


def record_config(cfg: NetConfig) -> dict:
    return dict(fft_size=cfg.fft_size, hop_size=cfg.hop_size, nb_erb=cfg.nb_erb, nb_df=cfg.nb_df,
                df_order=cfg.df_order, df_lookahead=cfg.df_lookahead, conv_lookahead=cfg.conv_lookahead,
                conv_kernel_inp=KernelPair(*cfg.conv_kernel_inp), conv_kernel=KernelPair(*cfg.conv_kernel),
                conv_ch=cfg.conv_ch, separable=cfg.separable, emb_hidden_dim=cfg.emb_hidden_dim,
                enc_gru_layers=cfg.enc_gru_layers, lin_groups=cfg.lin_groups)


def fill_encoder(record, net) -> None:
    enc = net.encoder
    params = record.encoder
    for name in ("erb_conv0", "erb_conv1", "erb_conv2", "erb_conv3", "df_conv0", "df_conv1"):
        setattr(params, name, conv_block(getattr(enc, name)))
    params.df_fc_emb = grouped(enc.df_fc_emb)
    params.emb_gru = squeezed(enc.emb_gru)
    record.erb_fb = f32(net.front.erb_fb)


def fill_vad(record, head) -> None:
    extra = [conv_block(conv) for conv in head.extra]
    record.vad_head.conv0 = conv_block(head.conv0)
    record.vad_head.extra_convs = extra + [None] * (4 - len(extra))
    record.vad_head.freq_linear = linear(head.freq_linear)
    record.vad_head.output_linear = linear(head.output_linear)


def dfn_record(net: DfnTorch) -> Dfn:
    """The Dfn record of a trained enhancement network (VAD head included when it has one)."""
    cfg = net.cfg
    record = builders.random_dfn(
        np.random.default_rng(0), **record_config(cfg), upsample=UpsampleConv.PixelShuffle,
        erb_dec_gru_layers=cfg.erb_dec_gru_layers, df_gru_layers=cfg.df_gru_layers,
        mask_activation=Activation.Sigmoid, df_activation=Activation.Tanh,
        vad=None if net.vad is None else vad_config(cfg), speaker_fusion=None)
    fill_encoder(record, net)
    dec = net.erb_decoder
    params = record.erb_decoder
    params.emb_gru = squeezed(dec.emb_gru)
    for name in ("conv3p", "convt3", "conv2p", "convt2", "conv1p", "convt1", "conv0p", "conv0_out"):
        setattr(params, name, conv_block(getattr(dec, name)))
    df = net.df_decoder
    record.df_decoder.df_gru = squeezed(df.df_gru)
    record.df_decoder.df_convp = conv_block(df.df_convp)
    record.df_decoder.df_out = grouped(df.df_out)
    if net.vad is not None:
        fill_vad(record, net.vad)
    record.erb_inv_fb = f32(net.front.erb_inv_fb)
    return record


def dfn_vad_record(net: DfnVadTorch) -> DfnVad:
    """The DfnVad record of a trained VAD network."""
    record = builders.random_dfn_vad(np.random.default_rng(0), **record_config(net.cfg),
                                     vad=vad_config(net.cfg))
    fill_encoder(record, net)
    fill_vad(record, net.vad)
    return record


def stft_config(cfg: NetConfig) -> StftConfig:
    return StftConfig(cfg.sample_rate, cfg.fft_size, cfg.fft_size, WindowType.Hann, WindowSymmetry.Periodic,
                      cfg.hop_size)


def enhancement_container(net: DfnTorch, model_id: str, dynamic: bool = True) -> ModelContainer:
    metadata = Enhancement(stft_config(net.cfg), net.cfg.df_lookahead, None, None,
                           VAD_DEFAULTS if net.vad is not None else None, DYNAMIC_OA if dynamic else None)
    return ModelContainer(model_id, SCRATCH_ARENA, STACK_ARENA, HEAP_ARENA, dfn_record(net), metadata)


def vad_container(net: DfnVadTorch, model_id: str) -> ModelContainer:
    metadata = Vad(stft_config(net.cfg), net.cfg.df_lookahead, VAD_DEFAULTS)
    return ModelContainer(model_id, SCRATCH_ARENA, STACK_ARENA, HEAP_ARENA, dfn_vad_record(net), metadata)


def export(net, path, model_id: str, dynamic: bool = True) -> None:
    """Writes `net` (DfnTorch or DfnVadTorch, in eval mode) as a .zavmodel file."""
    net.eval()
    container = (vad_container(net, model_id) if isinstance(net, DfnVadTorch)
                 else enhancement_container(net, model_id, dynamic))
    write_file(path, container)
