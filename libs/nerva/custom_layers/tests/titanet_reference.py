"""Independent NumPy model of the speaker embedding network, written from its formulas.

Float64 throughout from the float32 weights of a `TitaNet` record; convolutions as explicit sums over
their taps. Features are [channels, frames].

    embedding(record, frames)  complex frames [T, bins] -> (unit embedding [192], raw embedding [192])
"""

from __future__ import annotations

import numpy as np

import dfn_reference as ref
from tools.zavmodel.records import TitaNet

# Fixed architecture: (sub-blocks, kernel, residual) of the five blocks.
BLOCKS = ((1, 3, False), (3, 7, True), (3, 11, True), (3, 15, True), (1, 1, False))
JASPER_EPSILON = 1e-3
NORM_EPSILON = 1e-5
LOG_FLOOR = 2.0 ** -24
LN10 = 2.3025851
STD_FLOOR = 1e-5
VARIANCE_FLOOR = 1e-10

PARAMS_MISSING = "Params should exist"
RESIDUAL_MISSING = "JasperBlock residual params should exist"


def check_structure(record: TitaNet) -> None:
    """Every block, every sub-block of the layout and every residual branch must be present."""
    for params, (subs, _, residual) in zip(record.encoder.blocks, BLOCKS):
        if params is None or any(s is None for s in params.sub_blocks[:subs]):
            raise ref.BuildError(PARAMS_MISSING)
        if residual and params.residual is None:
            raise ref.BuildError(RESIDUAL_MISSING)


def mel_features(frames: np.ndarray, mel_fb: np.ndarray) -> np.ndarray:
    """Complex frames [T, bins] -> normalised log-mel features [bands, T]."""
    power = np.abs(frames.astype(np.complex128)).T ** 2  # [bins, T]
    x = np.log10(mel_fb @ power + LOG_FLOOR) * LN10
    if x.shape[1] == 1:
        return np.zeros_like(x)
    mean = x.mean(axis=1, keepdims=True)
    std = np.sqrt(((x - mean) ** 2).sum(axis=1, keepdims=True) / (x.shape[1] - 1)) + STD_FLOOR
    return (x - mean) / std


def conv1d(x: np.ndarray, params, groups: int = 1, dilation: int = 1) -> np.ndarray:
    """Stride-1 convolution of [C, T] with zero padding dilation·(k − 1)/2 on both sides."""
    weight = ref.as_f64(params.weight)  # [out, in / groups, k]
    out_ch, per_group, kernel = weight.shape
    pad = dilation * (kernel - 1) // 2
    padded = np.pad(x, ((0, 0), (pad, pad)))
    frames = x.shape[1]
    outs_per_group = out_ch // groups
    y = np.zeros((out_ch, frames))
    for g in range(groups):
        xs = padded[g * per_group:(g + 1) * per_group]
        ws = weight[g * outs_per_group:(g + 1) * outs_per_group]
        for j in range(kernel):
            shifted = xs[:, j * dilation:j * dilation + frames]
            y[g * outs_per_group:(g + 1) * outs_per_group] += ws[:, :, j] @ shifted
    if params.bias is not None:
        y += ref.as_f64(params.bias)[:, None]
    return y


def depthwise(x: np.ndarray, params) -> np.ndarray:
    """Per-channel convolution of [C, T] (groups = C), same length."""
    weight = ref.as_f64(params.weight)[:, 0, :]  # [C, k]
    kernel = weight.shape[1]
    pad = (kernel - 1) // 2
    padded = np.pad(x, ((0, 0), (pad, pad)))
    y = sum(weight[:, j:j + 1] * padded[:, j:j + x.shape[1]] for j in range(kernel))
    if params.bias is not None:
        y = y + ref.as_f64(params.bias)[:, None]
    return y


def batch_norm(x: np.ndarray, params, epsilon: float) -> np.ndarray:
    """Inference batch norm of [C, T]."""
    def column(t):
        return ref.as_f64(t)[:, None]
    return (x - column(params.running_mean)) / np.sqrt(column(params.running_var) + epsilon) * column(
        params.weight) + column(params.bias)


def jasper_block(x: np.ndarray, params, sub_blocks: int) -> np.ndarray:
    y = x
    for i in range(sub_blocks):
        sub = params.sub_blocks[i]
        if i > 0:
            y = np.maximum(y, 0.0)
        y = batch_norm(conv1d(depthwise(y, sub.depthwise), sub.pointwise), sub.norm, JASPER_EPSILON)
    s = y.mean(axis=1)
    s = ref.sigmoid(ref.linear(np.maximum(ref.linear(s, params.se_linear1), 0.0), params.se_linear2))
    y = y * s[:, None]
    if params.residual is not None:
        y = y + batch_norm(conv1d(x, params.residual.pointwise), params.residual.norm, JASPER_EPSILON)
    return np.maximum(y, 0.0)


def attentive_pool(x: np.ndarray, params) -> np.ndarray:
    """[C, T] -> [2C]."""
    frames = x.shape[1]
    mean = x.mean(axis=1, keepdims=True)
    std = np.sqrt(np.maximum(((x - mean) ** 2).sum(axis=1, keepdims=True) / frames, VARIANCE_FLOOR))
    h = np.concatenate([x, np.repeat(mean, frames, axis=1), np.repeat(std, frames, axis=1)])
    a = conv1d(np.tanh(batch_norm(np.maximum(conv1d(h, params.conv1), 0.0), params.norm, NORM_EPSILON)),
               params.conv2)
    a = np.exp(a - a.max(axis=1, keepdims=True))
    alpha = a / a.sum(axis=1, keepdims=True)
    mu = (alpha * x).sum(axis=1)
    sigma = np.sqrt(np.maximum((alpha * (x - mu[:, None]) ** 2).sum(axis=1), VARIANCE_FLOOR))
    return np.concatenate([mu, sigma])


def embedding(record: TitaNet, frames: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Complex frames [T, bins] -> (the embedding as the network returns it, the raw embedding)."""
    check_structure(record)
    x = mel_features(frames, ref.as_f64(record.mel_fb))
    for params, (subs, _, _) in zip(record.encoder.blocks, BLOCKS):
        x = jasper_block(x, params, subs)
    pooled = attentive_pool(x, record.pool)[:, None]
    raw = conv1d(batch_norm(pooled, record.final_norm, NORM_EPSILON), record.final_conv)[:, 0]
    norm = np.sqrt((raw ** 2).sum())
    if norm == 0 or not np.isfinite(norm):
        return raw, raw
    return raw / norm, raw
