"""The PyTorch deep-filter networks against the engine: exported .zavmodel files run through
zav_sdk.Processor / zav_sdk.Vad give the PyTorch output of the same audio within 1e-4 relative,
whether the PyTorch network runs the whole sequence at once or hop by hop with its states carried.
Also a smoke run of the trainer: two steps on generated data, export, load.
"""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")
zav_sdk = pytest.importorskip("zav_sdk")

from tools.dataset.build import save_pool  # noqa: E402
from tools.training import export  # noqa: E402
from tools.training.losses import EngineStft  # noqa: E402
from tools.training.network import DfnTorch, DfnVadTorch, NetConfig  # noqa: E402

RATE = 16000
TOLERANCE = 1e-4
# A small network with every block of the shipped ones, at the shipped framing.
SMALL = dict(fft_size=320, hop_size=160, nb_erb=16, nb_df=24, conv_ch=4, emb_hidden_dim=16, lin_groups=2,
             vad_channels=2)
CASES = [
    ("shipped_framing", SMALL),
    ("odd_groups_lookahead_1", dict(SMALL, nb_erb=12, nb_df=10, lin_groups=4, df_lookahead=1,
                                    conv_lookahead=1, df_order=3, vad_extra_convs=2)),
    ("separable_off_lookahead_0", dict(SMALL, separable=False, df_lookahead=0, conv_lookahead=0)),
]


def lively(net, spec):
    """Batch-norm statistics measured on `spec` (so activations straddle zero), random affine terms and
    larger VAD-head weights, so every block matters and the probabilities move; eval mode."""
    generator = torch.Generator().manual_seed(7)
    norms = [m for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    with torch.no_grad():
        for norm in norms:
            norm.momentum = 1.0
            norm.weight.uniform_(0.5, 1.5, generator=generator)
            norm.bias.uniform_(-0.2, 0.2, generator=generator)
        net.train()(spec)
        for layer in (net.vad.freq_linear, net.vad.output_linear):
            layer.weight.mul_(4.0)
    return net.eval()


def speech_like(samples: int) -> np.ndarray:
    rng = np.random.default_rng(3)
    n = np.arange(samples)
    # Quarter-second steps of level (silence, loud, faint, loud) so the networks' outputs move.
    steps = np.array([0.0, 1.0, 0.02, 1.0])[(4 * n // samples).clip(0, 3)]
    envelope = steps * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * n / RATE))
    tones = np.sin(2 * np.pi * 220 * n / RATE) + 0.5 * np.sin(2 * np.pi * 1300 * n / RATE + 1)
    return (0.2 * envelope * tones + 0.03 * rng.standard_normal(samples)).astype(np.float32)


def torch_streamed(net, spec: torch.Tensor, hops_per_call: int):
    """Runs the network over chunks of hops, carrying the GRU states and the last df_order - 1 frames
    as a streaming caller does; returns the concatenated outputs (enhanced spectra and/or logits)."""
    keep = net.cfg.df_order - 1
    states, outputs, history = None, [], None
    for start in range(0, spec.shape[1], hops_per_call):
        chunk = spec[:, start:start + hops_per_call]
        result = net(chunk, states, history)
        states = result[-2] if isinstance(net, DfnTorch) else result[-1]
        outputs.append(result[:2] if isinstance(net, DfnTorch) else result[:1])
        seen = spec[:, max(0, start + chunk.shape[1] - keep):start + chunk.shape[1]]
        if seen.shape[1] < keep:
            seen = torch.cat([torch.zeros_like(spec[:, :keep - seen.shape[1]]), seen], dim=1)
        history = seen
    return [torch.cat(parts, dim=1) for parts in zip(*outputs)]


def engine_enhanced(path: Path, audio: np.ndarray, hop: int) -> np.ndarray:
    processor = zav_sdk.Processor(zav_sdk.Model.from_file(path), zav_sdk.ProcessorConfig(RATE, hop))
    blocks = [processor.process(audio[start:start + hop]) for start in range(0, len(audio), hop)]
    return np.concatenate(blocks)


def engine_probabilities(path: Path, audio: np.ndarray, hop: int) -> np.ndarray:
    vad = zav_sdk.Vad(zav_sdk.Model.from_file(path), zav_sdk.ProcessorConfig(RATE, hop))
    context = vad.get_context()
    probs = []
    for start in range(0, len(audio), hop):
        vad.process(audio[start:start + hop])
        probs.append(context.raw_vad_probability())
    return np.array(probs)


@pytest.mark.parametrize("overrides", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_exported_enhancer_matches_pytorch_streaming_output(tmp_path, overrides):
    torch.manual_seed(1)
    audio = speech_like(RATE)
    stft = EngineStft(NetConfig(**overrides).fft_size, NetConfig(**overrides).hop_size)
    spec = stft.analyze(torch.from_numpy(audio)[None])
    net = lively(DfnTorch(NetConfig(**overrides), vad=True), spec)
    path = tmp_path / "enhancer.zavmodel"
    export.export(net, path, "test-enhancer", dynamic=False)
    with torch.no_grad():
        whole, logits, _, _ = net(spec)
        chunked, chunk_logits, = torch_streamed(net, spec, 7)[:2]
    np.testing.assert_allclose(chunked.numpy(), whole.numpy(), rtol=0, atol=1e-5 * float(whole.abs().max()))
    np.testing.assert_allclose(chunk_logits.numpy(), logits.numpy(), rtol=0, atol=1e-5)
    # The engine's output carries the STFT delay fft_size - hop_size, which synthesize leaves out
    # (together with the output before time 0).
    stft_delay = net.cfg.fft_size - net.cfg.hop_size
    expected = stft.synthesize(whole)[0].double().numpy()[:-stft_delay]
    out = engine_enhanced(path, audio, net.cfg.hop_size)[stft_delay:]
    scale = np.abs(expected).max()
    assert scale > 1e-3
    assert np.abs(out - expected).max() <= TOLERANCE * scale
    # The processor does not report the head's probabilities: its encoder and head, exported as a
    # DfnVad, go through zav_sdk.Vad instead.
    head = DfnVadTorch(net.cfg)
    head.load_state_dict(net.state_dict(), strict=False)
    export.export(head.eval(), tmp_path / "head.zavmodel", "test-head")
    expected_probs = torch.sigmoid(logits[0]).numpy()
    assert np.ptp(expected_probs) > 1e-3
    probs = engine_probabilities(tmp_path / "head.zavmodel", audio, net.cfg.hop_size)
    assert np.abs(probs - expected_probs).max() <= TOLERANCE


@pytest.mark.parametrize("overrides", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_exported_vad_matches_pytorch_streaming_probabilities(tmp_path, overrides):
    torch.manual_seed(2)
    cfg = NetConfig(**overrides)
    audio = speech_like(RATE)
    spec = EngineStft(cfg.fft_size, cfg.hop_size).analyze(torch.from_numpy(audio)[None])
    net = lively(DfnVadTorch(cfg), spec)
    path = tmp_path / "vad.zavmodel"
    export.export(net, path, "test-vad")
    with torch.no_grad():
        logits, _ = net(spec)
        chunked = torch_streamed(net, spec, 5)[0]
    expected = torch.sigmoid(logits[0]).numpy()
    np.testing.assert_allclose(torch.sigmoid(chunked[0]).numpy(), expected, rtol=0, atol=1e-6)
    probs = engine_probabilities(path, audio, net.cfg.hop_size)
    assert np.ptp(expected) > 1e-3
    assert np.abs(probs - expected).max() <= TOLERANCE


def test_two_training_steps_export_and_load(tmp_path):
    rng = np.random.default_rng(0)
    n = np.arange(RATE)
    voiced = [(np.sin(2 * np.pi * f * n / RATE) * (np.sin(2 * np.pi * 2 * n / RATE) > 0)).astype(np.float32)
              for f in (140, 210, 330)]
    for split in ("train", "validation"):
        save_pool(tmp_path / "data" / split, "speech", voiced, ["tone"] * 3)
        white = [rng.standard_normal(RATE).astype(np.float32)]
        save_pool(tmp_path / "data" / split, "noise", white, ["white"])
    recipe = json.loads((Path(__file__).parents[1] / "training/recipes/enhancer16k.json").read_text())
    recipe["network"].update(SMALL)
    recipe["mixing"]["seconds"] = 0.5
    recipe["training"].update(data=str(tmp_path / "data"), batch=2, max_steps=2, warmup=1, validate_every=2,
                              validation_items=2, validation_seconds=0.5)
    (tmp_path / "recipe.json").write_text(json.dumps(recipe))
    root = Path(__file__).parents[2]
    subprocess.run([sys.executable, "-m", "tools.training.train", str(tmp_path / "recipe.json"), "--out",
                    str(tmp_path / "run")], cwd=root, check=True, capture_output=True)
    subprocess.run([sys.executable, "-m", "tools.training.export_cli", str(tmp_path / "run/best.pt"),
                    str(tmp_path / "model.zavmodel")], cwd=root, check=True, capture_output=True)
    out = engine_enhanced(tmp_path / "model.zavmodel", speech_like(RATE // 4), 160)
    assert np.isfinite(out).all() and np.abs(out).max() > 0
