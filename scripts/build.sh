#!/usr/bin/env bash
# Builds the project in build/release and installs the zav_sdk module into .venv
# (a venv of Debian's python3 that sees the system NumPy and pytest). Reuses both when present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_WERROR=$werror \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build/release -j"$(nproc)"

if [[ ! -x .venv/bin/python ]]; then
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
# The backend reuses build/release, so this only packs and installs the module built above.
ZAV_BUILD_DIR="$root/build/release" .venv/bin/python -m pip install --no-build-isolation --no-deps \
  --disable-pip-version-check -q .
