"""Deep-filter enhancement models for the asynchronous classes' tests and benchmarks, written by the
project's model writer with random weights."""

import numpy as np

from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import Enhancement, KernelPair, ModelContainer

MODEL_RATE = 16000
# Generous for every configuration used with these models.
ARENA_BYTES = 1024 * 1024
# A deep-filter network of the shipped size at 16 kHz (10 ms hops, 161 bins).
SHIPPED_SIZE = dict(fft_size=320, hop_size=160, nb_erb=32, nb_df=96, df_order=5, df_lookahead=2,
                    conv_lookahead=2, conv_kernel_inp=KernelPair(3, 3), conv_kernel=KernelPair(1, 3),
                    conv_ch=16, emb_hidden_dim=128, erb_dec_gru_layers=2, df_gru_layers=2, lin_groups=8)


def dfn_container(seed: int = 11, **overrides) -> ModelContainer:
    """An enhancement model around a random deep-filter network (the builders' small one by default)."""
    record = builders.random_dfn(np.random.default_rng(seed), **overrides)
    stft = fixtures.stft(MODEL_RATE, record.fft_size, record.hop_size)
    return ModelContainer("dfn-async", ARENA_BYTES, ARENA_BYTES, ARENA_BYTES, record,
                          Enhancement(stft, record.df_lookahead))


def speech_like(frames: int, seed: int = 5) -> np.ndarray:
    """Two tones and noise at speech level."""
    rng = np.random.default_rng(seed)
    n = np.arange(frames)
    tones = (0.3 * np.sin(2 * np.pi * 440 * n / MODEL_RATE)
             + 0.2 * np.sin(2 * np.pi * 1900 * n / MODEL_RATE + 1))
    return (tones + 0.1 * rng.standard_normal(frames)).astype(np.float32)
