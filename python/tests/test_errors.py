"""Exception classes: hierarchy, constructors, attributes, and their docstrings."""

import pickle

import pytest

import zav_sdk

MESSAGE_ERRORS = [
    ("ParameterOutOfRangeError",
     "Parameter value is outside the acceptable range. Check documentation for valid values."),
    ("NotInitializedError",
     "Handle must be initialized before this operation. Call `Processor.initialize`, `Vad.initialize`, "
     "or `Collector.initialize` first."),
    ("AudioConfigUnsupportedError",
     "Audio configuration (sample_rate, block_size) is not supported by the model."),
    ("AudioConfigMismatchError", "Audio configuration differs from the one provided during initialization."),
    ("InternalError", "Internal error occurred. Contact support."),
    ("ParameterFixedError",
     "The requested parameter is read-only for this model type and cannot be modified."),
    ("ModelInvalidError", "The model file is invalid or corrupted. Verify the file is correct."),
    ("ModelVersionUnsupportedError", "The model file version is not compatible with this SDK version."),
    ("ModelTypeUnsupportedError", "The model type is not supported by this operation."),
    ("FilePathInvalidError", "The file path is invalid."),
    ("FileSystemError",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists."),
    ("ModelDataUnalignedError", "The model data is not aligned to 64 bytes."),
]
ALL_ERRORS = [name for name, _ in MESSAGE_ERRORS] + ["ModelDownloadError", "UnknownError"]


@pytest.mark.parametrize("name", ALL_ERRORS)
def test_every_error_is_a_direct_exception_subclass_of_the_module(name):
    cls = getattr(zav_sdk, name)
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "zav_sdk"


@pytest.mark.parametrize("name,doc", MESSAGE_ERRORS, ids=[n for n, _ in MESSAGE_ERRORS])
def test_message_errors_keep_their_message(name, doc):
    cls = getattr(zav_sdk, name)
    error = cls("some text")
    assert error.message == "some text"
    assert str(error) == "some text"
    assert error.args == ("some text",)
    assert cls.__doc__.splitlines()[0] == f"{name}(message)"
    assert doc in cls.__doc__
    with pytest.raises(AttributeError):
        error.message = "other"
    restored = pickle.loads(pickle.dumps(error))
    assert type(restored) is cls and restored.message == "some text"


def test_parameter_fixed_error_documents_its_deprecation():
    assert "This error is no longer raised by the SDK." in zav_sdk.ParameterFixedError.__doc__


@pytest.mark.parametrize("name", [n for n, _ in MESSAGE_ERRORS])
def test_message_must_be_text(name):
    with pytest.raises(TypeError, match="argument 'message'"):
        getattr(zav_sdk, name)(42)
    with pytest.raises(TypeError):
        getattr(zav_sdk, name)()


def test_unknown_error_carries_its_code():
    error = zav_sdk.UnknownError("strange", 42)
    assert (error.message, error.error_code) == ("strange", 42)
    assert error.args == ("strange", 42)
    assert zav_sdk.UnknownError("low", -2**31).error_code == -2**31
    with pytest.raises(OverflowError):
        zav_sdk.UnknownError("too big", 2**31)
    with pytest.raises(TypeError, match="argument 'error_code'"):
        zav_sdk.UnknownError("not a number", "42")


def test_download_error_carries_details():
    error = zav_sdk.ModelDownloadError("Model download error: gone", "gone")
    assert (error.message, error.details) == ("Model download error: gone", "gone")
    with pytest.raises(TypeError, match="argument 'details'"):
        zav_sdk.ModelDownloadError("m", 3)
