"""zav-enhance IN OUT [--model M] [--level L] [--vad [--vad-model V]]

Enhances a WAV or FLAC recording with zav_sdk: every channel on its own, at the file's own sample rate,
output aligned with the input (the processing delay removed) and of the same length. The output is
written to a temporary file beside OUT and renamed over it, so OUT appears only complete. With --vad it
also prints the speech segments a voice detector finds in each channel ("channel start end", seconds).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import sys
from typing import Iterator, Optional

import numpy as np
import soundfile
from tqdm import tqdm

import zav_sdk
from zav_enhance import offline, shipped

FORMATS = {".wav": "WAV", ".flac": "FLAC"}
# Input container formats soundfile reports for what this tool reads.
READABLE = {"WAV", "WAVEX", "FLAC"}
# Recordings at least this long get a progress bar (on a terminal).
PROGRESS_SECONDS = 20.0
# What loading a model file can raise.
LOAD_ERRORS = (zav_sdk.ModelInvalidError, zav_sdk.ModelVersionUnsupportedError,
               zav_sdk.ModelDataUnalignedError, zav_sdk.FilePathInvalidError, zav_sdk.FileSystemError)


class UserError(Exception):
    """A problem with the command's input or output that the user can fix; printed without a traceback."""


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="zav-enhance", description="Enhance speech in a WAV or FLAC file with zav_sdk.")
    parser.add_argument("input", metavar="IN", type=pathlib.Path, help="WAV or FLAC file, any channel count")
    parser.add_argument("output", metavar="OUT", type=pathlib.Path, help="output file, .wav or .flac")
    parser.add_argument("--model", type=pathlib.Path, help="enhancement model (default: the installed one)")
    parser.add_argument("--level", type=float, help="enhancement level 0..1 (default: the model's)")
    parser.add_argument("--vad", action="store_true", help="also print the speech segments of each channel")
    parser.add_argument("--vad-model", type=pathlib.Path, help="voice-detection model for --vad")
    args = parser.parse_args(argv)
    if args.level is not None and not 0.0 <= args.level <= 1.0:
        parser.error(f"--level must lie between 0 and 1, got {args.level}")
    if args.vad_model is not None and not args.vad:
        parser.error("--vad-model needs --vad")
    return args


def load_model(path: Optional[pathlib.Path], default, kind: str) -> zav_sdk.Model:
    try:
        path = default() if path is None else path
    except shipped.ShippedModelMissing as error:
        raise UserError(str(error)) from None
    if not path.is_file():
        raise UserError(f"{kind} model not found: {path}")
    try:
        return zav_sdk.Model.from_file(path)
    except LOAD_ERRORS as error:
        raise UserError(f"cannot load {kind} model {path}: {error}") from None


def read_audio(path: pathlib.Path) -> tuple[np.ndarray, int, str]:
    """Samples [frames, channels] as float32, the rate, and the sample subtype of a WAV or FLAC file."""
    if not path.exists():
        raise UserError(f"input file not found: {path}")
    try:
        info = soundfile.info(str(path))
    except (RuntimeError, OSError) as error:
        raise UserError(f"cannot read {path}: not a WAV or FLAC file ({error})") from None
    if info.format not in READABLE:
        raise UserError(f"cannot read {path}: {info.format_info} files are not supported, only WAV and FLAC")
    audio, rate = soundfile.read(str(path), dtype="float32", always_2d=True)
    return audio, rate, info.subtype


def output_format(path: pathlib.Path) -> str:
    try:
        return FORMATS[path.suffix.lower()]
    except KeyError:
        raise UserError(f"cannot write {path}: the output must end in .wav or .flac") from None


def output_subtype(out_format: str, in_subtype: str) -> str:
    """The input's sample format when the output format can hold it, else that format's default."""
    if soundfile.check_format(out_format, in_subtype):
        return in_subtype
    return soundfile.default_subtype(out_format)


@contextlib.contextmanager
def complete_file(path: pathlib.Path) -> Iterator[pathlib.Path]:
    """Yields a temporary path beside `path`; renames it over `path` only when the block succeeds."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        yield temporary
        try:
            os.replace(temporary, path)
        except OSError as error:
            raise UserError(f"cannot write {path}: {error.strerror}") from None
    finally:
        with contextlib.suppress(FileNotFoundError):
            temporary.unlink()


def print_segments(channel: int, decisions: np.ndarray, block: int, rate: int) -> None:
    """Prints one line per run of speech blocks: channel, start and end in seconds."""
    edges = np.flatnonzero(np.diff(np.concatenate([[0], decisions.astype(np.int8), [0]])))
    for start, end in zip(edges[0::2], edges[1::2]):
        print(f"{channel}\t{start * block / rate:.3f}\t{end * block / rate:.3f}")


def run(args: argparse.Namespace) -> None:
    audio, rate, subtype = read_audio(args.input)
    out_format = output_format(args.output)
    model = load_model(args.model, shipped.enhancer_path, "enhancement")
    vad_model = load_model(args.vad_model, shipped.vad_path, "voice-detection") if args.vad else None
    frames, channels = audio.shape
    out_subtype = output_subtype(out_format, subtype)
    passes = channels * (2 if vad_model is not None else 1)
    long_file = frames >= PROGRESS_SECONDS * rate
    with complete_file(args.output) as temporary:
        try:
            sink = soundfile.SoundFile(str(temporary), "w", rate, channels, out_subtype, format=out_format)
        except (RuntimeError, OSError) as error:
            raise UserError(f"cannot write {args.output}: {error}") from None
        with sink, tqdm(total=passes * frames, unit="sample", unit_scale=True, leave=False,
                        disable=None if long_file else True) as bar:
            enhanced = np.empty_like(audio)
            for channel in range(channels):
                try:
                    enhanced[:, channel] = offline.enhance(
                        model, audio[:, channel], rate, args.level, bar.update)
                    if vad_model is not None:
                        _, decisions, block = offline.speech_probabilities(
                            vad_model, audio[:, channel], rate, bar.update)
                        print_segments(channel, decisions, block, rate)
                except zav_sdk.AudioConfigUnsupportedError:
                    raise UserError(f"{args.input}: sample rate {rate} Hz is not supported "
                                    "(8000 to 192000 Hz)") from None
            if not out_subtype.startswith("FLOAT") and not out_subtype.startswith("DOUBLE"):
                np.clip(enhanced, -1.0, 1.0, out=enhanced)
            sink.write(enhanced)


def main(argv: Optional[list[str]] = None) -> int:
    """Runs the command; returns 0 on success, 1 on a reported error (2 for bad arguments)."""
    args = parse_args(argv)
    try:
        run(args)
    except UserError as error:
        print(f"zav-enhance: error: {error}", file=sys.stderr)
        return 1
    except zav_sdk.ModelTypeUnsupportedError as error:
        print(f"zav-enhance: error: the model cannot be used for this: {error}", file=sys.stderr)
        return 1
    return 0
