#!/usr/bin/env bash
# Runs every test: C++ (CTest) and Python (pytest) on the release build, the C++ tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer, and a bounded fuzzing run over model
# files (the container reader, then whole files through the C functions). ZAV_QUICK=1 skips the
# sanitizer and fuzzing stages for a fast local loop.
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
