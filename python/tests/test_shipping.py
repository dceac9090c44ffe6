"""quenza's functions as other processes receive them: pickled by name, through a
process pool, Dask's client.map and dask.array's map_blocks; and as help() and
editors show them."""

import inspect
import logging
import multiprocessing
import pickle
import re
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import quenza

PUBLIC = [quenza.smooth, quenza.smooth_file, quenza.devices, quenza.image_files,
          quenza.result_file_name]


@pytest.fixture(scope="module")
def frames(coffee, astronaut):
    """Three different small frames of one size, and what smooth makes of each here."""
    stack = np.stack([coffee[40:104, 100:180], astronaut[200:264, 150:230],
                      coffee[300:364, 20:100]])
    return stack, [quenza.smooth(frame, lam=0.05) for frame in stack]


@pytest.mark.parametrize("function", PUBLIC, ids=lambda f: f.__name__)
def test_functions_pickle_by_name(function):
    assert pickle.loads(pickle.dumps(function)) is function


@pytest.mark.parametrize("function", PUBLIC, ids=lambda f: f.__name__)
def test_help_shows_the_signature_parameters_and_what_is_raised(function):
    assert function.__module__ == "quenza"
    signature = inspect.signature(function)
    doc = inspect.getdoc(function)
    for name, parameter in signature.parameters.items():
        assert re.search(rf"\b{name}\b", doc), f"{name} is not described"
        if parameter.default is not parameter.empty and parameter.default not in ("", None):
            assert repr(parameter.default).strip("'") in doc, f"{name}'s default is not given"
    assert "Raises" in doc


def smooth_lightly(frame):
    return quenza.smooth(frame, lam=0.05)


@pytest.mark.parametrize("start", ["spawn", "fork"])
def test_a_process_pool_smooths_as_this_process_does(frames, start):
    stack, expected = frames
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context(start)) as pool:
        # quenza.smooth itself, and a function of this module that calls it.
        plain = list(pool.map(quenza.smooth, stack, [0.05] * len(stack)))
        wrapped = list(pool.map(smooth_lightly, stack))
    for got in (plain, wrapped):
        assert len(got) == len(expected)
        for mine, theirs in zip(got, expected):
            np.testing.assert_array_equal(mine, theirs)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as connected:
        yield connected


# Debian's tornado and distributed disagree on the event loop; nothing here to fix.
@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_client_map_sends_smooth_to_a_worker_process(client, frames):
    stack, expected = frames
    futures = client.map(quenza.smooth, list(stack), lam=0.05)
    for got, theirs in zip(client.gather(futures), expected):
        np.testing.assert_array_equal(got, theirs)
    # It ran elsewhere: the worker is another process.
    assert set(client.run(lambda: __import__("os").getpid()).values()) != {
        __import__("os").getpid()}


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
# The threads' case runs while the module's client is open, which Dask warns of.
@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler:UserWarning")
@pytest.mark.parametrize("where", ["threads here", "the cluster"])
def test_map_blocks_smooths_a_stack_one_frame_per_block(request, frames, where):
    da = pytest.importorskip("dask.array")
    stack, expected = frames
    lazy = da.from_array(stack, chunks=(1, *stack.shape[1:]))
    smoothed = lazy.map_blocks(lambda block: quenza.smooth(block[0], lam=0.05)[np.newaxis],
                               dtype=stack.dtype)
    if where == "threads here":
        result = smoothed.compute(scheduler="threads")
    else:
        result = request.getfixturevalue("client").compute(smoothed).result()
    assert result.shape == stack.shape and result.dtype == stack.dtype
    for got, theirs in zip(result, expected):
        np.testing.assert_array_equal(got, theirs)
