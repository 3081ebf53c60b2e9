"""Command line: `python3 -m tools.zavmodel inspect FILE [--json]` and `... fixtures OUTDIR`."""

from __future__ import annotations

import argparse
import sys

from tools.zavmodel.fixtures import write_fixtures
from tools.zavmodel.inspect import describe, describe_json


def main(argv: list[str] | None = None) -> int:
    """Runs one command; returns the process exit code (inspect: 0 valid, 1 refused file)."""
    parser = argparse.ArgumentParser(prog="python3 -m tools.zavmodel")
    commands = parser.add_subparsers(dest="command", required=True)
    inspect_cmd = commands.add_parser("inspect", help="show what a model file holds")
    inspect_cmd.add_argument("file")
    inspect_cmd.add_argument("--json", action="store_true", help="print the sidecar JSON form")
    fixtures_cmd = commands.add_parser("fixtures", help="write the test fixture files")
    fixtures_cmd.add_argument("outdir")
    args = parser.parse_args(argv)

    if args.command == "fixtures":
        for name in write_fixtures(args.outdir):
            print(f"{args.outdir}/{name}.zavmodel")
        return 0
    with open(args.file, "rb") as handle:
        data = handle.read()
    if args.json:
        text, status, error = describe_json(data)
        if error is not None:
            print(f"loader refuses the file with status {status}: {error}", file=sys.stderr)
    else:
        text, status = describe(data, args.file)
    if text is not None:
        print(text)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
