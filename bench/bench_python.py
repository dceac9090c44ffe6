#!/usr/bin/python3
"""The Python module's cost over the engine, and the batch against quenza-smooth -o.

    /usr/bin/python3 bench/bench_python.py [--build build] [--repeats 7] [--sides 512 1024]
                                           [--photos 16] [--photo-side 512] [--rounds 5]

1. quenza.smooth on a sample photo scaled to each side, against the engine's
   own figure for the same array in the same process: a bare runJob call (with
   its 8-bit conversion), timed in C++ with the GIL released. The two are
   called alternately (and which goes first alternates), so that the host's
   busy spells hit both alike; the figures are medians, and the overhead is the
   median of the ratios of neighbouring calls.
2. python3 -m quenza.batch (its default: threads of its own process) against
   one quenza-smooth -o run on the same folder, both two photos at once and
   timed as commands from start to exit, in turns within each round; the
   ratio is the median of each round's ratio. Beside them, for scale: the
   batch on a folder of one tiny photo (what starting it costs), and the batch
   sent with --scheduler to a Dask cluster of two single-threaded worker
   processes started beforehand on this machine.

Prints figures only; asserts nothing.
"""

import argparse
import contextlib
import logging
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--repeats", type=int, default=7, help="calls of each kind per side")
    parser.add_argument("--sides", type=int, nargs="+", default=[512, 1024])
    parser.add_argument("--photos", type=int, default=16, help="photos in the batch's folder")
    parser.add_argument("--photo-side", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5, help="runs of each batch")
    return parser.parse_args()


def module_overhead(quenza, cv2, sides, repeats):
    photo = cv2.imread(str(ROOT / "samples" / "coffee.png"), cv2.IMREAD_COLOR)
    print(f"quenza.smooth against runJob in C++ (lambda 0.02, kappa 2, coffee.png scaled), "
          f"median of {repeats}")
    print(f"{'side':>6} {'module (s)':>11} {'C++ job (s)':>12} {'overhead':>9}")
    for side in sides:
        image = cv2.resize(photo, (side, side), interpolation=cv2.INTER_CUBIC)
        quenza.smooth(image)  # the first run also starts the engine's helper threads
        module, job, ratios = [], [], []
        for i in range(repeats):
            # Which goes first alternates too: a call can find the memory its
            # predecessor freed still mapped.
            for kind in ("module", "job") if i % 2 == 0 else ("job", "module"):
                if kind == "module":
                    start = time.perf_counter()
                    quenza.smooth(image)
                    module.append(time.perf_counter() - start)
                else:
                    job.extend(quenza._engine._time_job(image, 0.02, 2.0, 1))
            ratios.append(module[-1] / job[-1])
        print(f"{side:>6} {statistics.median(module):>11.3f} {statistics.median(job):>12.3f} "
              f"{(statistics.median(ratios) - 1) * 100:>8.1f}%", flush=True)


def make_photos(cv2, folder, count, side):
    """`count` different photos of side × side, cut and scaled from the samples."""
    sources = [cv2.imread(str(ROOT / "samples" / name), cv2.IMREAD_COLOR)
               for name in ("coffee.png", "astronaut.png")]
    for i in range(count):
        source = sources[i % 2]
        crop = min(source.shape[:2]) * (70 + (i * 7) % 31) // 100
        x = (i * 37) % (source.shape[1] - crop + 1)
        y = (i * 53) % (source.shape[0] - crop + 1)
        photo = cv2.resize(source[y:y + crop, x:x + crop], (side, side),
                           interpolation=cv2.INTER_CUBIC)
        cv2.imwrite(str(folder / f"photo{i:03d}.png"), photo)


def timed(command, environment):
    start = time.perf_counter()
    done = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        print(f"failed ({done.returncode}): {' '.join(command)}\n{done.stderr}", file=sys.stderr)
    return seconds


def batch_against_cli(cv2, build, count, side, rounds):
    environment = dict(os.environ, PYTHONPATH=str(build / "python"))
    cli = str(build / "cli" / "quenza-smooth")
    with tempfile.TemporaryDirectory(prefix="quenza-bench-") as scratch:
        scratch = Path(scratch)
        photos = scratch / "in"
        photos.mkdir()
        make_photos(cv2, photos, count, side)
        tiny = scratch / "tiny"
        tiny.mkdir()
        make_photos(cv2, tiny, 1, 16)
        out = scratch / "out"
        with dask_cluster(scratch) as scheduler:
            kinds = [
                ("quenza-smooth -o", [cli, "--quiet", "-o", str(out), str(photos)]),
                ("quenza.batch", [sys.executable, "-m", "quenza.batch", str(photos), str(out),
                                  "--quiet"]),
                ("quenza.batch, one 16x16 photo", [sys.executable, "-m", "quenza.batch",
                                                   str(tiny), str(out), "--quiet"]),
            ]
            if scheduler:
                kinds.append(("quenza.batch --scheduler", [
                    sys.executable, "-m", "quenza.batch", str(photos), str(out), "--quiet",
                    "--scheduler", scheduler]))
            runs = {name: [] for name, _ in kinds}
            for _ in range(rounds):
                for name, command in kinds:
                    shutil.rmtree(out, ignore_errors=True)
                    runs[name].append(timed(command, environment))
    cli_times = runs["quenza-smooth -o"]
    print(f"\n{count} photos of {side}x{side}, two at once, median of {rounds} rounds, "
          f"commands from start to exit")
    print(f"  {'quenza-smooth -o':<34} {statistics.median(cli_times):7.2f} s")
    for name, _ in kinds[1:]:
        ratios = [mine / theirs for mine, theirs in zip(runs[name], cli_times)]
        print(f"  {name:<34} {statistics.median(runs[name]):7.2f} s"
              + ("" if "one 16x16" in name else f"   ratio {statistics.median(ratios):.2f}"))


@contextlib.contextmanager
def dask_cluster(scratch):
    """A Dask cluster of two single-threaded worker processes on this machine, or
    None without Dask's distributed module."""
    try:
        from distributed import LocalCluster
    except ImportError:
        yield None
        return
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", local_directory=str(scratch / "dask"),
                      silence_logs=logging.ERROR) as cluster:
        yield cluster.scheduler_address


def main():
    args = parse_arguments()
    sys.path.insert(0, str(args.build / "python"))
    # For the Dask workers, which are processes of their own.
    os.environ["PYTHONPATH"] = str(args.build / "python")
    import cv2
    import quenza

    print(f"quenza {quenza.__version__} from {Path(quenza.__file__).parent}, "
          f"{len(os.sched_getaffinity(0))} cores, load average {os.getloadavg()[0]:.1f}")
    module_overhead(quenza, cv2, args.sides, args.repeats)
    batch_against_cli(cv2, args.build, args.photos, args.photo_side, args.rounds)
    print(f"load average now {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
