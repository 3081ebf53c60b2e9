"""Where the model files installed with the package live, and which ones the tools use by default."""

from __future__ import annotations

import pathlib
from typing import Optional

# The wheel copies the repository's models/*.zavmodel here.
MODELS_DIR = pathlib.Path(__file__).resolve().parent / "models"
# File names inside MODELS_DIR of the default enhancer and of the default voice detector (None: no
# detector installed, so voice detection needs an explicit model).
ENHANCER_FILE = "zav-dfn-16k.zavmodel"
VAD_FILE: Optional[str] = "zav-dfnvad-16k.zavmodel"


class ShippedModelMissing(LookupError):
    """The package holds no default model of the requested kind."""


def _shipped(file_name: Optional[str], kind: str, option: str) -> pathlib.Path:
    if file_name is None:
        raise ShippedModelMissing(f"no {kind} model is installed with zav_sdk; give one with {option}")
    path = MODELS_DIR / file_name
    if not path.is_file():
        raise ShippedModelMissing(f"the installed {kind} model {path} is missing; give one with {option}")
    return path


def enhancer_path() -> pathlib.Path:
    """The default enhancement model file."""
    return _shipped(ENHANCER_FILE, "enhancement", "--model")


def vad_path() -> pathlib.Path:
    """The default voice-detection model file."""
    return _shipped(VAD_FILE, "voice-detection", "--vad-model")
