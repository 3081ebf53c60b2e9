#!/usr/bin/env bash
# Builds the fuzz targets with clang, seeds their corpora with the Python model writer's fixtures and the
# committed regression inputs, and fuzzes each target for its share of the given number of seconds:
# the container reader for a third, whole model files through the C functions for two thirds.
#
#   fuzz/run.sh <build-dir> <seconds>
#
# Findings (crash-*, leak-*, timeout-*, oom-*) are written to <build-dir>/fuzz-artifacts/<target>; each
# corpus grows in <build-dir>/fuzz-corpus/<target> and is reused by later runs. Commit a finding to
# fuzz/regressions once it is fixed: CTest replays that folder in every build.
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
cmake --build "$build_dir" -j2 --target zav_container_fuzzer zav_model_fuzzer

seeds="$build_dir/fuzz-seeds"
rm -rf "$seeds"
(cd "$repo" && "$python" -m tools.zavmodel fixtures "$seeds" >/dev/null)

status=0
fuzz() {  # fuzz <target> <seconds>
  local corpus="$build_dir/fuzz-corpus/$1" artifacts="$build_dir/fuzz-artifacts/$1"
  mkdir -p "$corpus" "$artifacts"
  cp "$seeds"/*.zavmodel "$repo"/fuzz/regressions/* "$corpus"/
  echo "== $1: $2 s"
  # -rss_limit_mb: a file that makes the engine allocate beyond what a host could give is a finding too.
  "$build_dir/fuzz/zav_$1_fuzzer" "$corpus" \
    -max_total_time="$2" -max_len=1048576 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" || status=1
}
fuzz container $((seconds / 3))
fuzz model $((seconds - seconds / 3))
exit $status
