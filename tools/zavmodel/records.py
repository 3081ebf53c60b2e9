"""Dataclasses for every record of a `.zavmodel` container, in wire order.

The field order of each dataclass is its encoding order, and each field's annotation is its
wire type, so the generic codec (codec.py) needs no per-record code:

- `U32`, `U64`: variable-length unsigned integers; `F32`: 32-bit float; `bool`: one byte;
  `str`: UTF-8 string; `Duration`: seconds plus nanoseconds.
- `Optional[X]`: a one-byte tag, then X when present (None when absent).
- `Fixed[X, N]`: exactly N elements of X, no count (a list in Python).
- IntEnum classes: simple enumerations, written as their index.
- `ModelNetwork`, `ModelMetadata`: enumerations with fields; the variant index is the
  position of the variant's class in the family union.
- `Tensor`: a weight tensor. Writers accept a NumPy array of 1 to 4 dimensions (stored
  contiguous, row-major) or a `RawTensor` with explicit 4-slot shape and strides; readers
  produce a `DecodedTensor`.

Unnamed unsigned integers that no network builder reads are called `reserved`; a record with
several of them holds them as one fixed array `reserved`.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Annotated, Optional, Union

import numpy as np

from tools.zavmodel.encoding import NANOS_PER_SECOND


class Wire(enum.Enum):
    """Wire types that Python's own types do not distinguish."""

    U32 = 32
    U64 = 64
    F32 = "f32"
    TENSOR = "tensor"


@dataclass(frozen=True)
class FixedLength:
    """Annotation marking a list as a fixed array of `count` elements."""

    count: int


@dataclass(frozen=True)
class Family:
    """Annotation naming an enumeration with fields (used in decode errors)."""

    name: str


U32 = Annotated[int, Wire.U32]
U64 = Annotated[int, Wire.U64]
F32 = Annotated[float, Wire.F32]


class _FixedAlias:
    """`Fixed[X, N]` builds the annotation of a fixed array of N elements of X."""

    def __getitem__(self, params):
        element, count = params
        return Annotated[list[element], FixedLength(count)]


Fixed = _FixedAlias()
NUM_TENSOR_SLOTS = 4


@dataclass
class RawTensor:
    """A tensor exactly as stored: 4-slot shape and element strides, plus its floats."""

    ndim: int
    shape: tuple[int, int, int, int]
    strides: tuple[int, int, int, int]
    values: np.ndarray  # one-dimensional float32, in storage order

    @staticmethod
    def from_array(array: np.ndarray) -> RawTensor:
        """Contiguous row-major form of a 1-4 dimensional array, shape right-aligned in 4 slots."""
        array = np.asarray(array, dtype=np.float32)
        if not 1 <= array.ndim <= NUM_TENSOR_SLOTS:
            raise ValueError(f"tensors have 1 to 4 dimensions, got {array.ndim}")
        shape = (1,) * (NUM_TENSOR_SLOTS - array.ndim) + tuple(int(d) for d in array.shape)
        strides = [1] * NUM_TENSOR_SLOTS
        for slot in range(NUM_TENSOR_SLOTS - 2, -1, -1):
            strides[slot] = strides[slot + 1] * shape[slot + 1]
        return RawTensor(array.ndim, shape, tuple(strides), np.ascontiguousarray(array).reshape(-1))

    @property
    def count(self) -> int:
        """Number of stored floats."""
        return int(self.values.size)

    def array(self) -> np.ndarray:
        """The logical array (last `ndim` slots) viewed through the stored strides."""
        itemsize = self.values.dtype.itemsize
        full = np.lib.stride_tricks.as_strided(
            self.values, shape=self.shape, strides=tuple(s * itemsize for s in self.strides),
            writeable=False)
        return full.reshape(self.shape[NUM_TENSOR_SLOTS - self.ndim:])


@dataclass
class DecodedTensor(RawTensor):
    """A tensor read from a file: also where its bytes lie in the data region."""

    start: int = 0
    end: int = 0


Tensor = Annotated[Union[np.ndarray, RawTensor], Wire.TENSOR]


@dataclass(frozen=True)
class Duration:
    """A duration as seconds plus nanoseconds; written as given, read with nanos carried."""

    secs: int
    nanos: int = 0

    @staticmethod
    def from_seconds(seconds: float) -> Duration:
        """The duration nearest to `seconds` (non-negative)."""
        nanos = round(seconds * NANOS_PER_SECOND)
        return Duration(nanos // NANOS_PER_SECOND, nanos % NANOS_PER_SECOND)

    def normalized(self) -> Duration:
        """The same duration with nanos below one second."""
        return Duration(self.secs + self.nanos // NANOS_PER_SECOND, self.nanos % NANOS_PER_SECOND)

    @property
    def seconds(self) -> float:
        """The duration in seconds."""
        return self.secs + self.nanos / NANOS_PER_SECOND


class Activation(enum.IntEnum):
    """Element-wise activation functions, in encoding order."""

    ReLU = 0
    LeakyReLU = 1
    GELU = 2
    Sigmoid = 3
    SiLU = 4
    Tanh = 5
    Linear = 6


class WindowType(enum.IntEnum):
    """Analysis window shape."""

    Hann = 0


class WindowSymmetry(enum.IntEnum):
    """Whether the window is periodic or symmetric."""

    Periodic = 0
    Symmetric = 1


class UpsampleConv(enum.IntEnum):
    """Frequency upsampling of the deep-filter ERB decoder."""

    PixelShuffle = 0
    TransposedConv = 1


# ---------------------------------------------------------------- shared parameter records


@dataclass
class KernelPair:
    """A kernel size: frames along time, bins along frequency."""

    time: U64
    freq: U64


@dataclass
class Conv2dParams:
    """Convolution weight and optional bias (also used by the 1-D convolutions)."""

    weight: Tensor
    bias: Optional[Tensor] = None


@dataclass
class LinearParams:
    """Linear weight (input x output) and optional bias."""

    weight: Tensor
    bias: Optional[Tensor] = None


@dataclass
class BatchNorm2dParams:
    """Batch-norm gamma, beta, running mean and running variance (also for 1-D norms)."""

    weight: Tensor
    bias: Tensor
    running_mean: Tensor
    running_var: Tensor


@dataclass
class GruLayerParams:
    """One GRU layer: input-hidden and hidden-hidden weights (gate blocks r, z, n), optional biases."""

    weight_ih: Tensor
    weight_hh: Tensor
    bias_ih: Optional[Tensor] = None
    bias_hh: Optional[Tensor] = None


@dataclass
class GruParams:
    """A GRU's four layer slots; the GRU uses the first `number of layers`."""

    reserved: U64 = 0
    layers: Fixed[Optional[GruLayerParams], 4] = field(default_factory=lambda: [None] * 4)


@dataclass
class Conv2dNormActParams:
    """Convolution, optional pointwise stage (separable blocks) and optional batch norm."""

    conv: Conv2dParams
    pointwise: Optional[Conv2dParams] = None
    norm: Optional[BatchNorm2dParams] = None


@dataclass
class GroupedLinearParams:
    """Eight optional group slots; the first `lin_groups` are the groups."""

    reserved: U64 = 0
    groups: Fixed[Optional[LinearParams], 8] = field(default_factory=lambda: [None] * 8)


@dataclass
class SqueezedGruParams:
    """Grouped input linear, GRU and optional grouped output linear."""

    linear_in: GroupedLinearParams
    gru: GruParams
    linear_out: Optional[GroupedLinearParams] = None


@dataclass
class VadDecoderParams:
    """VAD head: first convolution, frequency and output linears, four extra-convolution slots."""

    conv0: Conv2dNormActParams
    freq_linear: LinearParams
    output_linear: LinearParams
    reserved: U64 = 0
    extra_convs: Fixed[Optional[Conv2dNormActParams], 4] = field(default_factory=lambda: [None] * 4)


@dataclass
class FilmFusionParams:
    """Speaker conditioner: embedding -> hidden and hidden -> 2 x film channels."""

    linear1: LinearParams
    linear2: LinearParams


@dataclass
class DeepFilterVadConfig:
    """Shape of the deep-filter networks' VAD head."""

    reserved: U64
    channels: U64
    kernel: KernelPair
    extra_conv_count: U64
    lookahead: U64


@dataclass
class SpeakerFusionConfig:
    """Shape of the speaker conditioner."""

    film_channels: U64
    embedding_dim: U64
    hidden_dim: Optional[U64] = None


# ---------------------------------------------------------------- deep-filter networks


@dataclass
class DfnEncoderParams:
    """Weights of the shared deep-filter encoder."""

    erb_conv0: Conv2dNormActParams
    erb_conv1: Conv2dNormActParams
    erb_conv2: Conv2dNormActParams
    erb_conv3: Conv2dNormActParams
    df_conv0: Conv2dNormActParams
    df_conv1: Conv2dNormActParams
    df_fc_emb: GroupedLinearParams
    emb_gru: SqueezedGruParams


@dataclass
class ErbDecoderParams:
    """Weights of the ERB-mask decoder."""

    emb_gru: SqueezedGruParams
    conv3p: Conv2dNormActParams
    convt3: Conv2dNormActParams
    conv2p: Conv2dNormActParams
    convt2: Conv2dNormActParams
    conv1p: Conv2dNormActParams
    convt1: Conv2dNormActParams
    conv0p: Conv2dNormActParams
    conv0_out: Conv2dNormActParams


@dataclass
class DfDecoderParams:
    """Weights of the deep-filter coefficient decoder."""

    df_gru: SqueezedGruParams
    df_convp: Conv2dNormActParams
    df_out: GroupedLinearParams


@dataclass
class Dfn:
    """Deep-filter enhancement network: configuration, then weights."""

    fft_size: U64
    hop_size: U64
    nb_erb: U64
    nb_df: U64
    df_order: U64
    df_lookahead: U64
    conv_lookahead: U64
    conv_kernel_inp: KernelPair
    conv_kernel: KernelPair
    conv_ch: U64
    separable: bool
    upsample: UpsampleConv
    emb_hidden_dim: U64
    enc_gru_layers: U64
    erb_dec_gru_layers: U64
    df_gru_layers: U64
    lin_groups: U64
    mask_activation: Optional[Activation]
    df_activation: Optional[Activation]
    vad: Optional[DeepFilterVadConfig]
    speaker_fusion: Optional[SpeakerFusionConfig]
    erb_fb: Tensor
    encoder: DfnEncoderParams
    erb_decoder: ErbDecoderParams
    df_decoder: DfDecoderParams
    vad_head: Optional[VadDecoderParams]
    conditioner: Optional[FilmFusionParams]
    erb_inv_fb: Tensor


@dataclass
class DfnVad:
    """Deep-filter voice-activity network: configuration, then encoder and VAD head weights."""

    fft_size: U64
    hop_size: U64
    nb_erb: U64
    nb_df: U64
    df_order: U64
    df_lookahead: U64
    conv_lookahead: U64
    conv_kernel_inp: KernelPair
    conv_kernel: KernelPair
    conv_ch: U64
    separable: bool
    emb_hidden_dim: U64
    enc_gru_layers: U64
    lin_groups: U64
    vad: DeepFilterVadConfig
    erb_fb: Tensor
    encoder: DfnEncoderParams
    vad_head: VadDecoderParams


# ---------------------------------------------------------------- fast enhancer


@dataclass
class RnnFormerBlockParams:
    """One RNN-former block: time GRU and its projection, frequency perceptron, channel projection."""

    gru: GruParams
    gru_proj: LinearParams
    ffn_in: LinearParams
    ffn_out: LinearParams
    chan_proj: LinearParams


@dataclass
class DecoderLayerParams:
    """One fast-enhancer decoder layer: skip merge, then convolution."""

    merge: Conv2dNormActParams
    conv: Conv2dNormActParams


@dataclass
class FastEncoderParams:
    """Fast-enhancer encoder: first convolution and eight layer slots."""

    reserved: U64
    first_conv: Conv2dNormActParams
    enc_layer: Fixed[Optional[Conv2dNormActParams], 8]


@dataclass
class RnnFormerParams:
    """Fast-enhancer RNN-former: frequency and channel projections around eight block slots."""

    freq_in: LinearParams
    freq_out: LinearParams
    conv_in: Conv2dNormActParams
    conv_out: Conv2dNormActParams
    reserved: U64
    blocks: Fixed[Optional[RnnFormerBlockParams], 8]


@dataclass
class FastDecoderParams:
    """Fast-enhancer decoder: final merge, pixel-shuffle upsampling, eight layer slots."""

    reserved: U64
    final_merge: Conv2dNormActParams
    upsample: Conv2dNormActParams
    dec_layer: Fixed[Optional[DecoderLayerParams], 8]


@dataclass
class FastEnhancer:
    """Fast enhancement network: configuration, then weights."""

    fft_size: U64
    channels: U64
    first_kernel_f: U64
    freq_factor: U64
    dec_kernel_f: U64
    dec_layers: U64
    enc_kernel_f: U64
    lookahead: U64
    enc_layers: U64
    lookahead_layers: U64
    taps: U64
    rnn_blocks: U64
    rnn_channels: U64
    rnn_freq: U64
    ffn_freq_hidden: U64
    activation: Activation
    encoder: FastEncoderParams
    rnn_former: RnnFormerParams
    decoder: FastDecoderParams


# ---------------------------------------------------------------- analysis networks


@dataclass
class AttentionPoolConfig:
    """Configuration of one attention-pooling head."""

    hidden_dims: Fixed[Optional[U64], 3]
    hidden_activation: Activation
    output_activation: Activation
    temperature: F32


@dataclass
class AttentionPoolParams:
    """Weights of one attention-pooling head."""

    norm_weight: Optional[Tensor]
    norm_bias: Optional[Tensor]
    score: LinearParams
    reserved: U64
    hidden: Fixed[Optional[LinearParams], 3]
    output: LinearParams


@dataclass
class CrnnConvBlockParams:
    """One convolution block of the CRNN analysis network: convolution, then batch norm."""

    conv: Conv2dParams
    norm: BatchNorm2dParams


@dataclass
class AudioInsightCrnn:
    """Convolutional-recurrent analysis network: configuration, then weights."""

    segment_len: U64
    segment_hop: U64
    conv_channels: Fixed[U64, 3]
    kernel: KernelPair
    pool_sizes: Fixed[KernelPair, 3]
    gru_layers: U64
    gru_hidden: U64
    head1_outputs: U64
    head2_outputs: U64
    head1_config: AttentionPoolConfig
    head2_config: AttentionPoolConfig
    conv_blocks: Fixed[CrnnConvBlockParams, 6]
    gru: GruParams
    head1_params: AttentionPoolParams
    head2_params: AttentionPoolParams


@dataclass
class UnetEncoderStageParams:
    """A double convolution block: two convolutions, each followed by batch norm."""

    conv1: Conv2dParams
    norm1: BatchNorm2dParams
    conv2: Conv2dParams
    norm2: BatchNorm2dParams


@dataclass
class UnetEncoderParams:
    """The U-Net's three encoder stage slots; the first `stages` are used."""

    reserved: U64
    stages: Fixed[Optional[UnetEncoderStageParams], 3]


@dataclass
class ObservabilityUnet:
    """U-Net analysis network: configuration, then weights."""

    fft_size: U64
    reserved: U64
    base_channels: U64
    kernel: KernelPair
    stages: U64
    head1_outputs: U64
    head2_outputs: U64
    head1_config: AttentionPoolConfig
    head2_config: AttentionPoolConfig
    encoder: UnetEncoderParams
    bottleneck: UnetEncoderStageParams
    final_linear: LinearParams
    head1_params: AttentionPoolParams
    head2_params: AttentionPoolParams


# ---------------------------------------------------------------- speaker embedding network


@dataclass
class JasperConvBlockParams:
    """Depthwise and pointwise 1-D convolutions and their batch norm."""

    depthwise: Conv2dParams
    pointwise: Conv2dParams
    norm: BatchNorm2dParams


@dataclass
class JasperResidualParams:
    """Residual branch: pointwise 1-D convolution and batch norm."""

    pointwise: Conv2dParams
    norm: BatchNorm2dParams


@dataclass
class JasperBlockParams:
    """One encoder block: sub-blocks, squeeze-excite linears, optional residual branch."""

    reserved: U64
    sub_blocks: Fixed[Optional[JasperConvBlockParams], 3]
    se_linear1: LinearParams
    se_linear2: LinearParams
    residual: Optional[JasperResidualParams]


@dataclass
class ConvAsrEncoderParams:
    """The five encoder block slots."""

    reserved: U64
    blocks: Fixed[Optional[JasperBlockParams], 5]


@dataclass
class AttentivePoolParams:
    """Attentive statistics pooling: two pointwise convolutions around a batch norm."""

    conv1: Conv2dParams
    norm: BatchNorm2dParams
    conv2: Conv2dParams


@dataclass
class TitaNet:
    """Speaker-embedding network (fixed architecture): weights only."""

    mel_fb: Tensor
    encoder: ConvAsrEncoderParams
    pool: AttentivePoolParams
    final_norm: BatchNorm2dParams
    final_conv: Conv2dParams


@dataclass
class Passthrough:
    """The network that leaves the spectrum unchanged; no fields."""


ModelNetwork = Annotated[
    Union[AudioInsightCrnn, Passthrough, Dfn, DfnVad, FastEnhancer, ObservabilityUnet, TitaNet],
    Family("ModelNetwork")]


# ---------------------------------------------------------------- metadata


@dataclass
class StftConfig:
    """Framing of the model's spectral front end."""

    sample_rate: U32
    fft_size: U64
    window_size: U64
    window_type: WindowType
    window_symmetry: WindowSymmetry
    hop_size: U64


@dataclass
class VadConfig:
    """Default voice-activity parameters carried by a model."""

    sensitivity: F32
    minimum_speech_duration: Duration
    speech_hold_duration: Duration


@dataclass
class DynamicOaConfig:
    """Dynamic wet/dry mixing settings of the model pipeline."""

    smoothing_time: Duration
    min_speech_duration: Duration
    speech_hold_duration: Duration
    vad_threshold_low_clip: F32
    vad_threshold_max: F32
    max_dry_wet: F32
    routing_vad_threshold: F32
    routing_min_duration: Duration


@dataclass
class StreamingConfig:
    """Two values carried in analysis metadata that nothing reads."""

    reserved: Fixed[U64, 2]


@dataclass
class Enhancement:
    """Enhancement model type."""

    stft: StftConfig
    lookahead_frames: U64
    default_enhancement_level: Optional[F32] = None
    enhancement_level_scale: Optional[F32] = None
    vad: Optional[VadConfig] = None
    dynamic_oa: Optional[DynamicOaConfig] = None


@dataclass
class TseEnhancement:
    """Target-speaker enhancement model type."""

    stft: StftConfig
    lookahead_frames: U64
    reserved: U64
    default_enhancement_level: Optional[F32] = None
    enhancement_level_scale: Optional[F32] = None
    vad: Optional[VadConfig] = None
    dynamic_oa: Optional[DynamicOaConfig] = None


@dataclass
class Vad:
    """Voice-activity detection model type."""

    stft: StftConfig
    lookahead_frames: U64
    vad: VadConfig


@dataclass
class Analysis:
    """Speech-quality analysis model type."""

    stft: StftConfig
    max_frames: U64
    min_frames: U64
    risk_weights: Fixed[F32, 3]
    streaming: Optional[StreamingConfig] = None


@dataclass
class Enhancement48k:
    """Enhancement model type with fixed 48 kHz framing; no fields."""


@dataclass
class Enrollment:
    """Speaker-enrollment model type."""

    stft: StftConfig
    reserved: Fixed[U64, 4]


ModelMetadata = Annotated[
    Union[Enhancement, TseEnhancement, Vad, Analysis, Enhancement48k, Enrollment],
    Family("ModelMetadata")]

# Framing that an Enhancement48k model implies.
ENHANCEMENT_48K_STFT = StftConfig(48000, 960, 960, WindowType.Hann, WindowSymmetry.Periodic, 480)


@dataclass
class ModelContainer:
    """The whole section of a model file."""

    model_id: str
    scratch_arena_size: U64
    stack_arena_size: U64
    heap_arena_size: U64
    network: ModelNetwork
    metadata: ModelMetadata


def stft_of(metadata) -> Optional[StftConfig]:
    """The framing a metadata variant fixes (None for variants without one)."""
    if isinstance(metadata, Enhancement48k):
        return ENHANCEMENT_48K_STFT
    return getattr(metadata, "stft", None)


def f32(value: float) -> float:
    """`value` rounded to the nearest 32-bit float."""
    return float(np.float32(value))
