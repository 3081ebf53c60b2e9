#include "libs/zavmodel/container/crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace zav::zavmodel {
namespace {

// The word loop below reads bytes in memory order as the low bits of each word.
static_assert(std::endian::native == std::endian::little, "crc32 assumes a little-endian host");

constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr std::size_t kSlices = 8;

// tables[0] is the classic byte-at-a-time table; tables[k] advances a byte that sits k positions
// earlier in an 8-byte word, so eight lookups process eight bytes at once (slicing-by-8).
constexpr std::array<std::array<uint32_t, 256>, kSlices> make_tables() {
    std::array<std::array<uint32_t, 256>, kSlices> tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t crc = n;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ kPolynomial : crc >> 1;
        tables[0][n] = crc;
    }
    for (std::size_t k = 1; k < kSlices; ++k) {
        for (uint32_t n = 0; n < 256; ++n) {
            const uint32_t prev = tables[k - 1][n];
            tables[k][n] = (prev >> 8) ^ tables[0][prev & 0xFFu];
        }
    }
    return tables;
}

constexpr auto kTables = make_tables();

}  // namespace

uint32_t crc32(std::span<const std::byte> bytes, uint32_t previous) noexcept {
    uint32_t crc = ~previous;
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= kSlices) {
        uint32_t lo;
        uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= crc;
        crc = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
              kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
        p += kSlices;
        n -= kSlices;
    }
    for (; n > 0; --n, ++p) crc = (crc >> 8) ^ kTables[0][(crc ^ static_cast<uint32_t>(*p)) & 0xFFu];
    return ~crc;
}

}  // namespace zav::zavmodel
