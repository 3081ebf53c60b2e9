"""Builds the training, validation and test data in a cache folder outside the repository.

    /usr/bin/python3 -m tools.dataset.build [--cache /work/cache/zav-data] [--hours 12]

Layout of the cache: see tools/dataset/README.md.
"""

from __future__ import annotations

import argparse
import json
import time
from multiprocessing import Pool
from pathlib import Path

import numpy as np
import soundfile

from tools.dataset import noise, sources, speech
from tools.dataset.speech import RATE

# Average synthesized job length, used to turn hours into a job count.
SECONDS_PER_JOB = 11.0
TEST_NOISE_SECONDS = 20.0


def save_pool(folder: Path, name: str, clips: list[np.ndarray], labels: list[str]) -> float:
    """Concatenates clips as int16 (peak-normalised) with offsets and labels; returns seconds stored."""
    folder.mkdir(parents=True, exist_ok=True)
    offsets = np.cumsum([0] + [len(c) for c in clips]).astype(np.int64)
    data = np.empty(int(offsets[-1]), np.int16)
    for clip, start in zip(clips, offsets[:-1]):
        peak = float(np.max(np.abs(clip))) + 1e-9
        data[start:start + len(clip)] = np.round(clip / peak * 0.9 * 32767).astype(np.int16)
    np.save(folder / f"{name}.npy", data)
    np.save(folder / f"{name}_offsets.npy", offsets)
    (folder / f"{name}_labels.json").write_text(json.dumps(labels))
    return offsets[-1] / RATE


def synthesize_pool(jobs: list[speech.Job], workers: int) -> tuple[list[np.ndarray], list[str]]:
    clips, labels = [], []
    with Pool(workers) as pool:
        for job, audio in zip(jobs, pool.imap(speech.synthesize, jobs, chunksize=4)):
            if len(audio) > RATE // 2:
                clips.append(audio)
                labels.append(f"{job.voice.engine}:{job.voice.name}")
    return clips, labels


def write_wav(path: Path, audio: np.ndarray) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    peak = float(np.max(np.abs(audio))) + 1e-9
    soundfile.write(str(path), audio / peak * 0.9 if peak > 0.9 else audio, RATE, subtype="PCM_16")


# ---------------------------------------------------------------- real speech (test only)

CODEC2_ORIGINALS = ("all", "big_dog", "cross", "david4", "forig", "hts1a", "hts2a", "mmt1", "morig",
                    "vk2tpm_004", "wia_16kHz")


def test_speech(roots: dict[str, Path], out: Path, manifest: sources.Manifest) -> None:
    """Real recorded speech as 16 kHz WAV files in out/ (clips of one source joined to 3-8 s items)."""
    def add(package: str, name: str, audio: np.ndarray, files: int) -> None:
        write_wav(out / f"{package}__{name}.wav", audio)
        manifest.contribute(package, "test speech", len(audio) / RATE, files)

    codec2 = roots["codec2-examples"] / "usr/share/codec2"
    for name in CODEC2_ORIGINALS:
        add("codec2-examples", name, noise.load_mono(codec2 / "wav" / f"{name}.wav", 600), 1)
    add("codec2-examples", "speech_orig_16k", noise.load_mono(codec2 / "raw/speech_orig_16k.wav", 600), 1)
    for wav in sorted((roots["alsa-utils"] / "usr/share/sounds/alsa").glob("*.wav")):
        if wav.stem != "Noise":
            add("alsa-utils", wav.stem, noise.load_mono(wav), 1)
    asterisk = sorted((roots["asterisk-core-sounds-en-wav"] / "usr/share/asterisk/sounds").rglob("*.wav"))
    rng = np.random.default_rng(5)
    for index in rng.choice(len(asterisk), size=min(80, len(asterisk)), replace=False):
        audio = noise.load_mono(asterisk[index])
        if len(audio) > 1.5 * RATE:
            add("asterisk-core-sounds-en-wav", asterisk[index].stem, audio, 1)
    # Letters and syllables: join the clips of one language and folder into 3-8 s items.
    klettres = roots["klettres-data"] / "usr/share/klettres"
    gap = np.zeros(RATE // 4, np.float32)
    for folder in sorted({p.parent for p in klettres.rglob("*.ogg")}):
        clips = [noise.load_mono(p) for p in sorted(folder.glob("*.ogg"))]
        clips = [c for c in clips if noise.usable(c)]
        item: list[np.ndarray] = []
        count = 0
        for clip in clips:
            item += [clip, gap]
            if sum(len(c) for c in item) > rng.uniform(3, 8) * RATE:
                name = f"{folder.parent.name}_{folder.name}_{count}"
                add("klettres-data", name, np.concatenate(item), len(item) // 2)
                item, count = [], count + 1


# ---------------------------------------------------------------- noise


def load_noise(args: tuple[str, str]) -> tuple[str, str, np.ndarray]:
    package, path = args
    return package, path, noise.load_mono(Path(path))


def recorded_noise(roots: dict[str, Path], cache: Path, manifest: sources.Manifest, workers: int) -> dict:
    """Loads every noise package's sounds, split by file; stores train/validation pools, test files."""
    tasks = [(package, str(path)) for package, role in sources.PACKAGES.items() if role == "noise"
             for path in noise.noise_files(package, roots[package])]
    pools: dict[str, tuple[list, list]] = {split: ([], []) for split in ("train", "validation", "test")}
    with Pool(workers) as pool:
        for package, path, audio in pool.imap_unordered(load_noise, tasks, chunksize=8):
            if not noise.usable(audio):
                continue
            relative = str(Path(path).relative_to(roots[package]))
            split = noise.split_of(package, relative)
            pools[split][0].append(audio)
            pools[split][1].append(f"{package}:{relative}")
            manifest.contribute(package, f"{split} noise", len(audio) / RATE, 1)
    seconds = {}
    for split in ("train", "validation"):
        order = np.argsort(pools[split][1])
        clips = [pools[split][0][i] for i in order]
        labels = [pools[split][1][i] for i in order]
        seconds[split] = save_pool(cache / split, "noise", clips, labels)
    for audio, label in zip(*pools["test"]):
        name = label.replace(":", "__").replace("/", "_").rsplit(".", 1)[0]
        write_wav(cache / "test/noise" / f"recorded__{name}.wav", audio)
    seconds["test"] = sum(len(a) for a in pools["test"][0]) / RATE
    return seconds


def synthetic_test_noise(cache: Path, babble_voices: list[np.ndarray]) -> None:
    """Synthetic noise files for the test set: every generator kind and babble from held-out voices."""
    rng = np.random.default_rng(2026)
    n = int(TEST_NOISE_SECONDS * RATE)
    for kind in noise.SYNTHETIC:
        write_wav(cache / "test/noise" / f"synthetic__{kind}.wav", 0.1 * noise.synthetic(rng, kind, n))
    for index in range(2):
        audio = 0.1 * noise.babble(rng, n, babble_voices)
        write_wav(cache / "test/noise" / f"synthetic__babble{index}.wav", audio)


# ---------------------------------------------------------------- main


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", type=Path, default=Path("/work/cache/zav-data"))
    parser.add_argument("--hours", type=float, default=12.0, help="hours of clean training speech")
    parser.add_argument("--validation-hours", type=float, default=0.4)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    cache: Path = args.cache
    started = time.time()

    manifest = sources.Manifest()
    roots = {}
    for package, role in sources.PACKAGES.items():
        roots[package] = sources.fetch(package, cache)
        manifest.add_package(package, role, roots[package])
    for package in sources.SYNTHESIZERS:
        manifest.add_package(package, "synthesizer", Path("/"))
    print(f"packages ready after {time.time() - started:.0f} s", flush=True)

    texts = speech.sentences([roots[p] / "usr/share/games/fortunes" for p, r in sources.PACKAGES.items()
                              if r == "text"])
    manifest.entries["fortunes"]["contributed"]["sentences (all fortune packages)"] = len(texts)
    voices = speech.voice_sets()
    summary: dict = dict(sentences=len(texts), voices={k: len(v) for k, v in voices.items()})
    plan = dict(train=args.hours, validation=args.validation_hours, babble=0.25)
    for seed, (split, hours) in enumerate(plan.items()):
        jobs = speech.make_jobs(voices[split], texts, int(hours * 3600 / SECONDS_PER_JOB), seed)
        clips, labels = synthesize_pool(jobs, args.workers)
        folder = cache / ("validation" if split == "babble" else split)
        summary[f"{split} speech hours"] = save_pool(folder, "babble" if split == "babble" else "speech",
                                                     clips, labels) / 3600
        for engine in ("espeak", "flite"):
            seconds = sum(len(c) for c, label in zip(clips, labels) if label.startswith(engine)) / RATE
            package = "espeak-ng" if engine == "espeak" else "flite"
            manifest.contribute(package, f"{split} speech", seconds, 0)
        if split == "babble":
            synthetic_test_noise(cache, clips)
        hours = summary[f"{split} speech hours"]
        print(f"{split}: {hours:.2f} h after {time.time() - started:.0f} s", flush=True)

    summary["noise seconds"] = recorded_noise(roots, cache, manifest, args.workers)
    print(f"noise done after {time.time() - started:.0f} s", flush=True)
    test_speech(roots, cache / "test/speech", manifest)
    summary["build seconds"] = round(time.time() - started)
    manifest.write(cache / "manifest.json")
    (cache / "summary.json").write_text(json.dumps(summary, indent=1) + "\n")
    print(json.dumps(summary, indent=1))


if __name__ == "__main__":
    main()
