/*
 * Tests the compact decoder case by case: varint markers against field widths, booleans, raw
 * floats, option tags, enumeration indices, counted UTF-8 strings, duration carry and overflow,
 * fixed arrays and the sticky first error. Tensor records are checked inline, with input placed at
 * chosen alignments through testing::AlignedBuffer, and by offsets against a TensorDecodeContext
 * region. The context's per-thread scope and its refusal to nest on one thread are tested last.
 * Inputs are literal bytes from bytes_of or are built with testing::ByteWriter.
 */
#include "libs/zavmodel/container/deserialization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/zavmodel/testing/container_builder.h"

namespace zav::zavmodel {
namespace {

using testing::AlignedBuffer;
using testing::ByteWriter;

// Each int becomes one byte, so callers list byte values from 0 to 255.
std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Checks the decoder failed with `kind` and a message containing `fragment`.
void expect_failure(const Decoder& decoder, DecodeErrorKind kind, std::string_view fragment) {
    // ASSERT returns only from this helper; it keeps the lines below from dereferencing an empty
    // error when the decoder unexpectedly succeeded.
    ASSERT_FALSE(decoder.ok());
    EXPECT_EQ(decoder.error()->kind, kind);
    EXPECT_NE(decoder.error()->message.find(fragment), std::string::npos) << decoder.error()->message;
}

// One varint read: an empty value means the read must fail with error_kind and report exactly
// missing bytes.
struct VarintCase {
    const char* name;
    unsigned width;  // field width in bytes: 2, 4 or 8
    std::vector<std::byte> bytes;
    std::optional<uint64_t> value;  // expected value, or nothing when decoding must fail
    // Most failing cases are marker errors, which report 0 missing bytes; truncation cases
    // override both fields.
    DecodeErrorKind error_kind = DecodeErrorKind::InvalidIntegerType;
    uint64_t missing = 0;
};

// Chooses the reader for the case's field width; any width other than 2 or 4 reads a u64.
uint64_t read_width(Decoder& decoder, unsigned width) {
    if (width == 2) return decoder.read_u16();
    if (width == 4) return decoder.read_u32();
    return decoder.read_u64();
}

TEST(CompactDecoding, VariableLengthIntegersHonourMarkersAndFieldWidths) {
    // Marker 253 followed by eight bytes, least significant first, giving 0x0102030405060708.
    const auto u64_all = bytes_of({253, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    // Every marker is tried in every field width: 251 to 253 succeed when their payload fits the
    // field and fail with InvalidIntegerType when wider, 254 and 255 always fail, and truncated
    // payloads report the exact shortfall, e.g. 253 with three of eight bytes reports 5 missing.
    const VarintCase cases[] = {
        {"zero", 8, bytes_of({0}), 0},
        {"largest single byte", 8, bytes_of({250}), 250},
        {"251 as u16 form", 8, bytes_of({251, 0xFB, 0x00}), 251},
        {"u16 form", 8, bytes_of({251, 0x34, 0x12}), 0x1234},
        {"u32 form", 8, bytes_of({252, 0x78, 0x56, 0x34, 0x12}), 0x12345678},
        {"u64 form", 8, u64_all, 0x0102030405060708ull},
        {"u64 max", 8, bytes_of({253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         std::numeric_limits<uint64_t>::max()},
        {"non-minimal u16 form of 5", 8, bytes_of({251, 5, 0}), 5},
        {"non-minimal u32 form of 5", 8, bytes_of({252, 5, 0, 0, 0}), 5},
        {"non-minimal u64 form of 5", 8, bytes_of({253, 5, 0, 0, 0, 0, 0, 0, 0}), 5},
        {"254 in u64 field", 8, bytes_of({254, 0, 0, 0, 0}), std::nullopt},
        {"255 reserved in u64 field", 8, bytes_of({255}), std::nullopt},
        {"u32 max", 4, bytes_of({252, 0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu},
        {"u16 form in u32 field", 4, bytes_of({251, 0x01, 0x01}), 0x0101},
        {"253 in u32 field", 4, bytes_of({253, 1, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
        {"254 in u32 field", 4, bytes_of({254}), std::nullopt},
        {"255 in u32 field", 4, bytes_of({255}), std::nullopt},
        {"u16 max", 2, bytes_of({251, 0xFF, 0xFF}), 0xFFFF},
        {"252 in u16 field", 2, bytes_of({252, 1, 0, 0, 0}), std::nullopt},
        {"253 in u16 field", 2, bytes_of({253, 1, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
        {"empty input", 8, {}, std::nullopt, DecodeErrorKind::UnexpectedEnd, 1},
        {"truncated u16 form", 8, bytes_of({251, 0x01}), std::nullopt, DecodeErrorKind::UnexpectedEnd, 1},
        {"truncated u32 form", 4, bytes_of({252, 1}), std::nullopt, DecodeErrorKind::UnexpectedEnd, 3},
        {"truncated u64 form", 8, bytes_of({253, 1, 2, 3}), std::nullopt, DecodeErrorKind::UnexpectedEnd, 5},
    };
    for (const VarintCase& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder(c.bytes);
        const uint64_t value = read_width(decoder, c.width);
        if (c.value) {
            ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
            EXPECT_EQ(value, *c.value);
            // Successful reads must consume the whole input, so the payload length of each form,
            // non-minimal ones included, is checked too.
            EXPECT_EQ(decoder.position(), c.bytes.size());
        } else {
            ASSERT_FALSE(decoder.ok());
            // A failed read returns 0 even when payload bytes were present.
            EXPECT_EQ(value, 0u);
            EXPECT_EQ(decoder.error()->kind, c.error_kind);
            // missing_bytes is 0 for marker errors and the shortfall for UnexpectedEnd, e.g. 1 for
            // empty input.
            EXPECT_EQ(decoder.error()->missing_bytes, c.missing);
        }
    }
}

TEST(CompactDecoding, InvalidIntegerTypeNamesTheFieldType) {
    // Marker 253 carrying 1 still fails in a u32 field: the marker decides, not the value.
    const auto bytes = bytes_of({253, 1, 0, 0, 0, 0, 0, 0, 0});
    Decoder decoder(bytes);
    decoder.read_u32();
    // The message must name the field type the marker was too wide for.
    expect_failure(decoder, DecodeErrorKind::InvalidIntegerType, "u32");
}

TEST(CompactDecoding, BooleansAcceptOnlyZeroAndOne) {
    struct Case {
        const char* name;
        int byte;
        std::optional<bool> value;
    };
    const Case cases[] = {
        {"zero", 0, false}, {"one", 1, true}, {"two", 2, std::nullopt}, {"255", 255, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = bytes_of({c.byte});
        Decoder decoder(bytes);
        const bool value = decoder.read_bool();
        if (c.value) {
            ASSERT_TRUE(decoder.ok());
            EXPECT_EQ(value, *c.value);
        } else {
            expect_failure(decoder, DecodeErrorKind::InvalidBool, "invalid boolean");
        }
    }
}

TEST(CompactDecoding, FloatsAreFourRawLittleEndianBytes) {
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        float value;
    };
    const Case cases[] = {
        {"one", bytes_of({0x00, 0x00, 0x80, 0x3F}), 1.0f},
        {"minus two point five", bytes_of({0x00, 0x00, 0x20, 0xC0}), -2.5f},
        {"smallest subnormal", bytes_of({0x01, 0x00, 0x00, 0x00}), std::numeric_limits<float>::denorm_min()},
        {"negative zero", bytes_of({0x00, 0x00, 0x00, 0x80}), -0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder(c.bytes);
        const float value = decoder.read_f32();
        ASSERT_TRUE(decoder.ok());
        // Compared with memcmp so negative zero and the subnormal are checked bit for bit;
        // EXPECT_EQ would accept 0.0f for -0.0f.
        EXPECT_EQ(std::memcmp(&value, &c.value, sizeof value), 0);
    }
    // NaN is checked with isnan because a NaN never compares equal to itself.
    const auto nan_bytes = bytes_of({0x00, 0x00, 0xC0, 0x7F});
    Decoder nan_decoder(nan_bytes);
    EXPECT_TRUE(std::isnan(nan_decoder.read_f32()));

    // Three of the four float bytes, so exactly 1 byte is missing.
    const auto short_bytes = bytes_of({0x00, 0x00, 0x80});
    Decoder short_decoder(short_bytes);
    short_decoder.read_f32();
    expect_failure(short_decoder, DecodeErrorKind::UnexpectedEnd, "unexpected end");
    EXPECT_EQ(short_decoder.error()->missing_bytes, 1u);
}

TEST(CompactDecoding, OptionTagsAreZeroOrOneAndNameTheOptionalType) {
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        std::optional<float> expected;
        bool valid;
    };
    const Case cases[] = {
        {"absent", bytes_of({0}), std::nullopt, true},
        {"present", bytes_of({1, 0x00, 0x00, 0x80, 0x3F}), 1.0f, true},
        {"tag two", bytes_of({2, 0x00, 0x00, 0x80, 0x3F}), std::nullopt, false},
        {"tag 255", bytes_of({255}), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder(c.bytes);
        // Starts at 7.0f so an absent tag has to reset the optional rather than leave it holding a
        // value.
        std::optional<float> value = 7.0f;
        decode(decoder, value);
        if (c.valid) {
            ASSERT_TRUE(decoder.ok());
            EXPECT_EQ(value, c.expected);
            // The present case must consume the tag and all four float bytes.
            EXPECT_EQ(decoder.remaining(), 0u);
        } else {
            // kTypeNameOf<float> puts "f32" into the Option<...> message.
            expect_failure(decoder, DecodeErrorKind::UnexpectedVariant, "Option<f32>");
        }
    }
    // Tag 3 for an optional Tensor takes its name from Tensor::kTypeName.
    const auto tensor_tag = bytes_of({3});
    Decoder decoder(tensor_tag);
    std::optional<Tensor> tensor;
    decode(decoder, tensor);
    expect_failure(decoder, DecodeErrorKind::UnexpectedVariant, "Option<Tensor>");
}

TEST(CompactDecoding, VariantIndicesAreBoundedAndNameTheEnumeration) {
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        std::optional<uint32_t> index;
        DecodeErrorKind error_kind = DecodeErrorKind::UnexpectedVariant;
    };
    // With 7 variants the valid indices are 0 to 6; marker 252 with bytes 0 0 0 1 is 0x01000000,
    // far past the end, and the u64 marker fails earlier as an integer-type error naming u32.
    const Case cases[] = {
        {"first", bytes_of({0}), 0},
        {"last", bytes_of({6}), 6},
        {"non-minimal last", bytes_of({251, 6, 0}), 6},
        {"one past the last", bytes_of({7}), std::nullopt},
        {"large u32 form", bytes_of({252, 0, 0, 0, 1}), std::nullopt},
        {"u64 marker", bytes_of({253, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt,
         DecodeErrorKind::InvalidIntegerType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder(c.bytes);
        // "ModelNetwork" only appears in messages; the index is checked against the count 7.
        const uint32_t index = decoder.read_variant_index("ModelNetwork", 7);
        if (c.index) {
            ASSERT_TRUE(decoder.ok());
            EXPECT_EQ(index, *c.index);
        } else {
            // Index errors name the enumeration, while marker errors name the u32 field.
            expect_failure(decoder, c.error_kind,
                           c.error_kind == DecodeErrorKind::UnexpectedVariant ? "ModelNetwork" : "u32");
        }
    }
}

TEST(CompactDecoding, StringsAreCountedAndUtf8Validated) {
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        std::optional<std::string> text;
        DecodeErrorKind error_kind = DecodeErrorKind::UnexpectedEnd;
        uint64_t missing = 0;
    };
    // "short" declares 5 bytes with 1 present, so 4 are missing; "huge count" declares 2^63 bytes
    // with one present, so 2^63 - 1 are missing. UTF-8 failures report 0 missing bytes.
    const Case cases[] = {
        {"empty", bytes_of({0}), std::string()},
        {"ascii", bytes_of({3, 'a', 'b', 'c'}), std::string("abc")},
        {"two-byte character", bytes_of({2, 0xC3, 0xA9}), std::string("\xC3\xA9")},
        {"embedded zero", bytes_of({3, 'a', 0, 'b'}), std::string("a\0b", 3)},
        {"non-minimal count", bytes_of({251, 1, 0, 'x'}), std::string("x")},
        {"short", bytes_of({5, 'a'}), std::nullopt, DecodeErrorKind::UnexpectedEnd, 4},
        {"huge count", bytes_of({253, 0, 0, 0, 0, 0, 0, 0, 0x80, 'a'}), std::nullopt,
         DecodeErrorKind::UnexpectedEnd, 0x8000000000000000ull - 1},
        {"invalid UTF-8", bytes_of({2, 0xC3, 0x28}), std::nullopt, DecodeErrorKind::InvalidUtf8},
        {"surrogate", bytes_of({3, 0xED, 0xA0, 0x80}), std::nullopt, DecodeErrorKind::InvalidUtf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder(c.bytes);
        const std::string text = decoder.read_string();
        if (c.text) {
            ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
            EXPECT_EQ(text, *c.text);
            // Valid strings must consume exactly the count and its bytes.
            EXPECT_EQ(decoder.remaining(), 0u);
        } else {
            ASSERT_FALSE(decoder.ok());
            EXPECT_EQ(decoder.error()->kind, c.error_kind);
            EXPECT_EQ(decoder.error()->missing_bytes, c.missing);
        }
    }
}

TEST(CompactDecoding, DurationsCarryWholeSecondsOutOfNanoseconds) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        uint64_t seconds;
        uint32_t nanos;
        std::optional<Duration> expected;
    };
    // nanos up to 4,294,967,295 carry at most 4 seconds, so kMax - 4 just fits and ends at kMax,
    // while kMax - 3 overflows.
    const Case cases[] = {
        {"plain", 5, 250'000'000, Duration{5, 250'000'000}},
        {"just below a second", 0, 999'999'999, Duration{0, 999'999'999}},
        {"exactly one second", 0, 1'000'000'000, Duration{1, 0}},
        {"carry one and a half", 1, 1'500'000'000, Duration{2, 500'000'000}},
        {"largest nanoseconds", 0, 4'294'967'295u, Duration{4, 294'967'295}},
        {"max seconds without carry", kMax, 999'999'999, Duration{kMax, 999'999'999}},
        {"carry into max", kMax - 4, 4'294'967'295u, Duration{kMax, 294'967'295}},
        {"carry overflows", kMax, 1'000'000'000, std::nullopt},
        {"large carry overflows", kMax - 3, 4'294'967'295u, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteWriter writer;
        // Seconds and then nanoseconds, as two varints in the order read_duration reads them.
        writer.varint(c.seconds).varint(c.nanos);
        Decoder decoder(writer.data());
        const Duration duration = decoder.read_duration();
        if (c.expected) {
            ASSERT_TRUE(decoder.ok());
            EXPECT_EQ(duration.secs, c.expected->secs);
            EXPECT_EQ(duration.nanos, c.expected->nanos);
        } else {
            expect_failure(decoder, DecodeErrorKind::DurationOverflow, "Duration");
        }
    }
    // The nanoseconds are a u32 field: the u64 marker is refused.
    const auto wide_nanos = bytes_of({1, 253, 0, 0, 0, 0, 0, 0, 0, 0});
    // Seconds 1 decodes as a single byte, then the u64 marker in the nanoseconds field fails
    // naming u32.
    Decoder decoder(wide_nanos);
    decoder.read_duration();
    expect_failure(decoder, DecodeErrorKind::InvalidIntegerType, "u32");
}

TEST(CompactDecoding, DurationConvertsToFloatSeconds) {
    // The extra parentheses keep the comma inside the braces from splitting the macro arguments.
    EXPECT_FLOAT_EQ((Duration{1, 500'000'000}.to_seconds()), 1.5f);
    EXPECT_FLOAT_EQ((Duration{0, 20'000'000}.to_seconds()), 0.02f);
    EXPECT_FLOAT_EQ((Duration{0, 0}.to_seconds()), 0.0f);
}

TEST(CompactDecoding, FixedArraysHaveNoCount) {
    // Three option tags with no count in front: 1 then 5, 0, 1 then 7; the trailing 9 is left
    // unread.
    const auto bytes = bytes_of({1, 5, 0, 1, 7, 9});
    Decoder decoder(bytes);
    std::array<std::optional<uint64_t>, 3> values;
    decode(decoder, values);
    ASSERT_TRUE(decoder.ok());
    EXPECT_EQ(values[0], 5u);
    EXPECT_EQ(values[1], std::nullopt);
    EXPECT_EQ(values[2], 7u);
    EXPECT_EQ(decoder.remaining(), 1u);
}

TEST(CompactDecoding, FirstErrorIsKeptAndLaterReadsConsumeNothing) {
    // 2 is an invalid boolean; the bytes after it would decode if the decoder had not already
    // failed.
    const auto bytes = bytes_of({2, 1, 2, 3});
    Decoder decoder(bytes);
    decoder.read_bool();
    ASSERT_FALSE(decoder.ok());
    const std::size_t position = decoder.position();
    EXPECT_EQ(decoder.read_u64(), 0u);
    EXPECT_EQ(decoder.read_string(), "");
    EXPECT_FALSE(decoder.read_option_tag("f32"));
    // An unchanged position shows the failed reads consumed nothing.
    EXPECT_EQ(decoder.position(), position);
    EXPECT_EQ(decoder.error()->kind, DecodeErrorKind::InvalidBool);
}

// Inline tensors: the float data follows the element count inside the stream. `offset` places the stream
// relative to a 64-byte boundary so that the floats after a one-byte count land on a 4-byte boundary.
TEST(TensorRecord, InlineDataIsViewedInPlace) {
    // Includes 0, for which the data pointer is not compared because there are no floats to point
    // at.
    for (std::size_t count : {0, 1, 5, 7, 11, 13}) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::vector<float> values(count);
        for (std::size_t i = 0; i < count; ++i) values[i] = 0.5f * static_cast<float>(i) - 1.25f;
        ByteWriter writer;
        writer.tensor_inline(values);
        // Starting the input 3 bytes past the boundary puts the one-byte count at byte 3 and the
        // floats at byte 4.
        const AlignedBuffer buffer(writer.data(), 3);
        Decoder decoder(buffer.span());
        const Tensor tensor = decoder.read_tensor();
        ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
        EXPECT_EQ(decoder.remaining(), 0u);
        EXPECT_EQ(tensor.len, count);
        // An inline record decodes as one dimension: the length sits in the last slot with leading
        // slots 1, and the leading strides are 0.
        EXPECT_EQ(tensor.ndim, 1u);
        EXPECT_EQ(tensor.shape, (std::array<uint64_t, 4>{1, 1, 1, count}));
        EXPECT_EQ(tensor.strides, (std::array<uint64_t, 4>{0, 0, 0, 1}));
        if (count > 0) {
            // Pointer equality shows the floats are viewed in the input, not copied.
            EXPECT_EQ(reinterpret_cast<const std::byte*>(tensor.data), buffer.span().data() + 1);
        }
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(tensor.values()[i], values[i]);
    }
}

TEST(TensorRecord, InlineDataMustBeAlignedAndComplete) {
    const float values[] = {1.0f, 2.0f};
    ByteWriter writer;
    writer.tensor_inline(values);
    // Offset 0 puts the count at the boundary and the floats at byte 1, which is not
    // float-aligned.
    const AlignedBuffer misaligned(writer.data(), 0);
    Decoder decoder(misaligned.span());
    decoder.read_tensor();
    expect_failure(decoder, DecodeErrorKind::InvalidData, "Tensor data is not properly aligned");

    // Count 3 needs 12 bytes and 4 remain, so 8 are missing.
    const auto truncated = bytes_of({3, 0, 0, 0, 0});
    Decoder short_decoder(truncated);
    short_decoder.read_tensor();
    expect_failure(short_decoder, DecodeErrorKind::UnexpectedEnd, "unexpected end");
    EXPECT_EQ(short_decoder.error()->missing_bytes, 8u);

    // 2^61 floats: the byte count still fits 64 bits, the input does not.
    const auto huge = bytes_of({253, 0, 0, 0, 0, 0, 0, 0, 0x20});
    // 2^61 floats is 2^63 bytes with nothing left after the count, so all 2^63 are missing.
    Decoder huge_decoder(huge);
    huge_decoder.read_tensor();
    expect_failure(huge_decoder, DecodeErrorKind::UnexpectedEnd, "unexpected end");
    EXPECT_EQ(huge_decoder.error()->missing_bytes, uint64_t{1} << 63);

    // 2^63 floats: the byte count itself does not fit 64 bits.
    const auto overflow = bytes_of({253, 0, 0, 0, 0, 0, 0, 0, 0x80});
    // 2^63 floats times 4 would wrap, so the missing count is UINT64_MAX.
    Decoder overflow_decoder(overflow);
    overflow_decoder.read_tensor();
    expect_failure(overflow_decoder, DecodeErrorKind::UnexpectedEnd, "unexpected end");
    EXPECT_EQ(overflow_decoder.error()->missing_bytes, std::numeric_limits<uint64_t>::max());
}

TEST(TensorRecord, OffsetsAreCheckedAgainstTheInstalledDataRegion) {
    // 52 bytes is 13 floats, so an end of 52 falls on a float boundary.
    constexpr std::size_t kRegionBytes = 52;
    const std::vector<std::byte> zeros(kRegionBytes);
    const AlignedBuffer region(zeros);
    struct Case {
        const char* name;
        uint64_t start;
        uint64_t end;
        const char* error;  // null when the record is accepted
    };
    // Checks run as bounds, then length, then alignment: [7, 2) fails on bounds although its
    // length would fail too, and [2, 10) passes bounds and length and fails only on alignment.
    const Case cases[] = {
        {"whole region", 0, kRegionBytes, nullptr},
        {"end equals region length", 44, kRegionBytes, nullptr},
        {"empty at the end", kRegionBytes, kRegionBytes, nullptr},
        {"empty at the start", 0, 0, nullptr},
        {"odd element count", 8, 8 + 4 * 7, nullptr},
        {"end one past the region", 4, kRegionBytes + 1, "Tensor offsets outside of data region"},
        {"start beyond end", 8, 4, "Tensor offsets outside of data region"},
        {"start beyond end with odd length", 7, 2, "Tensor offsets outside of data region"},
        {"both beyond the region", kRegionBytes + 4, kRegionBytes + 8,
         "Tensor offsets outside of data region"},
        {"length not a multiple of 4", 0, 6, "Tensor byte length is not a multiple of element size"},
        {"misaligned start", 2, 10, "Tensor data is not properly aligned"},
    };
    // One context serves every case; each Decoder reads inside its scope, so read_tensor takes the
    // offset form.
    const TensorDecodeContext context(region.span());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteWriter writer;
        writer.tensor_ref(c.start, c.end);
        Decoder decoder(writer.data());
        const Tensor tensor = decoder.read_tensor();
        if (c.error == nullptr) {
            ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
            // Accepted records point into the region, not into the record bytes.
            EXPECT_EQ(reinterpret_cast<const std::byte*>(tensor.data), region.span().data() + c.start);
            EXPECT_EQ(tensor.len, (c.end - c.start) / 4);
            EXPECT_EQ(decoder.remaining(), 0u);
        } else {
            expect_failure(decoder, DecodeErrorKind::InvalidData, c.error);
            // The whole message is compared, so these cases fix its exact wording.
            EXPECT_EQ(decoder.error()->message, c.error);
        }
    }
}

TEST(TensorDecodeContextTest, IsPerThreadAndRemovedAtScopeExit) {
    const std::vector<std::byte> zeros(16);
    // The thread must start without a context left over from another test.
    EXPECT_EQ(TensorDecodeContext::current(), nullptr);
    {
        const TensorDecodeContext context(zeros);
        EXPECT_EQ(TensorDecodeContext::current(), &context);
        const TensorDecodeContext* seen_by_other_thread = &context;
        // The new thread starts with its own null slot, and installing a context there does not
        // trip the nesting check held by this thread.
        std::thread([&] {
            seen_by_other_thread = TensorDecodeContext::current();
            // Another thread may install its own while this one is active.
            const TensorDecodeContext own(zeros);
        }).join();
        // The other thread saw null, not this thread's context.
        EXPECT_EQ(seen_by_other_thread, nullptr);
    }
    // Leaving the scope ran the destructor, which cleared this thread's slot.
    EXPECT_EQ(TensorDecodeContext::current(), nullptr);
}

TEST(TensorDecodeContextDeathTest, InstallingTwiceOnOneThreadAborts) {
    const std::vector<std::byte> zeros(16);
    // The second constructor finds the first still installed and aborts with this message.
    EXPECT_DEATH(
        {
            const TensorDecodeContext first(zeros);
            const TensorDecodeContext second(zeros);
        },
        "tensor decode context already in use");
}

}  // namespace
}  // namespace zav::zavmodel
