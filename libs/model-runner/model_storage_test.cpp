/*
 * Loads container files written to a fresh temporary directory for each test and checks what
 * SharedModel reports. This covers id, type, native rate and block sizes for every metadata
 * variant, the 64-bit block-size product and the fixed 48 kHz framing. Failed loads must return
 * the expected error kind and leave no descriptor open and no mapping in place. A successful load
 * must close its descriptor while keeping the mapping until the last reference goes. The tests
 * also check that the queries allocate nothing.
 */
#include "libs/model-runner/model_storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/zavmodel/testing/container_builder.h"
#include "tests/support/allocation_counter.h"

namespace zav {
namespace {

using zavmodel::testing::assemble_container;
using zavmodel::testing::ByteWriter;
using zavmodel::testing::make_section;

std::vector<std::byte> passthrough() {
    ByteWriter w;
    w.varint(1);
    return w.data();
}

// Metadata of every type, with the framing (rate, fft, hop) where the type has one.
std::vector<std::byte> metadata_of(ModelType type, uint32_t rate = 16000, uint64_t hop = 160) {
    ByteWriter w;
    // The leading varint is the ModelType value, which matches the metadata variant index that
    // SharedModel turns into its type.
    w.varint(static_cast<uint64_t>(type));
    // Enhancement48k writes no framing; its framing comes from the fixed 48 kHz configuration.
    if (type == ModelType::Enhancement48k) return w.data();
    // The first length passed is twice the hop, e.g. 320 for a hop of 160.
    zavmodel::testing::write_stft(w, rate, 2 * hop, hop);
    switch (type) {
        case ModelType::Enhancement:
            w.varint(1).u8(0).u8(0).u8(0).u8(0);
            break;
        case ModelType::TseEnhancement:
            w.varint(1).varint(5).u8(0).u8(0).u8(0).u8(0);
            break;
        case ModelType::Vad:
            w.varint(0).f32(0.5f).varint(0).varint(0).varint(0).varint(0);
            break;
        case ModelType::Analysis:
            w.varint(100).varint(10).f32(1.0f).f32(1.0f).f32(1.0f).u8(0);
            break;
        case ModelType::Enrollment:
            w.varint(1).varint(2).varint(3).varint(4);
            break;
        case ModelType::Enhancement48k:
            break;
    }
    return w.data();
}

std::vector<std::byte> model_file(std::string_view id, ModelType type, uint32_t rate = 16000,
                                  uint64_t hop = 160) {
    // Holds one section carrying the id, the payload above and the metadata, followed by an empty
    // element.
    return assemble_container({make_section(id, passthrough(), metadata_of(type, rate, hop)), {}});
}

// Any descriptor the iterator holds while listing is counted in every call, so only differences
// between two counts are meaningful.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// True if any line of /proc/self/maps contains the path as a substring.
bool is_mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(path) != std::string::npos) return true;
    }
    return false;
}

class ModelStorage : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zav_model_storage_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so `pattern` then names the created directory.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns the path, so a call can sit inline in the case table below.
    std::string write(const std::string& name, const std::vector<std::byte>& contents) {
        const std::string path = (dir_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(contents.data()),
                  static_cast<std::streamsize>(contents.size()));
        return path;
    }

    // On failure, the test is marked failed without stopping, and an empty Ref is returned for the
    // caller's ASSERT_TRUE.
    Ref<SharedModel> load(const std::string& path) {
        auto result = SharedModel::load_from_file(path.c_str());
        EXPECT_TRUE(result.ok()) << result.error().message;
        return result.ok() ? std::move(result).value() : Ref<SharedModel>();
    }

    std::filesystem::path dir_;
};

TEST_F(ModelStorage, EnhancementModelReportsIdRateAndBlockSizes) {
    const std::string path = write("enh.zavmodel", model_file("enhancer-16k", ModelType::Enhancement));
    const Ref<SharedModel> model = load(path);
    ASSERT_TRUE(model);
    EXPECT_STREQ(model->id(), "enhancer-16k");
    EXPECT_EQ(model->type(), ModelType::Enhancement);
    EXPECT_EQ(model->optimal_sample_rate(), 16000u);
    EXPECT_EQ(model->stft_config().hop_size, 160u);
    EXPECT_EQ(model->container().model_id, "enhancer-16k");
    // Each block size is rate·160/16000, rounded down. For example, 44100 gives 441, 22050 gives
    // 220 from 220.5, rate 1 gives 0, and rate 100 gives exactly 1.
    const std::pair<uint32_t, std::size_t> rows[] = {
        {16000, 160}, {48000, 480}, {44100, 441}, {0, 0},   {8000, 80},
        {22050, 220}, {11025, 110}, {1, 0},       {100, 1},
    };
    for (auto [rate, frames] : rows) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        EXPECT_EQ(model->optimal_block_size(rate), frames);
    }
}

TEST_F(ModelStorage, QueriesAllocateNothing) {
    const std::string path = write("queries.zavmodel", model_file("queries", ModelType::Enhancement));
    const Ref<SharedModel> model = load(path);
    ASSERT_TRUE(model);
    std::size_t checksum = 0;
    // Only allocations made while this scope is alive are counted; the model was loaded before it.
    const testing::AllocationScope scope;
    checksum +=
        model->optimal_block_size(44100) + model->optimal_sample_rate() + model->stft_config().hop_size;
    checksum += static_cast<std::size_t>(model->type()) + (model->id()[0] == 'q');
    EXPECT_EQ(scope.count(), 0u);
    // 441 is 44100·160/16000. Enhancement's type value is 0, and the id's first letter 'q' adds 1.
    EXPECT_EQ(checksum, 441u + 16000u + 160u + 0u + 1u);
}

TEST_F(ModelStorage, BlockSizeProductIsFormedIn64Bits) {
    // 4294967295 * 4800 overflows 32 bits; in 64 bits the quotient is exact.
    const std::string path = write("wide.zavmodel", model_file("wide", ModelType::Enhancement, 48000, 4800));
    const Ref<SharedModel> model = load(path);
    ASSERT_TRUE(model);
    // 4294967295·4800/48000 is 429496729.5, which rounds down to 429496729.
    EXPECT_EQ(model->optimal_block_size(4294967295u), 429496729u);
}

TEST_F(ModelStorage, Enhancement48kUsesTheFixedFraming) {
    const std::string path = write("48k.zavmodel", model_file("enhancer-48k", ModelType::Enhancement48k));
    const Ref<SharedModel> model = load(path);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->type(), ModelType::Enhancement48k);
    EXPECT_EQ(model->optimal_sample_rate(), 48000u);
    const zavmodel::StftConfig& stft = model->stft_config();
    EXPECT_EQ(stft.sample_rate, 48000u);
    EXPECT_EQ(stft.fft_size, 960u);
    EXPECT_EQ(stft.window_size, 960u);
    EXPECT_EQ(stft.hop_size, 480u);
    EXPECT_EQ(stft.window_type, zavmodel::WindowType::Hann);
    EXPECT_EQ(stft.window_symmetry, zavmodel::WindowSymmetry::Periodic);
    const std::pair<uint32_t, std::size_t> rows[] = {
        {48000, 480}, {16000, 160}, {44100, 441}, {0, 0}, {96000, 960}};
    for (auto [rate, frames] : rows) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        EXPECT_EQ(model->optimal_block_size(rate), frames);
    }
}

TEST_F(ModelStorage, EveryMetadataVariantGivesItsModelType) {
    const ModelType types[] = {ModelType::Enhancement, ModelType::TseEnhancement, ModelType::Vad,
                               ModelType::Analysis,    ModelType::Enhancement48k, ModelType::Enrollment};
    for (ModelType type : types) {
        SCOPED_TRACE(static_cast<int>(type));
        // The same file name is rewritten on every pass.
        const std::string path = write("type.zavmodel", model_file("typed", type, 24000, 240));
        const Ref<SharedModel> model = load(path);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->type(), type);
        const uint32_t expected_rate = type == ModelType::Enhancement48k ? 48000 : 24000;
        EXPECT_EQ(model->optimal_sample_rate(), expected_rate);
        // 48000·240/24000 and, for Enhancement48k, 48000·480/48000 both give 480.
        EXPECT_EQ(model->optimal_block_size(48000), 480u);
    }
}

TEST_F(ModelStorage, FailedLoadsReportTheirKindAndLeaveNothingOpenOrMapped) {
    std::filesystem::create_directory(dir_ / "a-directory");
    auto bad_version = model_file("v8", ModelType::Enhancement);
    // With byte 7 set to 8, the loader is expected to report ModelVersionUnsupported.
    bad_version[7] = std::byte{8};
    // The byte 0xFF never occurs in UTF-8. The file at this path exists and is valid, so the
    // refusal shows the path check runs before any open.
    const std::string non_utf8_name = "bad-\xFF-name.zavmodel";
    write(non_utf8_name, model_file("ok", ModelType::Enhancement));

    struct Case {
        const char* name;
        std::string path;
        ErrorKind kind;
    };
    // The empty file opens with no mapping, so its ModelInvalid comes from the parser.
    const Case cases[] = {
        {"missing file", (dir_ / "missing.zavmodel").string(), ErrorKind::FileSystem},
        {"directory", (dir_ / "a-directory").string(), ErrorKind::FileSystem},
        {"empty file", write("empty.zavmodel", {}), ErrorKind::ModelInvalid},
        {"one byte", write("one.zavmodel", {std::byte{1}}), ErrorKind::ModelInvalid},
        {"version 8", write("v8.zavmodel", bad_version), ErrorKind::ModelVersionUnsupported},
        {"zero byte in id",
         write("zero-id.zavmodel", model_file(std::string("ab\0cd", 5), ModelType::Enhancement)),
         ErrorKind::ModelInvalid},
        {"sample rate 0", write("rate0.zavmodel", model_file("rate0", ModelType::Vad, 0, 160)),
         ErrorKind::ModelInvalid},
        {"non-UTF-8 path of an existing valid file", (dir_ / non_utf8_name).string(),
         ErrorKind::FilePathInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Descriptors are counted around each case, so any descriptor left open by a failed load
        // shows up as a difference.
        const std::size_t descriptors_before = open_descriptor_count();
        const auto result = SharedModel::load_from_file(c.path.c_str());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        EXPECT_EQ(open_descriptor_count(), descriptors_before);
        EXPECT_FALSE(is_mapped(c.path));
    }
}

TEST_F(ModelStorage, SampleRateZeroIsRefusedWithAClearMessage) {
    const std::string path = write("rate0.zavmodel", model_file("rate0", ModelType::Enhancement, 0, 160));
    const auto result = SharedModel::load_from_file(path.c_str());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::ModelInvalid);
    EXPECT_NE(result.error().message.find("sample rate"), std::string::npos);
}

TEST_F(ModelStorage, DescriptorClosesAtLoadAndMappingLivesUntilTheLastReference) {
    const std::string path = write("shared.zavmodel", model_file("shared", ModelType::Enhancement));
    const std::size_t descriptors_before = open_descriptor_count();
    Ref<SharedModel> first = load(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
    EXPECT_TRUE(is_mapped(path));

    // Copying the Ref shares the same model and raises the count to 2.
    Ref<SharedModel> second = first;
    EXPECT_EQ(first->use_count(), 2u);
    // The id points into the container and must stay readable while `second` still holds the
    // model.
    const char* id = second->id();
    first.reset();
    EXPECT_TRUE(is_mapped(path));
    EXPECT_STREQ(id, "shared");
    second.reset();
    // Dropping the last reference destroys the model: the container goes first, then the file is
    // unmapped.
    EXPECT_FALSE(is_mapped(path));
}

}  // namespace
}  // namespace zav
