"""Writes the `manifest.json` that lets any static HTTPS server host a model registry.

    /usr/bin/python3 -m tools.publish_models DIR [--prefix PATH/]

Every `.zavmodel` file directly in DIR is read with the runtime loader's checks; the manifest lists it
under the identifier stored in the file and the key `v` + its format version, with `file` (its path
below the server's base URL: PREFIX + the URL-quoted file name), `filename` (the name it gets in a
download directory) and its SHA-256 `checksum`. Serve DIR so that manifest.json sits at the base URL.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import pathlib
import sys
import tempfile
import urllib.parse

from tools.zavmodel.reader import ContainerError, parse_model


class PublishError(Exception):
    """A directory that cannot be published as it is."""


def model_files(directory: pathlib.Path) -> list[pathlib.Path]:
    """The `.zavmodel` files directly in `directory`, by name."""
    return sorted(path for path in directory.iterdir() if path.suffix == ".zavmodel" and path.is_file())


def build_manifest(directory: pathlib.Path, prefix: str = "") -> dict:
    """The manifest for every model file in `directory`; raises PublishError for a file the loader
    refuses or for two files claiming the same identifier and version."""
    models: dict[str, dict] = {}
    for path in model_files(directory):
        data = path.read_bytes()
        try:
            parsed = parse_model(data)
        except ContainerError as error:
            raise PublishError(f"{path.name}: not a loadable model file ({error})") from None
        model_id = parsed.container.model_id
        versions = models.setdefault(model_id, {"versions": {}})["versions"]
        key = f"v{parsed.header.version}"
        if key in versions:
            raise PublishError(f"{path.name}: model `{model_id}` {key} is already published by "
                               f"{versions[key]['filename']}")
        versions[key] = {
            "file": prefix + urllib.parse.quote(path.name),
            "filename": path.name,
            "checksum": hashlib.sha256(data).hexdigest(),
        }
    return {"models": dict(sorted(models.items()))}


def write_manifest(directory: pathlib.Path, manifest: dict) -> pathlib.Path:
    """Writes DIR/manifest.json through a temporary file, so a server never hands out half of it."""
    target = directory / "manifest.json"
    with tempfile.NamedTemporaryFile("w", dir=directory, prefix=".manifest.", suffix=".tmp",
                                     delete=False, encoding="utf-8") as handle:
        json.dump(manifest, handle, indent=2, ensure_ascii=False)
        handle.write("\n")
    os.chmod(handle.name, 0o644)
    os.replace(handle.name, target)
    return target


def main(argv: list[str] | None = None) -> int:
    """Publishes one directory; returns the process exit code (0 written, 1 refused)."""
    parser = argparse.ArgumentParser(prog="python3 -m tools.publish_models",
                                     description="Write manifest.json for a directory of .zavmodel files.")
    parser.add_argument("directory", type=pathlib.Path)
    parser.add_argument("--prefix", default="",
                        help="path of the files below the base URL, e.g. 'files/' "
                             "(default: beside manifest.json)")
    args = parser.parse_args(argv)
    try:
        manifest = build_manifest(args.directory, args.prefix)
    except (PublishError, OSError) as error:
        print(f"publish_models: {error}", file=sys.stderr)
        return 1
    target = write_manifest(args.directory, manifest)
    count = sum(len(entry["versions"]) for entry in manifest["models"].values())
    print(f"{target}: {count} model file(s) under {len(manifest['models'])} identifier(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
