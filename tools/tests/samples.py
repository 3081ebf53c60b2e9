"""Containers shared by the tests."""

import numpy as np

from tools.zavmodel import builders
from tools.zavmodel import records as r

STFT = r.StftConfig(16000, 32, 32, r.WindowType.Hann, r.WindowSymmetry.Periodic, 16)


def passthrough(model_id: str = "passthrough") -> r.ModelContainer:
    """An Enhancement model without weights."""
    return r.ModelContainer(model_id, 64, 128, 256, r.Passthrough(), r.Enhancement(STFT, 0))


def one_tensor(values: np.ndarray, model_id: str = "one-tensor") -> r.ModelContainer:
    """A TitaNet-shaped container whose mel filterbank is `values` and whose other tensors are tiny."""
    tiny = np.ones(1, dtype=np.float32)
    norm = r.BatchNorm2dParams(tiny, tiny, tiny, tiny)
    conv = r.Conv2dParams(tiny)
    network = r.TitaNet(values, r.ConvAsrEncoderParams(0, [None] * 5),
                        r.AttentivePoolParams(conv, norm, conv), norm, conv)
    return r.ModelContainer(model_id, 1, 2, 3, network, r.Enrollment(STFT, [0, 0, 0, 0]))


def dfn(seed: int = 3, **overrides) -> r.ModelContainer:
    """A small deep-filter Enhancement model with random weights."""
    network = builders.random_dfn(np.random.default_rng(seed), **overrides)
    return r.ModelContainer("dfn", 4096, 8192, 8192, network, r.Enhancement(STFT, 2))
