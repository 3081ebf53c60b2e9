"""Deep-filter network configurations and broken records, shared by the network and processor tests.

A `NetworkCase` is a small configuration (builders.SMALL_DFN_CONFIG or the DfnVad defaults, updated
by `overrides`) with random weights; a `BrokenCase` is a valid record with one fault that the network
must refuse when it is built, and the message the refusal carries (None where no message is fixed).
"""

from __future__ import annotations

import copy
import dataclasses
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

import numpy as np

import dfn_reference as ref
from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import (
    Activation, BatchNorm2dParams, DeepFilterVadConfig, Dfn, DfnVad, Duration, DynamicOaConfig, Enhancement,
    GruLayerParams, KernelPair, LinearParams, ModelContainer, SpeakerFusionConfig, TseEnhancement,
    UpsampleConv, Vad, VadConfig)

ENHANCEMENT = "enhancement"
TSE = "tse"
VAD = "vad"
MODEL_RATE = 16000
# Arenas generous enough for every configuration below.
SCRATCH_ARENA = 256 * 1024
STACK_ARENA = 1024 * 1024
HEAP_ARENA = 1024 * 1024
VAD_DEFAULTS = VadConfig(0.5, Duration(0, 100_000_000), Duration(0, 200_000_000))

# 21 bins, odd channel count, even input-kernel width (asymmetric padding), two-frame kernels
# (causal time padding), three groups, seven taps.
ODD_SHAPES = dict(
    fft_size=40, hop_size=10, nb_erb=12, nb_df=6, df_order=7, df_lookahead=3, conv_lookahead=1,
    conv_kernel_inp=KernelPair(2, 4), conv_kernel=KernelPair(2, 3), conv_ch=3, emb_hidden_dim=6,
    lin_groups=3)
# 33 bins, eight channels, three taps with a one-frame lookahead.
WIDE = dict(
    fft_size=64, hop_size=32, nb_erb=16, nb_df=10, df_order=3, df_lookahead=1, conv_lookahead=1,
    conv_kernel_inp=KernelPair(3, 3), conv_kernel=KernelPair(1, 3), conv_ch=8, emb_hidden_dim=16,
    lin_groups=2)


def vad_head(channels: int, freq: int, extra: int, lookahead: int = 0) -> DeepFilterVadConfig:
    """A VAD head reading one frame: kernel 1 x freq, `extra` convolutions after the first."""
    return DeepFilterVadConfig(reserved=0, channels=channels, kernel=KernelPair(1, freq),
                               extra_conv_count=extra, lookahead=lookahead)


def random_spectra(rng: np.random.Generator, frames: int, bins: int) -> np.ndarray:
    """Complex64 spectra with magnitudes between 1e-3 and 5 (a model-rate STFT of speech-level audio),
    a slow loudness envelope and three silent frames."""
    magnitude = 10.0 ** rng.uniform(-3.0, 0.7, (frames, bins))
    envelope = 0.2 + np.abs(np.sin(np.arange(frames) / 9.0))[:, None]
    phase = rng.uniform(-np.pi, np.pi, (frames, bins))
    spectra = (magnitude * envelope * np.exp(1j * phase)).astype(np.complex64)
    spectra[frames // 3:frames // 3 + 3] = 0
    return spectra


# ---------------------------------------------------------------- weights that keep every path alive
#
# The builders' weights (standard deviation 0.1) leave these small networks nearly constant: the
# batch-norm offsets swamp the tiny convolution outputs, so most ReLUs are always off and a wrong
# flatten order or gate order would change the output by less than the comparison tolerance. A
# trained network has batch-norm statistics that match its data; the test networks get the same by
# measuring every batch-norm input on sample spectra, and their linear and GRU weights a larger gain.

LINEAR_GAIN = 3.0
# The VAD head's two linear layers reduce to one value; a further gain spreads the probability over
# most of (0, 1) instead of a few hundredths around 0.5.
VAD_HEAD_GAIN = 3.0
CALIBRATION_FRAMES = 32
# One pass per block of the deepest chain (encoder, ERB decoder); the statistics stop changing by then.
CALIBRATION_PASSES = 10
# Keeps channels that are constant on the sample data from amplifying rounding noise.
VARIANCE_FLOOR = 1e-2


def scale_linear_weights(node, gain: float) -> None:
    """Multiplies every linear and GRU weight inside a record by `gain`."""
    if isinstance(node, LinearParams):
        node.weight = (np.asarray(node.weight) * gain).astype(np.float32)
    elif isinstance(node, GruLayerParams):
        node.weight_ih = (np.asarray(node.weight_ih) * gain).astype(np.float32)
        node.weight_hh = (np.asarray(node.weight_hh) * gain).astype(np.float32)
    elif isinstance(node, list):
        for item in node:
            scale_linear_weights(item, gain)
    elif dataclasses.is_dataclass(node):
        for item in dataclasses.fields(node):
            scale_linear_weights(getattr(node, item.name), gain)


def _conv_blocks(node, seen: set) -> list:
    """Every ref.ConvBlock reachable from a reference network object."""
    if id(node) in seen:
        return []
    seen.add(id(node))
    if isinstance(node, ref.ConvBlock):
        return [node]
    if isinstance(node, list):
        return [block for item in node for block in _conv_blocks(item, seen)]
    if hasattr(node, "__dict__") and type(node).__module__ == ref.__name__:
        return [block for item in vars(node).values() for block in _conv_blocks(item, seen)]
    return []


def _calibrate_once(record, frames: np.ndarray, embedding: Optional[np.ndarray]) -> None:
    network = ref.build(record)
    inputs: dict[int, list] = {}
    blocks = [block for block in _conv_blocks(network, set()) if block.config.norm]
    for block in blocks:
        block.observer = inputs.setdefault(id(block), []).append
    ref.feed(network, frames, embedding)
    for block in blocks:
        values = np.concatenate([np.moveaxis(y, 1, -1).reshape(-1, y.shape[1]) for y in inputs[id(block)]])
        norm = block.params.norm
        block.params.norm = BatchNorm2dParams(
            norm.weight, norm.bias, values.mean(axis=0).astype(np.float32),
            (values.var(axis=0) + VARIANCE_FLOOR).astype(np.float32))


def enliven(record, embedding: Optional[np.ndarray] = None) -> None:
    """Scales the linear and GRU weights and sets every batch norm's statistics from sample spectra.

    Each pass measures every block with the statistics of the previous one, so after n passes the
    first n blocks of every chain are exact; the passes cover the deepest chain.
    """
    scale_linear_weights(record, LINEAR_GAIN)
    scale_linear_weights(record.vad_head, VAD_HEAD_GAIN)
    frames = random_spectra(np.random.default_rng(0), CALIBRATION_FRAMES, record.fft_size // 2 + 1)
    for _ in range(CALIBRATION_PASSES):
        _calibrate_once(record, frames, embedding)


def seed_of(name: str) -> int:
    """A stable per-case seed."""
    return zlib.crc32(name.encode())


@dataclass(frozen=True)
class NetworkCase:
    """One configuration streamed through the reference and the network."""

    id: str
    kind: str = ENHANCEMENT
    overrides: dict = field(default_factory=dict)
    bias: bool = True
    # Target-speaker cases pass a random speaker embedding.
    embedding: bool = False

    def built_record(self) -> Union[Dfn, DfnVad]:
        """The builders' record with weights from the case's own seeded generator."""
        rng = np.random.default_rng(seed_of(self.id))
        if self.kind == VAD:
            return builders.random_dfn_vad(rng, self.bias, **self.overrides)
        return builders.random_dfn(rng, self.bias, **self.overrides)

    def record(self) -> Union[Dfn, DfnVad]:
        """A fresh copy of the built record with weights that keep every path alive (`enliven`)."""
        key = repr(self)
        if key not in _LIVELY_RECORDS:
            record = self.built_record()
            enliven(record, self.speaker_embedding(record))
            _LIVELY_RECORDS[key] = record
        return copy.deepcopy(_LIVELY_RECORDS[key])

    def speaker_embedding(self, record: Dfn) -> Optional[np.ndarray]:
        """A [1, embedding_dim] float32 embedding for target-speaker cases, else None."""
        if not self.embedding:
            return None
        rng = np.random.default_rng(seed_of(self.id) + 1)
        return rng.standard_normal((1, record.speaker_fusion.embedding_dim)).astype(np.float32)


# Enlivening takes about a second per record; each case's record is made once per session.
_LIVELY_RECORDS: dict[str, Union[Dfn, DfnVad]] = {}


def container(record: Union[Dfn, DfnVad], kind: str, dynamic_oa: Optional[DynamicOaConfig] = None,
              model_id: str = "dfn-case") -> ModelContainer:
    """A model of `kind` around `record`, framed at 16 kHz with the network's FFT size and hop, its
    lookahead the network's; enhancement models may carry a dynamic mixing configuration."""
    stft = fixtures.stft(MODEL_RATE, record.fft_size, record.hop_size)
    if kind == VAD:
        metadata = Vad(stft, record.df_lookahead, VAD_DEFAULTS)
    elif kind == TSE:
        metadata = TseEnhancement(stft, record.df_lookahead, 0, None, None, None, dynamic_oa)
    else:
        metadata = Enhancement(stft, record.df_lookahead, None, None, None, dynamic_oa)
    return ModelContainer(model_id, SCRATCH_ARENA, STACK_ARENA, HEAP_ARENA, record, metadata)


NETWORK_CASES = [
    NetworkCase("default"),
    NetworkCase("not_separable", overrides=dict(separable=False)),
    NetworkCase("no_biases", bias=False),
    NetworkCase("groups_1", overrides=dict(lin_groups=1)),
    NetworkCase("groups_4", overrides=dict(lin_groups=4)),
    NetworkCase("groups_8", overrides=dict(lin_groups=8)),
    NetworkCase("gru_layers_2_3_4", overrides=dict(enc_gru_layers=2, erb_dec_gru_layers=3, df_gru_layers=4)),
    NetworkCase("gru_layers_4_1_3", overrides=dict(enc_gru_layers=4, erb_dec_gru_layers=1, df_gru_layers=3)),
    NetworkCase("gru_layers_3_4_2", overrides=dict(enc_gru_layers=3, erb_dec_gru_layers=4, df_gru_layers=2)),
    NetworkCase("df_lookahead_0", overrides=dict(df_lookahead=0, conv_lookahead=0)),
    NetworkCase("df_lookahead_order_minus_1", overrides=dict(df_lookahead=4, conv_lookahead=3)),
    NetworkCase("conv_lookahead_1_of_3", overrides=dict(df_lookahead=3, conv_lookahead=1)),
    NetworkCase("mask_sigmoid", overrides=dict(mask_activation=Activation.Sigmoid)),
    NetworkCase("mask_linear", overrides=dict(mask_activation=Activation.Linear)),
    NetworkCase("mask_relu", overrides=dict(mask_activation=Activation.ReLU)),
    NetworkCase("mask_gelu", overrides=dict(mask_activation=Activation.GELU)),
    NetworkCase("mask_silu", overrides=dict(mask_activation=Activation.SiLU)),
    NetworkCase("mask_tanh", overrides=dict(mask_activation=Activation.Tanh)),
    NetworkCase("df_tanh", overrides=dict(df_activation=Activation.Tanh)),
    NetworkCase("df_linear", overrides=dict(df_activation=Activation.Linear)),
    NetworkCase("vad_head", overrides=dict(vad=builders.SMALL_VAD_CONFIG)),
    NetworkCase("vad_head_4_extra_1x5", overrides=dict(vad=vad_head(3, 5, 4, lookahead=1))),
    NetworkCase("vad_head_1x1_no_extra", overrides=dict(vad=vad_head(1, 1, 0))),
    NetworkCase("conditioner_without_embedding",
                overrides=dict(speaker_fusion=SpeakerFusionConfig(8, 6))),
    NetworkCase("tse_embedding", kind=TSE, embedding=True,
                overrides=dict(speaker_fusion=SpeakerFusionConfig(8, 6))),
    NetworkCase("tse_embedding_hidden_vad", kind=TSE, embedding=True,
                overrides=dict(speaker_fusion=SpeakerFusionConfig(8, 7, 5), vad=builders.SMALL_VAD_CONFIG)),
    NetworkCase("odd_shapes", overrides=dict(ODD_SHAPES, vad=vad_head(2, 3, 2),
                                             mask_activation=Activation.Linear)),
    NetworkCase("odd_shapes_not_separable", overrides=dict(ODD_SHAPES, separable=False)),
    NetworkCase("wide", overrides=dict(WIDE, df_activation=Activation.Linear)),
    NetworkCase("wide_tse", kind=TSE, embedding=True,
                overrides=dict(WIDE, speaker_fusion=SpeakerFusionConfig(16, 11, 9))),
    NetworkCase("dfnvad", kind=VAD),
    NetworkCase("dfnvad_not_separable", kind=VAD, overrides=dict(separable=False, vad=vad_head(3, 1, 0))),
    NetworkCase("dfnvad_gru_3_groups_1", kind=VAD, overrides=dict(enc_gru_layers=3, lin_groups=1)),
    NetworkCase("dfnvad_lookahead_0_extra_4", kind=VAD,
                overrides=dict(df_lookahead=0, conv_lookahead=0, vad=vad_head(2, 5, 4))),
    NetworkCase("dfnvad_odd_shapes", kind=VAD, bias=False,
                overrides=dict(ODD_SHAPES, vad=vad_head(3, 3, 1))),
]


@dataclass(frozen=True)
class BrokenCase:
    """A record with one fault that building the network must refuse."""

    id: str
    breaks: Callable[[Union[Dfn, DfnVad]], None]
    message: Optional[str]
    kind: str = ENHANCEMENT
    overrides: dict = field(default_factory=dict)

    def record(self) -> Union[Dfn, DfnVad]:
        """The valid record of the configuration, then broken."""
        record = NetworkCase(self.id, self.kind, self.overrides).built_record()
        self.breaks(record)
        return record


def _part(name: str) -> tuple[str, Optional[int]]:
    """'groups[1]' -> ('groups', 1); 'norm' -> ('norm', None)."""
    if name.endswith("]"):
        attribute, index = name[:-1].split("[")
        return attribute, int(index)
    return name, None


def _set(path: str, value) -> Callable:
    """A breaker that sets the attribute (or list slot, written [i]) at dotted `path` to `value`."""
    def breaks(record):
        *parents, (attribute, index) = [_part(name) for name in path.split(".")]
        target = record
        for name, slot in parents:
            target = getattr(target, name) if slot is None else getattr(target, name)[slot]
        if index is None:
            setattr(target, attribute, value)
        else:
            getattr(target, attribute)[index] = value
    return breaks


def _keep(record) -> None:
    """Leaves the record as built (the fault is in the overrides)."""


BROKEN_CASES = [
    BrokenCase("transposed_upsampling", _keep, ref.TRANSPOSED_UPSAMPLING,
               overrides=dict(upsample=UpsampleConv.TransposedConv)),
    BrokenCase("vad_config_without_head", _set("vad_head", None), ref.VAD_HEAD_MISSING,
               overrides=dict(vad=builders.SMALL_VAD_CONFIG)),
    BrokenCase("fusion_config_without_conditioner", _set("conditioner", None), ref.CONDITIONER_MISSING,
               overrides=dict(speaker_fusion=SpeakerFusionConfig(8, 6))),
    BrokenCase("df_fc_emb_group_absent", _set("encoder.df_fc_emb.groups[1]", None), ref.GROUP_MISSING),
    BrokenCase("df_out_all_groups_absent", _set("df_decoder.df_out.groups", [None] * 8), ref.GROUP_MISSING),
    BrokenCase("erb_gru_linear_in_group_absent", _set("erb_decoder.emb_gru.linear_in.groups[3]", None),
               ref.GROUP_MISSING, overrides=dict(lin_groups=4)),
    BrokenCase("separable_without_pointwise", _set("encoder.erb_conv1.pointwise", None),
               ref.POINTWISE_MISSING),
    BrokenCase("pixel_shuffle_without_pointwise", _set("erb_decoder.convt2.pointwise", None),
               ref.POINTWISE_MISSING),
    BrokenCase("encoder_norm_absent", _set("encoder.df_conv0.norm", None), ref.NORM_MISSING),
    BrokenCase("mask_norm_absent", _set("erb_decoder.conv0_out.norm", None), ref.NORM_MISSING),
    BrokenCase("pixel_shuffle_norm_absent", _set("erb_decoder.convt1.norm", None), ref.NORM_MISSING),
    BrokenCase("vad_head_norm_absent", _set("vad_head.conv0.norm", None), ref.NORM_MISSING,
               overrides=dict(vad=builders.SMALL_VAD_CONFIG)),
    BrokenCase("df_activation_sigmoid", _keep, ref.DF_ACTIVATION_SUFFIX,
               overrides=dict(df_activation=Activation.Sigmoid)),
    BrokenCase("df_activation_relu", _keep, ref.DF_ACTIVATION_SUFFIX,
               overrides=dict(df_activation=Activation.ReLU)),
    BrokenCase("erb_gru_output_layer_absent", _set("erb_decoder.emb_gru.linear_out", None),
               ref.OUTPUT_LAYER_MISSING),
    BrokenCase("df_gru_second_layer_absent", _set("df_decoder.df_gru.gru.layers[1]", None),
               ref.GRU_LAYER_MISSING, overrides=dict(df_gru_layers=2)),
    BrokenCase("enc_gru_bias_hh_absent", _set("encoder.emb_gru.gru.layers[0].bias_hh", None),
               ref.GRU_BIAS_HH_MISSING),
    BrokenCase("lin_groups_0", _set("lin_groups", 0), None),
    BrokenCase("dfnvad_without_pointwise", _set("encoder.df_conv1.pointwise", None), ref.POINTWISE_MISSING,
               kind=VAD),
    BrokenCase("dfnvad_group_absent", _set("encoder.emb_gru.linear_in.groups[0]", None), ref.GROUP_MISSING,
               kind=VAD),
    BrokenCase("dfnvad_head_norm_absent", _set("vad_head.extra_convs[0].norm", None), ref.NORM_MISSING,
               kind=VAD),
]
