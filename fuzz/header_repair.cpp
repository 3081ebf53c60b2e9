/*
 * Rewrites a model file's payload length, payload CRC and header CRC in place so they match the
 * bytes actually present. A two-byte little-endian header length counts from byte 2, and the body
 * starts five bytes later. The body's second, third and fourth varints hold these three fields,
 * and each is overwritten in its existing encoded width, so no byte moves.
 */
#include "fuzz/header_repair.h"

#include <cstdint>
#include <span>

#include "libs/zavmodel/container/crc32.h"
#include "libs/zavmodel/container/deserialization.h"

namespace zav::fuzz {
namespace {

using zav::zavmodel::crc32;
using zav::zavmodel::Decoder;

constexpr std::size_t kHeaderBodyOffset = 7;

// Overwrites the varint occupying file[begin, end) with `value` in the same encoded width.
// Returns false when the value does not fit that width.
bool write_varint_in_place(std::vector<std::byte>& file, std::size_t begin, std::size_t end, uint64_t value) {
    const std::size_t width = end - begin;
    if (width == 1) {
        // A one-byte varint stores values below 251 directly.
        if (value >= 251) return false;
        file[begin] = static_cast<std::byte>(value);
        return true;
    }
    // Wider forms keep their prefix byte and store the value little-endian in the rest; width 3
    // writes 300 as 0x2C 0x01.
    const std::size_t bytes = width - 1;
    if (bytes != 2 && bytes != 4 && bytes != 8) return false;
    if (bytes < 8 && value >> (8 * bytes) != 0) return false;
    for (std::size_t i = 0; i < bytes; ++i) file[begin + 1 + i] = static_cast<std::byte>(value >> (8 * i));
    return true;
}

}  // namespace

bool repair_header(std::vector<std::byte>& file) {
    if (file.size() < kHeaderBodyOffset) return false;
    const std::size_t header_len = static_cast<std::size_t>(file[0]) | static_cast<std::size_t>(file[1]) << 8;
    // Below 5 the body length would underflow; the upper bound keeps the whole header inside the
    // file.
    if (header_len < 5 || header_len > file.size() - 2) return false;
    Decoder header(std::span<const std::byte>(file).subspan(kHeaderBodyOffset, header_len - 5));
    header.read_u32();
    const std::size_t payload_len_at = kHeaderBodyOffset + header.position();
    header.read_u64();
    const std::size_t payload_crc_at = kHeaderBodyOffset + header.position();
    header.read_u32();
    const std::size_t header_crc_at = kHeaderBodyOffset + header.position();
    header.read_u32();
    const std::size_t header_crc_end = kHeaderBodyOffset + header.position();
    if (!header.ok()) return false;

    const std::span<const std::byte> payload = std::span<const std::byte>(file).subspan(2 + header_len);
    if (!write_varint_in_place(file, payload_len_at, payload_crc_at, payload.size())) return false;
    if (!write_varint_in_place(file, payload_crc_at, header_crc_at, crc32(payload))) return false;
    // The header CRC covers byte 2 up to its own field, so it must follow the payload rewrites.
    const uint32_t header_crc = crc32(std::span<const std::byte>(file).subspan(2, header_crc_at - 2));
    return write_varint_in_place(file, header_crc_at, header_crc_end, header_crc);
}

}  // namespace zav::fuzz
