"""Enhances the bundled noisy example with the model installed with the package, block by block as a
real-time application would, and shows what changed.

The example (examples/data, sources and licences in SOURCES.md) is real recorded speech mixed with a
recorded noise at 5 dB SNR; its clean original lets the demo print the SI-SDR before and after. Writes
the enhanced WAV and a spectrogram figure (noisy / enhanced / clean) into --out.
"""

import argparse
import pathlib
import sys

import numpy as np
import soundfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import zav_sdk  # noqa: E402
from tools.evaluation.figure import spectrograms  # noqa: E402
from tools.evaluation.metrics import si_sdr  # noqa: E402
from zav_enhance import offline, shipped  # noqa: E402

DATA = ROOT / "examples" / "data"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out"))
    parser.add_argument("--model", type=pathlib.Path, help="enhancement model (default: the installed one)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    model_path = args.model or shipped.enhancer_path()
    model = zav_sdk.Model.from_file(model_path)
    noisy, rate = soundfile.read(str(DATA / "speech-noisy.wav"), dtype="float32")
    clean, _ = soundfile.read(str(DATA / "speech-clean.wav"), dtype="float32")
    config = zav_sdk.ProcessorConfig.optimal(model, rate)
    delay = zav_sdk.Processor(model, config).get_context().get_audio_delay()
    print(f"sdk {zav_sdk.get_sdk_version()}; model {model.get_id()} ({model_path.name}), "
          f"native rate {model.get_optimal_sample_rate()} Hz")
    print(f"input {DATA / 'speech-noisy.wav'}: {noisy.size / rate:.2f} s at {rate} Hz; blocks of "
          f"{config.block_size} samples, delay {delay} samples ({1000 * delay / rate:.1f} ms), "
          "removed from the output")

    enhanced = offline.enhance(model, noisy, rate)
    soundfile.write(str(args.out / "enhanced.wav"), np.clip(enhanced, -1, 1), rate, "PCM_16")
    spectrograms(args.out / "spectrogram.png", rate,
                 [("noisy (5 dB SNR)", noisy), (f"enhanced: {model.get_id()}", enhanced), ("clean", clean)],
                 "bundled example")
    print(f"SI-SDR against the clean speech: before {si_sdr(clean, noisy):.2f} dB, "
          f"after {si_sdr(clean, enhanced):.2f} dB")
    print(f"wrote {args.out / 'enhanced.wav'} and {args.out / 'spectrogram.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
