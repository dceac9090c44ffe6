"""python3 -m quenza.batch: a folder smoothed on a Dask cluster, as quenza-smooth -o does it."""

import logging
import subprocess
import sys

import cv2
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


def run_batch(*args):
    return subprocess.run([sys.executable, "-m", "quenza.batch", *map(str, args)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)


def contents(folder):
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())}


def reports(stderr, program="python3 -m quenza.batch"):
    """The lines a program wrote about photos (not what its libraries log), as
    quenza-smooth would word them, sorted."""
    return sorted(line.replace(f"{program}: ", "quenza-smooth: ")
                  for line in stderr.splitlines() if line.startswith(f"{program}: "))


def test_a_local_cluster_writes_what_the_command_line_tool_writes_and_reports_a_bad_photo(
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
