/*
 * Writes files of several sizes and checks four things: that open maps every byte, that a
 * non-empty mapping starts on a 4096-byte boundary, and that an empty file gives a null,
 * zero-length span.
 */
#include "libs/model-runner/file_mapping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zav {
namespace {

TEST(FileMappingTest, MapsTheWholeFileAndAnEmptyFileToNothing) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zav_file_mapping_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    // The sizes are empty, less than a page, exactly one 4096-byte page, and one byte past a page.
    for (std::size_t size : {0, 1, 5, 4096, 4097}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<char> contents(size);
        // Gives each position its own byte value, e.g. index 1 holds 10.
        for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i * 7 + 3);
        const std::string path = (dir / "file.bin").string();
        // The temporary stream is flushed and closed at the end of this statement, before open
        // reads the file.
        std::ofstream(path, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(size));
        auto mapping = FileMapping::open(path.c_str());
        ASSERT_TRUE(mapping.ok()) << mapping.error().message;
        const auto bytes = mapping->bytes();
        ASSERT_EQ(bytes.size(), size);
        if (size == 0) {
            EXPECT_EQ(bytes.data(), nullptr);
        } else {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % 4096, 0u);
        }
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<char>(bytes[i]), contents[i]);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zav
