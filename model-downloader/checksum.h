#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zav::downloader {

// SHA-256 of the file's whole content as 64 lower-case hexadecimal digits.
// Throws the file-system DownloadError when the file cannot be opened or read.
std::string sha256_hex(const std::filesystem::path& path);

// Whether the file's SHA-256 equals `checksum` (hexadecimal, compared ignoring ASCII case; a different
// length never matches). Throws like sha256_hex.
bool checksum_matches(const std::filesystem::path& path, std::string_view checksum);

}  // namespace zav::downloader
