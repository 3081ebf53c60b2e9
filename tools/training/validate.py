"""Validation figures of exported models, measured through zav_sdk on the fixed validation mixtures.

    .venv/bin/python -m tools.training.validate RECIPE.json ENHANCER.zavmodel [VAD.zavmodel]
        [--items 16] [--seconds 4]

Prints SI-SDR of input and output at 0 dB, 5 dB and on clean input (held-out voices and validation
noises), and the frame accuracy of the VAD model's raw probabilities (threshold 0.5) against labels
from the clean speech. The enhancer runs at 16 kHz with its default level and its dynamic mixing.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
import torch
import zav_sdk

from tools.training.losses import si_sdr
from tools.training.train import ValidationSet, frame_labels, load_recipe

RATE = 16000


def enhance(path: Path, audio: np.ndarray, hop: int) -> np.ndarray:
    """The processor's output aligned with its input (reported delay removed, same length)."""
    processor = zav_sdk.Processor(zav_sdk.Model.from_file(path), zav_sdk.ProcessorConfig(RATE, hop))
    delay = processor.get_context().get_audio_delay()
    padded = np.concatenate([audio, np.zeros(delay + hop, np.float32)])
    usable = len(padded) // hop * hop
    out = np.concatenate([processor.process(padded[i:i + hop]) for i in range(0, usable, hop)])
    return out[delay:delay + len(audio)]


def probabilities(path: Path, audio: np.ndarray, hop: int) -> np.ndarray:
    vad = zav_sdk.Vad(zav_sdk.Model.from_file(path), zav_sdk.ProcessorConfig(RATE, hop))
    context = vad.get_context()
    probs = []
    for i in range(0, len(audio) // hop * hop, hop):
        vad.process(audio[i:i + hop])
        probs.append(context.raw_vad_probability())
    return np.array(probs)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recipe", type=Path)
    parser.add_argument("enhancer", type=Path)
    parser.add_argument("vad", type=Path, nargs="?")
    parser.add_argument("--items", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=4.0)
    args = parser.parse_args()
    recipe = load_recipe(args.recipe)
    hop, lookahead = recipe["network"]["hop_size"], recipe["network"]["df_lookahead"]
    validation = ValidationSet(Path(recipe["training"]["data"]) / "validation", recipe, args.items,
                               args.seconds)
    result = {}
    correct, frames = 0.0, 0
    for name, (noisy, clean, activity) in validation.sets.items():
        outputs = np.stack([enhance(args.enhancer, x.numpy(), hop) for x in noisy])
        result[f"sisdr_in_{name}"] = float(si_sdr(noisy, clean).mean())
        result[f"sisdr_out_{name}"] = float(si_sdr(torch.from_numpy(outputs), clean).mean())
        if args.vad:
            labels = frame_labels(activity, hop).numpy()
            for x, label in zip(noisy, labels):
                # Probability of hop t describes frame t - lookahead.
                probs = probabilities(args.vad, x.numpy(), hop)[lookahead:]
                label = label[:len(probs)]
                correct += float(((probs > 0.5) == (label > 0.5)).sum())
                frames += len(label)
    if frames:
        result["vad_frame_accuracy"] = correct / frames
    print(json.dumps({k: round(v, 3) for k, v in result.items()}, indent=1))


if __name__ == "__main__":
    main()
