"""Random-weight builders: every tensor shape against values worked out by hand from the layer rules."""

import numpy as np
import pytest

from tools.tests.samples import STFT
from tools.zavmodel import builders
from tools.zavmodel.reader import parse_model
from tools.zavmodel.records import Enhancement, KernelPair, ModelContainer, SpeakerFusionConfig
from tools.zavmodel.writer import build_file

# Small deep-filter network: C=4, E=8, D=4, O=5, H=8, G=2, input kernel 3x3, kernel 1x3, 17 bins.
DFN_SHARED = {
    "network.erb_fb": (17, 8),
    "network.erb_inv_fb": (8, 17),
    "network.encoder.erb_conv0.conv.weight": (4, 1, 3, 3),
    "network.encoder.erb_conv0.norm.running_var": (4,),
    "network.encoder.df_fc_emb.groups[0].weight": (4, 4),          # C*D/2 -> C*E/4, in 2 groups
    "network.encoder.emb_gru.linear_in.groups[1].weight": (8, 4),  # 2*C*E/4 -> H, in 2 groups
    "network.encoder.emb_gru.gru.layers[0].weight_ih": (8, 24),
    "network.encoder.emb_gru.gru.layers[0].weight_hh": (8, 24),
    "network.encoder.emb_gru.gru.layers[0].bias_hh": (24,),
    "network.erb_decoder.emb_gru.gru.layers[1].weight_ih": (8, 24),
    "network.erb_decoder.emb_gru.linear_out.groups[1].weight": (4, 4),  # H -> C*E/4
    "network.erb_decoder.conv0_out.conv.weight": (1, 4, 1, 3),
    "network.erb_decoder.conv0_out.norm.weight": (1,),
    "network.df_decoder.df_gru.linear_in.groups[0].weight": (4, 4),
    "network.df_decoder.df_convp.norm.weight": (10,),               # 2*O channels
    "network.df_decoder.df_out.groups[1].weight": (4, 20),          # H -> 2*O*D, in 2 groups
    "network.df_decoder.df_out.groups[1].bias": (20,),
}
DFN_SEPARABLE = {
    "network.encoder.erb_conv1.conv.weight": (4, 1, 1, 3),          # depthwise: gcd(4, 4) groups
    "network.encoder.erb_conv1.pointwise.weight": (4, 4, 1, 1),
    "network.encoder.df_conv0.conv.weight": (4, 1, 3, 3),           # gcd(2, 4) = 2 groups
    "network.encoder.df_conv0.pointwise.weight": (4, 4, 1, 1),
    "network.erb_decoder.conv3p.conv.weight": (4, 1, 1, 1),         # 1x1: grouped, no pointwise
    "network.erb_decoder.convt3.pointwise.weight": (4, 4, 1, 1),
    "network.erb_decoder.convt2.conv.weight": (4, 1, 1, 3),         # depthwise, then C -> 2C
    "network.erb_decoder.convt2.pointwise.weight": (8, 4, 1, 1),
    "network.erb_decoder.convt2.norm.weight": (8,),
    "network.df_decoder.df_convp.conv.weight": (10, 2, 1, 1),       # gcd(4, 10) = 2 groups
}
DFN_PLAIN = {
    "network.encoder.erb_conv1.conv.weight": (4, 4, 1, 3),
    "network.encoder.df_conv0.conv.weight": (4, 2, 3, 3),
    "network.erb_decoder.conv3p.conv.weight": (4, 4, 1, 1),
    "network.erb_decoder.convt2.conv.weight": (8, 4, 1, 3),
    "network.erb_decoder.convt2.norm.weight": (8,),
    "network.df_decoder.df_convp.conv.weight": (10, 4, 1, 1),
}
DFN_HEADS = {
    "network.vad_head.conv0.conv.weight": (2, 1, 1, 3),
    "network.vad_head.extra_convs[0].conv.weight": (2, 2, 1, 3),
    "network.vad_head.freq_linear.weight": (8, 1),                  # emb_hidden_dim -> 1
    "network.vad_head.output_linear.weight": (2, 1),                # VAD channels -> 1
    "network.conditioner.linear1.weight": (6, 5),                   # embedding -> hidden
    "network.conditioner.linear2.weight": (5, 16),                  # hidden -> 2 * film channels
}
FAST_ENHANCER = {  # C=4, S=2 (F'=8), k0=3, N=1, Q=1, E=D=2, K=3, B=1, R=4, Fr=4, Hf=8
    "network.encoder.first_conv.conv.weight": (4, 2, 1, 3),
    "network.encoder.enc_layer[0].conv.weight": (4, 4, 2, 3),
    "network.encoder.enc_layer[1].conv.weight": (4, 4, 1, 3),
    "network.rnn_former.freq_in.weight": (8, 4),
    "network.rnn_former.freq_out.weight": (4, 8),
    "network.rnn_former.conv_in.conv.weight": (4, 4, 1, 1),
    "network.rnn_former.blocks[0].gru.layers[0].weight_ih": (4, 12),
    "network.rnn_former.blocks[0].ffn_in.weight": (4, 8),
    "network.rnn_former.blocks[0].ffn_out.weight": (8, 4),
    "network.decoder.dec_layer[1].merge.conv.weight": (4, 8, 1, 1),
    "network.decoder.dec_layer[1].conv.conv.weight": (4, 4, 1, 3),
    "network.decoder.final_merge.conv.weight": (4, 8, 1, 1),
    "network.decoder.upsample.conv.weight": (12, 4, 1, 3),          # 2*K*S channels
    "network.decoder.upsample.conv.bias": (12,),
}
CRNN = {  # c = (2, 3, 4), kernel 3x3, third pool (2, 2), GRU hidden 6
    "network.conv_blocks[0].conv.weight": (2, 1, 3, 3),
    "network.conv_blocks[2].conv.weight": (4, 3, 3, 3),
    "network.conv_blocks[5].conv.weight": (4, 4, 3, 2),
    "network.conv_blocks[5].norm.running_mean": (4,),
    "network.gru.layers[0].weight_ih": (8, 18),                     # c3 * V -> 3 * hidden
    "network.head1_params.norm_weight": (6,),
    "network.head1_params.score.weight": (6, 1),
    "network.head1_params.hidden[0].weight": (6, 6),
    "network.head1_params.output.weight": (6, 3),
    "network.head2_params.hidden[1].weight": (6, 5),
    "network.head2_params.output.weight": (5, 7),
}
UNET = {  # Cb=2, 2 stages, 17 bins -> 8 -> 4
    "network.encoder.stages[0].conv1.weight": (2, 1, 3, 3),
    "network.encoder.stages[1].conv1.weight": (4, 2, 3, 3),
    "network.encoder.stages[1].conv2.weight": (4, 4, 3, 3),
    "network.bottleneck.conv1.weight": (8, 4, 3, 3),
    "network.bottleneck.norm2.weight": (8,),
    "network.final_linear.weight": (4, 1),
    "network.head2_params.score.weight": (8, 1),
}
TITANET = {  # mels 4, channels 8, final 16, attention 4, embedding 6, 17 bins
    "network.mel_fb": (4, 17),
    "network.encoder.blocks[0].sub_blocks[0].depthwise.weight": (4, 1, 3),
    "network.encoder.blocks[0].sub_blocks[0].pointwise.weight": (8, 4, 1),
    "network.encoder.blocks[1].sub_blocks[2].depthwise.weight": (8, 1, 7),
    "network.encoder.blocks[3].sub_blocks[1].depthwise.weight": (8, 1, 15),
    "network.encoder.blocks[1].residual.pointwise.weight": (8, 8, 1),
    "network.encoder.blocks[4].sub_blocks[0].pointwise.weight": (16, 8, 1),
    "network.encoder.blocks[4].se_linear1.weight": (16, 2),
    "network.pool.conv1.weight": (4, 48, 1),
    "network.pool.conv2.weight": (16, 4, 1),
    "network.final_norm.weight": (32,),
    "network.final_conv.weight": (6, 32, 1),
}


def tensor_shapes(network) -> dict[str, tuple[int, ...]]:
    """Logical shape of every tensor, read back from a written file."""
    container = ModelContainer("shapes", 1, 1, 1, network, Enhancement(STFT, 0))
    return {path: tensor.array().shape for path, tensor in parse_model(build_file(container).data).tensors}


def networks():
    rng = np.random.default_rng(11)
    fusion = SpeakerFusionConfig(8, 6, 5)
    return {
        "dfn_separable": (builders.random_dfn(rng), {**DFN_SHARED, **DFN_SEPARABLE},
                          ["network.encoder.erb_conv0.pointwise.weight",
                           "network.erb_decoder.conv3p.pointwise.weight",
                           "network.vad_head.conv0.conv.weight"]),
        "dfn_plain_heads": (builders.random_dfn(rng, separable=False, vad=builders.SMALL_VAD_CONFIG,
                                                speaker_fusion=fusion),
                            {**DFN_SHARED, **DFN_PLAIN, **DFN_HEADS},
                            ["network.encoder.erb_conv1.pointwise.weight",
                             "network.vad_head.extra_convs[1].conv.weight"]),
        "dfn_vad": (builders.random_dfn_vad(rng),
                    {k: v for k, v in {**DFN_SHARED, **DFN_SEPARABLE, **DFN_HEADS}.items()
                     if ".encoder." in k or "vad_head" in k or k == "network.erb_fb"},
                    ["network.erb_inv_fb"]),
        "fast_enhancer": (builders.random_fast_enhancer(rng), FAST_ENHANCER,
                          ["network.encoder.enc_layer[2].conv.weight",
                           "network.decoder.upsample.norm.weight"]),
        "audio_insight_crnn": (builders.random_audio_insight_crnn(rng), CRNN,
                               ["network.head1_params.hidden[1].weight"]),
        "observability_unet": (builders.random_observability_unet(rng), UNET,
                               ["network.encoder.stages[2].conv1.weight"]),
        "titanet": (builders.random_titanet(rng, 17, mels=4, channels=8, final_channels=16, attention=4,
                                            embedding=6), TITANET,
                    ["network.encoder.blocks[0].residual.pointwise.weight",
                     "network.encoder.blocks[0].sub_blocks[1].depthwise.weight"]),
    }


NETWORKS = networks()


@pytest.mark.parametrize("name", list(NETWORKS))
def test_builder_tensor_shapes_follow_the_layer_rules(name):
    network, expected, absent = NETWORKS[name]
    shapes = tensor_shapes(network)
    for path, shape in expected.items():
        assert shapes.get(path) == shape, path
    for path in absent:
        assert path not in shapes, path


def test_dfn_heads_exist_only_with_their_configuration():
    bare = builders.random_dfn(np.random.default_rng(1))
    assert bare.vad_head is None and bare.conditioner is None
    fused = builders.random_dfn(np.random.default_rng(1), speaker_fusion=SpeakerFusionConfig(8, 6))
    assert fused.conditioner.linear1.weight.shape == (6, 6)  # hidden_dim absent: embedding_dim


def test_bias_flag_drops_optional_biases():
    network = builders.random_dfn(np.random.default_rng(1), bias=False)
    shapes = tensor_shapes(network)
    assert not any(path.endswith(".conv.bias") or "groups[0].bias" in path for path in shapes)
    assert "network.encoder.emb_gru.gru.layers[0].bias_ih" in shapes  # GRU biases stay


@pytest.mark.parametrize("bins,bands", [(17, 8), (5, 5), (13, 4), (11, 7)])
def test_band_filterbanks_partition_the_bins(bins, bands):
    forward, inverse = builders.band_filterbanks(bins, bands)
    assert forward.shape == (bins, bands) and inverse.shape == (bands, bins)
    np.testing.assert_allclose(forward.sum(axis=0), 1.0, rtol=1e-6)   # band means
    np.testing.assert_array_equal(inverse.sum(axis=0), 1.0)           # each bin in one band
    np.testing.assert_array_equal(forward.T > 0, inverse > 0)


@pytest.mark.parametrize("overrides", [
    {"nb_erb": 6}, {"nb_df": 5}, {"lin_groups": 3}, {"df_lookahead": 5},
    {"conv_lookahead": 3}, {"conv_kernel_inp": KernelPair(6, 3)}, {"enc_gru_layers": 5},
], ids=lambda o: str(o))
def test_inconsistent_dfn_configuration_is_refused(overrides):
    with pytest.raises(ValueError):
        builders.random_dfn(np.random.default_rng(0), **overrides)


def test_builders_are_deterministic_for_a_seed():
    a = builders.random_dfn(np.random.default_rng(5))
    b = builders.random_dfn(np.random.default_rng(5))
    np.testing.assert_array_equal(a.df_decoder.df_out.groups[0].weight, b.df_decoder.df_out.groups[0].weight)
