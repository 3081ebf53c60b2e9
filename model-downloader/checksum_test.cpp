/*
 * Tests sha256_hex and checksum_matches on files written into a temporary directory. The cases
 * cover known digests for known content, comparison that ignores case but not length, and the
 * file-system error raised for a path that cannot be read.
 */
#include "model-downloader/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model-downloader/download_error.h"
#include "model-downloader/test_directory.h"

namespace zav::downloader {
namespace {

using testing::TestDirectory;

// Published SHA-256 test vectors (FIPS 180-2 examples and the digest of no bytes).
struct Vector {
    // Shown through SCOPED_TRACE when a row fails.
    const char* name;
    std::string content;
    const char* digest;
};

// Each vector is written under the name "data" and then hashed. The million-byte content is far
// larger than the 8192-byte read buffer, so its digest is built across many reads.
TEST(Checksum, MatchesPublishedSha256Vectors) {
    const std::vector<Vector> vectors = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a (many reads)", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    const TestDirectory dir;
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        const auto file = dir.write("data", v.content);
        EXPECT_EQ(sha256_hex(file), v.digest);
        EXPECT_TRUE(checksum_matches(file, v.digest));
    }
}

TEST(Checksum, ComparesIgnoringCaseAndRefusesOtherLengths) {
    const TestDirectory dir;
    const auto file = dir.write("data", "abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    // Goes through unsigned char because passing a negative char to std::toupper is undefined.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string checksum;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"lower case", digest, true},
        {"upper case", upper, true},
        {"one digit off", digest.substr(0, 63) + "e", false},
        {"prefix only", digest.substr(0, 32), false},
        {"extra digit", digest + "0", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checksum_matches(file, c.checksum), c.matches);
    }
}

TEST(Checksum, UnreadableFileIsAFileSystemError) {
    const TestDirectory dir;
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* text;
    };
    // A directory opens for reading but fails on read with EISDIR, so this case reaches the
    // read-error path, while "missing" fails at open.
    std::filesystem::create_directory(dir.path() / "folder");
    const std::vector<Case> cases = {
        {"missing", dir.path() / "missing", "I/O error: No such file or directory"},
        {"directory", dir.path() / "folder", "I/O error: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The checksum "00" is never compared, because hashing throws first.
            checksum_matches(c.path, "00");
            ADD_FAILURE() << "expected a file-system error";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadErrorKind::FileSystem);
            EXPECT_EQ(e.text(), c.text);
        }
    }
}

}  // namespace
}  // namespace zav::downloader
