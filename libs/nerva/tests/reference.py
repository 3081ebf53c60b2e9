#!/usr/bin/env python3
"""Independent NumPy reference for the nerva tensor operations and layers.

Every expected output is computed here in float64 directly from the layer formulas (explicit windows
and loops, never im2col or the engine's own algorithms) from float32 random inputs and weights. The
cases are written as raw little-endian float32 files plus one JSON index that the C++ tests read:

    <out>/index.json  {"cases": [{"group", "name", "config", "tensors": {name: {"file", "shape"}}}]}

Usage: reference.py <output directory>
"""

import json
import math
import os
import sys

import numpy as np

RNG = np.random.RandomState(20240611)


def rand(*shape, low=-1.0, high=1.0):
    return RNG.uniform(low, high, size=shape).astype(np.float32)


class Writer:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.cases = []

    def add(self, group, name, config, **tensors):
        entry = {"group": group, "name": name, "config": config, "tensors": {}}
        for key, value in tensors.items():
            if value is None:
                continue
            array = np.ascontiguousarray(np.asarray(value, dtype=np.float32))
            file_name = f"{group}.{name}.{key}.f32"
            array.astype("<f4").tofile(os.path.join(self.out_dir, file_name))
            entry["tensors"][key] = {"file": file_name, "shape": list(array.shape)}
        self.cases.append(entry)

    def finish(self):
        with open(os.path.join(self.out_dir, "index.json"), "w") as f:
            json.dump({"cases": self.cases}, f, indent=1)


# ---- element-wise ----

def activation(x, kind):
    x = x.astype(np.float64)
    if kind == 0:
        return np.maximum(x, 0.0)
    if kind == 1:
        return np.where(x > 0, x, 0.01 * x)
    if kind == 2:
        erf = np.vectorize(math.erf)
        return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))
    if kind == 3:
        return 1.0 / (1.0 + np.exp(-x))
    if kind == 4:
        return x / (1.0 + np.exp(-x))
    if kind == 5:
        return (np.exp(x) - np.exp(-x)) / (np.exp(x) + np.exp(-x))
    return x


def softmax(x):
    x = x.astype(np.float64)
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


# ---- layers, from their definitions ----

def linear(x, w, b):
    y = x.astype(np.float64) @ w.astype(np.float64)
    return y if b is None else y + b


def conv2d(x, w, b, stride, padding, dilation, groups):
    """Cross-correlation of x [N, C, H, W] with w [O, C/groups, kh, kw], summed tap by tap."""
    x = x.astype(np.float64)
    w = w.astype(np.float64)
    n, c, h, wd = x.shape
    o, cg, kh, kw = w.shape
    (sh, sw), (ph, pw), (dh, dw) = stride, padding, dilation
    xp = np.pad(x, ((0, 0), (0, 0), (ph, ph), (pw, pw)))
    ho = (h + 2 * ph - dh * (kh - 1) - 1) // sh + 1
    wo = (wd + 2 * pw - dw * (kw - 1) - 1) // sw + 1
    og = o // groups
    y = np.zeros((n, o, ho, wo))
    for oc in range(o):
        g = oc // og
        for ci in range(cg):
            for i in range(kh):
                for j in range(kw):
                    window = xp[:, g * cg + ci, i * dh: i * dh + sh * (ho - 1) + 1: sh,
                                j * dw: j * dw + sw * (wo - 1) + 1: sw]
                    y[:, oc] += w[oc, ci, i, j] * window
        if b is not None:
            y[:, oc] += b[oc]
    return y


def gru(x_seq, layers, hidden, h0):
    """x_seq [T, B, in]; layers: list of (w_ih, w_hh, b_ih, b_hh); h0 [L, B, H]. Returns (y [T, B, H], hN)."""
    h = h0.astype(np.float64).copy()
    seq = x_seq.astype(np.float64)

    def sig(v):
        return 1.0 / (1.0 + np.exp(-v))

    for layer, (w_ih, w_hh, b_ih, b_hh) in enumerate(layers):
        out = np.zeros((seq.shape[0], seq.shape[1], hidden))
        for t in range(seq.shape[0]):
            gi = seq[t] @ w_ih + (0.0 if b_ih is None else b_ih)
            gh = h[layer] @ w_hh + (0.0 if b_hh is None else b_hh)
            r = sig(gi[:, :hidden] + gh[:, :hidden])
            z = sig(gi[:, hidden:2 * hidden] + gh[:, hidden:2 * hidden])
            n = np.tanh(gi[:, 2 * hidden:] + r * gh[:, 2 * hidden:])
            h[layer] = (1.0 - z) * n + z * h[layer]
            out[t] = h[layer]
        seq = out
    return seq, h


def batch_norm(x, gamma, beta, mean, var, eps, channel_axis):
    shape = [1] * x.ndim
    shape[channel_axis] = -1

    def r(v):
        return v.astype(np.float64).reshape(shape)

    return (x - r(mean)) / np.sqrt(r(var) + eps) * r(gamma) + r(beta)


def layer_norm(x, gamma, beta, eps):
    x = x.astype(np.float64)
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps)
    if gamma is not None:
        y = y * gamma
    if beta is not None:
        y = y + beta
    return y


def pool_length(size, k, s, p, d, ceil_mode):
    # Output length as deep-learning frameworks define it: the last window must start inside the
    # input or its left padding.
    numerator = size + 2 * p - d * (k - 1) - 1 + (s - 1 if ceil_mode else 0)
    out = numerator // s + 1
    if ceil_mode and (out - 1) * s >= size + p:
        out -= 1
    return out


def max_pool2d(x, kernel, stride, padding, dilation, ceil_mode):
    c, h, w = x.shape
    ho = pool_length(h, kernel[0], stride[0], padding[0], dilation[0], ceil_mode)
    wo = pool_length(w, kernel[1], stride[1], padding[1], dilation[1], ceil_mode)
    y = np.full((c, ho, wo), -np.inf)
    for oy in range(ho):
        for ox in range(wo):
            for i in range(kernel[0]):
                row = oy * stride[0] - padding[0] + i * dilation[0]
                if not 0 <= row < h:
                    continue
                for j in range(kernel[1]):
                    col = ox * stride[1] - padding[1] + j * dilation[1]
                    if 0 <= col < w:
                        y[:, oy, ox] = np.maximum(y[:, oy, ox], x[:, row, col])
    return y


def adaptive_max_pool2d(x, oh, ow):
    c, h, w = x.shape
    y = np.zeros((c, oh, ow))
    for i in range(oh):
        r0, r1 = (i * h) // oh, -((-(i + 1) * h) // oh)
        for j in range(ow):
            c0, c1 = (j * w) // ow, -((-(j + 1) * w) // ow)
            y[:, i, j] = x[:, r0:r1, c0:c1].max(axis=(1, 2))
    return y


# ---- case tables ----

def ops_cases(wr):
    for shape, d1, d2 in [((5, 7), 0, 1), ((2, 3, 5), 0, 2), ((2, 3, 5, 7), 1, 3), ((3, 1, 13), 1, 2)]:
        x = rand(*shape)
        wr.add("transpose", "x".join(map(str, shape)) + f"_{d1}{d2}", {"dim1": d1, "dim2": d2},
               input=x, expected=np.swapaxes(x, d1, d2))
    for shape, order in [((2, 3, 5, 7), (0, 2, 3, 1)), ((3, 5, 7), (2, 0, 1)), ((1, 2, 11, 13), (0, 1, 3, 2)),
                         ((5, 7, 2, 3), (3, 2, 1, 0)), ((11, 13), (1, 0))]:
        x = rand(*shape)
        wr.add("permute", "x".join(map(str, shape)) + "_" + "".join(map(str, order)), {"order": list(order)},
               input=x, expected=np.transpose(x, order))
    for sa, sb, dim in [((2, 3), (2, 5), -1), ((3, 5, 7), (3, 2, 7), 1), ((2, 3, 4), (1, 3, 4), 0),
                        ((1, 2, 5, 3), (1, 2, 7, 3), 2), ((11,), (13,), 0)]:
        a, b = rand(*sa), rand(*sb)
        wr.add("concat", "x".join(map(str, sa)) + "_" + "x".join(map(str, sb)) + f"_d{dim}", {"dim": dim},
               a=a, b=b, expected=np.concatenate([a, b], axis=dim))
    for shape, (left, right, top, bottom) in [((3, 5, 7), (1, 2, 0, 1)), ((5, 7), (0, 0, 2, 3)),
                                              ((2, 3, 5, 7), (3, 1, 1, 2)), ((11,), (2, 3, 0, 0))]:
        x = rand(*shape)
        widths = [(0, 0)] * (len(shape) - 2) + ([(top, bottom)] if len(shape) >= 2 else []) + [(left, right)]
        wr.add("pad", "x".join(map(str, shape)), {"left": left, "right": right, "top": top, "bottom": bottom},
               input=x, expected=np.pad(x, widths))
    for shape in [(5, 7), (2, 3, 13), (11,), (2, 1, 3, 5)]:
        x = rand(*shape, low=-6, high=6)
        wr.add("softmax", "x".join(map(str, shape)), {}, input=x, expected=softmax(x))
    for sa, sb in [((5, 7), (7, 11)), ((2, 5, 7), (2, 7, 3)), ((2, 3, 5, 7), (7, 13)), ((1, 13), (13, 1)),
                   ((3, 2, 11, 5), (3, 1, 5, 7))]:
        a, b = rand(*sa), rand(*sb)
        wr.add("matmul", "x".join(map(str, sa)) + "_" + "x".join(map(str, sb)), {},
               a=a, b=b, expected=a.astype(np.float64) @ b.astype(np.float64))
    names = ["relu", "leaky_relu", "gelu", "sigmoid", "silu", "tanh", "linear"]
    for kind, name in enumerate(names):
        for shape in [(5, 13), (2, 3, 7)]:
            x = rand(*shape, low=-4, high=4)
            wr.add("activation", f"{name}_" + "x".join(map(str, shape)), {"activation": kind},
                   input=x, expected=activation(x, kind))


def linear_cases(wr):
    for name, shape, out, bias in [("2d_bias", (5, 7), 11, True), ("3d_nobias", (2, 5, 7), 13, False),
                                   ("1d", (7,), 5, True), ("4d", (2, 3, 5, 7), 11, True),
                                   ("grouped_step", (1, 32), 32, True), ("wide", (3, 64), 96, False)]:
        x = rand(*shape)
        w = rand(shape[-1], out)
        b = rand(out) if bias else None
        wr.add("linear", name, {"output_size": out}, input=x, weight=w, bias=b, expected=linear(x, w, b))


def conv_cases(wr):
    # name, input shape, out channels, kernel, stride, padding, dilation, groups, bias
    table = [
        ("k3_pad1", (4, 5, 7), 6, (3, 3), (1, 1), (1, 1), (1, 1), 1, True),
        ("k3_stride2_h5", (3, 5, 11), 4, (3, 3), (2, 2), (1, 1), (1, 1), 1, True),
        ("groups2_batched", (2, 4, 7, 13), 6, (2, 3), (1, 2), (0, 1), (1, 1), 2, True),
        ("depthwise_dilated", (6, 5, 11), 6, (2, 3), (1, 1), (1, 2), (1, 2), 6, False),
        ("pointwise", (8, 5, 7), 5, (1, 1), (1, 1), (0, 0), (1, 1), 1, True),
        ("pointwise_batched", (3, 8, 1, 13), 5, (1, 1), (1, 1), (0, 0), (1, 1), 1, False),
        ("pointwise_groups4", (8, 3, 5), 12, (1, 1), (1, 1), (0, 0), (1, 1), 4, True),
        ("pointwise_stride2", (3, 7, 11), 4, (1, 1), (2, 2), (0, 0), (1, 1), 1, True),
        ("row3_pad", (5, 1, 13), 7, (1, 3), (1, 1), (0, 1), (1, 1), 1, True),
        ("row3_stride2", (5, 3, 11), 7, (1, 3), (2, 2), (0, 1), (1, 1), 1, False),
        ("row3_depthwise", (5, 2, 13), 5, (1, 3), (1, 1), (0, 1), (1, 1), 5, True),
        ("dilated_k3", (3, 11, 13), 4, (3, 3), (1, 1), (2, 2), (2, 2), 1, True),
        ("streaming_2x3", (1, 16, 2, 32), 16, (2, 3), (1, 2), (0, 1), (1, 1), 1, True),
        ("k5x7", (2, 13, 11), 3, (5, 7), (1, 1), (0, 3), (1, 1), 1, True),
        # Depthwise layers take the direct filter; one input channel fanned out goes through im2col.
        ("row3_depthwise_stride2", (7, 1, 13), 7, (1, 3), (1, 2), (0, 1), (1, 1), 7, True),
        ("depthwise_batched_k3", (2, 5, 3, 11), 5, (3, 3), (1, 1), (1, 1), (1, 1), 5, False),
        ("fan_out_one_channel", (1, 3, 13), 11, (3, 3), (1, 1), (0, 1), (1, 1), 1, True),
        ("multiplier_groups2", (2, 3, 7), 6, (3, 3), (1, 2), (0, 1), (1, 1), 2, True),
        ("depthwise_1x1", (5, 3, 7), 5, (1, 1), (1, 1), (0, 0), (1, 1), 5, True),
        ("depthwise_dilated_strided", (3, 7, 13), 6, (2, 3), (2, 3), (1, 2), (2, 2), 3, False),
        # Fewer positions than output channels: the channel-major product.
        ("pointwise_few_positions", (7, 1, 5), 13, (1, 1), (1, 1), (0, 0), (1, 1), 1, True),
        ("pointwise_few_positions_2d", (2, 5, 3, 3), 11, (1, 1), (1, 1), (0, 0), (1, 1), 1, False),
    ]
    for name, shape, out, kernel, stride, padding, dilation, groups, bias in table:
        x = rand(*shape)
        c = shape[-3]
        w = rand(out, c // groups, *kernel)
        b = rand(out) if bias else None
        x4 = x if x.ndim == 4 else x[None]
        y = conv2d(x4, w, b, stride, padding, dilation, groups)
        y = y if x.ndim == 4 else y[0]
        config = {"in_channels": c, "out_channels": out, "kernel": list(kernel), "stride": list(stride),
                  "padding": list(padding), "dilation": list(dilation), "groups": groups}
        wr.add("conv2d", name, config, input=x, weight=w, bias=b, expected=y)

    table1d = [
        ("k3_pad1", (4, 13), 6, 3, 1, 1, 1, 1, True),
        ("batched_s2_d2_g2", (2, 4, 11), 6, 3, 2, 2, 2, 2, True),
        ("k1", (5, 7), 3, 1, 1, 0, 1, 1, False),
        ("k5", (3, 17), 2, 5, 1, 2, 1, 1, True),
    ]
    for name, shape, out, k, s, p, d, groups, bias in table1d:
        x = rand(*shape)
        c = shape[-2]
        w = rand(out, c // groups, k)
        b = rand(out) if bias else None
        x4 = (x if x.ndim == 3 else x[None])[:, :, None, :]
        y = conv2d(x4, w[:, :, None, :], b, (1, s), (0, p), (1, d), groups)[:, :, 0, :]
        y = y if x.ndim == 3 else y[0]
        config = {"in_channels": c, "out_channels": out, "kernel": k, "stride": s, "padding": p,
                  "dilation": d, "groups": groups}
        wr.add("conv1d", name, config, input=x, weight=w, bias=b, expected=y)


def gru_cases(wr):
    # name, input size, hidden, layers, bias flag, biases present per layer, batch_first, shape, initial state
    table = [
        ("one_layer_2d", 5, 7, 1, True, [True], False, (6, 5), False),
        ("two_layers_batch_first", 11, 13, 2, True, [True, True], True, (3, 4, 11), True),
        ("three_layers_time_major_nobias", 7, 5, 3, False, [False, False, False], False, (5, 2, 7), True),
        ("four_layers_flagless_bias", 8, 8, 4, False, [False, True, False, True], True, (1, 3, 8), False),
        ("streaming_h256", 256, 256, 1, True, [True], True, (1, 4, 256), True),
    ]
    for name, n_in, hidden, n_layers, bias_flag, biases, batch_first, shape, with_state in table:
        x = rand(*shape)
        layers, tensors = [], {}
        for layer in range(n_layers):
            width = n_in if layer == 0 else hidden
            scale = 1.0 / math.sqrt(hidden)
            w_ih = rand(width, 3 * hidden) * scale
            w_hh = rand(hidden, 3 * hidden) * scale
            b_ih = rand(3 * hidden) * scale if biases[layer] else None
            b_hh = rand(3 * hidden) * scale if biases[layer] else None
            layers.append((w_ih, w_hh, b_ih, b_hh))
            tensors.update({f"w_ih{layer}": w_ih, f"w_hh{layer}": w_hh,
                            f"b_ih{layer}": b_ih, f"b_hh{layer}": b_hh})
        batch = 1 if x.ndim == 2 else (shape[0] if batch_first else shape[1])
        h0 = rand(n_layers, batch, hidden) if with_state else np.zeros((n_layers, batch, hidden), np.float32)
        if x.ndim == 2:
            seq = x[:, None, :]
        else:
            seq = np.swapaxes(x, 0, 1) if batch_first else x
        y, h_n = gru(seq, layers, hidden, h0)
        if x.ndim == 2:
            y = y[:, 0, :]
        elif batch_first:
            y = np.swapaxes(y, 0, 1)
        config = {"input_size": n_in, "hidden_size": hidden, "num_layers": n_layers, "bias": bias_flag,
                  "batch_first": batch_first}
        wr.add("gru", name, config, input=x, state=h0 if with_state else None, expected=y, expected_state=h_n,
               **tensors)


def norm_cases(wr):
    for name, shape, eps in [("4d", (2, 5, 3, 7), 1e-5), ("single_image", (1, 3, 1, 13), 1e-5)]:
        c = shape[1]
        x, g, b, m, v = rand(*shape), rand(c), rand(c), rand(c), rand(c, low=0.2, high=2.0)
        wr.add("batch_norm2d", name, {"channels": c, "epsilon": eps}, input=x, weight=g, bias=b,
               running_mean=m, running_var=v, expected=batch_norm(x, g, b, m, v, eps, 1))
    for name, shape, eps in [("2d", (5, 13), 1e-5), ("3d", (3, 5, 11), 1e-3)]:
        axis = len(shape) - 2
        c = shape[axis]
        x, g, b, m, v = rand(*shape), rand(c), rand(c), rand(c), rand(c, low=0.2, high=2.0)
        wr.add("batch_norm1d", name, {"channels": c, "epsilon": eps}, input=x, weight=g, bias=b,
               running_mean=m, running_var=v, expected=batch_norm(x, g, b, m, v, eps, axis))
    for name, shape, has_w, has_b, eps in [("2d_affine", (5, 13), True, True, 1e-5),
                                           ("3d_plain", (2, 3, 7), False, False, 1e-5),
                                           ("4d_weight_only", (2, 3, 4, 11), True, False, 1e-6),
                                           ("1d_bias_only", (13,), False, True, 1e-5)]:
        n = shape[-1]
        x = rand(*shape, low=-3, high=5)
        g = rand(n) if has_w else None
        b = rand(n) if has_b else None
        wr.add("layer_norm", name, {"size": n, "epsilon": eps}, input=x, weight=g, bias=b,
               expected=layer_norm(x, g, b, eps))


def pool_cases(wr):
    table = [
        ("k2_s2_floor", (3, 7, 11), (2, 2), (2, 2), (0, 0), (1, 1), False),
        ("k2_s2_ceil_w5", (2, 4, 5), (2, 2), (2, 2), (0, 0), (1, 1), True),
        ("k3_s2_p1_ceil", (2, 7, 10), (3, 3), (2, 2), (1, 1), (1, 1), True),
        ("dilated", (2, 9, 11), (2, 3), (1, 2), (0, 1), (2, 2), False),
        ("k2x3_s1x2_ceil", (3, 5, 13), (2, 3), (1, 2), (1, 1), (1, 1), True),
    ]
    for name, shape, k, s, p, d, ceil_mode in table:
        x = rand(*shape)
        config = {"kernel": list(k), "stride": list(s), "padding": list(p), "dilation": list(d),
                  "ceil_mode": ceil_mode}
        wr.add("max_pool2d", name, config, input=x, expected=max_pool2d(x, k, s, p, d, ceil_mode))
    for name, shape, oh, ow in [("5x7_to_3x3", (3, 5, 7), 3, 3), ("11x13_to_4x5", (2, 11, 13), 4, 5),
                                ("identity", (2, 5, 5), 5, 5), ("7x3_to_2x1", (1, 7, 3), 2, 1),
                                ("upsample", (2, 3, 2), 5, 4)]:
        x = rand(*shape)
        wr.add("adaptive_max_pool2d", name, {"out_height": oh, "out_width": ow}, input=x,
               expected=adaptive_max_pool2d(x, oh, ow))


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    wr = Writer(out_dir)
    ops_cases(wr)
    linear_cases(wr)
    conv_cases(wr)
    gru_cases(wr)
    norm_cases(wr)
    pool_cases(wr)
    wr.finish()


if __name__ == "__main__":
    main()
