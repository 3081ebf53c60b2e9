#pragma once

// Reader of `.zavmodel` files: header, checksums, the section holding the ModelContainer record, and the
// 64-byte aligned data region the weight tensors point into. Parsing copies only the identifier; every
// Tensor is a view into the caller's buffer, which must stay alive and unmoved while the container lives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "libs/base/error.h"
#include "libs/zavmodel/container/deserialization.h"
#include "libs/zavmodel/container/expected.h"
#include "libs/zavmodel/container/network_records.h"
#include "libs/zavmodel/metadata.h"

namespace zav::zavmodel {

// The only container format version this reader accepts.
inline constexpr uint32_t kCompatibleModelVersion = 7;
// Bytes that follow the header length field.
inline constexpr std::array<std::byte, 5> kModelMagic{std::byte{0x7E}, std::byte{0x2B}, std::byte{0xD9},
                                                      std::byte{0x46}, std::byte{0xB3}};
// Required alignment of the buffer start, the data region and every arena block.
inline constexpr std::size_t kModelBufferAlignment = 64;

// Everything one model file describes.
struct ModelContainer {
    std::string model_id;
    uint64_t scratch_arena_size = 0;
    uint64_t stack_arena_size = 0;
    uint64_t heap_arena_size = 0;
    ModelNetwork network;
    ModelMetadata metadata;
};

// Why a buffer is not a usable model container.
enum class ContainerErrorKind {
    Decode,              // compact-encoding error, truncation, bad tensor reference or trailing section bytes
    BadMagic,            // the magic bytes differ
    UnsupportedVersion,  // format version other than kCompatibleModelVersion
    LengthMismatch,      // buffer length differs from what the header announces
    HeaderChecksum,      // header CRC differs
    PayloadChecksum,     // payload CRC differs
    Unaligned,           // buffer start is not 64-byte aligned
};

// A parse failure. For Decode, `decode_kind` names the broken encoding rule and `missing_bytes` counts
// the bytes lacking when the input ended early; both are left at their defaults for other kinds.
struct ContainerError {
    ContainerErrorKind kind;
    std::string message;
    DecodeErrorKind decode_kind = DecodeErrorKind::InvalidData;
    uint64_t missing_bytes = 0;
};

// Parses a whole model file held in `buffer`.
Expected<ModelContainer, ContainerError> parse_model_container(std::span<const std::byte> buffer);

// The library error kind a container failure is reported as.
ErrorKind to_error_kind(ContainerErrorKind kind) noexcept;

}  // namespace zav::zavmodel
