"""Thread groups of the asynchronous classes, read from /proc/self/task/*/comm in a fresh interpreter per
environment value: the runtime's workers exist from import, the processing workers from first use."""

import collections
import json
import os
import pathlib
import subprocess
import sys

import pytest

import zav_sdk
from conftest import passthrough_container

# Linux keeps the first 15 characters of a thread's name.
RUNTIME_NAME = "zav-sdk-async-runtime"[:15]
PROCESSING_NAME = "zav-processing-thread-"[:15]
PROCESSORS = len(os.sched_getaffinity(0))

CHILD = """
import collections, json, pathlib, sys
import zav_sdk

def names():
    return collections.Counter(pathlib.Path(task, "comm").read_text().strip()
                               for task in pathlib.Path("/proc/self/task").iterdir())

after_import = names()
zav_sdk.ProcessorAsync(zav_sdk.Model.from_file(sys.argv[1]))
print(json.dumps({"import": after_import, "first_use": names()}))
"""


def thread_names(model_path, variable, value):
    env = {name: text for name, text in os.environ.items()
           if name not in ("ZAV_NUM_THREADS", "ZAV_NUM_RUNTIME_THREADS")}
    module_dir = str(pathlib.Path(zav_sdk.__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    env = {key.encode(): text.encode() for key, text in env.items()}
    if value is not None:
        env[variable.encode()] = value
    done = subprocess.run([sys.executable, "-c", CHILD, str(model_path)], env=env, capture_output=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout)


RUNTIME_CASES = [
    ("unset", None, 1),
    ("zero", b"0", 1),
    ("letters", b"abc", 1),
    ("empty", b"", 1),
    ("negative", b"-2", 1),
    ("trailing_text", b"3x", 1),
    ("space", b" 2", 1),
    ("not_utf8", b"\xff2", 1),
    ("too_large", b"99999999999999999999999", 1),
    ("four", b"4", 4),
    ("plus_three", b"+3", 3),
    ("leading_zeros", b"002", 2),
]


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    from tools.zavmodel.writer import write_file
    path = tmp_path_factory.mktemp("threads") / "passthrough.zavmodel"
    write_file(path, passthrough_container(16000, 160))
    return path


@pytest.mark.parametrize("value,expected", [case[1:] for case in RUNTIME_CASES],
                         ids=[case[0] for case in RUNTIME_CASES])
def test_runtime_workers_from_import(model_path, value, expected):
    names = thread_names(model_path, "ZAV_NUM_RUNTIME_THREADS", value)
    assert names["import"].get(RUNTIME_NAME, 0) == expected
    assert names["first_use"].get(RUNTIME_NAME, 0) == expected


PROCESSING_CASES = [
    ("unset", None, PROCESSORS),
    ("zero", b"0", PROCESSORS),
    ("letters", b"abc", PROCESSORS),
    ("negative", b"-1", PROCESSORS),
    ("two", b"2", 2),
    ("plus_one", b"+1", 1),
    ("five", b"5", 5),
]


@pytest.mark.parametrize("value,expected", [case[1:] for case in PROCESSING_CASES],
                         ids=[case[0] for case in PROCESSING_CASES])
def test_processing_workers_start_on_first_use(model_path, value, expected):
    names = thread_names(model_path, "ZAV_NUM_THREADS", value)
    assert names["import"].get(PROCESSING_NAME, 0) == 0
    assert names["first_use"].get(PROCESSING_NAME, 0) == expected
    # Only the two groups were added by the module.
    added = collections.Counter(names["first_use"])
    added.subtract(names["import"])
    assert {name for name, count in added.items() if count} == {PROCESSING_NAME}


# 64 thread stacks cannot be mapped once the address space is capped 64 MiB above what the child uses.
START_FAILURE_CHILD = """
import resource, sys

def cap():
    size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))

try:
    if sys.argv[1] == "runtime":
        cap()
        import zav_sdk
    else:
        import zav_sdk
        model = zav_sdk.Model.from_file(sys.argv[2])
        cap()
        zav_sdk.ProcessorAsync(model)
except RuntimeError as error:
    print(error)
except ImportError as error:
    # pybind11 reports a failed module initialisation as ImportError caused by the original error.
    print(type(error.__cause__).__name__, error.__cause__)
"""

START_FAILURES = [
    ("runtime", "ZAV_NUM_RUNTIME_THREADS", "RuntimeError failed to build the asynchronous runtime: "),
    ("processing_pool", "ZAV_NUM_THREADS", "failed to build zav thread pool: "),
]


@pytest.mark.parametrize("group,variable,message", START_FAILURES, ids=[c[0] for c in START_FAILURES])
def test_threads_that_cannot_start_raise_runtime_error(model_path, group, variable, message):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pathlib.Path(zav_sdk.__file__).parent),
                                                       os.environ.get("PYTHONPATH", "")]))
    env[variable] = "64"
    done = subprocess.run([sys.executable, "-c", START_FAILURE_CHILD, group, str(model_path)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(message), done.stdout
