#!/usr/bin/env bash
# Builds the model container fuzzer with clang, seeds a corpus with the Python model writer's fixtures
# and fuzzes for the given number of seconds.
#
#   fuzz/run.sh <build-dir> <seconds>
#
# Findings (crash-*, leak-*, timeout-*) are written to <build-dir>/fuzz-artifacts; the corpus grows in
# <build-dir>/fuzz-corpus and is reused by later runs.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 <build-dir> <seconds>" >&2
  exit 2
fi
build_dir=$(realpath -m "$1")
seconds=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=/usr/bin/python3  # the interpreter that has NumPy

CC=clang CXX=clang++ cmake -S "$repo" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZAV_BUILD_FUZZ=ON -DZAV_BUILD_TESTS=OFF -DZAV_BUILD_PYTHON=OFF \
  -DZAV_SANITIZE=fuzzer-no-link,address,undefined
cmake --build "$build_dir" -j2 --target zav_container_fuzzer

corpus="$build_dir/fuzz-corpus"
seeds="$build_dir/fuzz-seeds"
artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts"
rm -rf "$seeds"
(cd "$repo" && "$python" -m tools.zavmodel fixtures "$seeds" >/dev/null)
cp "$seeds"/*.zavmodel "$corpus"/

"$build_dir/fuzz/zav_container_fuzzer" "$corpus" \
  -max_total_time="$seconds" -max_len=1048576 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts/"
