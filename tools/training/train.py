"""Trains a deep-filter enhancer (with VAD head) or a deep-filter VAD from a recipe, with checkpoints.

    nice -n 15 /usr/bin/python3 -m tools.training.train RECIPE.json [--out DIR] [--minutes M]

The run continues from DIR/last.pt when it exists (resume), saves DIR/last.pt every
`checkpoint_every` steps and DIR/best.pt whenever the validation score improves, and logs to
DIR/train.log. A recipe is JSON: {"kind": "enhancer"|"vad", "network": NetConfig fields,
"mixing": MixConfig fields, "training": {...}} (see tools/training/recipes/).
"""

from __future__ import annotations

import argparse
import json
import queue
import threading
import time
from pathlib import Path

import numpy as np
import torch

from tools.training.losses import EngineStft, compressed_spectral, multi_resolution, si_sdr
from tools.training.mixing import MixConfig, Mixer, Pool
from tools.training.network import DfnTorch, DfnVadTorch, NetConfig

TRAINING_DEFAULTS = dict(
    data="/work/cache/zav-data", batch=16, lr=1e-3, min_lr=1e-4, warmup=200, max_steps=6000,
    weight_decay=1e-4, clip=1.0, checkpoint_every=100, validate_every=400, threads=2, seed=1,
    clean_weight=3.0, asymmetric=1.0, spectral_weight=10.0, mr_weight=10.0, sisdr_weight=0.02, vad_weight=0.2,
    init_from=None,
    validation_items=16, validation_seconds=4.0)


def load_recipe(path: Path) -> dict:
    recipe = json.loads(path.read_text())
    recipe["training"] = {**TRAINING_DEFAULTS, **recipe.get("training", {})}
    return recipe


def make_network(recipe: dict):
    cfg = NetConfig(**recipe["network"])
    return DfnVadTorch(cfg) if recipe["kind"] == "vad" else DfnTorch(cfg, vad=True)


def frame_labels(activity: torch.Tensor, hop: int) -> torch.Tensor:
    """Per-sample activity [B, samples] -> per-hop labels [B, samples // hop] (majority of the hop)."""
    b, n = activity.shape
    return (activity[:, :n // hop * hop].reshape(b, -1, hop).mean(-1) > 0.5).float()


def labels_end(steps: int, lookahead: int) -> int:
    """Output step t describes frame t - lookahead: the labels of the first steps - lookahead frames."""
    return steps - lookahead


class Batches:
    """Mixes batches in a background thread so NumPy mixing overlaps the network's work."""

    def __init__(self, mixer: Mixer, size: int, seed: int, depth: int = 4):
        self.queue: queue.Queue = queue.Queue(depth)
        self.mixer, self.size = mixer, size
        self.rng = np.random.default_rng(seed)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            self.queue.put(self.mixer.batch(self.rng, self.size))

    def next(self):
        return [torch.from_numpy(part) for part in self.queue.get()]


def losses(net, stft: EngineStft, noisy, clean, activity, train: dict, kind: str) -> dict:
    """The loss terms of one batch (means over the batch, clean examples weighted up)."""
    lookahead = net.cfg.df_lookahead
    spec = stft.analyze(noisy)
    labels = frame_labels(activity, stft.hop)[:, :labels_end(spec.shape[1], lookahead)]
    if kind == "vad":
        logits, _ = net(spec)
        bce = torch.nn.functional.binary_cross_entropy_with_logits(logits[:, lookahead:], labels)
        return dict(total=bce, vad=bce)
    enhanced, logits, _, _ = net(spec)
    # Output step t is frame t - lookahead: compare with the clean frames shifted by the lookahead.
    target = stft.analyze(clean)[:, :enhanced.shape[1] - lookahead]
    enhanced = enhanced[:, lookahead:]
    is_clean = (noisy - clean).abs().amax(-1) < 1e-7
    weights = 1.0 + (train["clean_weight"] - 1.0) * is_clean.float()
    spectral = compressed_spectral(enhanced, target, train["asymmetric"])
    y, s = stft.synthesize(enhanced), stft.synthesize(target)
    mr = multi_resolution(y, s)
    has_speech = s.abs().amax(-1) > 1e-6
    sdr = si_sdr(y, s)
    sdr_loss = -(sdr * has_speech).sum() / has_speech.sum().clamp_min(1)
    bce = torch.nn.functional.binary_cross_entropy_with_logits(logits[:, lookahead:], labels)
    total = ((weights * (train["spectral_weight"] * spectral + train["mr_weight"] * mr)).mean()
             + train["sisdr_weight"] * sdr_loss + train["vad_weight"] * bce)
    return dict(total=total, spectral=spectral.mean(), mr=mr.mean(), sisdr=-sdr_loss, vad=bce)


class ValidationSet:
    """A fixed set of validation mixtures: clean input, 0 dB and 5 dB, held-out voices and noises."""

    CONDITIONS = (("clean", None), ("0dB", 0.0), ("5dB", 5.0))

    def __init__(self, folder: Path, recipe: dict, per_condition: int = 16, seconds: float = 4.0):
        babble = Pool(folder, "babble") if (folder / "babble.npy").exists() else None
        self.sets = {}
        for index, (name, snr) in enumerate(self.CONDITIONS):
            config = MixConfig(**{**recipe.get("mixing", {}), "seconds": seconds, "clean_fraction": 0.0,
                                  "noise_only_fraction": 0.0, "snr_db": (snr or 0.0, snr or 0.0)})
            mixer = Mixer(folder, config, babble)
            rng = np.random.default_rng(1000 + index)
            noisy, clean, activity = mixer.batch(rng, per_condition)
            if snr is None:
                noisy = clean.copy()
            self.sets[name] = [torch.from_numpy(x) for x in (noisy, clean, activity)]

    @torch.no_grad()
    def evaluate(self, net, stft: EngineStft) -> dict:
        """SI-SDR of input and output per condition, and the VAD's frame accuracy over all conditions."""
        net.eval()
        lookahead = net.cfg.df_lookahead
        result, correct, frames = {}, 0.0, 0
        for name, (noisy, clean, activity) in self.sets.items():
            spec = stft.analyze(noisy)
            labels = frame_labels(activity, stft.hop)[:, :labels_end(spec.shape[1], lookahead)]
            if isinstance(net, DfnVadTorch):
                logits, _ = net(spec)
            else:
                enhanced, logits, _, _ = net(spec)
                target = stft.analyze(clean)[:, :enhanced.shape[1] - lookahead]
                y = stft.synthesize(enhanced[:, lookahead:])
                s = stft.synthesize(target)
                x = stft.synthesize(spec[:, :enhanced.shape[1] - lookahead])
                result[f"sisdr_in_{name}"] = float(si_sdr(x, s).mean())
                result[f"sisdr_out_{name}"] = float(si_sdr(y, s).mean())
            predictions = (logits[:, lookahead:] > 0).float()
            correct += float((predictions == labels).float().sum())
            frames += labels.numel()
        result["vad_accuracy"] = correct / frames
        if "sisdr_out_0dB" in result:
            result["score"] = (result["sisdr_out_0dB"] + result["sisdr_out_5dB"]
                               + min(result["sisdr_out_clean"], 25.0))
        else:
            result["score"] = result["vad_accuracy"]
        net.train()
        return result


def learning_rate(step: int, train: dict) -> float:
    if step < train["warmup"]:
        return train["lr"] * (step + 1) / train["warmup"]
    progress = min(1.0, (step - train["warmup"]) / max(1, train["max_steps"] - train["warmup"]))
    return train["min_lr"] + 0.5 * (train["lr"] - train["min_lr"]) * (1 + np.cos(np.pi * progress))


def initialise_from(net, path: str) -> None:
    """Copies every tensor of a checkpoint whose name and shape match (e.g. an enhancer's encoder)."""
    source = torch.load(path, map_location="cpu")["model"]
    own = net.state_dict()
    matched = {k: v for k, v in source.items() if k in own and own[k].shape == v.shape}
    own.update(matched)
    net.load_state_dict(own)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recipe", type=Path)
    parser.add_argument("--out", type=Path, default=None,
                        help="run folder (default /work/cache/zav-train/NAME)")
    parser.add_argument("--minutes", type=float, default=None,
                        help="stop (with a checkpoint) after this long")
    parser.add_argument("--steps", type=int, default=None, help="stop after this many steps in this call")
    args = parser.parse_args()
    recipe = load_recipe(args.recipe)
    train = recipe["training"]
    out = args.out or Path("/work/cache/zav-train") / args.recipe.stem
    out.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(train["threads"])
    torch.set_num_interop_threads(1)
    torch.manual_seed(train["seed"])
    log = open(out / "train.log", "a", buffering=1)

    def say(text: str) -> None:
        line = f"{time.strftime('%H:%M:%S')} {text}"
        print(line, flush=True)
        log.write(line + "\n")

    net = make_network(recipe)
    optimizer = torch.optim.AdamW(net.parameters(), lr=train["lr"], weight_decay=train["weight_decay"])
    step, best = 0, -float("inf")
    if (out / "last.pt").exists():
        state = torch.load(out / "last.pt", map_location="cpu")
        net.load_state_dict(state["model"])
        optimizer.load_state_dict(state["optimizer"])
        step, best = state["step"], state["best"]
        say(f"resumed at step {step} (best score {best:.3f})")
    elif train["init_from"]:
        initialise_from(net, train["init_from"])
        say(f"initialised from {train['init_from']}")
    say(f"recipe {args.recipe}: {sum(p.numel() for p in net.parameters())} parameters")

    data = Path(train["data"])
    mixer = Mixer(data / "train", MixConfig(**recipe.get("mixing", {})))
    batches = Batches(mixer, train["batch"], train["seed"] + step)
    validation = ValidationSet(data / "validation", recipe, train["validation_items"],
                               train["validation_seconds"])
    stft = EngineStft(net.cfg.fft_size, net.cfg.hop_size)

    def save(name: str) -> None:
        torch.save(dict(model=net.state_dict(), optimizer=optimizer.state_dict(), step=step, best=best,
                        recipe=recipe), out / f"{name}.tmp")
        (out / f"{name}.tmp").replace(out / name)

    started, seconds_audio, running = time.time(), 0.0, {}
    net.train()
    stop_steps = step + args.steps if args.steps else None
    while step < train["max_steps"]:
        noisy, clean, activity = batches.next()
        for group in optimizer.param_groups:
            group["lr"] = learning_rate(step, train)
        # Batch-norm statistics move in the forward pass: kept to undo a batch that turns out non-finite.
        buffers = {name: value.clone() for name, value in net.named_buffers()}
        terms = losses(net, stft, noisy, clean, activity, train, recipe["kind"])
        optimizer.zero_grad()
        terms["total"].backward()
        norm = torch.nn.utils.clip_grad_norm_(net.parameters(), train["clip"])
        step += 1
        if not torch.isfinite(norm):
            # A batch whose loss or gradient is not finite is skipped, never applied.
            say(f"step {step}: non-finite loss or gradient, batch skipped")
            net.load_state_dict({**net.state_dict(), **buffers})
            continue
        optimizer.step()
        seconds_audio += noisy.numel() / net.cfg.sample_rate
        for key, value in terms.items():
            running[key] = 0.95 * running.get(key, float(value)) + 0.05 * float(value)
        if step % 20 == 0:
            elapsed = time.time() - started
            say(f"step {step} " + " ".join(f"{k} {v:.4f}" for k, v in running.items())
                + f" | {seconds_audio / elapsed:.1f}x real time")
        finished = (step >= train["max_steps"] or (stop_steps and step >= stop_steps)
                    or (args.minutes and time.time() - started > args.minutes * 60))
        if step % train["validate_every"] == 0 or finished:
            result = validation.evaluate(net, stft)
            say("validation " + json.dumps({k: round(v, 3) for k, v in result.items()}))
            if result["score"] > best:
                best = result["score"]
                save("best.pt")
                say(f"best so far at step {step}")
        if step % train["checkpoint_every"] == 0 or finished:
            save("last.pt")
        if finished:
            break
    say(f"stopped at step {step} after {(time.time() - started) / 60:.1f} min")


if __name__ == "__main__":
    main()
