"""Sparse-gradient smoothing of photos, with the engine of Quenza Smoothing Demo.

Images are NumPy arrays as OpenCV's Python bindings give them: uint8 of shape
(H, W, 3) with the channels in B, G, R order, or (H, W) for grey; float32 with
values in 0..1 works too.

    import cv2, quenza
    photo = cv2.imread("photo.png")                  # uint8, B, G, R
    flat = quenza.smooth(photo, lam=0.02, kappa=2.0)
    cv2.imwrite("flat.png", flat)

smooth_file() does the same from file to file, writing the result whole or not
at all; `python3 -m quenza.batch` smooths a folder on a Dask cluster.
"""

from ._engine import (
    __version__,
    devices,
    image_files,
    result_file_name,
    smooth,
    smooth_file,
)

__all__ = [
    "__version__",
    "devices",
    "image_files",
    "result_file_name",
    "smooth",
    "smooth_file",
]
