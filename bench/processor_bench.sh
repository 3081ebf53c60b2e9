#!/usr/bin/env bash
# Benchmarks Processor.process with a 48 kHz Passthrough model from C++ and from Python.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/build.sh"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_BUILD_BENCH=ON -DZAV_BUILD_TESTS=OFF \
  -DZAV_BUILD_PYTHON=OFF >/dev/null
cmake --build build/bench --target processor_bench
model="$root/build/bench/passthrough-48k.zavmodel"
/usr/bin/python3 - "$model" <<'PY'
import sys
from tools.zavmodel import fixtures
from tools.zavmodel.records import Enhancement, ModelContainer, Passthrough
from tools.zavmodel.writer import write_file
write_file(sys.argv[1], ModelContainer("passthrough-48k-bench", fixtures.SCRATCH_ARENA, fixtures.STACK_ARENA,
                                       fixtures.HEAP_ARENA, Passthrough(),
                                       Enhancement(fixtures.stft(48000, 960, 480), 0)))
PY
build/bench/bench/processor_bench "$model" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
.venv/bin/python bench/processor_bench.py "$model"
