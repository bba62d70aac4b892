"""Build step: carries the C library libvorxclientsdk_c.so inside the package,
and builds the package's native relay (native/vorx_relay.c) beside it.

The library comes from VORX_C_LIBRARY (the path of an existing build of it)
when set; otherwise CMake builds the target vorxclientsdk_c of the project
this folder belongs to, in a folder of its own under build/. The relay is a
plain shared library that the package loads with ctypes: it needs a C
compiler, not Python's headers.
"""

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent
LIBRARY = "libvorxclientsdk_c.so"


def find_or_build_library(build_temp: Path) -> Path:
    given = os.environ.get("VORX_C_LIBRARY")
    if given:
        path = Path(given)
        if not path.is_file():
            raise SystemExit(f"vorx: VORX_C_LIBRARY={given} is not a file")
        return path
    if not (PROJECT / "sdk" / "vorxclient_c.h").is_file():
        raise SystemExit(
            f"vorx: the SDK's sources are not beside {HERE}; build from a clone of the project, "
            "or set VORX_C_LIBRARY to an existing libvorxclientsdk_c.so"
        )
    if shutil.which("cmake") is None:
        raise SystemExit("vorx: cmake is needed to build the C library (apt-get install cmake g++)")
    build = build_temp / "vorx-c"
    subprocess.check_call(["cmake", "-S", str(PROJECT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                           "-DVORX_BUILD_TESTS=OFF", "-DVORX_BUILD_PYTHON=OFF",
                           "-DVORX_BUILD_BLENDER=OFF", "-DVORX_BUILD_ROS2=OFF"])
    jobs = str(min(8, os.cpu_count() or 2))
    subprocess.check_call(["cmake", "--build", str(build), "--target", "vorxclientsdk_c", "-j", jobs])
    return build / "sdk" / LIBRARY


class BuildWithLibrary(build_py):
    def run(self) -> None:
        super().run()
        build_temp = Path(self.get_finalized_command("build").build_temp).resolve()
        library = find_or_build_library(build_temp)
        target = Path(self.build_lib) / "vorx" / LIBRARY
        target.parent.mkdir(parents=True, exist_ok=True)
        # A real file, not a link: the installed package is self-contained.
        shutil.copyfile(library.resolve(), target)


class BuildRelay(build_ext):
    # Loaded by ctypes under a fixed name, not imported as a module.
    def get_ext_filename(self, fullname: str) -> str:
        return os.path.join(*fullname.split(".")[:-1], RELAY)


RELAY = "_vorxrelay.so"
relay = Extension("vorx._vorxrelay", sources=["native/vorx_relay.c"],
                  extra_compile_args=["-std=c99", "-O2", "-Wall", "-Wextra"])

setup(cmdclass={"build_py": BuildWithLibrary, "build_ext": BuildRelay}, ext_modules=[relay])
