#pragma once

// Raw float32 files (native byte order) exchanged between the test probes and their references.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

namespace zav::testing {

// The file's values into `out`; false when it cannot be read or is not a whole number of floats.
inline bool read_floats(const char* path, std::vector<float>& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() % sizeof(float) != 0) return false;
    out.resize(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(out.data()));
    return true;
}

// `values` into the file; false (with a message on stderr) when it cannot be written.
inline bool write_floats(const char* path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float)));
    if (!out) std::cerr << "cannot write " << path << "\n";
    return static_cast<bool>(out);
}

}  // namespace zav::testing
