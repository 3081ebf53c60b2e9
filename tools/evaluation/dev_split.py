"""A development set for choosing settings and checkpoints without touching the reported test figures.

    /usr/bin/python3 -m tools.evaluation.dev_split [--data DIR] [--exclude CLIPS] [--out DIR]

Speech: the real recordings of DATA/test/speech that the reported evaluation does not use (every file not
listed in CLIPS, the evaluation's file list), linked into OUT/speech. Noise: the validation noise pool of
the dataset cache (never in training, never in the test set), written as WAV files into OUT/noise. Run
tools.evaluation.evaluate with `--speech OUT/speech --noise OUT/noise` to score a candidate; only the
final choice is then run on the test files.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from typing import Optional

import soundfile

from tools.dataset.speech import RATE
from tools.training.mixing import Pool

DEFAULT_DATA = pathlib.Path("/work/cache/zav-data")
DEFAULT_EXCLUDE = pathlib.Path(__file__).parent / "results" / "clips.txt"
DEFAULT_OUT = pathlib.Path("/work/cache/zav-dev")


def excluded_speech(clips_file: pathlib.Path) -> set[str]:
    """File names of the speech the reported evaluation uses."""
    names = set()
    for line in clips_file.read_text().splitlines():
        kind, _, path = line.partition("\t")
        if kind == "speech":
            names.add(pathlib.PurePath(path).name)
    return names


def link_speech(source: pathlib.Path, target: pathlib.Path, excluded: set[str]) -> int:
    target.mkdir(parents=True, exist_ok=True)
    count = 0
    for path in sorted(source.iterdir()):
        if path.name in excluded:
            continue
        link = target / path.name
        if not link.exists():
            link.symlink_to(path.resolve())
        count += 1
    return count


def write_noise(validation: pathlib.Path, target: pathlib.Path) -> int:
    target.mkdir(parents=True, exist_ok=True)
    pool = Pool(validation, "noise")
    for index in range(len(pool)):
        soundfile.write(str(target / f"validation-noise-{index:04d}.wav"), pool.clip(index), RATE,
                        subtype="PCM_16")
    return len(pool)


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--exclude", type=pathlib.Path, default=DEFAULT_EXCLUDE)
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    excluded = excluded_speech(args.exclude)
    if not excluded:
        print(f"{args.exclude} lists no speech files", file=sys.stderr)
        return 1
    speech = link_speech(args.data / "test" / "speech", args.out / "speech", excluded)
    noise = write_noise(args.data / "validation", args.out / "noise")
    print(f"{speech} development speech files ({len(excluded)} test files left out), {noise} noise files "
          f"in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
