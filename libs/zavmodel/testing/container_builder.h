#pragma once

// Test-only helpers that assemble model containers byte by byte, independently of the reader: an encoder
// for the compact format, a container framer with its own bitwise CRC-32, and 64-byte aligned buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zav::zavmodel::testing {

// Appends values in the compact encoding.
class ByteWriter {
  public:
    // One raw byte (option tags, booleans, markers).
    ByteWriter& u8(uint8_t value);
    // A variable-length unsigned integer in its shortest form.
    ByteWriter& varint(uint64_t value);
    // Plain little-endian integers of the given width.
    ByteWriter& le16(uint16_t value);
    ByteWriter& le32(uint32_t value);
    ByteWriter& le64(uint64_t value);
    // Four raw little-endian bytes.
    ByteWriter& f32(float value);
    // A varint byte count and the bytes.
    ByteWriter& string(std::string_view text);
    // Raw bytes.
    ByteWriter& bytes(std::span<const std::byte> data);
    // A Tensor record referring to data-region bytes [start, end), with `ndim` and a shape of
    // (1, ..., 1, len) and contiguous strides.
    ByteWriter& tensor_ref(uint64_t start, uint64_t end);
    // A Tensor record with inline floats.
    ByteWriter& tensor_inline(std::span<const float> values);

    // The bytes written so far.
    const std::vector<std::byte>& data() const { return data_; }

  private:
    std::vector<std::byte> data_;
};

// Bitwise CRC-32 (IEEE 802.3), written from the definition for use as an independent reference.
uint32_t reference_crc32(std::span<const std::byte> bytes);

// What to put into a container.
struct ContainerParts {
    std::vector<std::byte> section;
    std::vector<std::byte> data;
    uint32_t version = 7;
    std::vector<std::byte> extra_header;  // bytes after header_crc, inside the header
};

// Offsets of the parts inside an assembled container.
struct ContainerLayout {
    std::size_t header_len = 0;      // H
    std::size_t section_offset = 0;  // first section byte
    std::size_t padding_offset = 0;  // first padding byte
    std::size_t data_offset = 0;     // first data-region byte
};

// Header length and checksums around an arbitrary payload (section_len field, section, padding, data),
// with the field widths assemble_container uses; the payload is not checked.
std::vector<std::byte> frame_payload(std::span<const std::byte> payload, uint32_t version = 7,
                                     std::span<const std::byte> extra_header = {});

// Header length H that frame_payload writes for `version` and `extra_header_bytes`.
std::size_t framed_header_length(uint32_t version, std::size_t extra_header_bytes);

// Frames `parts` as a complete, valid container. payload_crc and header_crc use the 252 form and
// payload_len the 253 form (non-minimal, accepted), so the header length does not depend on the values.
std::vector<std::byte> assemble_container(const ContainerParts& parts, ContainerLayout* layout = nullptr);

// A section: model id, arena sizes 1, 2, 3, then the given network and metadata encodings.
std::vector<std::byte> make_section(std::string_view model_id, std::span<const std::byte> network,
                                    std::span<const std::byte> metadata);

// A StftConfig encoding (Hann window, periodic).
ByteWriter& write_stft(ByteWriter& writer, uint32_t sample_rate, uint64_t fft_size, uint64_t hop_size);

// A heap buffer whose usable bytes start `offset` bytes past a 64-byte boundary.
class AlignedBuffer {
  public:
    explicit AlignedBuffer(std::span<const std::byte> contents, std::size_t offset = 0);

    // The copied contents.
    std::span<const std::byte> span() const { return {start_, size_}; }
    // Writable access for corrupting single bytes.
    std::byte& operator[](std::size_t i) { return start_[i]; }

  private:
    struct Free {
        void operator()(std::byte* p) const;
    };
    std::unique_ptr<std::byte[], Free> storage_;
    std::byte* start_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zav::zavmodel::testing
