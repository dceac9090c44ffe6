"""Sparse-gradient smoothing of photos, with the engine of Quenza Smoothing Demo.

Images are NumPy arrays as OpenCV's Python bindings give them: channels in
B, G, R order, of shape (H, W, 3), (H, W) for grey or (H, W, 4) with alpha;
uint8 and uint16, or float32 and float64 with values in 0..1. The result has
the input's shape and dtype.

    import cv2, quenza
    photo = cv2.imread("photo.png")                  # uint8, B, G, R
    flat = quenza.smooth(photo, lam=0.02, kappa=2.0)
    cv2.imwrite("flat.png", flat)

smooth_file() does the same from file to file, writing the result whole or not
at all; `python3 -m quenza.batch` smooths a folder, here or on a Dask cluster.

These are plain Python functions around the extension quenza._engine: they
pickle by name, so Dask's client.map and a ProcessPoolExecutor can send them to
other processes (which must be able to import quenza themselves).
"""

import numbers
import os
from typing import Callable, List, Optional, Union

import numpy

from . import _engine

__version__: str = _engine.__version__

__all__ = [
    "__version__",
    "devices",
    "image_files",
    "result_file_name",
    "smooth",
    "smooth_file",
]

# The engine's defaults, so that they are written in one place only.
_DEFAULTS = _engine._defaults

_Path = Union[str, bytes, os.PathLike]


def _number(name: str, value: object) -> float:
    # Checked here rather than left to the extension, whose refusal would
    # print every argument, the whole array included.
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def _options(lam: object, kappa: object, bilateral: object, sigma_s: object, sigma_r: object,
             device: object, progress: object) -> tuple:
    if not isinstance(bilateral, (bool, numpy.bool_)):
        raise TypeError(f"bilateral must be True or False, not {type(bilateral).__name__}")
    if not isinstance(device, str):
        raise TypeError(f"device must be a str, not {type(device).__name__}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    return (_number("lam", lam), _number("kappa", kappa), bool(bilateral),
            _number("sigma_s", sigma_s), _number("sigma_r", sigma_r), device, progress)


def _path(name: str, value: object) -> str:
    try:
        return os.fsdecode(value)  # str, bytes and os.PathLike
    except TypeError:
        raise TypeError(f"{name} must be a path (str, bytes or os.PathLike), "
                        f"not {type(value).__name__}") from None


def smooth(image: numpy.ndarray,
           lam: float = _DEFAULTS["lam"],
           kappa: float = _DEFAULTS["kappa"],
           *,
           bilateral: bool = _DEFAULTS["bilateral"],
           sigma_s: float = _DEFAULTS["sigma_s"],
           sigma_r: float = _DEFAULTS["sigma_r"],
           device: str = _DEFAULTS["device"],
           progress: Optional[Callable[[float], None]] = None) -> numpy.ndarray:
    """Smooths a photo by sparse-gradient smoothing and returns the result.

    Parameters
    ----------
    image : numpy.ndarray
        The photo, of dtype uint8, uint16, float32 or float64 (floats with
        values in 0..1) and of shape (H, W, 3) with the channels in B, G, R
        order (as cv2.imread gives them; turn an RGB image round first with
        image[..., ::-1]), (H, W) for grey, or (H, W, 4) with B, G, R and
        alpha. Any strides will do: slices and other views are accepted.
    lam : float, default 0.02
        The smoothing weight lambda, 0 < lam < 100000; larger gives fewer,
        flatter regions.
    kappa : float, default 2.0
        The updating weight, > 1; smaller is slower and finer.
    bilateral : bool, default False
        Run the edge-preserving bilateral pre-filter first.
    sigma_s : float, default 4.0
        The pre-filter's spatial deviation in pixels, >= 0.
    sigma_r : float, default 0.1
        The pre-filter's range deviation on the 0..1 scale, >= 0.
    device : str, default "cpu"
        "cpu", "gpu" (an NVIDIA card) or "emulated" (the card's computation
        run on the CPU: slow); devices() lists those this machine offers.
    progress : callable or None, default None
        Called with the fraction done (0..1) now and then during the run and
        with 1.0 at its end, on the calling thread with the GIL held.

    Returns
    -------
    numpy.ndarray
        A new array of the image's shape and dtype. uint8 results are rounded
        to nearest (as the desktop program shows and saves them); uint16 ones
        are computed on the 0..1 scale and scaled back, rounded the same way;
        float results are nominally 0..1 but not clamped. An alpha channel is
        passed through unchanged. The pre-filter and the GPU work on 8-bit
        values, so there any other dtype is rounded to 8 bits first.

    The GIL is released while the engine computes, so threads can smooth
    photos in parallel. Ctrl+C (KeyboardInterrupt), or any exception the
    progress callback raises, stops the run at its next step and is raised
    here.

    Raises
    ------
    TypeError
        For anything but an array of an accepted dtype and shape (naming the
        dtype and shape given and those accepted), or an argument of the
        wrong type.
    ValueError
        For an empty array, one holding NaN or infinity, a refused parameter
        (in the engine's words) or an unknown device.
    MemoryError
        When the memory for the run cannot be had.
    RuntimeError
        When the device fails or is not available here.
    """
    return _engine.smooth(image, *_options(lam, kappa, bilateral, sigma_s, sigma_r, device,
                                           progress))


def smooth_file(input: _Path,
                output: _Path,
                lam: float = _DEFAULTS["lam"],
                kappa: float = _DEFAULTS["kappa"],
                *,
                bilateral: bool = _DEFAULTS["bilateral"],
                sigma_s: float = _DEFAULTS["sigma_s"],
                sigma_r: float = _DEFAULTS["sigma_r"],
                device: str = _DEFAULTS["device"],
                overwrite: bool = True,
                progress: Optional[Callable[[float], None]] = None) -> None:
    """Smooths the image file `input` and writes the 8-bit result to `output`.

    The output appears whole or not at all: the result is written to a
    temporary file beside it that is then renamed over it, so an existing file
    is either replaced or left as it was. The input is never replaced: naming
    the same file twice (or a link to it) is refused. Colour files are
    smoothed as B, G, R, grey files as three equal channels.

    Parameters
    ----------
    input : str, bytes or os.PathLike
        The image file to read (PNG, JPEG, TIFF, BMP, WebP... 8 or 16 bits).
    output : str, bytes or os.PathLike
        The file to write, in the format its extension names (.png, .jpg,
        .bmp, .tif...).
    lam, kappa, bilateral, sigma_s, sigma_r, device, progress
        As for smooth(), with the same defaults (lam 0.02, kappa 2.0,
        bilateral False, sigma_s 4.0, sigma_r 0.1, device "cpu", progress
        None).
    overwrite : bool, default True
        Replace an existing output; when False, an existing output raises
        FileExistsError before anything is computed (and one that another
        writer puts there meanwhile is kept).

    Raises
    ------
    FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError...
        The OSError subclass for the system's reason, with errno, strerror
        and filename (the input or the output) set, when the input cannot be
        read or the output cannot be written; checked before the run where
        possible.
    FileExistsError
        When the output exists and overwrite is False.
    OSError
        Without errno, when the input is no image this module reads (damaged,
        cut short, another kind of file) or the output's extension names no
        format it writes.
    ValueError
        For a refused parameter, an unknown device, or an output that is the
        input.
    TypeError, MemoryError, RuntimeError
        As smooth() raises them.
    """
    if not isinstance(overwrite, (bool, numpy.bool_)):
        raise TypeError(f"overwrite must be True or False, not {type(overwrite).__name__}")
    lam_, kappa_, bilateral_, sigma_s_, sigma_r_, device_, progress_ = _options(
        lam, kappa, bilateral, sigma_s, sigma_r, device, progress)
    _engine.smooth_file(_path("input", input), _path("output", output), lam_, kappa_,
                        bilateral_, sigma_s_, sigma_r_, device_, bool(overwrite), progress_)


def devices() -> List[str]:
    """The devices this machine offers, as names smooth() accepts.

    "cpu" first, then "gpu" when a CUDA card and its FFT library are found,
    and "emulated". Each call looks for a card again. Raises nothing.
    """
    return _engine.devices()


def image_files(folder: _Path) -> List[str]:
    """The image files directly in `folder`, as sorted file names.

    These are the files a batch over the folder smooths: names with an image
    format's extension (any case), hidden files (a leading '.') and subfolders
    left out.

    Parameters
    ----------
    folder : str, bytes or os.PathLike
        The folder to look in.

    Raises
    ------
    OSError
        When the folder cannot be read.
    TypeError
        When `folder` is no path.
    """
    return _engine.image_files(_path("folder", folder))


def result_file_name(name: str, format: str = "", suffix: str = "") -> str:
    """The name a batch gives the result of the input file `name`.

    Parameters
    ----------
    name : str
        The input's file name; a folder part is kept.
    format : str, default ""
        The result's extension, with or without its dot ("png", ".jpg"...);
        empty: the input's own where that format can be written, else png.
    suffix : str, default ""
        Added to the stem.

    Raises
    ------
    TypeError
        When an argument is not a str.
    """
    for label, value in (("name", name), ("format", format), ("suffix", suffix)):
        if not isinstance(value, str):
            raise TypeError(f"{label} must be a str, not {type(value).__name__}")
    return _engine.result_file_name(name, format[1:] if format.startswith(".") else format,
                                    suffix)
