#pragma once

// Rewrites a model file's header so that it matches the rest of the file: fuzzers use it so that mutated
// sections and data regions reach the record decoders instead of stopping at the checksum checks.

#include <cstddef>
#include <vector>

namespace zav::fuzz {

// Makes payload_len, payload_crc and header_crc consistent with the rest of `file`, when the header
// decodes and each field's encoded width can hold its new value; returns whether it did.
bool repair_header(std::vector<std::byte>& file);

}  // namespace zav::fuzz
