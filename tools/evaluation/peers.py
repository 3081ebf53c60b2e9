"""The peers a user would otherwise pick, through the small C library in peers/ (built on first use).

`webrtc_ns` and `speex_denoise` return audio aligned with their input: each library's processing delay is
measured once per rate with an impulse and removed, so scores compare like with like.
"""

from __future__ import annotations

import ctypes
import functools
import os
import pathlib
import subprocess

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = pathlib.Path(__file__).resolve().parent / "peers"
WEBRTC_RATES = (8000, 16000, 32000, 48000)
WEBRTC_HIGHEST_LEVEL = 3
# Likelihood of WebRTC's voice detection: 1 (low) is the library's default.
WEBRTC_VAD_LIKELIHOOD = 1
# SpeexDSP's own default maximum noise attenuation.
SPEEX_SUPPRESS_DB = -15
_FLOATS = np.ctypeslib.ndpointer(np.float32, flags="C_CONTIGUOUS")
_BYTES = np.ctypeslib.ndpointer(np.uint8, flags="C_CONTIGUOUS")


class PeerError(RuntimeError):
    """A peer library refused its input or settings."""


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("ZAV_EVAL_PEERS_BUILD_DIR", ROOT / "build" / "eval-peers"))


@functools.lru_cache(maxsize=None)
def library() -> ctypes.CDLL:
    """Configures and builds the peer library when needed (CMake + Ninja), then loads it."""
    out = build_dir()
    if not (out / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(out), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(out)], check=True, stdout=subprocess.DEVNULL)
    lib = ctypes.CDLL(str(out / "libzav_eval_peers.so"))
    size, rate, setting = ctypes.c_size_t, ctypes.c_int, ctypes.c_int
    lib.zav_peer_webrtc_ns.argtypes = [_FLOATS, _FLOATS, size, rate, setting]
    lib.zav_peer_speex_denoise.argtypes = [_FLOATS, _FLOATS, size, rate, setting]
    lib.zav_peer_webrtc_vad.argtypes = [_FLOATS, _BYTES, size, rate, setting]
    for function in (lib.zav_peer_webrtc_ns, lib.zav_peer_speex_denoise, lib.zav_peer_webrtc_vad):
        function.restype = ctypes.c_int
    return lib


def _run(function, audio: np.ndarray, rate: int, setting: int) -> np.ndarray:
    audio = np.ascontiguousarray(audio, np.float32)
    out = np.zeros_like(audio)
    if function(audio, out, audio.size, rate, setting) != 0:
        raise PeerError(f"{function.__name__} refused rate {rate} Hz with setting {setting}")
    return out


@functools.lru_cache(maxsize=None)
def delay(name: str, rate: int) -> int:
    """The processing delay of peer `name` at `rate`, in samples: where a lone click in noise comes out.

    The click sits in low-level noise so that neither denoiser mistakes it for the noise floor.
    """
    rng = np.random.default_rng(5)
    length = rate
    probe = (1e-3 * rng.standard_normal(length)).astype(np.float32)
    position = length // 2
    probe[position] = 0.5
    out = _RAW[name](probe, rate)
    window = out[position:position + rate // 20]
    return int(np.argmax(np.abs(window)))


def _aligned(name: str, audio: np.ndarray, rate: int) -> np.ndarray:
    lag = delay(name, rate)
    padded = np.concatenate([np.asarray(audio, np.float32), np.zeros(lag, np.float32)])
    return _RAW[name](padded, rate)[lag:]


def webrtc_ns(audio: np.ndarray, rate: int) -> np.ndarray:
    """WebRTC noise suppression at its highest level, aligned with `audio`."""
    return _aligned("webrtc", audio, rate)


def speex_denoise(audio: np.ndarray, rate: int) -> np.ndarray:
    """SpeexDSP's preprocessor denoiser, aligned with `audio`."""
    return _aligned("speex", audio, rate)


def webrtc_vad(audio: np.ndarray, rate: int) -> np.ndarray:
    """WebRTC voice detection: one boolean per 10 ms frame of `audio` (the last frame zero-padded)."""
    audio = np.ascontiguousarray(audio, np.float32)
    frame = rate // 100
    decisions = np.zeros(-(-audio.size // frame), np.uint8)
    if library().zav_peer_webrtc_vad(audio, decisions, audio.size, rate, WEBRTC_VAD_LIKELIHOOD) != 0:
        raise PeerError(f"WebRTC voice detection refused rate {rate} Hz")
    return decisions.astype(bool)


_RAW = {
    "webrtc": lambda audio, rate: _run(library().zav_peer_webrtc_ns, audio, rate, WEBRTC_HIGHEST_LEVEL),
    "speex": lambda audio, rate: _run(library().zav_peer_speex_denoise, audio, rate, SPEEX_SUPPRESS_DB),
}
