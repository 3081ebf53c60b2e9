"""STFT framing of the engine, overlap-add synthesis and the training losses."""

from __future__ import annotations

import torch
import torch.nn.functional as F

# Resolutions (FFT size, hop) of the multi-resolution STFT loss at 16 kHz.
RESOLUTIONS = ((512, 128), (256, 64), (128, 32))
COMPRESSION = 0.3


def hann(n: int) -> torch.Tensor:
    return torch.hann_window(n, periodic=True)


class EngineStft:
    """Analysis as the engine does it: frames ending at each hop, zeros before the signal, periodic
    Hann window as long as the FFT, unnormalised transform. Synthesis by weighted overlap-add."""

    def __init__(self, fft_size: int, hop: int):
        self.fft_size, self.hop = fft_size, hop
        self.window = hann(fft_size)
        overlap = torch.stack([(self.window[j::hop] ** 2).sum() for j in range(hop)])
        self.synthesis = self.window / overlap[torch.arange(fft_size) % hop]

    def analyze(self, audio: torch.Tensor) -> torch.Tensor:
        """[B, samples] -> complex [B, samples // hop, bins]."""
        padded = F.pad(audio, (self.fft_size - self.hop, 0))
        spec = torch.stft(padded, self.fft_size, self.hop, window=self.window, center=False,
                          return_complex=True)
        return spec.transpose(1, 2)

    def synthesize(self, spec: torch.Tensor) -> torch.Tensor:
        """Complex [B, T, bins] -> [B, T * hop] (the samples of frame k end at (k + 1) * hop)."""
        frames = torch.fft.irfft(spec, self.fft_size, dim=-1) * self.synthesis  # [B, T, N]
        b, t, n = frames.shape
        out = F.fold(frames.transpose(1, 2), (1, (t - 1) * self.hop + n), (1, n), stride=(1, self.hop))
        return out.reshape(b, -1)[:, n - self.hop:]


def magnitude(spec: torch.Tensor) -> torch.Tensor:
    return torch.sqrt(spec.real ** 2 + spec.imag ** 2 + 1e-12)


def compressed_spectral(pred: torch.Tensor, target: torch.Tensor, asymmetric: float = 0.0) -> torch.Tensor:
    """Per-example loss on magnitude^c and on the complex spectrum with compressed magnitude.

    `asymmetric` > 0 adds that weight of the squared shortfall where the output magnitude is below the
    target's: removing speech costs more than leaving noise.
    """
    # |z| formed with an epsilon inside the root: torch's complex abs has a 0/0 gradient at exact zeros
    # (digital silence gives exact zeros), which turns the whole update into NaN.
    pm, tm = magnitude(pred), magnitude(target)
    pc, tc = pm ** COMPRESSION, tm ** COMPRESSION
    dims = tuple(range(1, pred.dim()))
    loss = ((pc - tc) ** 2).mean(dims) + (((pred / pm) * pc - (target / tm) * tc).abs() ** 2).mean(dims)
    if asymmetric:
        loss = loss + asymmetric * (torch.relu(tc - pc) ** 2).mean(dims)
    return loss


def multi_resolution(pred: torch.Tensor, target: torch.Tensor) -> torch.Tensor:
    """Per-example compressed spectral loss averaged over RESOLUTIONS (time signals [B, samples])."""
    total = 0.0
    for fft_size, hop in RESOLUTIONS:
        window = hann(fft_size)
        p = torch.stft(pred, fft_size, hop, window=window, return_complex=True)
        t = torch.stft(target, fft_size, hop, window=window, return_complex=True)
        total = total + compressed_spectral(p, t)
    return total / len(RESOLUTIONS)


def si_sdr(estimate: torch.Tensor, reference: torch.Tensor) -> torch.Tensor:
    """Scale-invariant SDR in dB per example ([B, samples])."""
    reference = reference - reference.mean(-1, keepdim=True)
    estimate = estimate - estimate.mean(-1, keepdim=True)
    alpha = (estimate * reference).sum(-1, keepdim=True) / ((reference ** 2).sum(-1, keepdim=True) + 1e-9)
    target = alpha * reference
    return 10 * torch.log10((target ** 2).sum(-1) / (((estimate - target) ** 2).sum(-1) + 1e-9) + 1e-9)
