#!/usr/bin/env bash
# Builds and installs zav_sdk (installing any missing Debian package), then enhances a noisy example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
cd "$root"
exec .venv/bin/python examples/enhance.py --out "$root/out" "$@"
