"""Speed of the deep-filter hop: the engine against a PyTorch eager streaming step and the weight-read limit.

Usage: .venv/bin/python bench/dfn_speed_bench.py [--rounds 15] [--hops 200] [--cpu N]
       (repository root as working directory; Debian's python3-torch must be installed)

One process on one core (pinned, one torch thread). For each network it

  * runs the engine (`zav_sdk.Processor` at the model's rate, block = hop, or `zav_sdk.Vad`) and the
    PyTorch form of the same network with the same weights (`tools/training/network.py`, driven one
    hop per call under `torch.inference_mode` with its GRU states and frame history carried, STFT
    analysis and overlap-add synthesis included, as the engine's call includes them), alternating in
    rounds, and reports the medians over rounds of wall and CPU time per hop;
  * runs, in the same rounds, the engine with bfloat16 weights (ZAV_WEIGHT_PRECISION=bf16) and reports
    its output's SI-SDR against the float32 engine's (the detector: the largest probability difference);
  * checks that both produced the same output on the timed audio (the exported-model parity test's
    tolerance: 1e-4 of the output's peak, 1e-4 absolute on probabilities) and stops if they did not;
  * measures the single-core read bandwidth over a buffer as large as the network's weights, read
    again and again as the hop reads its weights, and turns it into the limit weight bytes / bandwidth.

Networks: the deep-filter enhancer of realistic size (about 2.3 M parameters) with random weights of
PyTorch's initial scale and batch-norm statistics measured on the audio, at 48 kHz and at 16 kHz; the
shipped enhancer and voice detector (their training checkpoints, checked to export byte for byte to
the shipped files). The time of a hop does not depend on the weight values.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

# One thread for every BLAS product too: OpenBLAS starts its worker threads when it is loaded, before
# the process is pinned, and its work would not show in the main thread's CPU time.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import zav_sdk  # noqa: E402
from tools.training import export  # noqa: E402
from tools.training.losses import EngineStft  # noqa: E402
from tools.training.network import DfnTorch, NetConfig  # noqa: E402
from tools.training.train import make_network  # noqa: E402

# The real-time budget of one 10 ms hop for the shipped models.
BUDGET_MS = 0.3
# Tolerances of the exported-model parity test (tools/tests/test_training_export.py).
AUDIO_TOLERANCE = 1e-4
PROBABILITY_TOLERANCE = 1e-4
REALISTIC = dict(nb_erb=32, nb_df=96, df_order=5, df_lookahead=2, conv_lookahead=2, conv_kernel_inp=(3, 3),
                 conv_kernel=(1, 3), conv_ch=64, separable=True, emb_hidden_dim=256, enc_gru_layers=1,
                 erb_dec_gru_layers=2, df_gru_layers=2, lin_groups=8, vad_channels=8, vad_extra_convs=1)
# Bytes one timed call of a bandwidth reader streams.
READ_PER_CALL = 16_000_000
PRECISION_VARIABLE = "ZAV_WEIGHT_PRECISION"
CHECKPOINTS = ROOT / "tools/models/checkpoints"
SHIPPED = ROOT / "models"


@dataclass
class Case:
    name: str
    net: torch.nn.Module
    timed_model: Path  # the file the engine is timed with
    parity_model: Path  # the same network without output mixing (equals the PyTorch output)


@dataclass
class Timing:
    wall_ms: float
    cpu_ms: float


def speech_like(rate: int, seconds: float, seed: int = 5) -> np.ndarray:
    """Voiced harmonics with a moving pitch, syllable-rate envelope, pauses and a little noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(rate * seconds)) / rate
    pitch = 140 + 40 * np.sin(2 * np.pi * 0.7 * t) + 15 * np.sin(2 * np.pi * 3.1 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voiced = sum(np.sin(k * phase) / k for k in range(1, 20) if k * 200 < rate / 2)
    syllables = np.clip(np.sin(2 * np.pi * 4 * t), 0, None) ** 2
    pauses = (np.sin(2 * np.pi * 0.3 * t) > -0.6).astype(float)
    audio = 0.15 * voiced * syllables * pauses + 0.01 * rng.standard_normal(t.size)
    return audio.astype(np.float32)


def calibrated(net: torch.nn.Module, audio: np.ndarray) -> torch.nn.Module:
    """Batch-norm statistics measured on `audio`, so activations have the scale the weights give them."""
    cfg = net.cfg
    spec = EngineStft(cfg.fft_size, cfg.hop_size).analyze(torch.from_numpy(audio)[None])
    with torch.no_grad():
        for norm in (m for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)):
            norm.momentum = 1.0
        net.train()(spec)
    return net.eval()


def random_case(name: str, rate: int, fft_size: int, hop: int, audio: np.ndarray, folder: Path) -> Case:
    torch.manual_seed(11)
    cfg = NetConfig(fft_size=fft_size, hop_size=hop, sample_rate=rate, **REALISTIC)
    net = calibrated(DfnTorch(cfg, vad=True), audio)
    path = folder / f"{name}.zavmodel"
    export.export(net, path, name, dynamic=False)
    return Case(name, net, path, path)


def shipped_case(name: str, checkpoint: str, shipped: str, folder: Path) -> Optional[Case]:
    """The network of a shipped file, from its training checkpoint; None (and why) when they differ."""
    state = torch.load(CHECKPOINTS / checkpoint, map_location="cpu")
    net = make_network(state["recipe"])
    net.load_state_dict(state["model"])
    net.eval()
    again = folder / f"{name}-again.zavmodel"
    model_id = state["recipe"].get("model_id", Path(shipped).stem)
    export.export(net, again, model_id)
    if again.read_bytes() != (SHIPPED / shipped).read_bytes():
        print(f"skipped {name}: {checkpoint} does not export to models/{shipped}, so PyTorch would not run "
              "the shipped network")
        return None
    parity = again
    if isinstance(net, DfnTorch):
        parity = folder / f"{name}-unmixed.zavmodel"
        export.export(net, parity, model_id, dynamic=False)
    return Case(name, net, SHIPPED / shipped, parity)


class TorchStep:
    """One hop per call: analysis frame, the network with states and history carried, overlap-add."""

    def __init__(self, net: torch.nn.Module):
        cfg = net.cfg
        self.net, self.hop, self.fft_size = net, cfg.hop_size, cfg.fft_size
        stft = EngineStft(cfg.fft_size, cfg.hop_size)
        self.window, self.synthesis = stft.window, stft.synthesis
        self.frame = torch.zeros(cfg.fft_size)
        self.overlap = torch.zeros(cfg.fft_size)
        self.history = torch.zeros(1, cfg.df_order - 1, cfg.bins, dtype=torch.complex64)
        self.states = None
        self.enhancer = isinstance(net, DfnTorch)

    def __call__(self, block: np.ndarray):
        hop = self.hop
        self.frame[:-hop] = self.frame[hop:].clone()
        self.frame[-hop:] = torch.from_numpy(block)
        spec = torch.fft.rfft(self.frame * self.window)[None, None]
        if not self.enhancer:
            logits, self.states = self.net(spec, self.states, self.history)
            self.history = torch.cat([self.history[:, 1:], spec], dim=1)
            return float(torch.sigmoid(logits[0, 0]))
        enhanced, _, self.states, _ = self.net(spec, self.states, self.history)
        self.history = torch.cat([self.history[:, 1:], spec], dim=1)
        self.overlap += torch.fft.irfft(enhanced[0, 0], self.fft_size) * self.synthesis
        out = self.overlap[:hop].numpy().copy()
        self.overlap[:-hop] = self.overlap[hop:].clone()
        self.overlap[-hop:] = 0.0
        return out


class EngineStep:
    """The engine at the model's rate with block = hop: enhanced audio, or the detector's probability.

    `precision` is the weight precision the network is built with (ZAV_WEIGHT_PRECISION, read when a
    processor or detector builds its network); None keeps the environment's.
    """

    def __init__(self, path: Path, cfg: NetConfig, enhancer: bool, precision: Optional[str] = None):
        model = zav_sdk.Model.from_file(path)
        config = zav_sdk.ProcessorConfig(cfg.sample_rate, cfg.hop_size)
        saved = os.environ.get(PRECISION_VARIABLE)
        if precision is not None:
            os.environ[PRECISION_VARIABLE] = precision
        try:
            self._build(model, config, enhancer)
        finally:
            if saved is None:
                os.environ.pop(PRECISION_VARIABLE, None)
            else:
                os.environ[PRECISION_VARIABLE] = saved

    def _build(self, model, config, enhancer: bool) -> None:
        if enhancer:
            self.processor = zav_sdk.Processor(model, config)
            self.step = self.processor.process
        else:
            self.vad = zav_sdk.Vad(model, config)
            context = self.vad.get_context()

            def detect(block):
                self.vad.process(block)
                return context.raw_vad_probability()
            self.step = detect

    def __call__(self, block: np.ndarray):
        return self.step(block)


def run_round(step, blocks) -> tuple[Timing, list]:
    outputs = []
    wall, cpu = time.perf_counter(), time.thread_time()
    for block in blocks:
        outputs.append(step(block))
    cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
    return Timing(wall / len(blocks) * 1e3, cpu / len(blocks) * 1e3), outputs


def check_parity(case: Case, blocks: list, engine_out: list, torch_out: list) -> float:
    """Largest difference between the engine and PyTorch outputs, relative to the tolerance scale."""
    enhancer = isinstance(case.net, DfnTorch)
    if case.parity_model != case.timed_model:
        step = EngineStep(case.parity_model, case.net.cfg, enhancer)
        engine_out = [step(block) for block in blocks]
    if enhancer:
        # Both outputs carry the STFT delay; before it the engine's output holds no complete frame.
        delay = case.net.cfg.fft_size - case.net.cfg.hop_size
        engine, expected = np.concatenate(engine_out)[delay:], np.concatenate(torch_out)[delay:]
        scale = float(np.abs(expected).max())
        if scale < 1e-3:
            raise SystemExit(f"{case.name}: the PyTorch output is silent, the comparison would be empty")
        error, limit = float(np.abs(engine - expected).max()) / scale, AUDIO_TOLERANCE
    else:
        engine, expected = np.array(engine_out), np.array(torch_out)
        if np.ptp(expected) < 1e-3:
            raise SystemExit(f"{case.name}: the probabilities do not move, the comparison would be empty")
        error, limit = float(np.abs(engine - expected).max()), PROBABILITY_TOLERANCE
    if not error <= limit:
        raise SystemExit(f"{case.name}: engine and PyTorch differ by {error:.2e} (tolerance {limit:.0e})")
    return error


def reduced_precision_fidelity(cfg: NetConfig, enhancer: bool, exact: list, reduced: list) -> str:
    """How far bfloat16 weights move the output: SI-SDR against the float32 output for an enhancer,
    the largest probability difference for a detector."""
    if not enhancer:
        return f"{float(np.abs(np.array(exact) - np.array(reduced)).max()):.1e} prob."
    delay = cfg.fft_size - cfg.hop_size
    reference = np.concatenate(exact)[delay:].astype(np.float64)
    estimate = np.concatenate(reduced)[delay:].astype(np.float64)
    target = reference * (estimate @ reference) / (reference @ reference)
    return f"{10 * np.log10((target @ target) / ((estimate - target) @ (estimate - target))):.1f} dB"


def weight_bytes(net: torch.nn.Module) -> int:
    """Bytes of the weights a hop reads: parameters and batch-norm statistics (the filterbanks excluded)."""
    tensors = list(net.parameters())
    tensors += [b for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)
                for b in (m.running_mean, m.running_var)]
    return sum(t.numel() * t.element_size() for t in tensors)


def read_bandwidth(size: int, passes: int = 100) -> tuple[float, str]:
    """Single-core read bandwidth (bytes/s) over a float32 buffer of `size` bytes read again and again.

    Each timed call reduces a view that repeats the buffer `copies` times (stride 0), so the buffer is
    streamed that many times in a row without a call boundary between the passes: about 16 MB per call,
    which makes the per-call cost of a reader negligible even for small networks. Three vectorised
    reductions whose arithmetic is far cheaper than their loads; the fastest median wins (the reader
    the arithmetic slows least is the closest to what the caches deliver).
    """
    buffer = torch.rand(size // 4)
    copies = max(2, -(-READ_PER_CALL // size))
    repeated = buffer.as_strided((copies, buffer.numel()), (0, 1))
    array = np.lib.stride_tricks.as_strided(buffer.numpy(), repeated.shape, (0, 4))
    readers = {"torch amax": repeated.amax, "torch sum": repeated.sum, "numpy max": array.max}
    rates = {}
    for name, read in readers.items():
        read()
        times = []
        for _ in range(passes):
            start = time.perf_counter()
            read()
            times.append(time.perf_counter() - start)
        rates[name] = repeated.numel() * 4 / statistics.median(times)
    best = max(rates, key=rates.get)
    return rates[best], ", ".join(f"{name} {rate / 1e9:.0f}" for name, rate in rates.items())


def measure(case: Case, rounds: int, hops: int) -> dict:
    cfg = case.net.cfg
    enhancer = isinstance(case.net, DfnTorch)
    audio = speech_like(cfg.sample_rate, (rounds + 1) * hops * cfg.hop_size / cfg.sample_rate + 0.1)
    blocks = [audio[i * cfg.hop_size:(i + 1) * cfg.hop_size] for i in range((rounds + 1) * hops)]
    steps = [EngineStep(case.timed_model, cfg, enhancer, "float32"),
             EngineStep(case.timed_model, cfg, enhancer, "bf16"), TorchStep(case.net)]
    times: list[list[Timing]] = [[] for _ in steps]
    outputs: list[list] = [[] for _ in steps]
    load_start = os.getloadavg()[0]
    with torch.inference_mode():
        # Round 0 warms everything up; then the order rotates so none always runs on a colder cache.
        for index in range(rounds + 1):
            chunk = blocks[index * hops:(index + 1) * hops]
            for k in range(len(steps)):
                which = (index + k) % len(steps)
                timing, out = run_round(steps[which], chunk)
                outputs[which].extend(out)
                if index:
                    times[which].append(timing)
    engine_times, bf16_times, torch_times = times
    engine_out, bf16_out, torch_out = outputs
    error = check_parity(case, blocks, engine_out, torch_out)
    bf16_fidelity = reduced_precision_fidelity(cfg, enhancer, engine_out, bf16_out)
    size = weight_bytes(case.net)
    bandwidth, readers = read_bandwidth(size)

    def median(times, field):
        return statistics.median(getattr(t, field) for t in times)
    return dict(name=case.name, params=sum(p.numel() for p in case.net.parameters()), bytes=size,
                engine_wall=median(engine_times, "wall_ms"), engine_cpu=median(engine_times, "cpu_ms"),
                torch_wall=median(torch_times, "wall_ms"), torch_cpu=median(torch_times, "cpu_ms"),
                bf16_wall=median(bf16_times, "wall_ms"), bf16_cpu=median(bf16_times, "cpu_ms"),
                bf16_fidelity=bf16_fidelity,
                bandwidth=bandwidth, readers=readers, limit=size / bandwidth * 1e3, error=error,
                load=(load_start, os.getloadavg()[0]))


def print_table(results: list[dict]) -> None:
    print("| network | params | weights | engine ms/hop wall (CPU) | PyTorch ms/hop wall (CPU) "
          "| PyTorch / engine wall (CPU) | read GB/s | limit ms/hop | engine / limit wall (CPU) "
          "| engine / 0.3 ms wall (CPU) | parity error | bf16 engine ms/hop wall (CPU) "
          "| PyTorch / bf16 wall (CPU) | bf16 vs float32 output | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['name']} | {r['params'] / 1e6:.2f} M | {r['bytes'] / 1e6:.2f} MB "
              f"| {r['engine_wall']:.3f} ({r['engine_cpu']:.3f}) "
              f"| {r['torch_wall']:.3f} ({r['torch_cpu']:.3f}) "
              f"| {r['torch_wall'] / r['engine_wall']:.2f} ({r['torch_cpu'] / r['engine_cpu']:.2f}) "
              f"| {r['bandwidth'] / 1e9:.0f} | {r['limit']:.3f} "
              f"| {r['engine_wall'] / r['limit']:.2f} ({r['engine_cpu'] / r['limit']:.2f}) "
              f"| {r['engine_wall'] / BUDGET_MS:.2f} ({r['engine_cpu'] / BUDGET_MS:.2f}) | {r['error']:.1e} "
              f"| {r['bf16_wall']:.3f} ({r['bf16_cpu']:.3f}) "
              f"| {r['torch_wall'] / r['bf16_wall']:.2f} ({r['torch_cpu'] / r['bf16_cpu']:.2f}) "
              f"| {r['bf16_fidelity']} "
              f"| {r['load'][0]:.1f} -> {r['load'][1]:.1f} |")
    for r in results:
        print(f"read bandwidth over {r['bytes'] / 1e6:.2f} MB, {r['name']} (GB/s): {r['readers']}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="timed rounds per network")
    parser.add_argument("--hops", type=int, default=200, help="hops per round and engine")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)), help="the core to run on")
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.cpu})
    torch.set_num_threads(1)
    load = os.getloadavg()
    print(f"{time.strftime('%Y-%m-%d %H:%M:%S')}, core {args.cpu}, {args.rounds} rounds x {args.hops} hops, "
          f"torch {torch.__version__}, load average at start {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        cases = [
            random_case("dfn-48k-random", 48000, 960, 480, speech_like(48000, 3.0), folder),
            random_case("dfn-16k-random", 16000, 320, 160, speech_like(16000, 3.0), folder),
            shipped_case("shipped zav-dfn-16k", "enhancer16k.pt", "zav-dfn-16k.zavmodel", folder),
            shipped_case("shipped zav-dfnvad-16k", "vad16k.pt", "zav-dfnvad-16k.zavmodel", folder),
        ]
        results = [measure(case, args.rounds, args.hops) for case in cases if case is not None]
    print_table(results)
    load = os.getloadavg()
    print(f"load average at end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
