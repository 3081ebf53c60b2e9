"""A small PEP 517 backend: CMake builds the extension, this module packs it into a wheel.

The wheel also carries the pure-Python `zav_enhance` package (python/zav_enhance: whole-file processing and
the `zav-enhance` command) with the model files of models/ inside it, so the command finds the shipped
models without a path. The extension module itself never imports that package.

Chosen over a generic CMake backend because none is packaged for Debian 12, and the build needs nothing
but CMake, Ninja and the standard library. The CMake build directory is reused between builds
(ZAV_BUILD_DIR, default build/release), so installing after the test build compiles nothing twice.
"""

import base64
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

NAME = "zav_sdk"
ROOT = pathlib.Path(__file__).resolve().parent.parent


def _project_version():
    """The version in project(zav_sdk VERSION x.y.z) of CMakeLists.txt, which also generates the C
    library's version header: the one version source."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*zav_sdk\s+VERSION\s+([0-9][0-9.]*)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no project(zav_sdk VERSION ...)")
    return match.group(1)


VERSION = _project_version()

METADATA = f"""Metadata-Version: 2.1
Name: {NAME}
Version: {VERSION}
Summary: Real-time speech enhancement, voice activity detection and speech-quality analysis
Requires-Python: >=3.9
Requires-Dist: numpy
Requires-Dist: soundfile
Requires-Dist: tqdm
"""
ENTRY_POINTS = """[console_scripts]
zav-enhance = zav_enhance.cli:main
"""
TOOL_PACKAGE = "zav_enhance"


def _wheel_tag():
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}-{impl}-{platform}"


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: zav_build\nRoot-Is-Purelib: false\nTag: {_wheel_tag()}\n"


def _build_dir():
    return pathlib.Path(os.environ.get("ZAV_BUILD_DIR", ROOT / "build" / "release"))


def _build_extension():
    build_dir = _build_dir()
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", NAME], check=True, stdout=sys.stderr)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = build_dir / "python" / f"{NAME}{suffix}"
    if not module.exists():
        raise RuntimeError(f"the build did not produce {module}")
    return module


def _tool_files():
    """The command-line package's sources and the shipped model files, by their path inside the wheel."""
    package = ROOT / "python" / TOOL_PACKAGE
    files = {f"{TOOL_PACKAGE}/{path.name}": path.read_bytes() for path in sorted(package.glob("*.py"))}
    for model in sorted((ROOT / "models").glob("*.zavmodel")):
        files[f"{TOOL_PACKAGE}/models/{model.name}"] = model.read_bytes()
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _dist_info():
    return f"{NAME}-{VERSION}.dist-info"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = pathlib.Path(metadata_directory) / _dist_info()
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(METADATA)
    (info / "WHEEL").write_text(_wheel_file())
    (info / "entry_points.txt").write_text(ENTRY_POINTS)
    return info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module = _build_extension()
    files = {
        module.name: module.read_bytes(),
        **_tool_files(),
        f"{_dist_info()}/METADATA": METADATA.encode(),
        f"{_dist_info()}/WHEEL": _wheel_file().encode(),
        f"{_dist_info()}/entry_points.txt": ENTRY_POINTS.encode(),
    }
    record = [_record_line(name, data) for name, data in files.items()]
    record.append(f"{_dist_info()}/RECORD,,")
    files[f"{_dist_info()}/RECORD"] = ("\n".join(record) + "\n").encode()

    wheel_name = f"{NAME}-{VERSION}-{_wheel_tag()}.whl"
    with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
            wheel.writestr(info, data, zipfile.ZIP_DEFLATED)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    tracked = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True).stdout
    base = f"{NAME}-{VERSION}"
    with tarfile.open(pathlib.Path(sdist_directory) / f"{base}.tar.gz", "w:gz") as sdist:
        for name in filter(None, tracked.decode().split("\0")):
            sdist.add(ROOT / name, arcname=f"{base}/{name}")
    return f"{base}.tar.gz"
