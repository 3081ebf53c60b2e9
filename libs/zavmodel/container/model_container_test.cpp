/*
 * Exercises parse_model_container on files built byte by byte with the testing helpers. ByteWriter
 * encodes records, make_section and assemble_container frame them into a whole file with header,
 * checksums and padding, and AlignedBuffer copies the result to a 64-byte aligned spot, optionally
 * shifted. The tests pin the order in which checks fire, the missing-byte counts of truncation
 * errors, and which bytes each checksum covers. They also pin the bounds on tensor references into
 * the data region and the mapping to library error kinds.
 */
#include "libs/zavmodel/container/model_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/zavmodel/testing/container_builder.h"

namespace zav::zavmodel {
namespace {

using testing::AlignedBuffer;
using testing::assemble_container;
using testing::ByteWriter;
using testing::ContainerLayout;
using testing::ContainerParts;
using testing::frame_payload;
using testing::make_section;

constexpr std::size_t kDataFloats = 13;
// The data region is 13 floats, 52 bytes; tensor bounds below are measured against 52.
constexpr std::size_t kDataBytes = 4 * kDataFloats;

std::vector<std::byte> passthrough_network() {
    ByteWriter w;
    // Network tag 1, which ValidContainerYieldsItsRecords expects to decode as PassthroughNetwork
    // with no further fields.
    w.varint(1);
    return w.data();
}

std::vector<std::byte> enhancement_metadata() {
    ByteWriter w;
    w.varint(0);
    // Sample rate 16000 and hop 160 are checked by the valid-container test, as is the lookahead
    // of 2 written right after the STFT.
    testing::write_stft(w, 16000, 320, 160).varint(2).u8(0).u8(0).u8(0).u8(0);
    return w.data();
}

std::vector<std::byte> data_region() {
    ByteWriter w;
    // Float i holds i + 0.5, so a tensor starting at byte s reads s / 4 + 0.5 first, which the
    // tensor test checks.
    for (std::size_t i = 0; i < kDataFloats; ++i) w.f32(static_cast<float>(i) + 0.5f);
    return w.data();
}

// A TitaNet network (all blocks absent) whose mel filterbank refers to [start, end) and whose other
// tensors refer to the first float.
std::vector<std::byte> titanet_network(uint64_t start, uint64_t end) {
    ByteWriter w;
    w.varint(6).tensor_ref(start, end).varint(0);
    for (int i = 0; i < 5; ++i) w.u8(0);
    // tensor_ref(0, 4) covers exactly the first 4-byte float, a valid reference in every case, so
    // only the mel filterbank bounds vary.
    w.tensor_ref(0, 4).u8(0);
    for (int i = 0; i < 4; ++i) w.tensor_ref(0, 4);
    w.tensor_ref(0, 4).u8(0);
    for (int i = 0; i < 4; ++i) w.tensor_ref(0, 4);
    w.tensor_ref(0, 4).u8(0);
    return w.data();
}

std::vector<std::byte> enrollment_metadata() {
    ByteWriter w;
    w.varint(5);
    testing::write_stft(w, 16000, 512, 160).varint(1).varint(2).varint(3).varint(4);
    return w.data();
}

ContainerParts valid_parts(std::string_view model_id = "test-model") {
    return {make_section(model_id, passthrough_network(), enhancement_metadata()), data_region()};
}

Expected<ModelContainer, ContainerError> parse(const std::vector<std::byte>& file, std::size_t offset = 0) {
    // offset displaces the copy from a 64-byte boundary; the default 0 keeps it aligned.
    const AlignedBuffer buffer(file, offset);
    return parse_model_container(buffer.span());
}

void expect_error(const Expected<ModelContainer, ContainerError>& result, ContainerErrorKind kind) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, kind) << result.error().message;
}

void expect_unexpected_end(const Expected<ModelContainer, ContainerError>& result, uint64_t missing) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ContainerErrorKind::Decode) << result.error().message;
    EXPECT_EQ(result.error().decode_kind, DecodeErrorKind::UnexpectedEnd) << result.error().message;
    EXPECT_EQ(result.error().missing_bytes, missing);
}

TEST(ModelContainerParse, ValidContainerYieldsItsRecords) {
    const auto result = parse(assemble_container(valid_parts()));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->model_id, "test-model");
    EXPECT_EQ(result->scratch_arena_size, 1u);
    EXPECT_EQ(result->stack_arena_size, 2u);
    EXPECT_EQ(result->heap_arena_size, 3u);
    EXPECT_TRUE(std::holds_alternative<PassthroughNetwork>(result->network));
    const auto& metadata = std::get<EnhancementMetadata>(result->metadata);
    EXPECT_EQ(metadata.stft.sample_rate, 16000u);
    EXPECT_EQ(metadata.stft.hop_size, 160u);
    EXPECT_EQ(metadata.lookahead_frames, 2u);
}

TEST(ModelContainerParse, BufferMustStartOn64Bytes) {
    const auto file = assemble_container(valid_parts());
    // Every offset from 1 to 63 breaks 64-byte alignment; these include odd, 4-, 8- and 32-byte
    // aligned starts.
    for (std::size_t offset : {1, 4, 8, 32, 63}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        expect_error(parse(file, offset), ContainerErrorKind::Unaligned);
    }
    // Alignment is the first check: even an empty buffer is refused when misaligned.
    expect_error(parse({}, 5), ContainerErrorKind::Unaligned);
}

TEST(ModelContainerParse, ShortBuffersAndHeaderLengthsAreUnexpectedEnd) {
    struct Case {
        const char* name;
        std::vector<std::byte> file;
        uint64_t missing;
    };
    auto with_header_len = [](uint16_t h, std::size_t total) {
        ByteWriter w;
        w.le16(h);
        while (w.data().size() < total) w.u8(0x7E);
        return w.data();
    };
    // Empty lacks both length bytes (2). H 100 in 10 bytes leaves 8 available, so 92 are missing.
    // H 4 and H 0 fall short of the 5 magic bytes by 1 and 5.
    const Case cases[] = {
        {"empty", {}, 2},
        {"one byte", {std::byte{5}}, 1},
        {"header longer than the file", with_header_len(100, 10), 92},
        {"header length 4 in a long file", with_header_len(4, 200), 1},
        {"header length 0", with_header_len(0, 200), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_unexpected_end(parse(c.file), c.missing);
    }
}

TEST(ModelContainerParse, HeaderBodyMustHoldItsFourIntegers) {
    struct Case {
        const char* name;
        std::vector<uint8_t> body;  // after the magic
        DecodeErrorKind kind;
    };
    // Per the offsets note in the next test, the 252 form takes a marker plus 4 bytes and the 253
    // form a marker plus 8. So 252 followed by two bytes is a truncated header crc, and 253 is
    // refused for the 32-bit version.
    const Case cases[] = {
        {"magic only", {}, DecodeErrorKind::UnexpectedEnd},
        {"version only", {7}, DecodeErrorKind::UnexpectedEnd},
        {"missing header crc", {7, 10, 0}, DecodeErrorKind::UnexpectedEnd},
        {"truncated header crc", {7, 10, 0, 252, 1, 2}, DecodeErrorKind::UnexpectedEnd},
        {"254 marker in payload_len", {7, 254, 0, 0}, DecodeErrorKind::InvalidIntegerType},
        {"253 marker in version",
         {253, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         DecodeErrorKind::InvalidIntegerType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteWriter w;
        // H counts the magic plus the body, so the header decoder sees exactly the listed body
        // bytes.
        w.le16(static_cast<uint16_t>(5 + c.body.size())).u8(0x7E).u8(0x2B).u8(0xD9).u8(0x46).u8(0xB3);
        for (uint8_t b : c.body) w.u8(b);
        // These four bytes lie past H, outside the header body, so every failure comes from the
        // body alone.
        w.le32(0);
        const auto result = parse(w.data());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, ContainerErrorKind::Decode);
        EXPECT_EQ(result.error().decode_kind, c.kind) << result.error().message;
    }
}

TEST(ModelContainerParse, HeaderChecksAreOrderedMagicVersionChecksumLength) {
    const auto valid = assemble_container(valid_parts());
    // Offsets within the header written by assemble_container: H at 0, magic at 2, version at 7,
    // payload_len at 8 (253 form), payload_crc at 17 (252 form), header_crc at 22 (252 form).
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, uint8_t>> flips;  // offset, XOR mask
        int append;                                          // bytes appended (+) or removed (-) at the end
        ContainerErrorKind kind;
    };
    // Each case changes two things to show which check fires first. Magic comes before version,
    // version before header checksum and length, header checksum before length, and length before
    // payload checksum. XOR 0x0F turns version 7 into 8; XOR 0x01 turns it into 6.
    const Case cases[] = {
        {"magic byte changed", {{4, 0xFF}}, 0, ContainerErrorKind::BadMagic},
        {"magic and version changed", {{2, 0x01}, {7, 0x0F}}, 0, ContainerErrorKind::BadMagic},
        {"version 8, header crc now wrong", {{7, 0x0F}}, 0, ContainerErrorKind::UnsupportedVersion},
        {"version 6", {{7, 0x01}}, 0, ContainerErrorKind::UnsupportedVersion},
        {"version 8 and file length wrong", {{7, 0x0F}}, 3, ContainerErrorKind::UnsupportedVersion},
        {"header crc changed", {{23, 0xFF}}, 0, ContainerErrorKind::HeaderChecksum},
        {"payload crc field changed", {{18, 0x01}}, 0, ContainerErrorKind::HeaderChecksum},
        {"payload_len field changed", {{9, 0x01}}, 0, ContainerErrorKind::HeaderChecksum},
        {"byte appended", {}, 1, ContainerErrorKind::LengthMismatch},
        {"last byte removed", {}, -1, ContainerErrorKind::LengthMismatch},
        {"byte appended and payload crc wrong",
         {{valid.size() - 1, 0x11}},
         1,
         ContainerErrorKind::LengthMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = valid;
        // Each (offset, mask) pair XORs one byte of the copy.
        for (auto [offset, mask] : c.flips) file[offset] ^= static_cast<std::byte>(mask);
        if (c.append > 0) file.insert(file.end(), static_cast<std::size_t>(c.append), std::byte{0});
        // A negative append trims that many bytes from the end.
        if (c.append < 0) file.resize(file.size() - static_cast<std::size_t>(-c.append));
        expect_error(parse(file), c.kind);
    }
}

TEST(ModelContainerParse, VersionErrorReportsFoundAndExpected) {
    auto file = assemble_container(valid_parts());
    file[7] = std::byte{8};  // the version, a single-byte varint
    const auto result = parse(file);
    ASSERT_FALSE(result.ok());
    // The message must include both the found version 8 and the expected 7.
    EXPECT_NE(result.error().message.find('8'), std::string::npos) << result.error().message;
    EXPECT_NE(result.error().message.find('7'), std::string::npos) << result.error().message;
}

TEST(ModelContainerParse, EveryPayloadByteIsCoveredByThePayloadChecksum) {
    ContainerLayout layout;
    const auto valid = assemble_container(valid_parts("m"), &layout);
    // Guards that padding exists between section and data, so padding bytes are flipped too.
    ASSERT_GT(layout.data_offset, layout.padding_offset);  // the case has padding
    // Flipping any byte from the section offset to the end must be caught by the payload checksum.
    for (std::size_t offset = layout.section_offset; offset < valid.size(); ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        auto file = valid;
        file[offset] ^= std::byte{0x40};
        expect_error(parse(file), ContainerErrorKind::PayloadChecksum);
    }
}

TEST(ModelContainerParse, ExtraHeaderBytesAreAcceptedAndNotChecksummed) {
    ContainerParts parts = valid_parts();
    parts.extra_header = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}};
    ContainerLayout layout;
    auto file = assemble_container(parts, &layout);
    ASSERT_TRUE(parse(file).ok()) << parse(file).error().message;
    // The extra bytes are the last ones of the H header bytes, after header_crc, where the header
    // checksum does not reach.
    const std::size_t extra_start = 2 + layout.header_len - parts.extra_header.size();
    for (std::size_t offset = extra_start; offset < 2 + layout.header_len; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        auto changed = file;
        changed[offset] = std::byte{0xFF};
        const auto result = parse(changed);
        EXPECT_TRUE(result.ok()) << result.error().message;
    }
}

TEST(ModelContainerParse, PayloadTooShortForSectionOrPadding) {
    struct Case {
        const char* name;
        std::vector<std::byte> payload;
        uint64_t missing;
    };
    auto payload_with = [](uint32_t section_len, std::size_t section_bytes) {
        ByteWriter w;
        w.le32(section_len);
        for (std::size_t i = 0; i < section_bytes; ++i) w.u8(0);
        return w.data();
    };
    // With the framed header (H = 25) the section starts at offset 31, so a 1-byte section ends at 32
    // and needs 32 bytes of padding.
    ASSERT_EQ(testing::framed_header_length(7, 0), 25u);
    // Empty lacks the 4-byte length and two bytes lack 2. A 100-byte section with 10 present lacks
    // 90. A 1-byte section ending at 32 needs 32 pad bytes: with none present 32 are missing, with
    // 31 present 1 is.
    const Case cases[] = {
        {"empty payload", {}, 4},
        {"two payload bytes", {std::byte{1}, std::byte{0}}, 2},
        {"section longer than the payload", payload_with(100, 10), 90},
        {"padding missing entirely", payload_with(1, 1), 32},
        {"padding one byte short", payload_with(1, 32), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // frame_payload must announce the right length and CRC, since LengthMismatch precedes all
        // these checks and PayloadChecksum precedes the padding check.
        expect_unexpected_end(parse(frame_payload(c.payload)), c.missing);
    }
}

TEST(ModelContainerParse, TensorOffsetsAreCheckedAgainstTheDataRegion) {
    struct Case {
        const char* name;
        uint64_t start;
        uint64_t end;
        const char* error;
    };
    // With 52 data bytes, end 52 is allowed and 53 is out of range. A start past the end is out of
    // range, 6 bytes is not a whole number of floats, and start 1 breaks float alignment.
    const Case cases[] = {
        {"end equals data length", 0, kDataBytes, nullptr},
        {"last float", kDataBytes - 4, kDataBytes, nullptr},
        {"end one past the data", 0, kDataBytes + 1, "Tensor offsets outside of data region"},
        {"start beyond end", 8, 4, "Tensor offsets outside of data region"},
        {"odd byte length", 0, 6, "Tensor byte length is not a multiple of element size"},
        {"misaligned start", 1, 5, "Tensor data is not properly aligned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ContainerParts parts{make_section("tn", titanet_network(c.start, c.end), enrollment_metadata()),
                                   data_region()};
        ContainerLayout layout;
        const auto file = assemble_container(parts, &layout);
        const AlignedBuffer buffer(file);
        const auto result = parse_model_container(buffer.span());
        if (c.error == nullptr) {
            ASSERT_TRUE(result.ok()) << result.error().message;
            const Tensor& mel = std::get<TitaNetNetwork>(result->network).params.mel_fb;
            // The tensor points into the caller's buffer at the data region plus start, not into a
            // copy.
            EXPECT_EQ(reinterpret_cast<const std::byte*>(mel.data),
                      buffer.span().data() + layout.data_offset + c.start);
            // Length counts floats: for the last-float case (52 - 48) / 4 = 1.
            EXPECT_EQ(mel.len, (c.end - c.start) / 4);
            // Start 48 reads float 12, which holds 12.5.
            EXPECT_EQ(mel.values()[0], static_cast<float>(c.start / 4) + 0.5f);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().kind, ContainerErrorKind::Decode);
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST(ModelContainerParse, SectionLengthMustMatchTheRecordExactly) {
    ContainerParts longer = valid_parts();
    // One byte past the record leaves trailing section bytes.
    longer.section.push_back(std::byte{0});
    const auto trailing = parse(assemble_container(longer));
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error().kind, ContainerErrorKind::Decode);
    EXPECT_EQ(trailing.error().message, "Trailing bytes in model container section");

    ContainerParts shorter = valid_parts();
    shorter.section.pop_back();
    // Dropping the record's last byte leaves decoding exactly one byte short.
    expect_unexpected_end(parse(assemble_container(shorter)), 1);
}

TEST(ModelContainerParse, DecodeErrorsInsideTheSectionAreDecodeKind) {
    ByteWriter bad_network;
    // Tag 7 is not a known network variant; the message must carry the ModelNetwork name passed to
    // decode_variant.
    bad_network.varint(7);
    const ContainerParts parts{make_section("m", bad_network.data(), enhancement_metadata()), data_region()};
    const auto result = parse(assemble_container(parts));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ContainerErrorKind::Decode);
    EXPECT_EQ(result.error().decode_kind, DecodeErrorKind::UnexpectedVariant);
    EXPECT_NE(result.error().message.find("ModelNetwork"), std::string::npos);
}

TEST(ModelContainerParse, ContextIsRemovedAfterSuccessAndFailure) {
    // Both a success and a failure found after the context block closes (trailing bytes) must
    // leave no current context.
    ASSERT_TRUE(parse(assemble_container(valid_parts())).ok());
    EXPECT_EQ(TensorDecodeContext::current(), nullptr);
    ContainerParts longer = valid_parts();
    longer.section.push_back(std::byte{0});
    ASSERT_FALSE(parse(assemble_container(longer)).ok());
    EXPECT_EQ(TensorDecodeContext::current(), nullptr);
}

TEST(ModelContainerParse, ErrorKindsMapToLibraryErrors) {
    // One row per ContainerErrorKind; only UnsupportedVersion and Unaligned have their own library
    // kinds.
    const std::pair<ContainerErrorKind, ErrorKind> rows[] = {
        {ContainerErrorKind::Decode, ErrorKind::ModelInvalid},
        {ContainerErrorKind::BadMagic, ErrorKind::ModelInvalid},
        {ContainerErrorKind::UnsupportedVersion, ErrorKind::ModelVersionUnsupported},
        {ContainerErrorKind::LengthMismatch, ErrorKind::ModelInvalid},
        {ContainerErrorKind::HeaderChecksum, ErrorKind::ModelInvalid},
        {ContainerErrorKind::PayloadChecksum, ErrorKind::ModelInvalid},
        {ContainerErrorKind::Unaligned, ErrorKind::ModelDataUnaligned},
    };
    for (auto [container_kind, error_kind] : rows) {
        SCOPED_TRACE(static_cast<int>(container_kind));
        EXPECT_EQ(to_error_kind(container_kind), error_kind);
    }
}

}  // namespace
}  // namespace zav::zavmodel
