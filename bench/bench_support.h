#pragma once

// Inputs and arenas shared by the engine's benchmarks.

#include <random>
#include <utility>

#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace zav::bench {

// Uniform values in [-1, 1] from a fixed seed, so every run times the same numbers.
inline nerva::Tensor random_tensor(const nerva::Dims& shape) {
    nerva::Tensor t = nerva::zeros(shape);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : t.flat()) v = dist(rng);
    return t;
}

// Arenas large enough for every network and layer the benchmarks build.
inline nerva::Arenas bench_arenas() {
    return std::move(nerva::Arenas::create(1 << 16, 1 << 22, 1 << 22)).value();
}

}  // namespace zav::bench
