"""Runs zav_sdk's real-time classes over whole recordings: output aligned with the input, same length."""

from __future__ import annotations

from typing import Callable, Optional

import numpy as np

import zav_sdk

# Called after each processed block with the number of input samples (not padding) it held.
Progress = Callable[[int], None]


def _blocks(audio: np.ndarray, block: int, tail: int) -> np.ndarray:
    """`audio` followed by `tail` zeros, zero-padded to whole blocks, as rows of `block` samples."""
    total = audio.size + tail
    padded = np.zeros(-(-total // block) * block, np.float32)
    padded[:audio.size] = audio
    return padded.reshape(-1, block)


def _report(progress: Optional[Progress], index: int, block: int, length: int) -> None:
    if progress is not None:
        progress(max(0, min(block, length - index * block)))


def enhance(model: zav_sdk.Model, audio: np.ndarray, sample_rate: int, level: Optional[float] = None,
            progress: Optional[Progress] = None) -> np.ndarray:
    """Enhances mono `audio` at `sample_rate` and returns it aligned with the input, same length.

    The processor's reported delay is removed: the input is followed by that many zeros so the last input
    samples come out, and the first delay samples of the output are dropped.
    """
    audio = np.ascontiguousarray(audio, np.float32)
    config = zav_sdk.ProcessorConfig.optimal(model, sample_rate)
    processor = zav_sdk.Processor(model, config)
    context = processor.get_context()
    if level is not None:
        context.set_parameter(zav_sdk.ProcessorParameter.EnhancementLevel, level)
    delay = context.get_audio_delay()
    blocks = _blocks(audio, config.block_size, delay)
    out = np.empty(blocks.size, np.float32)
    for index, block in enumerate(blocks):
        out[index * block.size:(index + 1) * block.size] = processor.process(block)
        _report(progress, index, block.size, audio.size)
    return out[delay:delay + audio.size]


def speech_probabilities(model: zav_sdk.Model, audio: np.ndarray, sample_rate: int,
                         progress: Optional[Progress] = None) -> tuple[np.ndarray, np.ndarray, int]:
    """Runs a voice detector over mono `audio` one model hop at a time.

    Returns the raw speech probability and the speech decision after each block, and the block length in
    samples. Entry i describes the input block i: the detector's prediction delay is removed (rounded to
    whole blocks), and blocks past the end of the input are dropped.
    """
    audio = np.ascontiguousarray(audio, np.float32)
    config = zav_sdk.ProcessorConfig.optimal(model, sample_rate)
    vad = zav_sdk.Vad(model, config)
    context = vad.get_context()
    block = config.block_size
    lag = -(-context.get_prediction_delay() // block)
    blocks = _blocks(audio, block, lag * block)
    probabilities = np.empty(len(blocks), np.float32)
    decisions = np.empty(len(blocks), bool)
    for index, samples in enumerate(blocks):
        vad.process(samples)
        probabilities[index] = context.raw_vad_probability()
        decisions[index] = context.is_speech_detected()
        _report(progress, index, block, audio.size)
    count = -(-audio.size // block)
    return probabilities[lag:lag + count], decisions[lag:lag + count], block
