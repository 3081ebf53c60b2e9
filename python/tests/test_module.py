"""Module-level surface: versions, public names, signatures, exported symbols."""

import inspect
import pathlib
import subprocess

import zav_sdk

PUBLIC_ORDER = [
    "get_sdk_version", "get_compatible_model_version", "analyzer_pair",
    "Model", "OtelConfig", "ProcessorContext", "ProcessorConfig", "ProcessorParameter", "Processor",
    "ProcessorAsync", "VadParameter", "VadContext", "Vad", "VadAsync", "AnalysisResult", "Collector",
    "Analyzer", "FileAnalyzer",
    "ParameterOutOfRangeError", "NotInitializedError", "AudioConfigUnsupportedError",
    "AudioConfigMismatchError", "InternalError", "ParameterFixedError", "ModelInvalidError",
    "ModelVersionUnsupportedError", "ModelTypeUnsupportedError", "FilePathInvalidError", "FileSystemError",
    "ModelDataUnalignedError", "ModelDownloadError", "UnknownError",
]
# What this build contains; the other public names arrive with their subsystems.
ERRORS = set(PUBLIC_ORDER[PUBLIC_ORDER.index("ParameterOutOfRangeError"):])
BUILT = {"get_sdk_version", "get_compatible_model_version", "analyzer_pair", "Model", "OtelConfig",
         "ProcessorContext", "ProcessorConfig", "ProcessorParameter", "Processor", "ProcessorAsync",
         "VadParameter", "VadContext", "Vad", "VadAsync", "AnalysisResult", "Collector", "Analyzer",
         "FileAnalyzer"} | ERRORS


def test_versions():
    assert zav_sdk.get_sdk_version() == "0.23.1"
    assert zav_sdk.get_compatible_model_version() == 7


def test_all_lists_public_names_in_order():
    assert zav_sdk.__all__ == [name for name in PUBLIC_ORDER if name in BUILT]
    assert "shutdown_runtime" not in zav_sdk.__all__
    for name in zav_sdk.__all__:
        assert hasattr(zav_sdk, name)


# Classes that users never construct document how instances are obtained instead of a signature.
NO_CONSTRUCTOR = {"Model", "ProcessorContext", "ProcessorParameter", "VadContext", "VadParameter",
                  "AnalysisResult", "Collector", "Analyzer"}


def _public_callables():
    for name in zav_sdk.__all__:
        obj = getattr(zav_sdk, name)
        if name not in NO_CONSTRUCTOR:
            yield name, obj
        if isinstance(obj, type) and not issubclass(obj, Exception):
            for member, value in vars(obj).items():
                if not member.startswith("_") and callable(value):
                    yield f"{name}.{member}", getattr(obj, member)


def test_every_public_callable_has_a_signature_and_a_signature_docstring():
    for name, obj in _public_callables():
        inspect.signature(obj)  # raises ValueError when CPython cannot read one
        short = name.split(".")[-1]
        first_line = (obj.__doc__ or "").splitlines()[0]
        assert first_line.startswith(short + "("), (name, first_line)


def test_methods_show_self_in_their_docstring_signature():
    assert zav_sdk.Model.get_optimal_block_size.__doc__.splitlines()[0] == \
        "get_optimal_block_size($self, sample_rate)"
    assert list(inspect.signature(zav_sdk.Model.get_optimal_block_size).parameters) == ["self", "sample_rate"]
    assert list(inspect.signature(zav_sdk.Model.from_file).parameters) == ["path"]
    assert list(inspect.signature(zav_sdk.Processor).parameters) == ["model", "config", "otel_config"]
    assert list(inspect.signature(zav_sdk.ProcessorConfig).parameters) == [
        "sample_rate", "block_size", "variable_block_size"]


def test_extension_exports_only_its_init_function():
    library = pathlib.Path(zav_sdk.__file__)
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(library)], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    exported = {line.split()[-1] for line in symbols if line.strip() and line.split()[1] in "TDBRV"}
    assert exported == {"PyInit_zav_sdk"}
