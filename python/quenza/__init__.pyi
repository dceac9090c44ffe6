import os
from typing import Callable, Optional, Union

import numpy
import numpy.typing

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Image = numpy.typing.NDArray[Union[numpy.uint8, numpy.uint16, numpy.float32, numpy.float64]]

def smooth(
    image: _Image,
    lam: float = 0.02,
    kappa: float = 2.0,
    *,
    bilateral: bool = False,
    sigma_s: float = 4.0,
    sigma_r: float = 0.1,
    device: str = "cpu",
    progress: Optional[Callable[[float], None]] = None,
) -> _Image:
    """Smooths a photo by sparse-gradient smoothing and returns the result.

    image: uint8, uint16, float32 or float64 (floats in 0..1) of shape
    (H, W, 3) in B, G, R order (as cv2.imread gives it), (H, W) grey or
    (H, W, 4) with alpha; any strides. Returns a new array of the same shape
    and dtype, alpha passed through. lam: smoothing weight, 0 < lam < 100000;
    kappa: updating weight, > 1; bilateral: pre-filter first with sigma_s
    (pixels) and sigma_r (0..1 scale); device: "cpu", "gpu" or "emulated";
    progress: called with the fraction done (0..1).

    Releases the GIL while computing; Ctrl+C stops the run. Raises TypeError
    for an array of another dtype or shape or an argument of the wrong type,
    ValueError for an empty or non-finite array or a refused parameter,
    MemoryError, and RuntimeError when the device fails.
    """

def smooth_file(
    input: _Path,
    output: _Path,
    lam: float = 0.02,
    kappa: float = 2.0,
    *,
    bilateral: bool = False,
    sigma_s: float = 4.0,
    sigma_r: float = 0.1,
    device: str = "cpu",
    overwrite: bool = True,
    progress: Optional[Callable[[float], None]] = None,
) -> None:
    """Smooths the image file `input` and writes the 8-bit result to `output`.

    The format is the one the output's extension names; the file appears whole
    or not at all, and the input is never replaced. Raises ValueError for a
    refused parameter or output == input; FileNotFoundError, PermissionError,
    IsADirectoryError... (errno and filename set) when the input cannot be
    read or the output cannot be written, FileExistsError for an existing
    output when overwrite is False; OSError without errno for a file that is
    no image or an output extension no format has.
    """

def devices() -> list[str]:
    """The devices this machine offers: "cpu" first, then "gpu" when a CUDA card is usable, and "emulated"."""

def image_files(folder: _Path) -> list[str]:
    """The image files directly in `folder` that a batch smooths, as sorted file names (hidden files left out)."""

def result_file_name(name: str, format: str = "", suffix: str = "") -> str:
    """The name a batch gives the result of `name`: its stem plus `suffix`, with the extension `format` (with or without its dot; empty: the input's own where it can be written, else png)."""
