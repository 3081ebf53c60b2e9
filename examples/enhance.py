"""Enhances a noisy example with a bundled model, block by block, as a real-time application would.

The bundled model is written on the spot by the project's model writer (tools/zavmodel): a Passthrough
network at 48 kHz, which leaves the spectrum unchanged, so the output is the input delayed by exactly
the reported delay. The example shows the whole road of a block through the SDK.
"""

import argparse
import pathlib
import sys
import wave

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import zav_sdk  # noqa: E402
from tools.zavmodel import fixtures  # noqa: E402
from tools.zavmodel.records import Enhancement, ModelContainer, Passthrough  # noqa: E402
from tools.zavmodel.writer import write_file  # noqa: E402


def noisy_example(rate: int, seconds: float) -> np.ndarray:
    """A voiced, vowel-like harmonic signal with syllable-rate envelope, plus white noise."""
    rng = np.random.default_rng(7)
    t = np.arange(int(rate * seconds)) / rate
    pitch = 140 + 20 * np.sin(2 * np.pi * 0.5 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = np.clip(np.sin(2 * np.pi * 2.5 * t), 0, None) ** 2
    return (0.2 * voice * envelope + 0.05 * rng.standard_normal(t.size)).astype(np.float32)


def write_wav(path: pathlib.Path, audio: np.ndarray, rate: int) -> None:
    pcm = (np.clip(audio, -1, 1) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(pcm.tobytes())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out"))
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    model_path = args.out / "passthrough-48k.zavmodel"
    metadata = Enhancement(fixtures.stft(48000, 960, 480), 0)
    container = ModelContainer("passthrough-48k-demo", fixtures.SCRATCH_ARENA, fixtures.STACK_ARENA,
                               fixtures.HEAP_ARENA, Passthrough(), metadata)
    write_file(model_path, container)

    model = zav_sdk.Model.from_file(model_path)
    print(f"sdk {zav_sdk.get_sdk_version()}, model file version {zav_sdk.get_compatible_model_version()}")
    print(f"model id: {model.get_id()}  type: {type(container.metadata).__name__} "
          f"network: {type(container.network).__name__}")
    print(f"native rate: {model.get_optimal_sample_rate()} Hz; optimal blocks: " +
          ", ".join(f"{r} Hz -> {model.get_optimal_block_size(r)}" for r in (16000, 44100, 48000)))

    config = zav_sdk.ProcessorConfig.optimal(model)
    processor = zav_sdk.Processor(model, config)
    context = processor.get_context()
    delay = context.get_audio_delay()
    print(f"processing with {config}; delay {delay} samples ({1000 * delay / config.sample_rate:.1f} ms)")

    noisy = noisy_example(config.sample_rate, 3.0)
    blocks = len(noisy) // config.block_size
    enhanced = np.concatenate([processor.process(noisy[i * config.block_size:(i + 1) * config.block_size])
                               for i in range(blocks)])
    aligned = enhanced[delay:]
    error = float(np.max(np.abs(aligned - noisy[:aligned.size])))
    print(f"processed {blocks} blocks; max |output - input delayed by {delay}| = {error:.2e}")

    write_wav(args.out / "noisy.wav", noisy, config.sample_rate)
    write_wav(args.out / "enhanced.wav", enhanced, config.sample_rate)
    print(f"wrote {args.out / 'noisy.wav'} and {args.out / 'enhanced.wav'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
