"""quenza.smooth and Python's threads: the GIL, progress callbacks and stopping a run."""

import contextlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quenza
from conftest import SANITIZED

# A run that goes on for many minutes unless it is stopped: the longest
# schedule the engine accepts for lambda 0.02 (2000 iterations) on a large image.
ENDLESS = {"lam": 0.02, "kappa": 1.008}
SIDE = {"cpu": 2048, "emulated": 512}

# Only guards against hanging, far beyond what a stopped run takes (one step of
# the run after its start) and far short of what an unstopped one would.
GUARD_SECONDS = 600 if SANITIZED else 60


def endless_image(device):
    side = SIDE[device]
    return np.random.default_rng(1).integers(0, 256, (side, side, 3), np.uint8)


class Hung(Exception):
    pass


@contextlib.contextmanager
def hang_guard():
    def hung(signum, frame):
        raise Hung()

    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(GUARD_SECONDS)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def test_other_threads_run_while_a_call_computes(astronaut):
    steps = 0
    stop = False

    def count():
        nonlocal steps
        while not stop:
            steps += 1
            if steps % 100 == 0:
                time.sleep(0)  # lets the calling thread take the GIL back quickly

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = steps
        quenza.smooth(astronaut)
        during = steps - before
    finally:
        stop = True
        counter.join()
    # A call that held the GIL would let the counter run at most between two
    # of its yields, before and after: some hundred steps.
    assert during > 10_000


def test_calls_in_threads_at_once_give_what_they_give_one_after_another(coffee, astronaut):
    photos = [coffee[:200, :300], astronaut[100:300, 100:360], coffee[::-2, ::2], astronaut[300:, 200:]]
    alone = [quenza.smooth(photo) for photo in photos]
    together = [None] * len(photos)
    started = threading.Barrier(len(photos))

    def run(i):
        started.wait()
        together[i] = quenza.smooth(photos[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(photos))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for mine, theirs in zip(together, alone):
        np.testing.assert_array_equal(mine, theirs)


@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "other thread"])
def test_progress_rises_to_one_on_the_calling_thread(astronaut, in_thread):
    seen = []
    caller = []

    def progress(fraction):
        seen.append((fraction, threading.get_ident()))

    def call():
        caller.append(threading.get_ident())
        quenza.smooth(astronaut, kappa=1.5, progress=progress)

    if in_thread:
        thread = threading.Thread(target=call)
        thread.start()
        thread.join()
    else:
        call()
    fractions = [f for f, _ in seen]
    assert fractions == sorted(fractions) and 0 <= fractions[0] < 1  # reported during the run
    assert fractions[-1] == 1.0 and fractions.count(1.0) == 1
    assert {ident for _, ident in seen} == set(caller)


class Stop(Exception):
    pass


@pytest.mark.parametrize("error", [KeyboardInterrupt, Stop])
@pytest.mark.parametrize("device", ["cpu", "emulated"])
def test_an_exception_from_the_progress_callback_stops_the_run(device, error, coffee):
    small = coffee[100:140, 300:360]
    reference = quenza.smooth(small, device=device)
    calls = []

    def progress(fraction):
        calls.append(fraction)
        raise error()

    image = endless_image(device)
    with hang_guard(), pytest.raises(error):
        quenza.smooth(image, device=device, progress=progress, **ENDLESS)
    assert len(calls) == 1
    # The module, and the device's turn, are free for the next call.
    np.testing.assert_array_equal(quenza.smooth(small, device=device), reference)


def test_ctrl_c_stops_a_long_call_and_raises_keyboard_interrupt():
    child = textwrap.dedent(f"""
        import sys
        import numpy as np
        import quenza

        def progress(fraction):
            if not announced:
                announced.append(fraction)
                print("running", flush=True)

        announced = []
        image = np.random.default_rng(1).integers(0, 256, ({SIDE["cpu"]}, {SIDE["cpu"]}, 3),
                                                  np.uint8)
        try:
            quenza.smooth(image, lam={ENDLESS["lam"]}, kappa={ENDLESS["kappa"]}, progress=progress)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
        print(quenza.smooth(np.full((4, 4), 7, np.uint8)).tolist() == [[7] * 4] * 4)
    """)
    process = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert process.stdout.readline() == "running\n"
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=GUARD_SECONDS)
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert out.splitlines() == ["interrupted", "True"]
