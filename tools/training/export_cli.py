"""Exports a training checkpoint as a .zavmodel file.

    /usr/bin/python3 -m tools.training.export_cli CHECKPOINT.pt OUT.zavmodel [--model-id ID]
        [--no-dynamic-mixing]

An enhancer checkpoint becomes an `Enhancement` model (network `Dfn` with its VAD head, dynamic wet/dry
mixing unless --no-dynamic-mixing), a VAD checkpoint a `Vad` model (network `DfnVad`).
"""

from __future__ import annotations

import argparse
from pathlib import Path

import torch

from tools.training import export
from tools.training.train import make_network


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint", type=Path)
    parser.add_argument("out", type=Path)
    parser.add_argument("--model-id", default=None)
    parser.add_argument("--no-dynamic-mixing", action="store_true")
    args = parser.parse_args()
    state = torch.load(args.checkpoint, map_location="cpu")
    recipe = state["recipe"]
    net = make_network(recipe)
    net.load_state_dict(state["model"])
    model_id = args.model_id or recipe.get("model_id", args.out.stem)
    export.export(net, args.out, model_id, dynamic=not args.no_dynamic_mixing)
    print(f"{args.out}: {recipe['kind']} {model_id} from step {state['step']}")


if __name__ == "__main__":
    main()
