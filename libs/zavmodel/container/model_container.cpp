/*
 * Validates and decodes a model file held in one caller-owned buffer, returning the first failure
 * found. Checks run in a fixed order: alignment, header length, the header body's four integers,
 * magic, version, header checksum, payload length, section fit, payload checksum and padding. Only
 * after all of them pass is the section decoded. That decoding runs under a TensorDecodeContext
 * over the data region, so tensor references in the network and metadata resolve into the buffer
 * itself. to_error_kind folds container failures into library error kinds.
 */
#include "libs/zavmodel/container/model_container.h"

#include <algorithm>
#include <cstring>

#include "libs/zavmodel/container/crc32.h"

namespace zav::zavmodel {
namespace {

// File layout, offsets from the first byte:
//
//   0        2          7                 2+H          6+H              6+H+S       +pad        L
//   | H (u16) | magic (5) | header body ... | S (u32) | section (S) | padding | data region ... |
//             |<---------- H bytes -------->|<--------------- payload (payload_len) ----------->|
constexpr std::size_t kHeaderLengthBytes = 2;
// The u32 at the start of the payload that gives the section's byte length.
constexpr std::size_t kSectionLengthBytes = 4;
constexpr std::size_t kMagicOffset = kHeaderLengthBytes;
// The header body starts at offset 7, right after the 2-byte length field and the five magic
// bytes.
constexpr std::size_t kHeaderBodyOffset = kMagicOffset + kModelMagic.size();

// Builds a non-decode failure; decode_kind and missing_bytes keep their defaults.
ContainerError error_of(ContainerErrorKind kind, std::string message) {
    return {kind, std::move(message)};
}

// Wraps a decoder failure as kind Decode, keeping its decode kind and, for truncation, the count
// of missing bytes.
ContainerError error_of(DecodeError error) {
    return {ContainerErrorKind::Decode, std::move(error.message), error.kind, error.missing_bytes};
}

// The header body's integers, and where the bytes covered by header_crc end.
struct HeaderFields {
    uint32_t version = 0;
    uint64_t payload_len = 0;
    uint32_t payload_crc = 0;
    uint32_t header_crc = 0;
    // Absolute buffer offset where header_crc's encoding begins. The header checksum covers the
    // bytes from the magic up to here, so it excludes the length field, header_crc itself and any
    // header bytes after it.
    std::size_t header_crc_offset = 0;
};

// Copies sizeof(T) bytes with memcpy, so p needs no alignment for T.
template <class T>
T read_le(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

}  // namespace

Expected<ModelContainer, ContainerError> parse_model_container(std::span<const std::byte> buffer) {
    // Alignment is checked before anything else, so even an empty misaligned buffer reports
    // Unaligned.
    if (reinterpret_cast<std::uintptr_t>(buffer.data()) % kModelBufferAlignment != 0) {
        return error_of(ContainerErrorKind::Unaligned, "model buffer is not aligned to 64 bytes");
    }
    const uint64_t length = buffer.size();
    // An empty buffer lacks 2 bytes; a one-byte buffer lacks 1.
    if (length < kHeaderLengthBytes) return error_of(unexpected_end(kHeaderLengthBytes - length));
    const uint16_t header_len = read_le<uint16_t>(buffer.data());
    // length is at least 2 here, so the subtraction cannot wrap. Example: H 100 in a 10-byte
    // buffer leaves 8 bytes, so 92 are reported missing.
    if (header_len > length - kHeaderLengthBytes) {
        return error_of(unexpected_end(header_len - (length - kHeaderLengthBytes)));
    }
    // H must at least cover the magic: H 0 reports 5 missing, H 4 reports 1.
    if (header_len < kModelMagic.size()) return error_of(unexpected_end(kModelMagic.size() - header_len));

    HeaderFields header;
    // The decoder sees only the H - 5 body bytes, so header integers can never be read out of the
    // payload.
    Decoder header_decoder(buffer.subspan(kHeaderBodyOffset, header_len - kModelMagic.size()));
    header.version = header_decoder.read_u32();
    header.payload_len = header_decoder.read_u64();
    header.payload_crc = header_decoder.read_u32();
    // Recorded before reading header_crc, as an absolute offset, to bound the checksummed range.
    header.header_crc_offset = kHeaderBodyOffset + header_decoder.position();
    header.header_crc = header_decoder.read_u32();
    // Errors are checked once, after all four reads. A short or malformed body is therefore
    // reported as Decode before the magic is even compared.
    if (!header_decoder.ok()) return error_of(*header_decoder.error());

    if (!std::equal(kModelMagic.begin(), kModelMagic.end(), buffer.begin() + kMagicOffset)) {
        return error_of(ContainerErrorKind::BadMagic, "model file magic does not match");
    }
    if (header.version != kCompatibleModelVersion) {
        return error_of(ContainerErrorKind::UnsupportedVersion,
                        "unsupported model version " + std::to_string(header.version) + " (expected " +
                            std::to_string(kCompatibleModelVersion) + ")");
    }
    // Covers the magic and the encoded version, payload_len and payload_crc. A changed payload_crc
    // or payload_len field thus fails here as HeaderChecksum, before the payload is looked at.
    const auto crc_covered = buffer.subspan(kMagicOffset, header.header_crc_offset - kMagicOffset);
    if (crc32(crc_covered) != header.header_crc) {
        return error_of(ContainerErrorKind::HeaderChecksum, "model header checksum does not match");
    }
    // Everything after the H header bytes is payload. Its size must equal payload_len, and this is
    // checked before any payload content is read.
    const std::span<const std::byte> payload = buffer.subspan(kHeaderLengthBytes + header_len);
    if (payload.size() != header.payload_len) {
        return error_of(ContainerErrorKind::LengthMismatch,
                        "model file holds " + std::to_string(payload.size()) +
                            " payload bytes but its header announces " + std::to_string(header.payload_len));
    }
    if (payload.size() < kSectionLengthBytes)
        return error_of(unexpected_end(kSectionLengthBytes - payload.size()));
    const uint32_t section_len = read_le<uint32_t>(payload.data());
    const uint64_t after_length_field = payload.size() - kSectionLengthBytes;
    if (section_len > after_length_field) return error_of(unexpected_end(section_len - after_length_field));
    // Runs over the whole payload: section length field, section, padding and data region. It is
    // reached only once the section is known to fit.
    if (crc32(payload) != header.payload_crc) {
        return error_of(ContainerErrorKind::PayloadChecksum, "model payload checksum does not match");
    }
    const std::size_t section_offset = kHeaderLengthBytes + header_len + kSectionLengthBytes;
    const std::size_t section_end = section_offset + section_len;
    // Zero to 63 bytes that put the data region on a multiple of 64 from the buffer start; the
    // outer modulo turns a full 64 into 0. Example: H 25 puts the section at 31, a 1-byte section
    // ends at 32, and pad is 32.
    const std::size_t pad =
        (kModelBufferAlignment - section_end % kModelBufferAlignment) % kModelBufferAlignment;
    // Cannot wrap, because section_len <= after_length_field was checked above.
    const uint64_t after_section = after_length_field - section_len;
    if (after_section < pad) return error_of(unexpected_end(pad - after_section));

    ModelContainer container;
    Decoder decoder(buffer.subspan(section_offset, section_len));
    {
        // The braces bound the context to the three decode calls. Tensor references decoded inside
        // are resolved against the data region past the padding. The context is gone again whether
        // decoding succeeds or fails.
        const TensorDecodeContext context(buffer.subspan(section_end + pad));
        decode_fields(decoder, container.model_id, container.scratch_arena_size, container.stack_arena_size,
                      container.heap_arena_size);
        // The variant names are carried into decode error messages.
        decode_variant(decoder, container.network, "ModelNetwork");
        decode_variant(decoder, container.metadata, "ModelMetadata");
    }
    if (!decoder.ok()) return error_of(*decoder.error());
    // The record must fill the section exactly; leftover bytes are InvalidData with a missing
    // count of 0.
    if (decoder.remaining() != 0) {
        return error_of(
            DecodeError{DecodeErrorKind::InvalidData, 0, "Trailing bytes in model container section"});
    }
    return container;
}

// Only version and alignment failures get their own library kinds. Every other container kind
// falls through to ModelInvalid, as does any value outside the enum.
ErrorKind to_error_kind(ContainerErrorKind kind) noexcept {
    switch (kind) {
        case ContainerErrorKind::UnsupportedVersion:
            return ErrorKind::ModelVersionUnsupported;
        case ContainerErrorKind::Unaligned:
            return ErrorKind::ModelDataUnaligned;
        case ContainerErrorKind::Decode:
        case ContainerErrorKind::BadMagic:
        case ContainerErrorKind::LengthMismatch:
        case ContainerErrorKind::HeaderChecksum:
        case ContainerErrorKind::PayloadChecksum:
            break;
    }
    return ErrorKind::ModelInvalid;
}

}  // namespace zav::zavmodel
