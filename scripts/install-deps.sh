#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, so a second run costs one dpkg query.
# Extra package names given as arguments are installed along (scripts/install-deps-training.sh).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  python3 python3-dev python3-venv python3-pip python3-numpy python3-pytest python3-pytest-asyncio python3-trustme
  pybind11-dev libfftw3-dev libopenblas-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler python3-protobuf
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  # zav-enhance and the demo (audio files, progress bar), the evaluation (metrics, figures, the peers).
  python3-soundfile python3-tqdm python3-scipy python3-matplotlib
  # The export parity test holds the trainable networks (PyTorch) against the engine.
  python3-torch
  libwebrtc-audio-processing-dev libspeexdsp-dev
  clang-format clang-tidy flake8
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
