#!/usr/bin/env python3
"""Reference short-time analysis and overlap-add synthesis at a virtual sample rate, written directly
from the formulas with NumPy (float64 FFTs over float32 data), independent of the C++ implementation.

For every case it writes raw little-endian float32 files and lists them in index.json:
  <case>.input.f32            T*E input samples, the hops fed to analysis
  <case>.analysis_window.f32  N points, Hann window of W points centred in N
  <case>.synthesis_window.f32 N points, analysis window / overlap sum / N (0 where the sum <= 1e-10)
  <case>.analysis.f32         T*M complex (re, im), the model-rate spectrum after every hop
  <case>.synthesis_input.f32  T*M complex, a modified model spectrum handed to synthesis
  <case>.synthesis_output.f32 T*E samples, the synthesized output for synthesis_input
"""

import argparse
import json
import os

import numpy as np

PERIODIC, SYMMETRIC = 0, 1
TWO_PI_F32 = np.float32(6.2831855)


def derive(model, rate):
    m = model["sample_rate"]
    n = rate * model["fft_size"] // m
    e = rate * model["hop_size"] // m
    w = min(max(rate * model["window_size"] // m, 1), n)
    u = n // 2 + 1
    mb = model["fft_size"] // 2 + 1
    return {
        "fft_size": n,
        "hop_size": e,
        "window_size": w,
        "freq_bins": u,
        "model_bins": mb,
        "shared_bins": min(u, mb),
        "to_model_factor": float(np.float32(model["fft_size"]) / np.float32(n)),
        "from_model_factor": float(np.float32(n) / np.float32(model["fft_size"])),
    }


def hann(symmetry, w, n):
    """W-point Hann window in float32, centred in an n-point array of zeros."""
    out = np.zeros(n, dtype=np.float32)
    if w == 1:
        points = np.ones(1, dtype=np.float32)
    else:
        d = np.float32(w if symmetry == PERIODIC else w - 1)
        i = np.arange(w, dtype=np.float32)
        points = np.float32(0.5) - np.float32(0.5) * np.cos(TWO_PI_F32 * i / d)
    start = (n - w) // 2
    out[start:start + w] = points
    return out


def synthesis(analysis, hop):
    a = analysis.astype(np.float64)
    n = len(a)
    sums = np.zeros(hop)
    for i in range(n):
        sums[i % hop] += a[i] * a[i]
    s = sums[np.arange(n) % hop]
    safe = np.where(s > 1e-10, s, 1.0)
    return np.where(s > 1e-10, a / safe, 0.0) / n


def analyze_all(x, window, d):
    """Model-rate spectrum after each hop: rfft of the last N samples (zeros before the signal)."""
    n, e, c, mb = d["fft_size"], d["hop_size"], d["shared_bins"], d["model_bins"]
    hops = len(x) // e
    padded = np.concatenate([np.zeros(n), x.astype(np.float64)])
    out = np.zeros((hops, mb), dtype=np.complex128)
    for t in range(hops):
        frame = padded[(t + 1) * e:(t + 1) * e + n]
        spectrum = np.fft.rfft(frame * window.astype(np.float64))
        out[t, :c] = spectrum[:c] * d["to_model_factor"]
    return out


def synthesize_all(model_spectra, synth_window, d):
    """Weighted overlap-add of the inverse FFT of each caller-rate spectrum; hop t is acc[tE : tE+E]."""
    n, e, c, u = d["fft_size"], d["hop_size"], d["shared_bins"], d["freq_bins"]
    hops = model_spectra.shape[0]
    acc = np.zeros((hops - 1) * e + n)
    for t in range(hops):
        caller = np.zeros(u, dtype=np.complex128)
        caller[:c] = model_spectra[t, :c] * d["from_model_factor"]
        # DC, and for even N the Nyquist bin, are real for a real signal.
        caller[0] = caller[0].real
        if n % 2 == 0:
            caller[u - 1] = caller[u - 1].real
        frame = np.fft.irfft(caller, n=n) * n * synth_window
        acc[t * e:t * e + n] += frame
    return np.concatenate([acc[t * e:t * e + e] for t in range(hops)])


def modify(spectra, rng):
    """A spectrum the model might hand back: a smooth gain plus complex noise on every bin and an extra
    imaginary part on bin 0. Synthesis must drop the imaginary parts of DC and, for even N, of the
    Nyquist bin, and keep that of the last bin for odd N, where it is an ordinary frequency."""
    hops, mb = spectra.shape
    k = np.arange(mb)
    gain = 0.6 + 0.4 * np.cos(np.pi * k / mb)
    out = spectra * gain
    out += (rng.standard_normal((hops, mb)) + 1j * rng.standard_normal((hops, mb))) * 0.05
    out[:, 0] += 0.75j
    return out


def signal(rate, samples, rng):
    t = np.arange(samples) / rate
    x = 0.3 * rng.standard_normal(samples) + 0.4 * np.sin(2 * np.pi * 1000.0 * t)
    return x.astype(np.float32)


def model(rate, fft, window, hop, symmetry):
    return {"sample_rate": rate, "fft_size": fft, "window_size": window, "hop_size": hop,
            "window_symmetry": symmetry}


def cases():
    big = model(48000, 960, 960, 480, PERIODIC)
    for r in (8000, 16000, 22050, 44100, 48000, 96000, 192000):
        yield big, r
    big_symmetric = model(48000, 960, 960, 480, SYMMETRIC)
    for r in (22050, 48000, 96000):
        yield big_symmetric, r
    small = model(16000, 320, 320, 160, PERIODIC)
    for r in (8000, 16000, 22050, 44100, 48000):
        yield small, r
    short_window = model(48000, 512, 320, 128, SYMMETRIC)
    for r in (16000, 44100, 48000):
        yield short_window, r
    yield model(48000, 512, 320, 128, PERIODIC), 48000
    # Odd and tiny framings: N = 13 and 7, N = 8 at 11025 Hz, a one-point window, and a window shorter
    # than the hop (phases with a zero overlap sum).
    yield model(16000, 13, 11, 5, SYMMETRIC), 16000
    yield model(16000, 13, 11, 5, SYMMETRIC), 11025
    yield model(16000, 7, 5, 3, PERIODIC), 16000
    yield model(16000, 5, 1, 1, PERIODIC), 16000
    yield model(16000, 16, 4, 8, PERIODIC), 16000


def case_name(mdl, rate):
    sym = "periodic" if mdl["window_symmetry"] == PERIODIC else "symmetric"
    return "m{sample_rate}_fft{fft_size}_win{window_size}_hop{hop_size}_".format(**mdl) + f"{sym}_r{rate}"


def write(path, array):
    np.ascontiguousarray(array, dtype="<f4").tofile(path)


def complex_to_f32(spectra):
    return np.stack([spectra.real, spectra.imag], axis=-1).reshape(-1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = np.random.default_rng(20240611)
    index = []
    for mdl, rate in cases():
        d = derive(mdl, rate)
        name = case_name(mdl, rate)
        hops = -(-d["fft_size"] // d["hop_size"]) + 6
        x = signal(rate, hops * d["hop_size"], rng)
        window = hann(mdl["window_symmetry"], d["window_size"], d["fft_size"])
        synth_window = synthesis(window, d["hop_size"])
        spectra = analyze_all(x, window, d)
        modified = modify(spectra, rng)
        # Synthesis reads its input as float32, so the reference synthesizes exactly those values.
        modified_f32 = complex_to_f32(modified).astype(np.float32).astype(np.float64)
        modified = modified_f32[0::2] + 1j * modified_f32[1::2]
        output = synthesize_all(modified.reshape(hops, d["model_bins"]), synth_window, d)
        files = {
            "input": x,
            "analysis_window": window,
            "synthesis_window": synth_window,
            "analysis": complex_to_f32(spectra),
            "synthesis_input": modified_f32,
            "synthesis_output": output,
        }
        entry = {"name": name, "model": mdl, "caller_rate": rate, "hops": hops, "derived": d, "files": {}}
        for key, data in files.items():
            file_name = f"{name}.{key}.f32"
            write(os.path.join(args.out, file_name), data)
            entry["files"][key] = file_name
        index.append(entry)
    with open(os.path.join(args.out, "index.json"), "w") as f:
        json.dump({"cases": index}, f, indent=1)


if __name__ == "__main__":
    main()
