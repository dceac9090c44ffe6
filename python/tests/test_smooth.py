"""quenza.smooth gives what quenza-smooth gives, for every accepted form of array."""

import cv2
import numpy as np
import pytest

import quenza
from conftest import SANITIZED, cli_smooth, sample, to_bytes, to_unit


def grey(photo):
    return cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY)


# Each form: the array handed to smooth, and the 8-bit picture quenza-smooth is
# given (as a PNG file) to compare with.
FORMS = {
    "uint8 colour": lambda p: (p, p),
    "uint8 grey": lambda p: (grey(p), grey(p)),
    "float32 colour": lambda p: (to_unit(p), p),
    "float32 grey": lambda p: (to_unit(grey(p)), grey(p)),
    # A slice of a larger image: rows apart, taken as it lies.
    "slice": lambda p: (p[13:-29, 21:-34], p[13:-29, 21:-34].copy()),
    "float32 grey slice": lambda p: (to_unit(grey(p))[7:-3, 5:-11], grey(p)[7:-3, 5:-11].copy()),
    # Views OpenCV cannot take as they lie: reversed, strided, column-major.
    "reversed": lambda p: (p[::-1, ::-1], p[::-1, ::-1].copy()),
    "every other column": lambda p: (p[:, ::2], p[:, ::2].copy()),
    "column-major": lambda p: (np.asfortranarray(p), p),
}

# The emulated device computes one thread per pixel on the CPU: small crops
# only, and in a sanitizer build (where it is slower still) only the forms that
# take its own path through the engine; the module treats arrays alike for
# every device.
SLOW = pytest.mark.skipif(SANITIZED, reason="the emulated device is slow in a sanitizer build")
CASES = [pytest.param(form, "cpu", (slice(40, 200), slice(150, 390)), id=f"{form}-cpu")
         for form in FORMS]
CASES += [pytest.param(form, "emulated", (slice(100, 148), slice(300, 364)), id=f"{form}-emulated",
                       marks=[] if form in ("uint8 colour", "float32 colour") else [SLOW])
          for form in ("uint8 colour", "uint8 grey", "float32 colour", "slice", "reversed")]


def expected_from(cli_output, array):
    """quenza-smooth's output in the form smooth returns for `array`."""
    if array.ndim == 2:
        # A grey file is smoothed as three equal channels.
        assert (cli_output[..., 0] == cli_output[..., 1]).all()
        assert (cli_output[..., 0] == cli_output[..., 2]).all()
        return cli_output[..., 0]
    return cli_output


@pytest.mark.parametrize("form,device,crop", CASES)
def test_forms_equal_the_command_line_tool(form, device, crop, coffee, tmp_path):
    photo = np.ascontiguousarray(coffee[crop])
    array, picture = FORMS[form](photo)
    before = array.copy()

    result = quenza.smooth(array, device=device)

    assert result.shape == array.shape and result.dtype == array.dtype
    assert not np.shares_memory(result, array)
    np.testing.assert_array_equal(array, before)
    expected = expected_from(cli_smooth(picture, tmp_path, "--device", device), array)
    got = to_bytes(result) if result.dtype == np.float32 else result
    np.testing.assert_array_equal(got, expected)


@pytest.mark.skipif(SANITIZED, reason="whole photos take minutes in a sanitizer build")
@pytest.mark.parametrize("name", ["coffee.png", "astronaut.png"])
def test_whole_samples_equal_the_command_line_tool(name, tmp_path):
    photo = sample(name)
    np.testing.assert_array_equal(quenza.smooth(photo), cli_smooth(photo, tmp_path))


OPTIONS = [
    # Every parameter away from its default, each to a value where a mix-up
    # with another shows.
    ({"lam": 0.05, "kappa": 1.6, "bilateral": True, "sigma_s": 2.5, "sigma_r": 0.3},
     ["--lambda", "0.05", "--kappa", "1.6", "--bilateral", "--sigma-s", "2.5", "--sigma-r", "0.3"]),
    ({"lam": 0.004, "kappa": 3.0, "sigma_s": 2.5, "sigma_r": 0.3},
     ["--lambda", "0.004", "--kappa", "3", "--sigma-s", "2.5", "--sigma-r", "0.3"]),
]


@pytest.mark.parametrize("device", ["cpu", pytest.param("emulated", marks=SLOW)])
@pytest.mark.parametrize("options,flags", OPTIONS, ids=["pre-filter", "no pre-filter"])
def test_options_reach_the_engine_as_the_command_line_tool_passes_them(options, flags, device,
                                                                        astronaut, tmp_path):
    photo = np.ascontiguousarray(astronaut[200:248, 180:244])
    result = quenza.smooth(photo, device=device, **options)
    np.testing.assert_array_equal(result,
                                  cli_smooth(photo, tmp_path, "--device", device, *flags))
    # The options changed the result: a mix-up that fell back to the defaults
    # would not show otherwise.
    assert not np.array_equal(result, quenza.smooth(photo, device=device))


# The same picture in each dtype accepted: uint16 on its full range (× 257 maps
# 0..255 onto 0..65535), the floats on 0..1 holding exactly the single-precision
# values the engine makes of the bytes.
IN_DTYPE = {
    "uint8": lambda p: p,
    "uint16": lambda p: p.astype(np.uint16) * np.uint16(257),
    "float32": to_unit,
    "float64": lambda p: to_unit(p).astype(np.float64),
}
# How far each dtype's result may be from the float32 result of that picture
# scaled to its range. The others reach the engine as the very same numbers;
# uint16's 0..1 values can differ from the bytes' in the last bit, which moves
# pixels near a threshold: within half a byte's step (257 levels) all the same.
TOLERANCE = {"uint8": 0, "uint16": 128, "float32": 0, "float64": 0}
SHAPES = {
    "grey": lambda p, alpha: grey(p),
    "colour": lambda p, alpha: p,
    "colour and alpha": lambda p, alpha: np.dstack([p, alpha]),
}


def scaled_back(reference, dtype):
    """The float32 result in `dtype`'s range: what each dtype's result should hold."""
    if dtype == "uint8":
        return to_bytes(reference)
    if dtype == "uint16":
        return np.clip(np.rint(reference.astype(np.float64) * 65535), 0, 65535)
    return reference.astype(dtype)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", IN_DTYPE)
def test_every_dtype_and_shape_gives_the_float_result_in_its_own_range(dtype, shape, coffee):
    photo = np.ascontiguousarray(coffee[60:140, 200:300])
    alpha = np.random.default_rng(5).integers(0, 256, photo.shape[:2], np.uint8)
    picture = SHAPES[shape](photo, alpha)
    array = IN_DTYPE[dtype](picture)
    before = array.copy()

    result = quenza.smooth(array, lam=0.04)

    assert result.dtype == array.dtype and result.shape == array.shape
    np.testing.assert_array_equal(array, before)
    colour_part = picture[..., :3] if picture.ndim == 3 else picture
    expected = scaled_back(quenza.smooth(to_unit(colour_part), lam=0.04), dtype)
    got = result[..., :3] if shape == "colour and alpha" else result
    assert np.abs(got.astype(np.float64) - expected).max() <= TOLERANCE[dtype]
    if shape == "colour and alpha":
        # Passed through as given, in the array's own dtype and scale.
        np.testing.assert_array_equal(result[..., 3], array[..., 3])


@pytest.mark.parametrize("dtype", ["uint16", "float64"])
def test_wider_dtypes_keep_detail_bytes_would_lose(dtype):
    # A ramp of 1000 levels across 0..1/16: rounded to bytes it would be 16
    # steps; smoothed lightly in its own dtype it keeps far more levels.
    ramp = np.linspace(0, 1 / 16, 1000)
    image = np.tile(ramp, (24, 1))
    array = np.rint(image * 65535).astype(np.uint16) if dtype == "uint16" else image
    result = quenza.smooth(array, lam=1e-4)
    assert len(np.unique(result[12])) > 200
