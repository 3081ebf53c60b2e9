/*
 * Checks that the network records decode field for field from byte streams built by hand. The
 * helpers use ByteWriter to write fields in the same order the decode overloads read them: varints
 * for integers and indices, a tag byte before each optional, and an offset pair per tensor. The
 * fixture owns a zero-filled 64-byte data region and a TensorDecodeContext over it. Tests identify
 * each decoded tensor by the address it points at inside that region. The cases cover a full Dfn
 * network with and without optional parts, the error for each broken rule, fixed slot counts, slot
 * positions, and the passthrough and out-of-range variant indices.
 */
#include "libs/zavmodel/container/network_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/zavmodel/testing/container_builder.h"

namespace zav::zavmodel {
namespace {

using testing::AlignedBuffer;
using testing::ByteWriter;

// Size of the data region: tensor end offsets up to 64 are in range, and one test uses 68 to go
// past it.
constexpr std::size_t kRegionBytes = 64;

// Tensors in these tests all point into one small data region; the byte offset identifies which
// record a view came from.
class NetworkRecords : public ::testing::Test {
  protected:
    // Address inside region_ that a tensor decoded from byte offset `offset` is expected to point
    // at.
    const std::byte* at(uint64_t offset) const { return region_.span().data() + offset; }
    static const std::byte* bytes_of(const Tensor& tensor) {
        return reinterpret_cast<const std::byte*>(tensor.data);
    }

    // Declared before context_ so the region exists when the context is built over its span.
    AlignedBuffer region_{std::vector<std::byte>(kRegionBytes)};
    TensorDecodeContext context_{region_.span()};
};

// Conv2dNormActParams with only its convolution weight.
void write_conv_norm_act(ByteWriter& w, uint64_t weight_offset = 0) {
    // Writes a 4-byte tensor at weight_offset, then zero tags for bias, pointwise and norm: the
    // smallest Conv2dNormActParams.
    w.tensor_ref(weight_offset, weight_offset + 4).u8(0).u8(0).u8(0);
}

void write_linear(ByteWriter& w) {
    // Writes a weight over bytes 0 to 4 and an absent bias tag.
    w.tensor_ref(0, 4).u8(0);
}

void write_empty_grouped_linear(ByteWriter& w) {
    // Writes reserved 0 and then eight absent tags, one per kLinearGroupSlots slot; with fewer
    // tags, later fields would be read from the wrong bytes.
    w.varint(0);
    for (int i = 0; i < 8; ++i) w.u8(0);
}

void write_empty_gru(ByteWriter& w) {
    // Writes reserved 0 and four absent layer tags, matching kGruLayerSlots.
    w.varint(0);
    for (int i = 0; i < 4; ++i) w.u8(0);
}

void write_squeezed_gru(ByteWriter& w) {
    write_empty_grouped_linear(w);
    write_empty_gru(w);
    // Absent tag for linear_out.
    w.u8(0);
}

void write_vad_decoder(ByteWriter& w, int extra_tags) {
    write_conv_norm_act(w);
    write_linear(w);
    write_linear(w);
    // reserved is 9 so a test can tell it apart from the neighbouring fields.
    w.varint(9);
    // Four tags complete the record; fewer tags cut it short, which the slot-count test relies on.
    for (int i = 0; i < extra_tags; ++i) w.u8(0);
}

// separable and upsample are written raw, so an out-of-range value such as 2 can be injected.
struct DfnOptions {
    int separable = 0;
    uint64_t upsample = 0;
    std::optional<uint64_t> mask_activation;
    bool vad = false;
    bool speaker = false;
};

// A Dfn network (variant index and record) with distinct configuration values and minimal weights.
std::vector<std::byte> encode_dfn(const DfnOptions& o) {
    ByteWriter w;
    // Variant index 2 selects DfnNetwork in ModelNetwork's alternative order.
    w.varint(2);
    // fft_size through conv_lookahead. Each value is distinct, so a shifted field shows up as a
    // wrong number.
    for (uint64_t v : {960, 480, 32, 96, 5, 2, 1}) w.varint(v);
    w.varint(3).varint(4).varint(2).varint(3);  // conv_kernel_inp, conv_kernel
    // Writes conv_ch, the separable byte and the upsample index.
    w.varint(64).u8(static_cast<uint8_t>(o.separable)).varint(o.upsample);
    // Writes emb_hidden_dim, then the encoder, ERB-decoder and DF GRU layer counts (1, 2, 3), then
    // lin_groups 8.
    for (uint64_t v : {256, 1, 2, 3, 8}) w.varint(v);
    if (o.mask_activation) {
        // Writes tag 1 and then the index: 3 decodes to Sigmoid, and 7 is one past Linear.
        w.u8(1).varint(*o.mask_activation);
    } else {
        w.u8(0);
    }
    w.u8(1).varint(6);  // df_activation Linear
    if (o.vad) {
        // Writes the tag, then reserved 7, channels 16, kernel (3, 5), extra_conv_count 2 and
        // lookahead 1.
        w.u8(1).varint(7).varint(16).varint(3).varint(5).varint(2).varint(1);
    } else {
        w.u8(0);
    }
    if (o.speaker) {
        // Writes film_channels 256 and embedding_dim 192, then hidden_dim's tag 1 and value 128.
        w.u8(1).varint(256).varint(192).u8(1).varint(128);
    } else {
        w.u8(0);
    }
    w.tensor_ref(0, 4);  // erb_fb
    // Six encoder convolutions at offsets 0, 4, ..., 20, so df_conv1, the sixth, points at 20.
    for (int i = 0; i < 6; ++i) write_conv_norm_act(w, 4 * static_cast<uint64_t>(i));
    write_empty_grouped_linear(w);
    write_squeezed_gru(w);
    write_squeezed_gru(w);  // ERB decoder
    // Eight ERB decoder convolutions at offsets 0 to 28; conv0_out, the eighth, points at 28.
    for (int i = 0; i < 8; ++i) write_conv_norm_act(w, 4 * static_cast<uint64_t>(i));
    write_squeezed_gru(w);  // DF decoder
    write_conv_norm_act(w);
    write_empty_grouped_linear(w);
    if (o.vad) {
        w.u8(1);
        write_vad_decoder(w, 4);
    } else {
        w.u8(0);
    }
    if (o.speaker) {
        w.u8(1);
        write_linear(w);
        write_linear(w);
    } else {
        w.u8(0);
    }
    // Bytes 8 to 16, which the first test reads back with len 2.
    w.tensor_ref(8, 16);  // erb_inv_fb
    return w.data();
}

TEST_F(NetworkRecords, DfnWithoutOptionalPartsDecodesEveryFieldInOrder) {
    const auto bytes = encode_dfn({});
    Decoder decoder(bytes);
    ModelNetwork network;
    // Reads the variant index, then the record of the alternative it selects.
    decode_variant(decoder, network, "ModelNetwork");
    ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
    // Zero bytes remaining shows that every written byte was consumed.
    EXPECT_EQ(decoder.remaining(), 0u);
    const auto& dfn = std::get<DfnNetwork>(network);
    const DeepFilterNetConfig& c = dfn.config;
    EXPECT_EQ(c.fft_size, 960u);
    EXPECT_EQ(c.hop_size, 480u);
    EXPECT_EQ(c.nb_erb, 32u);
    EXPECT_EQ(c.nb_df, 96u);
    EXPECT_EQ(c.df_order, 5u);
    EXPECT_EQ(c.df_lookahead, 2u);
    EXPECT_EQ(c.conv_lookahead, 1u);
    EXPECT_EQ(c.conv_kernel_inp.time, 3u);
    EXPECT_EQ(c.conv_kernel_inp.freq, 4u);
    EXPECT_EQ(c.conv_kernel.time, 2u);
    EXPECT_EQ(c.conv_kernel.freq, 3u);
    EXPECT_EQ(c.conv_ch, 64u);
    EXPECT_FALSE(c.separable);
    EXPECT_EQ(c.upsample, UpsampleConv::PixelShuffle);
    EXPECT_EQ(c.emb_hidden_dim, 256u);
    EXPECT_EQ(c.enc_gru_layers, 1u);
    EXPECT_EQ(c.erb_dec_gru_layers, 2u);
    EXPECT_EQ(c.df_gru_layers, 3u);
    EXPECT_EQ(c.lin_groups, 8u);
    EXPECT_EQ(c.mask_activation, std::nullopt);
    EXPECT_EQ(c.df_activation, Activation::Linear);
    EXPECT_FALSE(c.vad.has_value());
    EXPECT_FALSE(c.speaker_fusion.has_value());

    const DeepFilterNetParams& p = dfn.params;
    EXPECT_FALSE(p.vad_head.has_value());
    EXPECT_FALSE(p.conditioner.has_value());
    EXPECT_EQ(bytes_of(p.erb_fb), at(0));
    EXPECT_EQ(bytes_of(p.erb_inv_fb), at(8));
    EXPECT_EQ(p.erb_inv_fb.len, 2u);
    EXPECT_EQ(bytes_of(p.encoder.df_conv1.conv.weight), at(20));
    EXPECT_EQ(bytes_of(p.erb_decoder.conv0_out.conv.weight), at(28));
    EXPECT_FALSE(p.encoder.erb_conv0.conv.bias.has_value());
    EXPECT_FALSE(p.encoder.erb_conv0.pointwise.has_value());
    EXPECT_FALSE(p.encoder.erb_conv0.norm.has_value());
    // A grouped linear whose eight slots are all empty still decodes.
    for (const auto& group : p.encoder.df_fc_emb.groups) EXPECT_FALSE(group.has_value());
    EXPECT_FALSE(p.df_decoder.df_gru.linear_out.has_value());
}

TEST_F(NetworkRecords, DfnWithVadHeadAndSpeakerConditioner) {
    DfnOptions options;
    options.vad = true;
    options.speaker = true;
    options.mask_activation = 3;
    options.separable = 1;
    options.upsample = 1;  // decodes; building the network refuses it later
    const auto bytes = encode_dfn(options);
    Decoder decoder(bytes);
    ModelNetwork network;
    decode_variant(decoder, network, "ModelNetwork");
    ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
    EXPECT_EQ(decoder.remaining(), 0u);
    const auto& dfn = std::get<DfnNetwork>(network);
    EXPECT_TRUE(dfn.config.separable);
    EXPECT_EQ(dfn.config.upsample, UpsampleConv::TransposedConv);
    EXPECT_EQ(dfn.config.mask_activation, Activation::Sigmoid);
    ASSERT_TRUE(dfn.config.vad.has_value());
    EXPECT_EQ(dfn.config.vad->reserved, 7u);
    EXPECT_EQ(dfn.config.vad->channels, 16u);
    EXPECT_EQ(dfn.config.vad->kernel.time, 3u);
    EXPECT_EQ(dfn.config.vad->kernel.freq, 5u);
    EXPECT_EQ(dfn.config.vad->extra_conv_count, 2u);
    EXPECT_EQ(dfn.config.vad->lookahead, 1u);
    ASSERT_TRUE(dfn.config.speaker_fusion.has_value());
    EXPECT_EQ(dfn.config.speaker_fusion->film_channels, 256u);
    EXPECT_EQ(dfn.config.speaker_fusion->embedding_dim, 192u);
    EXPECT_EQ(dfn.config.speaker_fusion->hidden_dim, 128u);
    ASSERT_TRUE(dfn.params.vad_head.has_value());
    EXPECT_EQ(dfn.params.vad_head->reserved, 9u);
    for (const auto& conv : dfn.params.vad_head->extra_convs) EXPECT_FALSE(conv.has_value());
    EXPECT_TRUE(dfn.params.conditioner.has_value());
    EXPECT_EQ(bytes_of(dfn.params.erb_inv_fb), at(8));
}

TEST_F(NetworkRecords, MalformedDfnRecordsFailWithTheBrokenRule) {
    struct Case {
        const char* name;
        DfnOptions options;
        DecodeErrorKind kind;
        const char* fragment;
    };
    std::vector<Case> cases;
    // A byte of 2 at the separable field fails the boolean check.
    cases.push_back({"separable byte 2", {.separable = 2}, DecodeErrorKind::InvalidBool, "boolean"});
    cases.push_back(
        {"upsample index 2", {.upsample = 2}, DecodeErrorKind::UnexpectedVariant, "UpsampleConv"});
    cases.push_back({"mask activation index 7",
                     {.mask_activation = 7},
                     DecodeErrorKind::UnexpectedVariant,
                     "Activation"});
    // Each case encodes a full Dfn with one bad field, then expects the matching error kind and a
    // message naming the offending type.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = encode_dfn(c.options);
        Decoder decoder(bytes);
        ModelNetwork network;
        decode_variant(decoder, network, "ModelNetwork");
        ASSERT_FALSE(decoder.ok());
        EXPECT_EQ(decoder.error()->kind, c.kind);
        EXPECT_NE(decoder.error()->message.find(c.fragment), std::string::npos) << decoder.error()->message;
    }
}

TEST_F(NetworkRecords, VadDecoderAlwaysCarriesFourExtraConvolutionTags) {
    // Zero, one and three tags fall short of the four slots; only four decodes and consumes every
    // byte.
    for (int tags : {0, 1, 3, 4}) {
        SCOPED_TRACE(std::to_string(tags) + " tags");
        ByteWriter w;
        write_vad_decoder(w, tags);
        Decoder decoder(w.data());
        VadDecoderParams params;
        decode(decoder, params);
        if (tags == 4) {
            ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
            EXPECT_EQ(decoder.remaining(), 0u);
        } else {
            ASSERT_FALSE(decoder.ok());
            EXPECT_EQ(decoder.error()->kind, DecodeErrorKind::UnexpectedEnd);
            // Decoding stops at the first missing tag, so one byte is reported missing however
            // many tags are absent.
            EXPECT_EQ(decoder.error()->missing_bytes, 1u);
        }
    }
}

TEST_F(NetworkRecords, NetworkIndexBeyondTheLastFailsNamingModelNetwork) {
    ByteWriter w;
    // ModelNetwork has seven alternatives, indices 0 to 6, so 7 is the first invalid index.
    w.varint(7);
    Decoder decoder(w.data());
    ModelNetwork network;
    decode_variant(decoder, network, "ModelNetwork");
    ASSERT_FALSE(decoder.ok());
    EXPECT_EQ(decoder.error()->kind, DecodeErrorKind::UnexpectedVariant);
    EXPECT_NE(decoder.error()->message.find("ModelNetwork"), std::string::npos);
}

TEST_F(NetworkRecords, PassthroughHasNoRecord) {
    ByteWriter w;
    // Index 1 is PassthroughNetwork, which decodes nothing, so the trailing 0xEE byte must remain
    // unread.
    w.varint(1).u8(0xEE);
    Decoder decoder(w.data());
    ModelNetwork network;
    decode_variant(decoder, network, "ModelNetwork");
    ASSERT_TRUE(decoder.ok());
    EXPECT_TRUE(std::holds_alternative<PassthroughNetwork>(network));
    EXPECT_EQ(decoder.remaining(), 1u);
}

TEST_F(NetworkRecords, ConvNormActOptionalStagesMapToTheirFields) {
    ByteWriter w;
    // Every optional stage is present here with a distinct tensor offset, to check that each lands
    // in its own field.
    w.tensor_ref(0, 4).u8(1).tensor_ref(4, 8);  // conv weight, bias
    w.u8(1).tensor_ref(8, 12).u8(0);            // pointwise without bias
    w.u8(1).tensor_ref(12, 16).tensor_ref(16, 20).tensor_ref(20, 24).tensor_ref(24, 28);  // norm
    Decoder decoder(w.data());
    Conv2dNormActParams params;
    decode(decoder, params);
    ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
    EXPECT_EQ(bytes_of(params.conv.weight), at(0));
    ASSERT_TRUE(params.conv.bias.has_value());
    EXPECT_EQ(bytes_of(*params.conv.bias), at(4));
    ASSERT_TRUE(params.pointwise.has_value());
    EXPECT_EQ(bytes_of(params.pointwise->weight), at(8));
    EXPECT_FALSE(params.pointwise->bias.has_value());
    ASSERT_TRUE(params.norm.has_value());
    EXPECT_EQ(bytes_of(params.norm->weight), at(12));
    EXPECT_EQ(bytes_of(params.norm->bias), at(16));
    EXPECT_EQ(bytes_of(params.norm->running_mean), at(20));
    EXPECT_EQ(bytes_of(params.norm->running_var), at(24));
}

TEST_F(NetworkRecords, GruSlotsKeepTheirPositions) {
    ByteWriter w;
    // Writes reserved 42, slot 0 absent and slot 1 present.
    w.varint(42).u8(0).u8(1);
    // Slot 1 has both weights, bias_ih present and bias_hh absent.
    w.tensor_ref(0, 4).tensor_ref(4, 8).u8(1).tensor_ref(8, 12).u8(0);
    // Slots 2 and 3 are absent; slot 1 must stay at index 1 rather than move to index 0.
    w.u8(0).u8(0);
    Decoder decoder(w.data());
    GruParams gru;
    decode(decoder, gru);
    ASSERT_TRUE(decoder.ok()) << decoder.error()->message;
    EXPECT_EQ(gru.reserved, 42u);
    EXPECT_FALSE(gru.layers[0].has_value());
    ASSERT_TRUE(gru.layers[1].has_value());
    EXPECT_EQ(bytes_of(gru.layers[1]->weight_ih), at(0));
    EXPECT_EQ(bytes_of(gru.layers[1]->weight_hh), at(4));
    ASSERT_TRUE(gru.layers[1]->bias_ih.has_value());
    EXPECT_EQ(bytes_of(*gru.layers[1]->bias_ih), at(8));
    EXPECT_FALSE(gru.layers[1]->bias_hh.has_value());
    EXPECT_FALSE(gru.layers[2].has_value());
    EXPECT_FALSE(gru.layers[3].has_value());
}

TEST_F(NetworkRecords, TensorOutsideTheRegionFailsTheEnclosingRecord) {
    ByteWriter w;
    // The weight is in range, but the bias ends at 68, past the 64-byte region, and that failure
    // fails the whole LinearParams decode.
    w.tensor_ref(0, 4).u8(1).tensor_ref(60, kRegionBytes + 4);
    Decoder decoder(w.data());
    LinearParams linear;
    decode(decoder, linear);
    ASSERT_FALSE(decoder.ok());
    EXPECT_EQ(decoder.error()->message, "Tensor offsets outside of data region");
}

}  // namespace
}  // namespace zav::zavmodel
