"""Operational metrics end to end: Processor and Vad export to a loopback OTLP receiver, and OtelConfig."""

import gc
import os
import time

import numpy as np
import pytest

import zav_sdk
from conftest import passthrough_container
from otlp_receiver import OtlpReceiver, attributes, value

P = zav_sdk.ProcessorParameter
V = zav_sdk.VadParameter

# The instruments as an operator sees them: name -> (kind, unit, description).
INSTRUMENTS = {
    "audio.sample_rate": ("int gauge", "Hz", "Sample rate of the audio stream configured for this session."),
    "audio.channels": ("int gauge", "", "Number of audio channels configured for this session."),
    "audio.frame_size": ("int gauge", "{samples}",
                         "Number of samples per processing block configured for this session."),
    "processor.enhancement_level": ("double gauge", "",
                                    "Current enhancement strength on a scale from 0.0 to 1.0."),
    "processor.bypass": ("int gauge", "", "Whether the enhancement processor is in bypass mode "
                         "(1 = bypass active, 0 = processing active)."),
    "processor.vad_created": ("int gauge", "", "Whether this session runs a dedicated voice activity "
                              "detection (VAD) model (1 = VAD model, 0 = any other model)."),
    "experimental.processor.realtime_violations": (
        "counter", "", "Cumulative number of process() calls that exceeded the audio buffer duration, "
        "indicating real-time budget overruns."),
    "experimental.processor.process_duration_avg": (
        "double gauge", "ns", "Average wall-clock time spent inside process() per call over the last export "
        "interval."),
    "experimental.processor.process_duration_max": (
        "int gauge", "ns", "Peak wall-clock time spent inside process() in any single call during the last "
        "export interval."),
    "experimental.vad.speech_duration": (
        "int gauge", "ms", "Cumulative duration of audio frames classified as containing speech by the voice "
        "activity detector. Reported for dedicated VAD models only; always zero for enhancement and bypass "
        "models."),
    "experimental.audio.input_clipping_samples": (
        "counter", "{samples}", "Cumulative number of input samples outside the [-1.0, 1.0] range "
        "(full-scale clipping)."),
    "experimental.audio.output_clipping_samples": (
        "counter", "{samples}", "Cumulative number of output samples whose absolute value reached or "
        "exceeded 1.0 (full-scale clipping) after enhancement."),
    "experimental.audio.snr": (
        "double gauge", "dB", "Signal-to-noise ratio of the enhanced audio over the last export interval, "
        "computed as 10*log10(signal_power / noise_power) where noise is the residual between the original "
        "and enhanced signal. Not reported during bypass."),
    "processor.output_delay": ("int gauge", "{samples}",
                               "Algorithmic delay introduced by the enhancement model, measured in samples."),
}
COUNTERS = [name for name, (kind, _, _) in INSTRUMENTS.items() if kind == "counter"]


@pytest.fixture
def otel_env(monkeypatch):
    """A clean metrics environment; returns a setter for the variables a test needs."""
    for name in list(os.environ):
        if name.startswith("OTEL_") or name.startswith("ZAV_SDK_OTEL_"):
            monkeypatch.delenv(name)

    def set_env(**variables):
        for name, text in variables.items():
            monkeypatch.setenv(name, text)
    return set_env


@pytest.fixture
def receiver():
    server = OtlpReceiver()
    yield server
    server.close()


@pytest.fixture
def passthrough(write_model):
    return zav_sdk.Model.from_file(write_model(passthrough_container(48000, 480, model_id="pt-metrics")))


@pytest.fixture
def vad_model(fixture_dir):
    return zav_sdk.Model.from_file(fixture_dir / "dfnvad.zavmodel")


def destroy(instance):
    """Drops the last reference: destruction sends the final export before it returns."""
    del instance[:]
    gc.collect()


def kind(metric):
    if metric.HasField("sum"):
        return "counter"
    return "double gauge" if metric.gauge.data_points[0].WhichOneof("value") == "as_double" else "int gauge"


def totals(received, temporality):
    """Counter totals over a whole run: the sum of deltas, or the last cumulative value."""
    if temporality == "delta":
        return {name: sum(value(r.metrics()[name]) for r in received) for name in COUNTERS}
    return {name: value(received[-1].metrics()[name]) for name in COUNTERS}


def clipped_stream(blocks, block, seed):
    """Quiet noise with scripted full-scale samples, and a trailing silent block that flushes the delay."""
    rng = np.random.default_rng(seed)
    audio = (0.1 * rng.standard_normal(blocks * block)).astype(np.float32)
    audio[rng.choice(audio.size, 37, replace=False)] = np.float32(2.0)
    audio[rng.choice(audio.size, 11, replace=False)] = np.float32(-3.0)
    return np.concatenate([audio, np.zeros(block, np.float32)])


@pytest.mark.parametrize("temporality", ["cumulative", "delta"])
def test_processor_run_exports_the_specified_data_points(otel_env, receiver, passthrough, temporality):
    otel_env(OTEL_EXPORTER_OTLP_ENDPOINT=receiver.url,
             OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE=temporality)
    config = zav_sdk.ProcessorConfig(48000, 480)
    holder = [zav_sdk.Processor(passthrough, config, zav_sdk.OtelConfig(True, "proc-session", 50))]
    delay = holder[0].get_context().get_audio_delay()
    audio = clipped_stream(40, 480, seed=3)
    for start in range(0, audio.size, 480):
        holder[0].process(audio[start:start + 480])
    destroy(holder)
    received = receiver.snapshot()
    assert received and all(r.path == "/v1/metrics" for r in received)
    assert all(r.headers["content-type"] == "application/x-protobuf" for r in received)

    last = received[-1].metrics()
    assert set(last) <= set(INSTRUMENTS)
    for name, metric in last.items():
        assert (kind(metric), metric.unit, metric.description) == INSTRUMENTS[name], name
        assert attributes(metric) == {"session.id": "proc-session", "sdk.version": zav_sdk.get_sdk_version(),
                                      "model.id": "pt-metrics"}, name
        if kind(metric) == "counter":
            expected = 1 if temporality == "delta" else 2
            assert metric.sum.aggregation_temporality == expected and metric.sum.is_monotonic
    assert received[-1].resource() == {"service.name": "zav-sdk"}
    names = ("audio.sample_rate", "audio.channels", "audio.frame_size", "processor.enhancement_level",
             "processor.bypass", "processor.vad_created", "experimental.vad.speech_duration",
             "processor.output_delay")
    stream = {name: value(last[name]) for name in names}
    assert stream == {"audio.sample_rate": 48000, "audio.channels": 1, "audio.frame_size": 480,
                      "processor.enhancement_level": 1.0, "processor.bypass": 0, "processor.vad_created": 0,
                      "experimental.vad.speech_duration": 0, "processor.output_delay": delay}
    clipped = int(np.count_nonzero(np.abs(audio) >= 1.0))
    counted = totals(received, temporality)
    assert counted["experimental.audio.input_clipping_samples"] == clipped
    assert counted["experimental.audio.output_clipping_samples"] == clipped
    assert 0 <= counted["experimental.processor.realtime_violations"] <= audio.size // 480
    # Every interval with calls reports their average and peak; the whole run's calls are accounted for.
    with_calls = [r.metrics() for r in received
                  if "experimental.processor.process_duration_avg" in r.metrics()]
    assert with_calls
    for m in with_calls:
        assert 0 < value(m["experimental.processor.process_duration_avg"]) \
            <= value(m["experimental.processor.process_duration_max"])
    # A Passthrough model's enhanced signal is its input: the residual is rounding, far below the signal.
    snr = [value(m["experimental.audio.snr"]) for m in with_calls if "experimental.audio.snr" in m]
    assert snr and all(v > 60 for v in snr)


def test_interval_quantities_start_again_after_each_export(otel_env, receiver, passthrough):
    otel_env(OTEL_EXPORTER_OTLP_ENDPOINT=receiver.url,
             OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE="delta")
    holder = [zav_sdk.Processor(passthrough, zav_sdk.ProcessorConfig(48000, 480),
                                zav_sdk.OtelConfig(True, "reset", 40))]
    audio = clipped_stream(5, 480, seed=4)
    for start in range(0, audio.size, 480):
        holder[0].process(audio[start:start + 480])
    # Wait for an export that carried the calls, then for the one after it: an interval without calls.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        received = receiver.wait_for(len(receiver.snapshot()) + 1)
        busy = [i for i, r in enumerate(received)
                if "experimental.processor.process_duration_avg" in r.metrics()]
        if busy and busy[-1] + 1 < len(received):
            break
    idle = received[busy[-1] + 1].metrics()
    destroy(holder)
    assert "experimental.processor.process_duration_avg" not in idle
    assert "experimental.processor.process_duration_max" not in idle
    assert all(value(idle[name]) == 0 for name in COUNTERS)
    assert value(idle["audio.sample_rate"]) == 48000  # the stream settings stay
    assert sum(value(r.metrics()["experimental.audio.input_clipping_samples"]) for r in received) == 48


def test_bypassed_interval_reports_no_snr(otel_env, receiver, passthrough):
    otel_env(OTEL_EXPORTER_OTLP_ENDPOINT=receiver.url)
    holder = [zav_sdk.Processor(passthrough, zav_sdk.ProcessorConfig(48000, 480),
                                zav_sdk.OtelConfig(True, "bypass", 3_600_000))]
    holder[0].get_context().set_parameter(P.Bypass, 1.0)
    audio = (0.3 * np.random.default_rng(5).standard_normal(480 * 30)).astype(np.float32)
    for start in range(0, audio.size, 480):
        holder[0].process(audio[start:start + 480])
    destroy(holder)
    (only,) = receiver.snapshot()
    metrics = only.metrics()
    assert value(metrics["processor.bypass"]) == 1
    assert "experimental.audio.snr" not in metrics
    # Bypass passes the audio on untouched: nothing clips, and the output side is not measured at all.
    assert value(metrics["experimental.audio.output_clipping_samples"]) == 0


def test_calls_slower_than_their_block_count_as_realtime_violations(otel_env, receiver, passthrough):
    otel_env(OTEL_EXPORTER_OTLP_ENDPOINT=receiver.url)
    # One frame per call at 192 kHz leaves 5.2 us per call: every call that completes a hop runs an
    # analysis and a synthesis at that rate and cannot fit.
    holder = [zav_sdk.Processor(passthrough, zav_sdk.ProcessorConfig(192000, 1),
                                zav_sdk.OtelConfig(True, "slow", 3_600_000))]
    frame = np.zeros(1, np.float32)
    calls = 1920 * 10
    for _ in range(calls):
        holder[0].process(frame)
    destroy(holder)
    (only,) = receiver.snapshot()
    violations = value(only.metrics()["experimental.processor.realtime_violations"])
    assert 1 <= violations <= calls
    assert value(only.metrics()["experimental.processor.process_duration_max"]) > 1_000_000_000 // 192000


def test_vad_run_reports_speech_duration(otel_env, receiver, vad_model):
    otel_env(OTEL_EXPORTER_OTLP_ENDPOINT=receiver.url)
    holder = [zav_sdk.Vad(vad_model, zav_sdk.ProcessorConfig(16000, 16), zav_sdk.OtelConfig(True, "vad", 50))]
    context = holder[0].get_context()
    context.set_parameter(V.Sensitivity, 0.0)
    context.set_parameter(V.MinimumSpeechDuration, 0.0)
    rng = np.random.default_rng(6)
    t = np.arange(16 * 400) / 16000
    audio = (0.3 * np.sin(2 * np.pi * 300 * t) * (np.sin(2 * np.pi * 3 * t) > 0)
             + 0.05 * rng.standard_normal(t.size)).astype(np.float32)
    speech_hops = 0
    for start in range(0, audio.size, 16):
        holder[0].process(audio[start:start + 16])
        speech_hops += context.is_speech_detected()
    destroy(holder)
    assert speech_hops > 0
    metrics = receiver.snapshot()[-1].metrics()
    assert value(metrics["experimental.vad.speech_duration"]) == speech_hops * 16 * 1000 // 16000
    assert value(metrics["processor.vad_created"]) == 1
    assert value(metrics["audio.frame_size"]) == 16
    assert value(metrics["audio.sample_rate"]) == 16000
    assert attributes(metrics["audio.channels"])["model.id"] == vad_model.get_id()


@pytest.mark.parametrize("variable, otel_config, exported", [
    (None, None, False),
    ("1", None, True),
    ("true", None, False),
    ("0", None, False),
    ("", None, False),
    ("1", zav_sdk.OtelConfig(False), False),
    (None, zav_sdk.OtelConfig(True), True),
    ("0", zav_sdk.OtelConfig(True), True),
], ids=["unset", "1", "true", "0", "empty", "config-off-beats-1", "config-on", "config-on-beats-0"])
def test_enable_variable_and_otel_config(otel_env, receiver, passthrough, variable, otel_config, exported):
    otel_env(OTEL_EXPORTER_OTLP_ENDPOINT=receiver.url)
    if variable is not None:
        otel_env(ZAV_SDK_OTEL_ENABLE=variable)
    holder = [zav_sdk.Processor(passthrough, zav_sdk.ProcessorConfig(48000, 480), otel_config)]
    holder[0].process(np.zeros(480, np.float32))
    destroy(holder)
    assert bool(receiver.snapshot()) == exported


def test_default_interval_is_a_minute_and_500_ms_exports_twice_a_second(otel_env, passthrough):
    default, half_second = OtlpReceiver(), OtlpReceiver()
    try:
        otel_env(OTEL_EXPORTER_OTLP_ENDPOINT=default.url)
        slow = [zav_sdk.Processor(passthrough, None, zav_sdk.OtelConfig(True, "zero", 0))]
        otel_env(OTEL_EXPORTER_OTLP_ENDPOINT=half_second.url)
        fast = [zav_sdk.Processor(passthrough, None, zav_sdk.OtelConfig(True, "half", 500))]
        started = time.monotonic()
        assert len(half_second.wait_for(3)) >= 3
        elapsed = time.monotonic() - started
        # Three exports of the 500 ms instance took at least 1.5 s; a 60 s instance made none meanwhile.
        assert elapsed >= 1.4
        assert default.snapshot() == [] or elapsed >= 60
        destroy(fast)
        destroy(slow)
        assert len(default.snapshot()) == 1  # only the final export
    finally:
        default.close()
        half_second.close()


@pytest.mark.parametrize("mode", ["down", "errors", "never-answers"])
def test_collector_trouble_never_reaches_processing(otel_env, passthrough, mode):
    server = OtlpReceiver(status=503, answer=mode != "never-answers")
    url = server.url
    if mode == "down":
        server.close()
    otel_env(OTEL_EXPORTER_OTLP_ENDPOINT=url, OTEL_EXPORTER_OTLP_TIMEOUT="60000")
    config = zav_sdk.ProcessorConfig(48000, 480)
    holder = [zav_sdk.Processor(passthrough, config, zav_sdk.OtelConfig(True, mode, 20))]
    plain = zav_sdk.Processor(passthrough, config, zav_sdk.OtelConfig(False))
    audio = (0.3 * np.random.default_rng(9).standard_normal(480 * 100)).astype(np.float32)
    for start in range(0, audio.size, 480):
        block = audio[start:start + 480]
        # Every call succeeds with exactly the output of an instance without metrics.
        np.testing.assert_array_equal(holder[0].process(block), plain.process(block))
        time.sleep(0.002)
    if mode == "errors":
        assert len(server.wait_for(2)) >= 2  # a failed export is followed by the next interval's
    started = time.monotonic()
    destroy(holder)
    # The collector's 60 s timeout does not hold destruction up: the final export is bounded.
    assert time.monotonic() - started < 30
    if mode != "down":
        server.close()


@pytest.mark.parametrize("args, text", [
    ((True, "abc", 10), 'OtelConfig(enable=true, session_id=Some("abc"), export_interval_ms=10)'),
    ((False,), "OtelConfig(enable=false, session_id=None, export_interval_ms=0)"),
    ((True, 'q"b\\s\n\t', 4294967295),
     'OtelConfig(enable=true, session_id=Some("q\\"b\\\\s\\n\\t"), export_interval_ms=4294967295)'),
    ((False, "héllo", 500), 'OtelConfig(enable=false, session_id=Some("héllo"), export_interval_ms=500)'),
], ids=["abc", "defaults", "escapes", "non-ascii"])
def test_otel_config_repr(args, text):
    assert repr(zav_sdk.OtelConfig(*args)) == text


def test_otel_config_attributes_and_docstrings():
    config = zav_sdk.OtelConfig(enable=True)
    assert (config.enable, config.session_id, config.export_interval_ms) == (True, None, 0)
    config.enable, config.session_id, config.export_interval_ms = False, "s", 7
    assert (config.enable, config.session_id, config.export_interval_ms) == (False, "s", 7)
    config.session_id = None
    assert config.session_id is None
    for name in ("enable", "session_id", "export_interval_ms"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(config, name)
    cls = zav_sdk.OtelConfig
    assert cls.__doc__.startswith("OtelConfig(enable, session_id=None, export_interval_ms=0)")
    assert "OpenTelemetry configuration for a Processor or Vad." in cls.__doc__
    assert cls.enable.__doc__.startswith("Whether to enable OpenTelemetry telemetry.")
    assert "ZAV_SDK_OTEL_ENABLE" in cls.enable.__doc__
    assert cls.session_id.__doc__ == ("Optional session ID for telemetry. If None, a random session ID is "
                                      "generated.")
    assert cls.export_interval_ms.__doc__.startswith("OpenTelemetry metric export interval in milliseconds.")
    assert "Set to 0 to use the SDK default of 60,000 ms." in cls.export_interval_ms.__doc__


@pytest.mark.parametrize("kwargs, error", [
    ({"enable": 1}, TypeError),
    ({"enable": True, "session_id": 5}, TypeError),
    ({"enable": True, "export_interval_ms": -1}, OverflowError),
    ({"enable": True, "export_interval_ms": 2 ** 32}, OverflowError),
    ({"enable": True, "export_interval_ms": 1.5}, TypeError),
], ids=["enable-int", "session-int", "interval-negative", "interval-too-large", "interval-float"])
def test_otel_config_argument_types(kwargs, error):
    with pytest.raises(error):
        zav_sdk.OtelConfig(**kwargs)


@pytest.mark.parametrize("cls_name", ["Processor", "Vad"])
def test_otel_config_argument_checks_at_creation(otel_env, passthrough, vad_model, cls_name):
    cls = getattr(zav_sdk, cls_name)
    model = passthrough if cls_name == "Processor" else vad_model
    with pytest.raises(TypeError, match="otel_config"):
        cls(model, None, "yes")
    with pytest.raises(zav_sdk.InternalError, match="Internal error occurred. Contact support."):
        cls(model, None, zav_sdk.OtelConfig(False, "a\0b"))


def test_json_protocol_gzip_headers_and_resource(otel_env, receiver, passthrough):
    otel_env(OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=receiver.url + "/custom/path",
             OTEL_EXPORTER_OTLP_PROTOCOL="http/json", OTEL_EXPORTER_OTLP_COMPRESSION="gzip",
             OTEL_EXPORTER_OTLP_HEADERS="authorization=Bearer%20t0ken,x-tenant=42",
             OTEL_RESOURCE_ATTRIBUTES="deployment.environment=test,service.name=ignored",
             OTEL_SERVICE_NAME="meeting-room")
    holder = [zav_sdk.Processor(passthrough, zav_sdk.ProcessorConfig(48000, 480),
                                zav_sdk.OtelConfig(True, "json", 3_600_000))]
    audio = clipped_stream(3, 480, seed=8)
    for start in range(0, audio.size, 480):
        holder[0].process(audio[start:start + 480])
    destroy(holder)
    (only,) = receiver.snapshot()
    assert only.path == "/custom/path"
    assert only.headers["content-type"] == "application/json"
    assert only.headers["content-encoding"] == "gzip"
    assert only.headers["authorization"] == "Bearer t0ken" and only.headers["x-tenant"] == "42"
    assert only.resource() == {"service.name": "meeting-room", "deployment.environment": "test"}
    metrics = only.metrics()
    assert value(metrics["experimental.audio.input_clipping_samples"]) == 48
    assert value(metrics["audio.sample_rate"]) == 48000
    assert attributes(metrics["audio.sample_rate"])["session.id"] == "json"
