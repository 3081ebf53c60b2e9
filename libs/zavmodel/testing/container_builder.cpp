/*
 * Test helpers that produce container bytes without the reader. ByteWriter appends integers,
 * floats, strings and tensor records in the compact encoding. frame_payload wraps a payload in a
 * length-prefixed header that carries the payload length and two CRC-32 values. assemble_container
 * builds that payload from a section, 64-byte alignment padding and a data region, and reports
 * where each part landed. AlignedBuffer copies the result to a chosen offset from a 64-byte
 * boundary.
 */
#include "libs/zavmodel/testing/container_builder.h"

#include <cstring>
#include <new>

namespace zav::zavmodel::testing {
namespace {

// Both the data-region padding in assemble_container and the AlignedBuffer allocation use this
// boundary.
constexpr std::size_t kAlignment = 64;
// These bytes open the header range that header_crc covers; sizeof kMagic also counts toward the
// header length.
constexpr uint8_t kMagic[] = {0x7E, 0x2B, 0xD9, 0x46, 0xB3};

// Emits sizeof(T) bytes, lowest first; for example, le16(0x1234) appends 0x34, then 0x12.
template <class T>
void append_le(std::vector<std::byte>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::byte>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFFu));
    }
}

}  // namespace

ByteWriter& ByteWriter::u8(uint8_t value) {
    data_.push_back(static_cast<std::byte>(value));
    return *this;
}

// Values below 251 take one byte, and larger ones take a tag byte plus a fixed-width value. For
// example, 300 becomes 251, 0x2C, 0x01.
ByteWriter& ByteWriter::varint(uint64_t value) {
    if (value < 251) return u8(static_cast<uint8_t>(value));
    if (value <= 0xFFFFu) return u8(251).le16(static_cast<uint16_t>(value));
    if (value <= 0xFFFFFFFFu) return u8(252).le32(static_cast<uint32_t>(value));
    return u8(253).le64(value);
}

ByteWriter& ByteWriter::le16(uint16_t value) {
    append_le(data_, value);
    return *this;
}

ByteWriter& ByteWriter::le32(uint32_t value) {
    append_le(data_, value);
    return *this;
}

ByteWriter& ByteWriter::le64(uint64_t value) {
    append_le(data_, value);
    return *this;
}

ByteWriter& ByteWriter::f32(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return le32(bits);
}

ByteWriter& ByteWriter::string(std::string_view text) {
    varint(text.size());
    return bytes(std::as_bytes(std::span(text.data(), text.size())));
}

ByteWriter& ByteWriter::bytes(std::span<const std::byte> data) {
    data_.insert(data_.end(), data.begin(), data.end());
    return *this;
}

ByteWriter& ByteWriter::tensor_ref(uint64_t start, uint64_t end) {
    varint(start).varint(end).varint(1);
    // The last extent is the byte span counted in floats, for example start 0 and end 64 gives 16.
    // If end is below start, it is 0 instead of wrapping.
    varint(1).varint(1).varint(1).varint(end >= start ? (end - start) / 4 : 0);
    return varint(0).varint(0).varint(0).varint(1);
}

ByteWriter& ByteWriter::tensor_inline(std::span<const float> values) {
    varint(values.size());
    for (float v : values) f32(v);
    varint(1).varint(1).varint(1).varint(1).varint(values.size());
    return varint(0).varint(0).varint(0).varint(1);
}

uint32_t reference_crc32(std::span<const std::byte> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::byte b : bytes) {
        crc ^= static_cast<uint32_t>(b);
        // The mask 0u - (crc & 1) is all ones only when the low bit is set, so the polynomial is
        // XORed in just on those shifts.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Only the version varint varies in width, so version 7 with no extra bytes gives 5 + 1 + 9 + 5 +
// 5 = 25.
std::size_t framed_header_length(uint32_t version, std::size_t extra_header_bytes) {
    ByteWriter encoded;
    encoded.varint(version);
    // magic + version + payload_len (253 form) + payload_crc (252 form) + header_crc (252 form) + extra.
    return sizeof kMagic + encoded.data().size() + 9 + 5 + 5 + extra_header_bytes;
}

// Layout: the le16 header length, the covered bytes, header_crc over them, extra_header, then the
// payload. The length excludes its own two bytes, and extra_header lies outside the CRC-covered
// range.
std::vector<std::byte> frame_payload(std::span<const std::byte> payload, uint32_t version,
                                     std::span<const std::byte> extra_header) {
    ByteWriter covered;
    covered.bytes(std::as_bytes(std::span(kMagic))).varint(version);
    covered.u8(253).le64(payload.size());
    covered.u8(252).le32(reference_crc32(payload));

    ByteWriter file;
    file.le16(static_cast<uint16_t>(framed_header_length(version, extra_header.size())))
        .bytes(covered.data());
    file.u8(252).le32(reference_crc32(covered.data())).bytes(extra_header).bytes(payload);
    return file.data();
}

std::vector<std::byte> assemble_container(const ContainerParts& parts, ContainerLayout* layout) {
    const std::size_t header_len = framed_header_length(parts.version, parts.extra_header.size());
    // The 2 is the header-length field and the 4 is the le32 section length. Example: header 25
    // and a 100-byte section give section 31, padding 131, pad 61, data 192.
    const std::size_t section_offset = 2 + header_len + 4;
    const std::size_t padding_offset = section_offset + parts.section.size();
    const std::size_t pad = (kAlignment - padding_offset % kAlignment) % kAlignment;

    ByteWriter payload;
    payload.le32(static_cast<uint32_t>(parts.section.size())).bytes(parts.section);
    for (std::size_t i = 0; i < pad; ++i) payload.u8(0xA5);
    payload.bytes(parts.data);
    // The offsets are from the start of the file, which holds because frame_payload places the
    // payload right after the header.
    if (layout) *layout = {header_len, section_offset, padding_offset, padding_offset + pad};
    return frame_payload(payload.data(), parts.version, parts.extra_header);
}

std::vector<std::byte> make_section(std::string_view model_id, std::span<const std::byte> network,
                                    std::span<const std::byte> metadata) {
    ByteWriter section;
    section.string(model_id).varint(1).varint(2).varint(3).bytes(network).bytes(metadata);
    return section.data();
}

ByteWriter& write_stft(ByteWriter& writer, uint32_t sample_rate, uint64_t fft_size, uint64_t hop_size) {
    return writer.varint(sample_rate).varint(fft_size).varint(fft_size).varint(0).varint(0).varint(hop_size);
}

// Memory from aligned operator new[] must be released with the matching aligned delete.
void AlignedBuffer::Free::operator()(std::byte* p) const {
    ::operator delete[](p, std::align_val_t{kAlignment});
}

// With offset 3, the first content byte sits 3 bytes past a 64-byte boundary. One spare byte is
// allocated beyond the contents.
AlignedBuffer::AlignedBuffer(std::span<const std::byte> contents, std::size_t offset)
    : storage_(static_cast<std::byte*>(
          ::operator new[](contents.size() + offset + 1, std::align_val_t{kAlignment}))),
      start_(storage_.get() + offset),
      size_(contents.size()) {
    // The copy is skipped for empty contents, whose data() may be null.
    if (!contents.empty()) std::memcpy(start_, contents.data(), contents.size());
}

}  // namespace zav::zavmodel::testing
