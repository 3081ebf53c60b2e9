"""Writer-made models with 10 ms framing at 16 kHz (random weights) for the tests of the evaluation and the
command-line tool: they run the whole deep-filter road at the shipped models' framing."""

from __future__ import annotations

import numpy as np

from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import Duration, Enhancement, ModelContainer, Passthrough, Vad, VadConfig

RATE = 16000
FFT = 320
HOP = 160
# The deep-filter networks below need more than the small fixtures' arenas.
SCRATCH_ARENA = 512 * 1024
STACK_ARENA = 2 * 1024 * 1024
HEAP_ARENA = 2 * 1024 * 1024
_FRAMING = dict(fft_size=FFT, hop_size=HOP, nb_erb=16, nb_df=24)
VAD_DEFAULTS = VadConfig(0.5, Duration(0, 50_000_000), Duration(0, 200_000_000))


def _container(model_id: str, network, metadata) -> ModelContainer:
    return ModelContainer(model_id, SCRATCH_ARENA, STACK_ARENA, HEAP_ARENA, network, metadata)


def passthrough(rate: int = RATE) -> ModelContainer:
    """Passthrough with 10 ms hops at `rate`: at that rate the output is the input, delayed by the reported
    delay; at other rates the virtual-rate STFT band-limits it to the model's band."""
    hop = rate // 100
    metadata = Enhancement(fixtures.stft(rate, 2 * hop, hop), 0)
    return _container(f"passthrough-{rate}-test", Passthrough(), metadata)


def dfn(seed: int, vad_head: bool) -> ModelContainer:
    """A random-weight deep-filter enhancer, with or without a VAD head."""
    network = builders.random_dfn(np.random.default_rng(seed), **_FRAMING,
                                  vad=builders.SMALL_VAD_CONFIG if vad_head else None)
    return _container(f"dfn-16k-test-{seed}", network,
                      Enhancement(fixtures.stft(RATE, FFT, HOP), network.df_lookahead))


def dfn_vad(seed: int) -> ModelContainer:
    """A random-weight deep-filter voice detector."""
    network = builders.random_dfn_vad(np.random.default_rng(seed), **_FRAMING)
    return _container(f"dfnvad-16k-test-{seed}", network,
                      Vad(fixtures.stft(RATE, FFT, HOP), network.df_lookahead, VAD_DEFAULTS))
