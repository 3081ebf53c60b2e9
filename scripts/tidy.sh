#!/usr/bin/env bash
# clang-tidy (.clang-tidy: bugprone-*, performance-*) over the library sources, with the compile
# commands of build/release (made by scripts/build.sh). Tests, benchmarks and fuzzers are left out. The
# module is compiled with GCC's LTO flags, which clang only warns about.
# Kept out of scripts/test.sh: about 5 s of CPU per file, over 7 CPU-minutes for the library, and
# several times that in wall time on the shared CI machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[[ -f build/release/compile_commands.json ]] || "$root/scripts/build.sh"
git ls-files '*.cpp' | grep -v -e '_test\.cpp$' -e '/tests/' -e '/testing/' -e '^bench/' -e '^fuzz/' \
  | xargs -P"$(nproc)" -n4 clang-tidy -p build/release --quiet \
    --extra-arg=-Wno-ignored-optimization-argument
