#!/usr/bin/env bash
# Benchmarks Processor.process with a 48 kHz Passthrough model, and Vad.process with the smallest
# detection model the model writer makes at the same framing, from C++ and from Python.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/build.sh"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_BUILD_BENCH=ON -DZAV_BUILD_TESTS=OFF \
  -DZAV_BUILD_PYTHON=OFF >/dev/null
cmake --build build/bench --target processor_bench
model="$root/build/bench/passthrough-48k.zavmodel"
vad_model="$root/build/bench/vad-48k-smallest.zavmodel"
/usr/bin/python3 - "$model" "$vad_model" <<'PY'
import sys
import numpy as np
from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import Enhancement, ModelContainer, Passthrough, Vad
from tools.zavmodel.writer import write_file
framing = fixtures.stft(48000, 960, 480)
write_file(sys.argv[1], ModelContainer("passthrough-48k-bench", fixtures.SCRATCH_ARENA, fixtures.STACK_ARENA,
                                       fixtures.HEAP_ARENA, Passthrough(), Enhancement(framing, 0)))
# The writer's small deep-filter detector (its test fixture's widths) at the 48 kHz framing.
network = builders.random_dfn_vad(np.random.default_rng(0), fft_size=960, hop_size=480)
write_file(sys.argv[2], ModelContainer("vad-48k-bench", fixtures.SCRATCH_ARENA, fixtures.STACK_ARENA,
                                       fixtures.HEAP_ARENA, network, Vad(framing, 2, fixtures.FULL_VAD)))
PY
uptime
build/bench/bench/processor_bench "$model" "$vad_model" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
.venv/bin/python bench/processor_bench.py "$model" "$vad_model"
uptime
