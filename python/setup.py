"""Build step: carries the protocol core (libvorxcore.so, vorxcore.dll or
libvorxcore.dylib, by platform) inside the package.

The core comes from VORX_CORE_LIBRARY (the path of an existing build of it)
when set; otherwise CMake builds the target vorxcore of the project this
folder belongs to, in a folder of its own under build/. The package loads it
with ctypes: no Python headers and no compiler of the package's own.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent


def core_names():
    # As vorx/_lib.py looks for it.
    if sys.platform.startswith(("win", "cygwin", "msys")):
        return ["vorxcore.dll", "libvorxcore.dll"]
    if sys.platform == "darwin":
        return ["libvorxcore.dylib"]
    return ["libvorxcore.so"]


def find_or_build_core(build_temp: Path) -> Path:
    given = os.environ.get("VORX_CORE_LIBRARY")
    if given:
        path = Path(given)
        if not path.is_file():
            raise SystemExit(f"vorx: VORX_CORE_LIBRARY={given} is not a file")
        return path
    if not (PROJECT / "core" / "vorxcore.h").is_file():
        raise SystemExit(
            f"vorx: the project's sources are not beside {HERE}; build from a clone of the project, "
            "or set VORX_CORE_LIBRARY to an existing build of the protocol core"
        )
    if shutil.which("cmake") is None:
        raise SystemExit("vorx: cmake is needed to build the protocol core (apt-get install cmake g++)")
    build = build_temp / "vorx-core"
    subprocess.check_call(["cmake", "-S", str(PROJECT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                           "-DVORX_BUILD_TESTS=OFF", "-DVORX_BUILD_PYTHON=OFF",
                           "-DVORX_BUILD_BLENDER=OFF", "-DVORX_BUILD_ROS2=OFF"])
    jobs = str(min(8, os.cpu_count() or 2))
    subprocess.check_call(["cmake", "--build", str(build), "--config", "Release", "--target", "vorxcore",
                           "-j", jobs])
    for name in core_names():
        found = sorted((build / "core").rglob(name))
        if found:
            return found[0]
    raise SystemExit(f"vorx: the build made no {' or '.join(core_names())} under {build / 'core'}")


class BuildWithCore(build_py):
    def run(self) -> None:
        super().run()
        build_temp = Path(self.get_finalized_command("build").build_temp).resolve()
        core = find_or_build_core(build_temp)
        folder = Path(self.build_lib) / "vorx"
        folder.mkdir(parents=True, exist_ok=True)
        # A real file, not a link, under the name the package loads: the
        # installed package is self-contained.
        shutil.copyfile(core.resolve(), folder / core_names()[0])


setup(cmdclass={"build_py": BuildWithCore})
