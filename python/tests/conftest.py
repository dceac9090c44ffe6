"""What the module's tests share: the sample photos, quenza-smooth and image files.

CTest sets QUENZA_SMOOTH, QUENZA_SAMPLES and PYTHONPATH; run by hand, the tests
look for the repository's samples and a build in build/.
"""

import os
import subprocess
from pathlib import Path

import cv2
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
SAMPLES = Path(os.environ.get("QUENZA_SAMPLES", ROOT / "samples"))
SMOOTH = os.environ.get("QUENZA_SMOOTH", str(ROOT / "build" / "cli" / "quenza-smooth"))

# Debug builds with AddressSanitizer run the engine many times slower.
SANITIZED = bool(os.environ.get("QUENZA_SANITIZED"))

# The CPU engine's float conversion of a byte: byte × (1/255 in single
# precision). An image converted so goes to the solver exactly as its bytes do.
BYTE_TO_UNIT = np.float32(1 / 255)


def sample(name: str) -> np.ndarray:
    image = cv2.imread(str(SAMPLES / name), cv2.IMREAD_COLOR)
    assert image is not None, f"cannot read the sample {name}"
    return image


def to_unit(image: np.ndarray) -> np.ndarray:
    return image.astype(np.float32) * BYTE_TO_UNIT


def to_bytes(result: np.ndarray) -> np.ndarray:
    """A float result as the engine rounds it for showing and saving."""
    return np.clip(np.rint(result * np.float32(255)), 0, 255).astype(np.uint8)


def run_cli(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([SMOOTH, "--quiet", *map(str, args)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=600)


def cli_smooth(image: np.ndarray, folder: Path, *options: str) -> np.ndarray:
    """What quenza-smooth makes of `image` (written to a PNG file first)."""
    folder.mkdir(parents=True, exist_ok=True)
    source = folder / f"in-{len(list(folder.iterdir()))}.png"
    assert cv2.imwrite(str(source), image)
    target = source.with_name(source.stem + "-out.png")
    done = run_cli(*options, source, target)
    assert done.returncode == 0, done.stderr
    return cv2.imread(str(target), cv2.IMREAD_UNCHANGED)


@pytest.fixture(scope="session")
def coffee() -> np.ndarray:
    return sample("coffee.png")


@pytest.fixture(scope="session")
def astronaut() -> np.ndarray:
    return sample("astronaut.png")
