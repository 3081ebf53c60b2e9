#!/usr/bin/env bash
# Runs every check: the formatting of the C++ files (.clang-format) and flake8 over the Python files,
# C++ (CTest) and Python (pytest) on the release build, the C++ tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer, and a bounded fuzzing run over model
# files (the container reader, then whole files through the C functions). ZAV_QUICK=1 skips the
# sanitizer and fuzzing stages for a fast local loop. clang-tidy is scripts/tidy.sh (too slow for this
# run's time budget on the shared CI machine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
logs="$root/build/logs"
mkdir -p "$logs"
summary=()

run_ctest() {  # run_ctest <label> <build-dir>
  ctest --test-dir "$2" --output-on-failure -j"$(nproc)" 2>&1 | tee "$logs/$1.log"
  summary+=("ctest [$1]: $(grep -E 'tests passed|tests failed' "$logs/$1.log" | tail -1)")
}

"$root/scripts/build.sh"

status=0

# Style: every tracked C++ file as clang-format leaves it, every tracked Python file flake8-clean.
if git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format --dry-run --Werror 2>&1 | tee "$logs/format.log" \
    && [[ ! -s "$logs/format.log" ]]; then
  summary+=("clang-format: clean")
else
  summary+=("clang-format: FAILED (see build/logs/format.log)")
  status=1
fi
if git ls-files -z '*.py' | xargs -0 flake8 2>&1 | tee "$logs/flake8.log"; then
  summary+=("flake8: clean")
else
  summary+=("flake8: FAILED (see build/logs/flake8.log)")
  status=1
fi

run_ctest release build/release || status=1

if ! .venv/bin/python -m pytest python/tests tools/tests tools/evaluation/tests -q -p no:cacheprovider 2>&1 | tee "$logs/pytest.log"; then
  status=1
fi
summary+=("pytest: $(tail -1 "$logs/pytest.log")")

if [[ "${ZAV_QUICK:-0}" != "1" ]]; then
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_BUILD_PYTHON=OFF \
    -DZAV_SANITIZE=address,undefined >/dev/null
  cmake --build build/asan -j"$(nproc)"
  ASAN_OPTIONS=detect_leaks=1 run_ctest asan-ubsan build/asan || status=1

  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_BUILD_PYTHON=OFF \
    -DZAV_SANITIZE=thread >/dev/null
  cmake --build build/tsan -j"$(nproc)"
  run_ctest tsan build/tsan || status=1

  if fuzz/run.sh build/fuzz "${ZAV_FUZZ_SECONDS:-100}" 2>&1 | tee "$logs/fuzz.log"; then
    summary+=("fuzz: $(grep -E '^Done|^#[0-9]+.*DONE' "$logs/fuzz.log" | paste -sd ';')")
  else
    summary+=("fuzz: FAILED (see build/logs/fuzz.log)")
    status=1
  fi
fi

echo
echo "==== summary ===="
printf '%s\n' "${summary[@]}"
exit $status
