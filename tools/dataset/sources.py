"""The Debian packages the dataset is made from: fetching, unpacking and the manifest.

Packages are fetched with `apt-get download` and unpacked with `dpkg -x` into the cache; nothing is
installed. Every package is checked to come from the archive's main section before it is used, and the
manifest records package, version, section, the licence fields of its copyright file and its role.
"""

from __future__ import annotations

import dataclasses
import functools
import json
import re
import subprocess
import zipfile
from pathlib import Path

# What each package contributes. Roles: "text" (sentences for the synthesizers), "noise" (recorded
# sounds, split by file into train/validation/test), "test-speech" (real recorded speech: held out,
# never used for training).
PACKAGES = {
    "fortunes": "text",
    "fortunes-min": "text",
    "fortunes-de": "text",
    "fortunes-es": "text",
    "fortunes-it": "text",
    "supertuxkart-data": "noise",
    "colobot-common-sounds": "noise",
    "sonic-pi-samples": "noise",
    "0ad-data": "noise",
    "codec2-examples": "test-speech",
    "klettres-data": "test-speech",
    "asterisk-core-sounds-en-wav": "test-speech",
    "alsa-utils": "test-speech",
}

# The speech synthesizers run to make the clean training speech (installed, not unpacked).
SYNTHESIZERS = ("espeak-ng", "espeak-ng-data", "flite", "libflite1")

# Voices that exist for these synthesizers outside the main section; never used.
EXCLUDED = {
    "mbrola, mbrola-*": "non-free: voices for espeak-ng; licence forbids use in a sold product",
    "libttspico0, libttspico-data, libttspico-utils": "non-free: pico voices",
}


@dataclasses.dataclass
class PackageInfo:
    """One package as the archive describes it."""

    package: str
    version: str
    section: str
    component: str
    filename: str


@functools.lru_cache(maxsize=None)
def archive_info(package: str) -> PackageInfo:
    """Version, section and archive component (from the pool path) of the candidate version."""
    text = subprocess.run(["apt-cache", "show", "--no-all-versions", package], check=True,
                          capture_output=True, text=True).stdout
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", text, re.MULTILINE))
    filename = fields["Filename"]
    component = filename.split("/")[1]
    return PackageInfo(package, fields["Version"], fields.get("Section", ""), component, filename)


def licences(root: Path, package: str) -> list[str]:
    """The distinct License fields of the package's copyright file, in order of appearance."""
    path = root / "usr/share/doc" / package / "copyright"
    if not path.exists():
        return []
    text = path.read_text(errors="replace")
    seen: list[str] = []
    for line in text.splitlines():
        if line.startswith("License:"):
            name = line.split(":", 1)[1].strip()
            if name and name not in seen:
                seen.append(name)
    if not seen:
        # Free-form copyright files: name the licences they mention.
        for pattern, name in FREE_FORM_LICENCES:
            if re.search(pattern, text) and name not in seen:
                seen.append(name)
        seen.append(f"(free-form: see /usr/share/doc/{package}/copyright)")
    return seen


# Case-sensitive patterns of the licences free-form copyright files name.
FREE_FORM_LICENCES = (
    (r"General Public License[^.]{0,80}version 3|\bGPL-3", "GPL-3"),
    (r"General Public License[^.]{0,80}version 2|\bGPL-2", "GPL-2"),
    (r"Lesser General Public|\bLGPL", "LGPL"),
    (r"\bBSD\b", "BSD"),
    (r"[Pp]ublic [Dd]omain", "public domain"),
    (r"Creative Commons|\bCC-BY", "Creative Commons"),
    (r"Permission is hereby granted|\bMIT\b", "MIT-style permissive"),
)


def fetch(package: str, cache: Path) -> Path:
    """Downloads and unpacks `package` (main section only) into cache/unpacked/PACKAGE; returns the folder."""
    info = archive_info(package)
    if info.component != "main":
        raise ValueError(f"{package} is in {info.component}, not main: refusing to use it")
    debs, root = cache / "debs", cache / "unpacked" / package
    debs.mkdir(parents=True, exist_ok=True)
    marker = root / ".unpacked"
    if marker.exists() and marker.read_text() == info.version:
        return root
    found = sorted(debs.glob(f"{package}_*.deb"))
    if not found:
        subprocess.run(["apt-get", "download", package], cwd=debs, check=True, capture_output=True)
        found = sorted(debs.glob(f"{package}_*.deb"))
    root.mkdir(parents=True, exist_ok=True)
    subprocess.run(["dpkg", "-x", str(found[-1]), str(root)], check=True)
    unzip_audio(root)
    marker.write_text(info.version)
    return root


def unzip_audio(root: Path) -> None:
    """Extracts the sound files of zip archives a package ships (game data often comes zipped)."""
    for archive in sorted(root.rglob("*.zip")):
        with zipfile.ZipFile(archive) as bundle:
            members = [name for name in bundle.namelist() if name.lower().endswith((".ogg", ".wav", ".flac"))]
            bundle.extractall(archive.with_suffix(""), members)


def installed_version(package: str) -> str:
    """The installed version of a synthesizer package, or '' when absent."""
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else ""


class Manifest:
    """Collects one entry per source and what it contributed; written as JSON."""

    def __init__(self):
        self.entries: dict[str, dict] = {}

    def add_package(self, package: str, role: str, root: Path | None) -> None:
        info = archive_info(package)
        self.entries[package] = dict(
            package=package, version=info.version, section=info.section, component=info.component,
            licence=licences(root, package) if root else [], role=role, contributed={})

    def contribute(self, package: str, what: str, seconds: float, files: int = 0) -> None:
        slot = self.entries[package]["contributed"].setdefault(what, dict(seconds=0.0, files=0))
        slot["seconds"] = round(slot["seconds"] + seconds, 1)
        slot["files"] += files

    def write(self, path: Path) -> None:
        document = dict(sources=list(self.entries.values()), excluded=EXCLUDED)
        path.write_text(json.dumps(document, indent=1) + "\n")
