/*
 * Computes a file's SHA-256 through OpenSSL's EVP digest calls, reading the file in fixed-size
 * chunks, and compares it with an expected hexadecimal checksum. The descriptor and the digest
 * context are held by RAII wrappers, so both are released on every throw. checksum_matches hashes
 * first, so an unreadable file raises a file-system error before any comparison is made.
 */
#include "model-downloader/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>

#include "model-downloader/download_error.h"
#include "model-downloader/file_descriptor.h"

namespace zav::downloader {
namespace {

constexpr size_t kReadSize = 8192;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string sha256_hex(const std::filesystem::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw file_system_error(errno);

    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw file_system_error("cannot start a SHA-256 digest");
    }
    std::array<unsigned char, kReadSize> buffer;
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A read interrupted by a signal is retried rather than reported, so a signal arriving
            // mid-hash does not fail the checksum.
            if (errno == EINTR) continue;
            throw file_system_error(errno);
        }
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &digest_size);

    constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest_size);
    for (unsigned int i = 0; i < digest_size; ++i) {
        // Each byte becomes two digits, high nibble first: 0xba gives 'b' then 'a'.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

bool checksum_matches(const std::filesystem::path& path, std::string_view checksum) {
    const std::string actual = sha256_hex(path);
    if (actual.size() != checksum.size()) return false;
    for (size_t i = 0; i < actual.size(); ++i) {
        // Only the expected side is lowered, because the computed digest is already lower-case;
        // digits pass through unchanged.
        if (actual[i] != ascii_lower(checksum[i])) return false;
    }
    return true;
}

}  // namespace zav::downloader
