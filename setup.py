"""How pip builds the package quenza: the extension quenza._engine by the
project's own CMake build (only the engine and the module, no desktop program,
tests or benchmarks), the package's Python files from python/quenza, and the
version from the top CMakeLists.txt's project(... VERSION x.y.z), the one place
the project keeps it. Everything else is in pyproject.toml.

The CMake build runs in setuptools' temporary folder below build-pip/ (not
build/, which is the usual CMake build folder of a checkout) and is built
again incrementally by the next pip run. CMAKE_ARGS adds configure options,
for example CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++".
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# setuptools' own scratch space, and the package metadata it writes while
# building, kept out of the source folders.
SCRATCH = "build-pip"


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^\s*project\s*\(\s*\w+\s+VERSION\s+(\d+(?:\.\d+){0,3})\b", text,
                      re.MULTILINE | re.IGNORECASE)
    if not found:
        raise RuntimeError(f"no project(NAME VERSION x.y.z) in {ROOT / 'CMakeLists.txt'}")
    return found.group(1)


class CMakeExtension(Extension):
    """An extension CMake builds: setuptools compiles no sources of its own."""

    def __init__(self, name: str, target: str):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext: CMakeExtension) -> None:
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building quenza needs CMake (Debian: ./scripts/install-deps.sh)")
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [cmake, "-S", str(ROOT), "-B", str(build),
                     "-DCMAKE_BUILD_TYPE=Release",
                     # The interpreter pip runs is the one the module is for:
                     # a virtual environment's, whose base is Debian's.
                     f"-DPython3_EXECUTABLE={sys.executable}",
                     "-DQUENZA_BUILD_PYTHON=ON",
                     "-DQUENZA_BUILD_GUI=OFF",
                     "-DQUENZA_BUILD_TESTS=OFF",
                     "-DQUENZA_BUILD_BENCH=OFF"]
        if not (build / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)

        # Only when the module's target exists: CMake says above why it does not.
        listing = subprocess.run([cmake, "--build", str(build), "--target", "help"],
                                 capture_output=True, text=True)
        if ext.target not in listing.stdout:
            raise RuntimeError("CMake did not configure the Python module; the line "
                               "'Python module: not built, missing ...' above names the "
                               "Debian packages it needs")
        subprocess.run([cmake, "--build", str(build), "--target", ext.target, "--parallel"],
                       check=True)

        built = build / "python" / "quenza" / ("_engine" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.exists():
            raise RuntimeError(f"CMake built no {built}: was it configured for another "
                               f"interpreter than {sys.executable}?")
        destination = Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, destination)


os.makedirs(ROOT / SCRATCH, exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[CMakeExtension("quenza._engine", target="quenza_python")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": SCRATCH}, "egg_info": {"egg_base": SCRATCH}},
)
