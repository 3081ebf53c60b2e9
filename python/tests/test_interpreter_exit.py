"""Interpreter exit while a daemon thread is inside process(): the program ends with its own status.

The thread comes back from a call made without the interpreter lock while the interpreter finalises and
is ended there; that must not terminate the process. Each child races the exit against the loop at a
different moment, so the case runs many times.
"""

import os
import pathlib
import subprocess
import sys

import pytest

import zav_sdk
from conftest import passthrough_container

RUNS = 16
PARALLEL = 4

CHILD = """
import sys
import threading

import numpy as np

import zav_sdk

kind, path = sys.argv[1], sys.argv[2]
model = zav_sdk.Model.from_file(path)
config = zav_sdk.ProcessorConfig.optimal(model)
handle = (zav_sdk.Processor if kind == "processor" else zav_sdk.Vad)(model, config)
block = np.zeros(2 * config.block_size, np.float32)[::2]
running = threading.Event()


def loop():
    while True:
        handle.process(block)
        running.set()


threading.Thread(target=loop, daemon=True).start()
running.wait()
sys.exit(3)
"""


@pytest.mark.parametrize("kind", ["processor", "vad"])
def test_exit_status_survives_a_daemon_thread_in_process(kind, fixture_dir, write_model):
    path = write_model(passthrough_container()) if kind == "processor" else fixture_dir / "dfnvad.zavmodel"
    module_dir = str(pathlib.Path(zav_sdk.__file__).parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]))
    statuses = []
    for start in range(0, RUNS, PARALLEL):
        command = [sys.executable, "-c", CHILD, kind, str(path)]
        children = [subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True) for _ in range(min(PARALLEL, RUNS - start))]
        for child in children:
            _, error = child.communicate(timeout=60)
            statuses.append((child.returncode, error.strip()[-200:]))
    assert [status for status, _ in statuses] == [3] * RUNS, statuses
