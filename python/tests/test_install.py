"""pip install . as the README gives it: offline, into a fresh virtual environment
that sees Debian's packages, then pip show, pip wheel and pip uninstall."""

import importlib.util
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

import quenza
from conftest import ROOT, SANITIZED

MISSING = [name for name in ("ensurepip", "pip", "setuptools", "wheel")
           if importlib.util.find_spec(name) is None]

pytestmark = [
    pytest.mark.skipif(bool(MISSING), reason=f"no {', '.join(MISSING)} for {sys.executable} "
                                             "(./scripts/install-deps.sh installs them)"),
    # Packaging is the same in every build; a sanitizer's run-time preloaded
    # into CMake and the compiler would only slow them down.
    pytest.mark.skipif(SANITIZED, reason="the package is built without sanitizers"),
]


def run(*command, cwd, check=True):
    # Without the build folder on the path, so that only what pip installed
    # can be imported.
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    environment["CMAKE_ARGS"] = "-DQUENZA_WERROR=ON"
    done = subprocess.run([str(c) for c in command], cwd=cwd, env=environment,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=1500)
    if check:
        assert done.returncode == 0, f"{command}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done


def source_copy(destination: Path) -> Path:
    """The project's files without its build folders and history: pip builds in
    the tree it is given, and this one is the test's own."""
    def ignored(folder, names):
        top = Path(folder) == ROOT
        return [n for n in names if n == "__pycache__" or (top and (n.startswith("build")
                                                                  or n == ".git"))]
    shutil.copytree(ROOT, destination, ignore=ignored, symlinks=True)
    return destination


def test_pip_installs_shows_wheels_and_uninstalls_the_package(tmp_path):
    source = source_copy(tmp_path / "source")
    venv = tmp_path / "venv"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    run(sys.executable, "-m", "venv", "--system-site-packages", venv, cwd=tmp_path)
    python = venv / "bin" / "python"

    run(python, "-m", "pip", "install", "--no-build-isolation", "--no-index", source,
        cwd=elsewhere)

    np.save(tmp_path / "photo.npy", np.arange(40 * 56 * 3, dtype=np.uint8).reshape(40, 56, 3))
    probe = run(python, "-c", f"""
import importlib.metadata, numpy, quenza
print(quenza.__version__, importlib.metadata.version("quenza"), quenza.__file__)
numpy.save({str(tmp_path / 'result.npy')!r}, quenza.smooth(numpy.load({str(tmp_path / 'photo.npy')!r})))
""", cwd=elsewhere).stdout.split()
    version = os.environ.get("QUENZA_VERSION", quenza.__version__)
    assert probe[:2] == [version, version]
    assert Path(probe[2]).is_relative_to(venv)
    # The installed module smooths as the one built here does.
    np.testing.assert_array_equal(np.load(tmp_path / "result.npy"),
                                  quenza.smooth(np.load(tmp_path / "photo.npy")))
    shown = run(python, "-m", "pip", "show", "-f", "quenza", cwd=elsewhere).stdout
    assert f"Version: {version}" in shown and "quenza/py.typed" in shown

    run(python, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
        "-w", tmp_path / "wheels", source, cwd=elsewhere)
    [wheel] = (tmp_path / "wheels").iterdir()
    assert wheel.name.startswith(f"quenza-{version}-")
    names = set(zipfile.ZipFile(wheel).namelist())
    for name in ("quenza/__init__.py", "quenza/__init__.pyi", "quenza/batch.py", "quenza/py.typed"):
        assert name in names
    assert any(n.startswith("quenza/_engine.") and n.endswith(".so") for n in names)

    run(python, "-m", "pip", "uninstall", "-y", "quenza", cwd=elsewhere)
    gone = run(python, "-c", "import quenza", cwd=elsewhere, check=False)
    assert gone.returncode != 0 and "No module named 'quenza'" in gone.stderr
    # The build left nothing in the source folders, only in its own scratch folder.
    assert not list(source.glob("python/*.egg-info"))
