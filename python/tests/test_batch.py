"""python3 -m quenza.batch: a folder smoothed here or on a Dask cluster, as
quenza-smooth -o does it, and a cluster that cannot take the work left unharmed."""

import json
import logging
import os
import signal
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

from conftest import run_cli


@pytest.fixture
def folder(coffee, astronaut, tmp_path):
    """Three small photos, and what a batch leaves alone: a hidden photo, a text
    file, a subfolder with a photo in it."""
    photos = tmp_path / "in"
    (photos / "inner").mkdir(parents=True)
    cv2.imwrite(str(photos / "coffee.png"), coffee[100:164, 200:280])
    cv2.imwrite(str(photos / "astronaut.jpg"), astronaut[150:214, 200:264])
    cv2.imwrite(str(photos / "grey.png"), cv2.cvtColor(coffee[20:70, 30:90], cv2.COLOR_BGR2GRAY))
    cv2.imwrite(str(photos / ".hidden.png"), coffee[:16, :16])
    cv2.imwrite(str(photos / "inner" / "deep.png"), coffee[:16, :16])
    (photos / "notes.txt").write_text("not a photo")
    return photos


def batch_command(*args):
    return [sys.executable, "-m", "quenza.batch", *map(str, args)]


def run_batch(*args):
    return subprocess.run(batch_command(*args), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=600)


def contents(folder):
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())}


def reports(stderr, program="python3 -m quenza.batch"):
    """The lines a program wrote about photos (not what its libraries log), as
    quenza-smooth would word them, sorted."""
    return sorted(line.replace(f"{program}: ", "quenza-smooth: ")
                  for line in stderr.splitlines() if line.startswith(f"{program}: "))


def test_smoothing_here_writes_what_the_command_line_tool_writes_and_reports_a_bad_photo(
        folder, tmp_path):
    (folder / "broken.png").write_text("not an image")
    options = ["--lambda", "0.05", "--format", "png", "--suffix", "_flat"]

    ours = run_batch(folder, tmp_path / "dask", "--workers", "2", *options)
    theirs = run_cli("-o", tmp_path / "cli", *options, folder)

    assert (ours.returncode, theirs.returncode) == (1, 1)
    assert sorted(contents(tmp_path / "dask")) == [
        "astronaut_flat.png", "coffee_flat.png", "grey_flat.png"]
    assert contents(tmp_path / "dask") == contents(tmp_path / "cli")
    assert len(reports(ours.stderr)) == 1 and "broken.png" in reports(ours.stderr)[0]
    assert reports(ours.stderr) == reports(theirs.stderr, "quenza-smooth")


# Debian's tornado and distributed disagree on the event loop; nothing here to fix.
@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_an_existing_cluster_leaves_existing_outputs_alone_unless_told(folder, tmp_path):
    from distributed import LocalCluster

    reference = tmp_path / "cli"
    assert run_cli("-o", reference, folder).returncode == 0
    out = tmp_path / "out"
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
                      local_directory=str(tmp_path / "scratch")) as cluster:
        first = run_batch(folder, out, "--scheduler", cluster.scheduler_address)
        assert (first.returncode, reports(first.stderr)) == (0, [])
        assert contents(out) == contents(reference)

        (out / "coffee.png").write_bytes(b"older")
        again = run_batch(folder, out, "--scheduler", cluster.scheduler_address)
        assert again.returncode == 1
        assert (out / "coffee.png").read_bytes() == b"older"
        cli_again = run_cli("-o", reference, folder)
        assert len(reports(again.stderr)) == 3
        assert reports(again.stderr) == reports(
            cli_again.stderr.replace(str(reference), str(out)), "quenza-smooth")

        replaced = run_batch(folder, out, "--scheduler", cluster.scheduler_address, "--overwrite")
        assert (replaced.returncode, reports(replaced.stderr)) == (0, [])
        assert contents(out) == contents(reference)


@pytest.mark.parametrize("arguments,message", [
    (["--kappa", "1"], "--kappa must be a finite number above 1, got 1"),
    (["--sigma-r", "-1"], "--sigma-r must be a finite number of at least 0"),
    (["--format", "a/b"], "--format: 'a/b' is not a file extension"),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "--workers applies only"),
])
def test_usage_errors_stop_before_any_cluster_starts(folder, tmp_path, arguments, message):
    done = run_batch(folder, tmp_path / "out", *arguments)
    assert done.returncode == 2
    assert message in done.stderr
    assert not (tmp_path / "out").exists()


def test_two_photos_for_one_output_write_the_first_and_refuse_the_second(folder, tmp_path):
    # coffee.jpg sorts before coffee.png; with --format png both would be coffee.png.
    cv2.imwrite(str(folder / "coffee.jpg"), cv2.imread(str(folder / "astronaut.jpg")))
    ours = run_batch(folder, tmp_path / "dask", "--format", "png")
    theirs = run_cli("-o", tmp_path / "cli", "--format", "png", folder)

    assert (ours.returncode, theirs.returncode) == (1, 1)
    assert contents(tmp_path / "dask") == contents(tmp_path / "cli")
    first = cv2.imread(str(tmp_path / "cli" / "coffee.png"))
    assert first.shape == cv2.imread(str(folder / "coffee.jpg")).shape != cv2.imread(
        str(folder / "coffee.png")).shape  # written from the first photo
    [line] = reports(ours.stderr)
    assert "coffee.png" in line and line == reports(
        theirs.stderr.replace(str(tmp_path / "cli"), str(tmp_path / "dask")), "quenza-smooth")[0]


# --- A cluster that cannot take the work -----------------------------------------

TIMEOUT = 3
# What a refusal may take beyond --timeout: starting Python and importing Dask
# on a busy machine. Far less than the half minute of Dask's own time-out, which
# is what a batch that ignored --timeout would wait.
SLACK = 20


@pytest.fixture(scope="module")
def bare_cluster(tmp_path_factory):
    """A scheduler with one worker that cannot import quenza (its PYTHONPATH lacks
    the build folder), each a process of its own as on a shared cluster."""
    folder = tmp_path_factory.mktemp("cluster")
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    started = []

    def start(*command):
        process = subprocess.Popen([sys.executable, "-m", *command], cwd=folder, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=open(folder / f"{command[0]}.log", "w"))
        started.append(process)
        return process

    try:
        start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
              "--no-dashboard", "--scheduler-file", folder / "scheduler.json")
        deadline = time.monotonic() + 120
        while not (folder / "scheduler.json").exists():
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.2)
        time.sleep(0.5)  # written whole
        address = json.loads((folder / "scheduler.json").read_text())["address"]
        yield address, folder, start
    finally:
        for process in reversed(started):
            process.terminate()
        for process in reversed(started):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def worker_addresses(address):
    from distributed import Client

    with Client(address, timeout=30, set_as_default=False) as client:
        return set(client.scheduler_info()["workers"])


def no_scheduler(cluster):
    return "tcp://127.0.0.1:1", "no scheduler answered at 'tcp://127.0.0.1:1' within 3 s"


def unknown_scheme(cluster):
    return "nonsense://x", "'nonsense://x' is not a scheduler's address: unknown address scheme"


def no_port(cluster):
    return "127.0.0.1", "'127.0.0.1' is not a scheduler's address: missing port number"


def no_workers(cluster):
    address, _, _ = cluster
    assert not worker_addresses(address)
    return address, f"the scheduler at '{address}' has no workers"


def worker_without_quenza(cluster):
    address, folder, start = cluster
    worker = start("distributed.cli.dask_worker", "--scheduler-file", folder / "scheduler.json",
                   "--nthreads", "1", "--no-dashboard")
    deadline = time.monotonic() + 120
    while not worker_addresses(address):
        assert worker.poll() is None and time.monotonic() < deadline, "the worker did not start"
        time.sleep(0.5)
    return address, "has no module named 'quenza'"


# In this order: the cluster gets its worker only for the last case.
REFUSALS = [no_scheduler, unknown_scheme, no_port, no_workers, worker_without_quenza]


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
@pytest.mark.parametrize("situation", REFUSALS, ids=lambda f: f.__name__.replace("_", " "))
def test_a_cluster_that_cannot_take_the_work_gets_none_and_stays_as_it_was(
        situation, bare_cluster, folder, tmp_path):
    address, expected = situation(bare_cluster)
    workers_before = worker_addresses(bare_cluster[0])
    out = tmp_path / "out"

    start = time.monotonic()
    done = run_batch(folder, out, "--scheduler", address, "--timeout", TIMEOUT)
    seconds = time.monotonic() - start

    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("python3 -m quenza.batch: ")
    assert expected in done.stderr
    assert seconds < TIMEOUT + SLACK
    assert not out.exists()
    # Every worker is still there, alive: nothing was sent that could kill it.
    assert worker_addresses(bare_cluster[0]) == workers_before


# --- Stopping --------------------------------------------------------------------

@pytest.mark.parametrize("signum,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["SIGINT", "SIGTERM"])
def test_a_stop_signal_ends_the_runs_in_progress_and_leaves_nothing_behind(signum, status,
                                                                           tmp_path):
    photos = tmp_path / "in"
    photos.mkdir()
    noise = np.random.default_rng(1)
    for i in range(3):
        cv2.imwrite(str(photos / f"photo{i}.png"), noise.integers(0, 256, (1024, 1024, 3), np.uint8))
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    out = tmp_path / "out"
    # The longest schedule the engine takes for lambda 0.02: minutes per photo.
    batch = subprocess.Popen(batch_command(photos, out, "--kappa", "1.008", "--quiet"),
                             env=dict(os.environ, TMPDIR=str(scratch)), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not out.exists():  # made just before the first photo starts
            assert batch.poll() is None and time.monotonic() < deadline, batch.stderr.read()
            time.sleep(0.05)
        time.sleep(1)  # into the runs
        batch.send_signal(signum)
        _, stderr = batch.communicate(timeout=60)
    finally:
        batch.kill()
        batch.wait()
    assert batch.returncode == status, stderr
    assert stderr == ""
    assert list(out.iterdir()) == [] and list(scratch.iterdir()) == []
