#!/usr/bin/env bash
# Installs the Debian packages the dataset builder and the trainer need (tools/dataset, tools/training):
# the speech synthesizers, PyTorch with a threaded BLAS, SciPy and soundfile. Not needed by the SDK itself.
# Data packages are never installed: the dataset builder downloads and unpacks them into its cache.
set -euo pipefail

packages=(
  espeak-ng flite python3-torch libopenblas0-pthread python3-scipy python3-soundfile python3-numpy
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
