"""Measures an enhancement model and voice detectors on held-out real speech against the Debian peers.

    .venv/bin/python -m tools.evaluation.evaluate [--data DIR | --speech DIR --noise DIR] [--model M]

The held-out material comes from the dataset builder's cache (tools/dataset: DIR/test/speech and
DIR/test/noise, its manifest DIR/manifest.json) or from any two folders of WAV/FLAC files.

Every speech file, with a second of silence before and after (so that detectors also meet pauses), is
mixed with an excerpt of a noise file at each input SNR (measured over the speech) and also fed clean. The
model (through zav_sdk.Processor, its reported delay removed), WebRTC noise suppression at its highest
level and SpeexDSP's denoiser process the same mixtures; the table gives the SI-SDR improvement and STOI
per SNR and the SI-SDR of each system's output for clean input. Voice detection: the VAD model, the
enhancer's own VAD head (when it has one) and WebRTC's voice detection are scored per 10 ms frame
against labels from the clean speech's energy. Writes the table (evaluation.md), one spectrogram figure
(noisy / enhanced / clean), the list of files used (clips.txt) and a copy of the data manifest into
--out. Deterministic for a seed.
"""

from __future__ import annotations

import argparse
import dataclasses
import pathlib
import shutil
import sys
import tempfile
from collections import defaultdict
from typing import Callable, Optional

import numpy as np

import zav_sdk
from tools.evaluation import corpus, figure, peers
from tools.evaluation.metrics import VAD_FRAME_SECONDS, VadScores, si_sdr, stoi, vad_labels
from tools.zavmodel.reader import parse_model
from tools.zavmodel.records import Dfn, DfnVad, Duration, Enhancement, Vad, VadConfig
from tools.zavmodel.writer import write_file
from zav_enhance import offline, shipped

SNRS_DB = (-5.0, 0.0, 5.0, 10.0)
CLEAN = "clean"
# Speech clips shorter than this are skipped: STOI needs about 0.4 s of speech.
MIN_SPEECH_SECONDS = 1.0
# Detector settings for the enhancer's VAD head when its file gives none.
HEAD_VAD_DEFAULT = VadConfig(0.5, Duration(0, 50_000_000), Duration(0, 200_000_000))
FIGURE_SNR_DB = 0.0
PAD_SECONDS = 1.0
# Where the dataset builder puts its cache by default.
DEFAULT_DATA = pathlib.Path("/work/cache/zav-data")

Enhancer = Callable[[np.ndarray, int], np.ndarray]
Detector = Callable[[np.ndarray, int], np.ndarray]


@dataclasses.dataclass
class Scores:
    """Per condition and system: the SI-SDR and STOI of every utterance; per detector its decisions."""

    si_sdr: dict = dataclasses.field(default_factory=lambda: defaultdict(list))
    stoi: dict = dataclasses.field(default_factory=lambda: defaultdict(list))
    vad: dict = dataclasses.field(default_factory=lambda: defaultdict(lambda: ([], [])))

    def add_vad(self, condition: str, detector: str, decisions: np.ndarray, labels: np.ndarray) -> None:
        seen, truth = self.vad[condition, detector]
        seen.append(decisions)
        truth.append(labels)

    def vad_scores(self, detector: str, conditions: list[str]) -> VadScores:
        pairs = [self.vad[c, detector] for c in conditions]
        return VadScores.of(np.concatenate([np.concatenate(p[0]) for p in pairs]),
                            np.concatenate([np.concatenate(p[1]) for p in pairs]))


def sdk_enhancer(model: zav_sdk.Model) -> Enhancer:
    return lambda audio, rate: offline.enhance(model, audio, rate)


def frames_from_blocks(decisions: np.ndarray, block: int, rate: int, frames: int) -> np.ndarray:
    """Per 10 ms frame, the decision of the block that holds the frame's middle sample."""
    frame = int(round(rate * VAD_FRAME_SECONDS))
    middles = np.arange(frames) * frame + frame // 2
    return decisions[np.minimum(middles // block, decisions.size - 1)]


def sdk_detector(model: zav_sdk.Model) -> Detector:
    def detect(audio: np.ndarray, rate: int) -> np.ndarray:
        _, decisions, block = offline.speech_probabilities(model, audio, rate)
        frames = audio.size // int(round(rate * VAD_FRAME_SECONDS))
        return frames_from_blocks(decisions, block, rate, frames)
    return detect


def webrtc_detector(audio: np.ndarray, rate: int) -> np.ndarray:
    return peers.webrtc_vad(audio, rate)[:audio.size // int(round(rate * VAD_FRAME_SECONDS))]


def head_detector_model(enhancer_path: pathlib.Path, directory: pathlib.Path) -> Optional[zav_sdk.Model]:
    """A Vad model running exactly the enhancer's encoder and VAD head, or None when it has no head.

    The enhancer runs its head inside the processor, where only the mixer sees the probability; the same
    weights in a `DfnVad` network give the head's decisions through zav_sdk.Vad.
    """
    container = parse_model(enhancer_path.read_bytes()).container
    network, metadata = container.network, container.metadata
    if not isinstance(network, Dfn) or network.vad_head is None or not isinstance(metadata, Enhancement):
        return None
    fields = {field.name for field in dataclasses.fields(DfnVad)}
    head = DfnVad(**{name: getattr(network, name) for name in fields})
    config = metadata.vad if metadata.vad is not None else HEAD_VAD_DEFAULT
    path = directory / "enhancer-vad-head.zavmodel"
    write_file(path, dataclasses.replace(container, model_id=f"{container.model_id}-vad-head", network=head,
                                         metadata=Vad(metadata.stft, metadata.lookahead_frames, config)))
    return zav_sdk.Model.from_file(path)


def evaluate(speech: list[corpus.Clip], noises: list[corpus.Clip], rate: int, seed: int,
             enhancers: dict[str, Enhancer], detectors: dict[str, Detector],
             figure_path: Optional[pathlib.Path], model_name: str) -> Scores:
    """Scores every speech clip in every condition with every enhancer and detector; draws the figure
    from the first clip at FIGURE_SNR_DB when `figure_path` is given and a "zav_sdk" enhancer runs."""
    scores = Scores()
    conditions = [CLEAN, *SNRS_DB]
    pad = int(PAD_SECONDS * rate)
    for index, clip in enumerate(speech):
        utterance = corpus.padded(clip.audio, pad)
        span = slice(pad, pad + clip.audio.size)
        labels = vad_labels(utterance, rate)
        for condition_index, condition in enumerate(conditions):
            if condition == CLEAN:
                clean, = corpus.peak_normalised(utterance)
                noisy = clean
            else:
                rng = np.random.default_rng([seed, index, condition_index])
                noise = noises[int(rng.integers(len(noises)))].audio
                excerpt = corpus.noise_excerpt(noise, utterance.size, rng)
                mixture = corpus.mix_at_snr(utterance, excerpt, condition, span)
                clean, noisy = corpus.peak_normalised(utterance, mixture)
            key = str(condition)
            outputs = {"input": noisy}
            single = noisy.astype(np.float32)
            outputs.update({name: enhance(single, rate) for name, enhance in enhancers.items()})
            for name, out in outputs.items():
                scores.si_sdr[key, name].append(si_sdr(clean, out))
                scores.stoi[key, name].append(stoi(clean, out, rate))
            for name, detect in detectors.items():
                scores.add_vad(key, name, detect(single, rate), labels)
            if figure_path is not None and index == 0 and condition == FIGURE_SNR_DB and "zav_sdk" in outputs:
                figure.spectrograms(figure_path, rate, [
                    (f"noisy ({condition:+.0f} dB SNR)", noisy),
                    (f"enhanced: {model_name}", outputs["zav_sdk"]), ("clean", clean)], clip.name)
        print(f"  {index + 1}/{len(speech)} {clip.name}", file=sys.stderr)
    return scores


def _mean(values) -> float:
    return float(np.mean(values))


def _row(cells) -> str:
    return "| " + " | ".join(cells) + " |"


def _snr_label(condition: str) -> str:
    return "clean" if condition == CLEAN else f"{float(condition):+.0f} dB"


def enhancement_table(scores: Scores, systems: list[str]) -> list[str]:
    """Per input SNR: input SI-SDR, each system's mean SI-SDR improvement, STOI of input and outputs."""
    keys = [str(snr) for snr in SNRS_DB]

    def improvement(key: str, system: str) -> float:
        return _mean(np.subtract(scores.si_sdr[key, system], scores.si_sdr[key, "input"]))

    def stoi_of(key: str, system: str) -> float:
        return _mean(scores.stoi[key, system])

    lines = [_row(["input SNR", "input SI-SDR"] + [f"SI-SDRi {s}" for s in systems] + ["STOI input"]
                  + [f"STOI {s}" for s in systems]),
             "|" + "---|" * (3 + 2 * len(systems))]
    for key in keys:
        lines.append(_row([_snr_label(key), f"{_mean(scores.si_sdr[key, 'input']):.2f}"]
                          + [f"{improvement(key, s):+.2f}" for s in systems]
                          + [f"{stoi_of(key, s):.3f}" for s in ["input"] + systems]))
    lines.append(_row(["mean", ""] + [f"{_mean([improvement(k, s) for k in keys]):+.2f}" for s in systems]
                      + [f"{_mean([stoi_of(k, s) for k in keys]):.3f}" for s in ["input"] + systems]))
    lines.append("")
    lines.append("Clean input, SI-SDR of the output against the input: "
                 + ", ".join(f"{s} {_mean(scores.si_sdr[CLEAN, s]):.2f} dB" for s in systems)
                 + "; STOI: " + ", ".join(f"{s} {_mean(scores.stoi[CLEAN, s]):.3f}" for s in systems) + ".")
    return lines


def vad_table(scores: Scores, detectors: list[str]) -> list[str]:
    """Per detector: precision, recall and F1 over all conditions, and F1 per condition."""
    conditions = [CLEAN] + [str(snr) for snr in SNRS_DB]
    lines = [_row(["voice detector", "precision", "recall", "F1"]
                  + [f"F1 {_snr_label(c)}" for c in conditions]),
             "|" + "---|" * (4 + len(conditions))]
    for name in detectors:
        pooled = scores.vad_scores(name, conditions)
        lines.append(_row([name, f"{pooled.precision:.3f}", f"{pooled.recall:.3f}", f"{pooled.f1:.3f}"]
                          + [f"{scores.vad_scores(name, [c]).f1:.3f}" for c in conditions]))
    return lines


def table(scores: Scores, systems: list[str], detectors: list[str]) -> str:
    lines = enhancement_table(scores, systems)
    if detectors:
        lines += [""] + vad_table(scores, detectors)
    return "\n".join(lines) + "\n"


def stoi_measurable(clip: corpus.Clip, rate: int) -> bool:
    """Whether the clip holds the 30 frames (about 0.4 s) of speech that STOI needs."""
    try:
        stoi(clip.audio, clip.audio, rate)
    except ValueError:
        return False
    return True


def select(clips: list[corpus.Clip], limit: Optional[int], seed: int) -> list[corpus.Clip]:
    """All clips, or `limit` of them chosen by the seed (kept in path order)."""
    if limit is None or limit >= len(clips):
        return clips
    chosen = np.sort(np.random.default_rng(seed).choice(len(clips), limit, replace=False))
    return [clips[i] for i in chosen]


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA,
                        help=f"dataset cache holding test/speech and test/noise (default {DEFAULT_DATA})")
    parser.add_argument("--speech", type=pathlib.Path, help="speech folder (default DATA/test/speech)")
    parser.add_argument("--noise", type=pathlib.Path, help="noise folder (default DATA/test/noise)")
    parser.add_argument("--model", type=pathlib.Path, help="enhancement model (default: the shipped one)")
    parser.add_argument("--vad-model", type=pathlib.Path,
                        help="voice-detection model (default: the shipped one)")
    parser.add_argument("--rate", type=int, default=16000,
                        help="evaluation sample rate (WebRTC: 8, 16, 32 or 48 kHz)")
    parser.add_argument("--limit", type=int, help="use this many speech files, chosen by the seed")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out/evaluation"))
    args = parser.parse_args(argv)
    args.speech = args.speech or args.data / "test" / "speech"
    args.noise = args.noise or args.data / "test" / "noise"
    return args


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    try:
        model_path = args.model or shipped.enhancer_path()
    except shipped.ShippedModelMissing as error:
        print(error, file=sys.stderr)
        return 1
    vad_path = args.vad_model
    if vad_path is None:
        try:
            vad_path = shipped.vad_path()
        except shipped.ShippedModelMissing:
            print("no voice-detection model shipped and none given: scoring the others", file=sys.stderr)
    found = corpus.load_clips(args.speech, args.rate, MIN_SPEECH_SECONDS)
    measurable = [clip for clip in found if stoi_measurable(clip, args.rate)]
    speech = select(measurable, args.limit, args.seed)
    noises = corpus.load_clips(args.noise, args.rate, 0.0)
    if not speech or not noises:
        print(f"no usable speech in {args.speech} or noise in {args.noise}", file=sys.stderr)
        return 1
    model = zav_sdk.Model.from_file(model_path)
    enhancers = {"zav_sdk": sdk_enhancer(model), "WebRTC": peers.webrtc_ns, "Speex": peers.speex_denoise}
    detectors: dict[str, Detector] = {}
    with tempfile.TemporaryDirectory() as scratch:
        if vad_path is not None:
            detectors["zav_sdk Vad"] = sdk_detector(zav_sdk.Model.from_file(vad_path))
        head = head_detector_model(model_path, pathlib.Path(scratch))
        if head is not None:
            detectors["zav_sdk enhancer VAD head"] = sdk_detector(head)
        detectors["WebRTC VAD"] = webrtc_detector
        scores = evaluate(speech, noises, args.rate, args.seed, enhancers, detectors,
                          args.out / "spectrogram.png", model.get_id())
    seconds = sum(clip.audio.size for clip in speech) / args.rate
    header = (f"Model `{model.get_id()}` ({model_path.name}); {len(speech)} speech files "
              f"({seconds / 60:.1f} min; {len(found) - len(measurable)} others too short for STOI skipped), "
              f"{len(noises)} noise files, {args.rate} Hz, seed {args.seed}. "
              "WebRTC noise suppression at its "
              f"highest level; SpeexDSP denoiser at {peers.SPEEX_SUPPRESS_DB} dB.\n\n")
    text = header + table(scores, list(enhancers), list(detectors))
    (args.out / "evaluation.md").write_text(text)
    manifest = args.data / "manifest.json"
    if args.speech == args.data / "test" / "speech" and manifest.is_file():
        shutil.copyfile(manifest, args.out / "manifest.json")
    (args.out / "clips.txt").write_text(
        "".join(f"speech\t{args.speech / clip.name}\n" for clip in speech)
        + "".join(f"noise\t{args.noise / clip.name}\n" for clip in noises))
    print(text)
    print(f"wrote {args.out / 'evaluation.md'}, {args.out / 'spectrogram.png'} and {args.out / 'clips.txt'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
