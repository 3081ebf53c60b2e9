#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zav::zavmodel {

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value all ones, final complement).
// `previous` continues an earlier checksum, so crc32(b, crc32(a)) == crc32(a followed by b).
uint32_t crc32(std::span<const std::byte> bytes, uint32_t previous = 0) noexcept;

}  // namespace zav::zavmodel
