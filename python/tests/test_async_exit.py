"""Interpreter exit with asynchronous calls still in flight ends with the program's own status and no
output: the exit handler lets the completions finish with the interpreter lock released.

A driver process imports NumPy once and forks one child per run; each child imports zav_sdk, starts
calls in one of several ways, and exits through the normal interpreter shutdown (atexit handlers,
finalisation) while they run. The exit races the calls at a different moment in every run.
"""

import os
import pathlib
import subprocess
import sys

import zav_sdk
from async_models import dfn_container

RUNS = 200

DRIVER = r"""
import os, sys
import numpy as np

path, runs = sys.argv[1], int(sys.argv[2])

SCENARIOS = ["unawaited", "asyncio_run_returns", "daemon_loop", "vad_unawaited", "exit_inside_loop"]


def child(scenario, run):
    import asyncio, threading
    import zav_sdk
    model = zav_sdk.Model.from_file(path)
    config = zav_sdk.ProcessorConfig(16000, 160)
    block = np.full(160, 0.1, np.float32)
    processor = zav_sdk.ProcessorAsync(model, config)

    async def stream(count):
        for _ in range(count):
            await processor.process_async(block)

    if scenario == "unawaited":
        loop = asyncio.new_event_loop()

        async def start():
            return [processor.process_async(block) for _ in range(20 + run % 7)]
        loop.run_until_complete(start())
    elif scenario == "asyncio_run_returns":
        async def main():
            tasks = [asyncio.ensure_future(stream(1000)) for _ in range(3)]
            await asyncio.sleep(0.001 * (run % 5))
            return tasks
        asyncio.run(main())
    elif scenario == "daemon_loop":
        started = threading.Event()

        def serve():
            async def main():
                started.set()
                await stream(10000)
            asyncio.run(main())
        threading.Thread(target=serve, daemon=True).start()
        started.wait()
    elif scenario == "vad_unawaited":
        vad = zav_sdk.VadAsync(zav_sdk.Model.from_file(sys.argv[3]), zav_sdk.ProcessorConfig(16000, 16))

        async def start():
            return [vad.process_async(block[:16]) for _ in range(50)]
        asyncio.new_event_loop().run_until_complete(start())
    elif scenario == "exit_inside_loop":
        async def main():
            for _ in range(10 + run % 11):
                processor.process_async(block)
            sys.exit(3)
        asyncio.run(main())
    sys.exit(3)


failures = []
for run in range(runs):
    scenario = SCENARIOS[run % len(SCENARIOS)]
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.dup2(write_end, 1)
        os.dup2(write_end, 2)
        child(scenario, run)
    os.close(write_end)
    with os.fdopen(read_end) as output:
        text = output.read()
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 3 or text:
        failures.append((scenario, run, os.waitstatus_to_exitcode(status), text[-300:]))
print(repr(failures))
"""


def test_exit_with_calls_in_flight(tmp_path, fixture_dir):
    from tools.zavmodel.writer import write_file
    path = tmp_path / "dfn.zavmodel"
    write_file(path, dfn_container())
    module_dir = str(pathlib.Path(zav_sdk.__file__).parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]),
               OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", DRIVER, str(path), str(RUNS),
                           str(fixture_dir / "dfnvad.zavmodel")],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
