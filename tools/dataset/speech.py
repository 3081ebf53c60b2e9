"""Clean synthetic speech: espeak-ng and flite voices reading sentences from the fortune packages.

Each job is one voice with a random pitch and tempo reading a few sentences; the result is 16 kHz
float32. Voices are split into disjoint sets for training, validation and babble noise, so the
validation figures and the babble are voices the model never heard as clean speech.
"""

from __future__ import annotations

import io
import random
import re
import subprocess
from dataclasses import dataclass
from math import gcd
from pathlib import Path

import numpy as np
import soundfile
from scipy.signal import resample_poly

RATE = 16000

ESPEAK_LANGUAGES = (
    "en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc", "de", "es", "es-419", "it",
    "fr-fr", "fr-be", "nl", "pt", "pt-br", "sv", "da", "nb", "fi", "pl", "cs", "sk", "hu", "ro", "hr",
    "sl", "el", "ru", "uk", "tr", "id", "ms", "af", "sw", "cy", "ga", "eo", "la", "ca", "eu", "et", "lv",
    "lt", "is", "sq", "bg", "mk", "sr", "hi", "vi", "ja", "cmn", "ko", "ar", "he", "fa")
# Variants that change the voice itself; whisper and croak are left out (not voiced speech).
ESPEAK_VARIANTS = (
    "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "f1", "f2", "f3", "f4", "f5", "klatt", "klatt2",
    "klatt3", "klatt4", "klatt6", "adam", "Alex", "Alicia", "Andrea", "Andy", "Annie", "antonio",
    "aunty", "belinda", "benjamin", "boris", "caleb", "david", "Denis", "ed", "edward", "Gene",
    "gustave", "Henrique", "Hugo", "iven", "iven3", "Jacky", "john", "kaukovalta", "Lee", "linda",
    "marcelo", "Marco", "Mario", "max", "Michael", "michel", "miguel", "Mike", "Nguyen", "pablo", "paul",
    "pedro", "quincy", "rob", "robert", "steph", "steph3", "Storm", "travis", "victor", "zac", "anika",
    "grandpa", "grandma", "norbert", "sandro", "shelby", "RicishayMax", "AnxiousAndy")
FLITE_VOICES = ("kal16", "slt", "rms", "awb")


@dataclass(frozen=True)
class Voice:
    """One synthesizer voice: engine 'espeak' (name 'lang+variant') or 'flite' (flite voice name)."""

    engine: str
    name: str


@dataclass(frozen=True)
class Job:
    """One synthesis call."""

    voice: Voice
    text: str
    pitch: float  # espeak: 0..99 pitch parameter; flite: mean F0 in Hz
    tempo: float  # speaking-rate factor around 1


def sentences(fortune_roots: list[Path]) -> list[str]:
    """Sentences of 30 to 240 characters from every fortune file (files without a '.' suffix)."""
    found: list[str] = []
    for root in fortune_roots:
        for path in sorted(root.rglob("*")):
            if not path.is_file() or path.suffix or "off" in path.parts:
                continue
            text = path.read_text(errors="ignore")
            for fortune in text.split("\n%\n"):
                flat = re.sub(r"\s+", " ", fortune).strip()
                # Skip art, code, dialogue tables and attributions.
                if not 30 <= len(flat) <= 240 or re.search(r"[|<>{}\\_=#@*~^]|--|\t", flat):
                    continue
                if sum(c.isalpha() for c in flat) < 0.7 * len(flat):
                    continue
                found.append(flat)
    return found


def voice_sets(seed: int = 1) -> dict[str, list[Voice]]:
    """Disjoint voice sets: 'train', 'validation' and 'babble' (validation/test noise)."""
    rng = random.Random(seed)
    variants = list(ESPEAK_VARIANTS)
    rng.shuffle(variants)
    languages = list(ESPEAK_LANGUAGES)
    rng.shuffle(languages)
    held_variants, babble_variants, train_variants = variants[:8], variants[8:14], variants[14:]
    held_languages, train_languages = languages[:8], languages[8:]
    train = [Voice("espeak", f"{lang}+{var}") for lang in train_languages for var in train_variants]
    validation = [Voice("espeak", f"{lang}+{var}") for lang in held_languages for var in held_variants]
    babble = [Voice("espeak", f"{lang}+{var}") for lang in held_languages for var in babble_variants]
    train += [Voice("flite", name) for name in ("kal16", "slt", "rms")]
    validation.append(Voice("flite", "awb"))
    return dict(train=train, validation=validation, babble=babble)


def resample(audio: np.ndarray, rate: int) -> np.ndarray:
    """To 16 kHz with a polyphase filter."""
    if rate == RATE:
        return audio.astype(np.float32)
    g = gcd(rate, RATE)
    return resample_poly(audio, RATE // g, rate // g).astype(np.float32)


def synthesize(job: Job) -> np.ndarray:
    """Runs the job's synthesizer; 16 kHz float32 audio (empty when the synthesizer failed)."""
    if job.voice.engine == "espeak":
        words_per_minute = int(175 * job.tempo)
        cmd = ["espeak-ng", "-v", job.voice.name, "-p", str(int(job.pitch)), "-s", str(words_per_minute),
               "--stdout", job.text]
    else:
        cmd = ["flite", "-voice", job.voice.name, "--setf", f"duration_stretch={1.0 / job.tempo:.3f}",
               "--setf", f"int_f0_target_mean={job.pitch:.1f}", "-t", job.text, "-o", "/dev/stdout"]
    result = subprocess.run(cmd, capture_output=True, timeout=120)
    if result.returncode != 0 or len(result.stdout) < 100:
        return np.zeros(0, np.float32)
    audio, rate = soundfile.read(io.BytesIO(result.stdout), dtype="float32")
    if audio.ndim > 1:
        audio = audio.mean(axis=1)
    return resample(audio, rate)


def make_jobs(voices: list[Voice], texts: list[str], count: int, seed: int) -> list[Job]:
    """`count` jobs of 2 to 4 sentences with random voice, pitch (about ±250 cents) and tempo (±10 %)."""
    rng = random.Random(seed)
    jobs = []
    for _ in range(count):
        voice = rng.choice(voices)
        text = " ".join(rng.choice(texts) for _ in range(rng.randint(2, 4)))
        tempo = rng.uniform(0.9, 1.1)
        if voice.engine == "espeak":
            pitch = rng.uniform(20, 80)
        else:
            base = 170.0 if voice.name == "slt" else 105.0
            pitch = base * 2 ** (rng.uniform(-250, 250) / 1200)
        jobs.append(Job(voice, text, pitch, tempo))
    return jobs
