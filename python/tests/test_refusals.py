"""What quenza.smooth refuses, with which exception, and in whose words."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quenza
from conftest import SANITIZED, run_cli

ACCEPTED = (r"uint8, uint16, float32 or float64.*\(H, W\) for grey, \(H, W, 3\).*B, G, R"
            r".*\(H, W, 4\)")

BAD_ARRAYS = [
    # Another shape or dtype: TypeError naming both, and the shapes accepted.
    ("five channels", np.zeros((8, 8, 5), np.uint8), TypeError, ACCEPTED + ".*uint8 and shape \\(8, 8, 5\\)"),
    ("two channels", np.zeros((8, 8, 2), np.float32), TypeError, ACCEPTED + ".*shape \\(8, 8, 2\\)"),
    ("one channel axis", np.zeros((8, 8, 1), np.uint8), TypeError, ACCEPTED + ".*\\(8, 8, 1\\)"),
    ("four dimensions", np.zeros((2, 8, 8, 3), np.uint8), TypeError, ACCEPTED + ".*\\(2, 8, 8, 3\\)"),
    ("one dimension", np.zeros(8, np.uint8), TypeError, ACCEPTED + ".*\\(8,\\)"),
    ("a scalar", np.array(3, np.uint8), TypeError, ACCEPTED + ".*shape \\(\\)"),
    ("int16", np.zeros((8, 8, 3), np.int16), TypeError, ACCEPTED + ".*dtype int16"),
    ("uint32", np.zeros((8, 8), np.uint32), TypeError, ACCEPTED + ".*dtype uint32"),
    ("float16", np.zeros((8, 8, 3), np.float16), TypeError, ACCEPTED + ".*dtype float16"),
    ("complex64", np.zeros((8, 8), np.complex64), TypeError, ACCEPTED + ".*dtype complex64"),
    ("int8", np.zeros((8, 8), np.int8), TypeError, ACCEPTED + ".*dtype int8"),
    ("bool", np.zeros((8, 8), bool), TypeError, ACCEPTED + ".*dtype bool"),
    ("big-endian float32", np.zeros((8, 8), ">f4"), TypeError, ACCEPTED + ".*dtype >f4"),
    ("big-endian uint16", np.zeros((8, 8, 4), ">u2"), TypeError, ACCEPTED + ".*dtype >u2"),
    ("a list", [[0] * 8] * 8, TypeError, ACCEPTED + ".*list"),
    # The right form, but nothing to smooth or values that are no numbers.
    ("no rows", np.zeros((0, 8, 3), np.uint8), ValueError, ACCEPTED + ".*empty"),
    ("no columns", np.zeros((8, 0), np.float32), ValueError, ACCEPTED + ".*empty"),
    ("no columns, alpha", np.zeros((8, 0, 4), np.uint16), ValueError, ACCEPTED + ".*empty"),
    ("NaN", np.full((8, 8), np.nan, np.float32), ValueError, "not finite"),
    ("NaN in float64", np.pad(np.full((1, 1, 3), np.nan), ((3, 3), (3, 3), (0, 0))),
     ValueError, "not finite"),
    ("infinity", np.pad(np.full((1, 1, 3), np.inf, np.float32), ((3, 3), (3, 3), (0, 0))),
     ValueError, "not finite"),
    # Finite in float64, but not in the single precision the engine works in.
    ("float64 beyond single precision", np.full((8, 8, 4), 1e300), ValueError, "not finite"),
]


@pytest.mark.parametrize("image", [np.full((64, 64, 2), 7, np.uint8), np.full((64, 64), 7, np.int64)],
                         ids=["two channels", "int64"])
def test_a_refusal_names_the_array_but_does_not_print_it(image):
    with pytest.raises(TypeError) as refused:
        quenza.smooth(image)
    message = str(refused.value)
    assert f"dtype {image.dtype} and shape {image.shape}" in message
    assert "array(" not in message and "7, 7" not in message and "\n" not in message


@pytest.mark.parametrize("image,error,message", [case[1:] for case in BAD_ARRAYS],
                         ids=[case[0] for case in BAD_ARRAYS])
def test_arrays_other_than_photos_are_refused_saying_what_is_accepted(image, error, message):
    with pytest.raises(error, match=message):
        quenza.smooth(image)


# quenza-smooth's option for each keyword, and for each field the engine names.
OPTION = {"lam": "--lambda", "kappa": "--kappa", "sigma_s": "--sigma-s", "sigma_r": "--sigma-r"}
FIELD_OPTION = {"lambda": "--lambda", "kappa": "--kappa", "sigma_s": "--sigma-s", "sigma_r": "--sigma-r"}

# Refusals the engine's rules make: the module must give the engine's text, the
# one quenza-smooth gives after its option's name.
ENGINE_REFUSALS = [
    ({"lam": 0.0}, "lambda"),
    ({"lam": -1.0}, "lambda"),
    ({"lam": 100000.0}, "lambda"),
    ({"kappa": 1.0}, "kappa"),
    ({"kappa": 1.001}, "kappa"),  # a schedule too long: names the smallest kappa accepted
    ({"lam": 0.5, "kappa": 1.0001}, "kappa"),
    ({"sigma_s": -1.0, "bilateral": True}, "sigma_s"),
    ({"sigma_r": -0.5}, "sigma_r"),  # checked with the pre-filter off too
]


@pytest.mark.parametrize("parameters,field", ENGINE_REFUSALS,
                         ids=[str(p) for p, _ in ENGINE_REFUSALS])
def test_refused_parameters_raise_value_error_in_the_engines_words(parameters, field):
    with pytest.raises(ValueError) as refused:
        quenza.smooth(np.zeros((8, 8, 3), np.uint8), **parameters)
    name, _, text = str(refused.value).partition(" ")
    assert name == field

    flags = [f for key, value in parameters.items() if key in OPTION for f in (OPTION[key], repr(value))]
    flags += ["--bilateral"] if parameters.get("bilateral") else []
    cli = run_cli(*flags, "in.png", "out.png")
    assert cli.returncode == 2
    assert f"quenza-smooth: {FIELD_OPTION[field]} {text}\n" in cli.stderr


MODULE_REFUSALS = [
    ({"lam": float("nan")}, ValueError, "^lambda must lie between 0 and 100000"),
    ({"kappa": float("inf")}, ValueError, "^kappa must be a finite number above 1, got inf"),
    ({"sigma_r": float("nan")}, ValueError, "^sigma_r must be a finite number of at least 0"),
    ({"lam": 1e-60}, ValueError, "^lambda 1e-60 is out of the range of single precision"),
    ({"sigma_s": 1e40}, ValueError, "^sigma_s 1e\\+40 is out of the range of single precision"),
    ({"device": "tpu"}, ValueError, "^device 'tpu' is not one of cpu, gpu, emulated"),
    ({"lam": "0.02"}, TypeError, "lam"),
    ({"progress": 3}, TypeError, "progress"),
    ({"kappa": None}, TypeError, "^kappa must be a number, not NoneType"),
    ({"bilateral": "no"}, TypeError, "^bilateral must be True or False, not str"),
    ({"device": b"cpu"}, TypeError, "^device must be a str, not bytes"),
]


@pytest.mark.parametrize("parameters,error,message", MODULE_REFUSALS,
                         ids=[str(p) for p, _, _ in MODULE_REFUSALS])
def test_values_python_can_pass_but_the_engine_cannot_take_are_refused(parameters, error, message):
    with pytest.raises(error, match=message):
        quenza.smooth(np.zeros((8, 8, 3), np.uint8), **parameters)


@pytest.mark.skipif("gpu" in quenza.devices(), reason="this machine has a usable card")
def test_a_missing_card_raises_runtime_error_with_the_engines_reason(coffee, tmp_path):
    with pytest.raises(RuntimeError) as failed:
        quenza.smooth(coffee[:16, :16], device="gpu")
    cli = run_cli("--device", "gpu", tmp_path / "in.png", tmp_path / "out.png")
    assert cli.returncode == 1
    assert str(failed.value) and str(failed.value) in cli.stderr


def test_devices_offer_the_cpu_first_and_the_emulated_device():
    offered = quenza.devices()
    assert offered[0] == "cpu" and "emulated" in offered


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than the limit")
def test_running_out_of_memory_raises_memory_error_and_leaves_the_module_usable():
    # The run needs gigabytes; the process may have one more than it has mapped
    # already. In a child, so that the limit binds nothing else.
    child = textwrap.dedent("""
        import resource
        import numpy as np
        import quenza

        small = np.arange(48, dtype=np.uint8).reshape(6, 8)
        before = quenza.smooth(small)
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = mapped * 1024 + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            quenza.smooth(np.zeros((8192, 8192), np.uint8))
        except MemoryError as error:
            print("MemoryError:", error)
        assert (quenza.smooth(small) == before).all()
        print("usable")
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["MemoryError: not enough memory to smooth this image",
                                        "usable"]
