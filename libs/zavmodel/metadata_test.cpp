/*
 * Builds metadata encodings by hand with ByteWriter and decodes them as a ModelMetadata. The tests
 * check every alternative field by field and check that all written bytes are consumed. They also
 * check the error kind and message for bad variant indices, truncation and an over-wide sample
 * rate, and they check the fixed Enhancement48k framing constant.
 */
#include "libs/zavmodel/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/zavmodel/testing/container_builder.h"

namespace zav::zavmodel {
namespace {

using testing::ByteWriter;

// Errors are kept on the decoder rather than returned, so callers check decoder.ok() after this.
ModelMetadata decode_metadata(Decoder& decoder) {
    ModelMetadata metadata;
    decode_variant(decoder, metadata, "ModelMetadata");
    return metadata;
}

// Writes a StftConfig with the given window symmetry index and otherwise distinct values.
ByteWriter& write_stft_config(ByteWriter& writer, uint32_t rate, uint64_t fft, uint64_t window,
                              uint64_t symmetry, uint64_t hop) {
    // The window type is always written as 0, the only valid index. Symmetry is taken raw, so a
    // caller can write any index.
    return writer.varint(rate).varint(fft).varint(window).varint(0).varint(symmetry).varint(hop);
}

void expect_stft(const StftConfig& stft, uint32_t rate, uint64_t fft, uint64_t window,
                 WindowSymmetry symmetry, uint64_t hop) {
    EXPECT_EQ(stft.sample_rate, rate);
    EXPECT_EQ(stft.fft_size, fft);
    EXPECT_EQ(stft.window_size, window);
    EXPECT_EQ(stft.window_type, WindowType::Hann);
    EXPECT_EQ(stft.window_symmetry, symmetry);
    EXPECT_EQ(stft.hop_size, hop);
}

TEST(ModelMetadataDecoding, EnhancementKeepsEveryFieldInOrder) {
    ByteWriter w;
    // Index 0 selects EnhancementMetadata, the first ModelMetadata alternative.
    w.varint(0);
    write_stft_config(w, 16000, 320, 318, 1, 160);
    // An option tag u8(1) precedes a present value, and u8(0) stands alone for an absent one.
    w.varint(2).u8(1).f32(0.75f).u8(0);  // lookahead, level present, scale absent
    // Each Duration is written as a secs varint then a nanos varint, here 1.5 s and 0.2 s.
    w.u8(1).f32(0.5f).varint(1).varint(500'000'000).varint(0).varint(200'000'000);  // VadConfig
    w.u8(0);                                                                        // no DynamicOaConfig
    Decoder decoder(w.data());
    const ModelMetadata metadata = decode_metadata(decoder);
    ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
    // A remaining() of zero shows that every written byte was read, so no field was skipped.
    EXPECT_EQ(decoder.remaining(), 0u);
    const auto& m = std::get<EnhancementMetadata>(metadata);
    expect_stft(m.stft, 16000, 320, 318, WindowSymmetry::Symmetric, 160);
    EXPECT_EQ(m.lookahead_frames, 2u);
    EXPECT_EQ(m.default_enhancement_level, 0.75f);
    EXPECT_EQ(m.enhancement_level_scale, std::nullopt);
    ASSERT_TRUE(m.vad.has_value());
    EXPECT_EQ(m.vad->sensitivity, 0.5f);
    EXPECT_EQ(m.vad->minimum_speech_duration.secs, 1u);
    EXPECT_EQ(m.vad->minimum_speech_duration.nanos, 500'000'000u);
    EXPECT_EQ(m.vad->speech_hold_duration.secs, 0u);
    EXPECT_EQ(m.vad->speech_hold_duration.nanos, 200'000'000u);
    EXPECT_FALSE(m.dynamic_oa.has_value());
}

TEST(ModelMetadataDecoding, TseEnhancementKeepsItsExtraIntegerAndMixerSettings) {
    ByteWriter w;
    // Index 1 selects TseEnhancementMetadata.
    w.varint(1);
    write_stft_config(w, 48000, 960, 960, 0, 480);
    // Lookahead 3, the reserved integer 99, level absent, scale present as 2.0, VadConfig absent.
    w.varint(3).varint(99).u8(0).u8(1).f32(2.0f).u8(0);
    w.u8(1);  // DynamicOaConfig
    // Three durations: 0 s + 150 ms, 1 s + 0, and 2 s + 1,250,000,000 ns, the last with nanos
    // above one second.
    w.varint(0).varint(150'000'000).varint(1).varint(0).varint(2).varint(1'250'000'000);
    // Four floats, then routing_min_duration of 3 s + 5 ns.
    w.f32(0.1f).f32(0.9f).f32(0.8f).f32(0.6f).varint(3).varint(5);
    Decoder decoder(w.data());
    const ModelMetadata metadata = decode_metadata(decoder);
    ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
    EXPECT_EQ(decoder.remaining(), 0u);
    const auto& m = std::get<TseEnhancementMetadata>(metadata);
    expect_stft(m.stft, 48000, 960, 960, WindowSymmetry::Periodic, 480);
    EXPECT_EQ(m.lookahead_frames, 3u);
    EXPECT_EQ(m.reserved, 99u);
    EXPECT_EQ(m.default_enhancement_level, std::nullopt);
    EXPECT_EQ(m.enhancement_level_scale, 2.0f);
    EXPECT_FALSE(m.vad.has_value());
    ASSERT_TRUE(m.dynamic_oa.has_value());
    const DynamicOaConfig& oa = *m.dynamic_oa;
    EXPECT_EQ(oa.smoothing_time.nanos, 150'000'000u);
    EXPECT_EQ(oa.min_speech_duration.secs, 1u);
    EXPECT_EQ(oa.speech_hold_duration.secs, 3u);  // 2 s + 1.25 s carried
    EXPECT_EQ(oa.speech_hold_duration.nanos, 250'000'000u);
    EXPECT_EQ(oa.vad_threshold_low_clip, 0.1f);
    EXPECT_EQ(oa.vad_threshold_max, 0.9f);
    EXPECT_EQ(oa.max_dry_wet, 0.8f);
    EXPECT_EQ(oa.routing_vad_threshold, 0.6f);
    EXPECT_EQ(oa.routing_min_duration.secs, 3u);
    EXPECT_EQ(oa.routing_min_duration.nanos, 5u);
}

TEST(ModelMetadataDecoding, VadAnalysisEnhancement48kAndEnrollment) {
    {
        SCOPED_TRACE("Vad");
        ByteWriter w;
        w.varint(2);
        write_stft_config(w, 16000, 512, 400, 0, 128);
        // Lookahead 1, then a VadConfig with no option tag, because VadMetadata holds it directly.
        w.varint(1).f32(0.25f).varint(0).varint(100).varint(7).varint(0);
        Decoder decoder(w.data());
        const ModelMetadata metadata = decode_metadata(decoder);
        ASSERT_TRUE(decoder.ok());
        const auto& m = std::get<VadMetadata>(metadata);
        expect_stft(m.stft, 16000, 512, 400, WindowSymmetry::Periodic, 128);
        EXPECT_EQ(m.lookahead_frames, 1u);
        EXPECT_EQ(m.vad.sensitivity, 0.25f);
        EXPECT_EQ(m.vad.minimum_speech_duration.nanos, 100u);
        EXPECT_EQ(m.vad.speech_hold_duration.secs, 7u);
    }
    {
        SCOPED_TRACE("Analysis");
        ByteWriter w;
        w.varint(3);
        write_stft_config(w, 16000, 512, 512, 1, 256);
        // max_frames 400, min_frames 100, three risk weights, then a present StreamingConfig
        // holding 11 and 300.
        w.varint(400).varint(100).f32(0.5f).f32(0.25f).f32(0.125f).u8(1).varint(11).varint(300);
        Decoder decoder(w.data());
        const ModelMetadata metadata = decode_metadata(decoder);
        ASSERT_TRUE(decoder.ok());
        const auto& m = std::get<AnalysisMetadata>(metadata);
        expect_stft(m.stft, 16000, 512, 512, WindowSymmetry::Symmetric, 256);
        EXPECT_EQ(m.max_frames, 400u);
        EXPECT_EQ(m.min_frames, 100u);
        EXPECT_EQ(m.risk_weights, (std::array<float, 3>{0.5f, 0.25f, 0.125f}));
        ASSERT_TRUE(m.streaming.has_value());
        EXPECT_EQ(m.streaming->reserved, (std::array<uint64_t, 2>{11, 300}));
    }
    {
        SCOPED_TRACE("Enhancement48k");
        ByteWriter w;
        // Enhancement48k has no fields, so the index alone must decode and use up the whole input.
        w.varint(4);
        Decoder decoder(w.data());
        const ModelMetadata metadata = decode_metadata(decoder);
        ASSERT_TRUE(decoder.ok());
        EXPECT_TRUE(std::holds_alternative<Enhancement48kMetadata>(metadata));
        EXPECT_EQ(decoder.remaining(), 0u);
    }
    {
        SCOPED_TRACE("Enrollment");
        ByteWriter w;
        w.varint(5);
        write_stft_config(w, 16000, 512, 400, 0, 160);
        // The four reserved values; 1000 and 70000 exercise the 251 and 252 varint forms.
        w.varint(11).varint(1000).varint(13).varint(70000);
        Decoder decoder(w.data());
        const ModelMetadata metadata = decode_metadata(decoder);
        ASSERT_TRUE(decoder.ok());
        const auto& m = std::get<EnrollmentMetadata>(metadata);
        expect_stft(m.stft, 16000, 512, 400, WindowSymmetry::Periodic, 160);
        EXPECT_EQ(m.reserved, (std::array<uint64_t, 4>{11, 1000, 13, 70000}));
    }
}

TEST(ModelMetadataDecoding, BadIndicesNameTheirEnumeration) {
    struct Case {
        const char* name;
        std::vector<uint64_t> varints;
        DecodeErrorKind kind;
        const char* fragment;
    };
    // Every case writes only varints. The last case is a complete StftConfig with nothing after
    // the hop, so input runs out at lookahead_frames.
    const Case cases[] = {
        {"metadata index 6", {6}, DecodeErrorKind::UnexpectedVariant, "ModelMetadata"},
        {"window type 1", {0, 16000, 320, 320, 1}, DecodeErrorKind::UnexpectedVariant, "WindowType"},
        {"window symmetry 2",
         {0, 16000, 320, 320, 0, 2},
         DecodeErrorKind::UnexpectedVariant,
         "WindowSymmetry"},
        {"truncated after the hop",
         {0, 16000, 320, 320, 0, 0, 160},
         DecodeErrorKind::UnexpectedEnd,
         "unexpected end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteWriter w;
        for (uint64_t v : c.varints) w.varint(v);
        Decoder decoder(w.data());
        // The result is discarded; only the decoder's error state is examined.
        decode_metadata(decoder);
        ASSERT_FALSE(decoder.ok());
        EXPECT_EQ(decoder.error()->kind, c.kind);
        EXPECT_NE(decoder.error()->message.find(c.fragment), std::string::npos) << decoder.error()->message;
    }
    // The sample rate is a u32 field.
    ByteWriter w;
    // Index 0, then a sample rate in the eight-byte 253 form, which the u32 field rejects even
    // though 16000 fits.
    w.varint(0).u8(253).le64(16000);
    Decoder decoder(w.data());
    decode_metadata(decoder);
    ASSERT_FALSE(decoder.ok());
    EXPECT_EQ(decoder.error()->kind, DecodeErrorKind::InvalidIntegerType);
}

TEST(ModelMetadataDecoding, Enhancement48kFramingIsFixed) {
    expect_stft(kEnhancement48kStftConfig, 48000, 960, 960, WindowSymmetry::Periodic, 480);
}

}  // namespace
}  // namespace zav::zavmodel
