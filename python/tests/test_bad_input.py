"""Hostile model files, absurd arguments and special files end in an exception, never in a dead process."""

import dataclasses
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zav_sdk
from conftest import passthrough_container
from tools.zavmodel import builders, fixtures
from tools.zavmodel.records import ModelContainer, Vad

# Largest accepted block size (frames) and longest accepted look-ahead (seconds).
MAX_BLOCK_SIZE = 2 ** 24
MAX_LOOKAHEAD_SECONDS = 10
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_isolated(source, timeout=60):
    """Runs `source` in a fresh interpreter (a crash or a hang there cannot take the test run with it)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=timeout, cwd=REPOSITORY)


@pytest.fixture
def model(write_model):
    return zav_sdk.Model.from_file(write_model(passthrough_container(48000, 480)))


@pytest.fixture
def vad_model(fixture_dir):
    return zav_sdk.Model.from_file(fixture_dir / "dfnvad.zavmodel")


# ---- block sizes ----

ABSURD_BLOCK_SIZES = [MAX_BLOCK_SIZE + 1, 2 ** 33, 2 ** 63, 2 ** 64 - 1]


@pytest.mark.parametrize("block_size", ABSURD_BLOCK_SIZES, ids=lambda size: f"block={size}")
@pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
def test_absurd_block_sizes_are_unsupported_configurations(model, vad_model, block_size, variable):
    config = zav_sdk.ProcessorConfig(48000, block_size, variable)
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
        zav_sdk.Processor(model, config)
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
        zav_sdk.Vad(vad_model, zav_sdk.ProcessorConfig(16000, block_size, variable))
    # A refused configuration leaves the processor usable for a sensible one.
    processor = zav_sdk.Processor(model)
    with pytest.raises(zav_sdk.AudioConfigUnsupportedError):
        processor.initialize(config)
    processor.initialize(zav_sdk.ProcessorConfig(48000, 480))
    assert processor.process(np.ones(480, dtype=np.float32)).shape == (480,)


def test_allocation_failure_during_initialize_is_an_unsupported_configuration(write_model):
    path = write_model(passthrough_container(48000, 480))
    # The address space is capped a little above what the interpreter already uses, so the two rings of a
    # block at the limit (2 x 64 MiB) cannot be allocated.
    result = run_isolated(f"""
        import resource
        import numpy as np
        import zav_sdk
        model = zav_sdk.Model.from_file({str(path)!r})
        processor = zav_sdk.Processor(model)
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            processor.initialize(zav_sdk.ProcessorConfig(48000, {MAX_BLOCK_SIZE}))
        except zav_sdk.AudioConfigUnsupportedError:
            print("unsupported")
        try:
            processor.process(np.zeros(480, dtype=np.float32))
        except zav_sdk.NotInitializedError:
            print("not initialized")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        processor.initialize(zav_sdk.ProcessorConfig(48000, 480))
        print(processor.process(np.ones(480, dtype=np.float32)).shape)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["unsupported", "not initialized", "(480,)", ""]


# ---- model files that load and then kill ----

def dfn_vad_container(lookahead=0, **overrides):
    network = builders.random_dfn_vad(np.random.default_rng(7), **overrides)
    return ModelContainer("hostile-vad", fixtures.SCRATCH_ARENA, fixtures.STACK_ARENA, fixtures.HEAP_ARENA,
                          network, Vad(fixtures.SMALL_STFT, lookahead, fixtures.FULL_VAD))


def with_max_dry_wet(value):
    container = passthrough_container(48000, 480)
    mixing = dataclasses.replace(fixtures.FULL_DYNAMIC_OA, max_dry_wet=value)
    return dataclasses.replace(container, metadata=dataclasses.replace(container.metadata, dynamic_oa=mixing))


# Files whose values alone are beyond what the engine honours: refused at load.
INVALID_AT_LOAD = {
    "fft_size 2^32": passthrough_container(48000, 480, fft_size=2 ** 32),
    "fft_size 2^16 + 2": passthrough_container(48000, 480, fft_size=2 ** 16 + 2),
    "lookahead 2^40 frames": passthrough_container(16000, 160, lookahead=2 ** 40),
    "lookahead 2.7e8 frames": passthrough_container(48000, 480, lookahead=270_000_000),
    "lookahead 2^64 - 1 frames (wraps)": passthrough_container(16000, 160, lookahead=2 ** 64 - 1),
    "lookahead one frame past 10 s": passthrough_container(48000, 480, lookahead=1001),
    "model rate 7999 Hz": passthrough_container(7999, 80),
    "model rate 192001 Hz": passthrough_container(192001, 480),
    "default level 2.0": passthrough_container(48000, 480, default_level=2.0),
    "default level -0.5": passthrough_container(48000, 480, default_level=-0.5),
    "default level NaN": passthrough_container(48000, 480, default_level=math.nan),
    "level scale infinity": passthrough_container(48000, 480, level_scale=math.inf),
    "level scale 16.5": passthrough_container(48000, 480, level_scale=16.5),
    "level scale -0.25": passthrough_container(48000, 480, level_scale=-0.25),
    "level scale NaN": passthrough_container(48000, 480, level_scale=math.nan),
    "max_dry_wet infinity": with_max_dry_wet(math.inf),
    "max_dry_wet -0.1": with_max_dry_wet(-0.1),
    "max_dry_wet NaN": with_max_dry_wet(math.nan),
    "vad lookahead 2^64 - 1 frames": dfn_vad_container(lookahead=2 ** 64 - 1),
}


@pytest.mark.parametrize("name", INVALID_AT_LOAD)
def test_impossible_values_are_refused_at_load(write_model, name):
    with pytest.raises(zav_sdk.ModelInvalidError):
        zav_sdk.Model.from_file(write_model(INVALID_AT_LOAD[name]))


def test_values_at_the_limits_load_and_run(write_model):
    lookahead = MAX_LOOKAHEAD_SECONDS * 48000 // 480
    model = zav_sdk.Model.from_file(write_model(
        passthrough_container(48000, 480, lookahead=lookahead, default_level=0.0, level_scale=1.0)))
    processor = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480))
    assert processor.get_context().get_audio_delay() == 480 + lookahead * 480
    assert processor.process(np.ones(480, dtype=np.float32)).shape == (480,)
    zav_sdk.Model.from_file(write_model(passthrough_container(48000, 2 ** 15, fft_size=2 ** 16), "fft"))


def test_frame_window_beyond_the_engine_is_refused_at_detector_creation(write_model):
    # df_order is a property of the network: the file loads, the detector refuses it.
    model = zav_sdk.Model.from_file(write_model(dfn_vad_container(df_order=2 ** 43)))
    with pytest.raises(zav_sdk.ModelTypeUnsupportedError):
        zav_sdk.Vad(model)


# ---- levels: the default level is a wet share (0..1), the factors on it lie in 0..16 ----

@pytest.mark.parametrize("level, scale", [(0.0, 0.0), (0.25, 1.0), (1.0, 0.5), (0.5, 16.0)], ids=str)
def test_levels_within_the_range_are_reported_as_given(write_model, level, scale):
    model = zav_sdk.Model.from_file(write_model(passthrough_container(48000, 480, default_level=level,
                                                                      level_scale=scale)))
    context = zav_sdk.Processor(model, zav_sdk.ProcessorConfig(48000, 480)).get_context()
    assert context.get_parameter(zav_sdk.ProcessorParameter.EnhancementLevel) == level


# ---- files that are not regular files ----

def test_fifo_without_writer_is_refused_without_blocking(tmp_path):
    fifo = tmp_path / "model.zavmodel"
    os.mkfifo(fifo)
    # In a subprocess: before the fix the load waited for a writer forever, holding the interpreter lock.
    result = run_isolated(f"""
        import zav_sdk
        try:
            zav_sdk.Model.from_file({str(fifo)!r})
        except zav_sdk.FileSystemError as error:
            print(error.message)
    """, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == \
        "The model file cannot be opened due to a filesystem error. Verify that the file exists."


@pytest.mark.parametrize("path", ["/dev/zero", "/dev/null"], ids=str)
def test_devices_are_refused(path):
    with pytest.raises(zav_sdk.FileSystemError):
        zav_sdk.Model.from_file(path)


# ---- conversion messages name the value and the range that fits ----

U32_RANGE, U64_RANGE = "0..4294967295", "0..18446744073709551615"


@pytest.mark.parametrize("make, text", [
    (lambda model: zav_sdk.ProcessorConfig(48000, -1), f"argument 'block_size': -1 is outside {U64_RANGE}"),
    (lambda model: zav_sdk.ProcessorConfig(2 ** 32, 480),
     f"argument 'sample_rate': 4294967296 is outside {U32_RANGE}"),
    (lambda model: model.get_optimal_block_size(-7), f"argument 'sample_rate': -7 is outside {U32_RANGE}"),
    (lambda model: zav_sdk.ProcessorConfig(48000, 2 ** 64),
     f"argument 'block_size': 18446744073709551616 is outside {U64_RANGE}"),
], ids=["negative block", "rate beyond u32", "negative rate", "block beyond u64"])
def test_overflow_messages_give_the_value_and_the_range(model, make, text):
    with pytest.raises(OverflowError) as raised:
        make(model)
    assert str(raised.value) == text
