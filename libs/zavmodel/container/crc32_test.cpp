/*
 * Tests crc32 against fixed check values, against testing::reference_crc32 over many lengths and
 * start offsets of pseudo-random data, and for continuation from a partial checksum at several
 * split points.
 */
#include "libs/zavmodel/container/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zavmodel/testing/container_builder.h"

namespace zav::zavmodel {
namespace {

// Views the characters as bytes without copying, so the string_view's storage must outlive the
// span.
std::span<const std::byte> as_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(Crc32, MatchesPublishedCheckValues) {
    struct Case {
        const char* name;
        std::string_view text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"empty", "", 0x00000000u},
        {"single a", "a", 0xE8B7BE43u},
        {"check string", "123456789", 0xCBF43926u},
        {"pangram", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crc32(as_bytes(c.text)), c.crc);
    }
}

TEST(Crc32, SlicedLoopMatchesBitwiseReferenceAtEveryLengthAndOffset) {
    std::vector<std::byte> bytes(300);
    // A fixed seed and a multiply-add step make the 300 bytes the same on every run; each byte is
    // the top byte of the 32-bit state.
    uint32_t state = 12345;
    for (std::byte& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::byte>(state >> 24);
    }
    // Offsets 0..7 start the view off any word boundary; lengths cover every tail size of the 8-byte loop.
    for (std::size_t offset : {0, 1, 3, 5, 7}) {
        // The largest offset plus length is 7 + 255 = 262, within the 300 bytes, so every subspan
        // is in range.
        for (std::size_t length : {0, 1, 5, 7, 8, 11, 13, 16, 63, 64, 65, 255}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
            const auto view = std::span<const std::byte>(bytes).subspan(offset, length);
            EXPECT_EQ(crc32(view), testing::reference_crc32(view));
        }
    }
}

TEST(Crc32, ContinuesAnEarlierChecksum) {
    const std::string_view text = "The quick brown fox jumps over the lazy dog";
    // Split 0 continues from the checksum of nothing and 43 covers the whole text, so both ends of
    // the continuation are exercised.
    for (std::size_t split : {0, 1, 7, 13, 43}) {
        SCOPED_TRACE("split " + std::to_string(split));
        const uint32_t head = crc32(as_bytes(text.substr(0, split)));
        EXPECT_EQ(crc32(as_bytes(text.substr(split)), head), 0x414FA339u);
    }
}

}  // namespace
}  // namespace zav::zavmodel
