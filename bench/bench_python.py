#!/usr/bin/python3
"""The Python module's cost over the engine, and the Dask batch against quenza-smooth -o.

    /usr/bin/python3 bench/bench_python.py [--build build] [--repeats 7] [--sides 512 1024]
                                           [--photos 32] [--photo-side 1024] [--rounds 3]

1. quenza.smooth on a sample photo scaled to each side, against the engine's
   own figure for the same array in the same process: a bare runJob call (with
   its 8-bit conversion), timed in C++ with the GIL released. The two are
   called alternately (and which goes first alternates), so that the host's
   busy spells hit both alike; the figures are medians, and the overhead is the
   median of the ratios of neighbouring calls.
2. python3 -m quenza.batch on a local cluster (2 workers) against one
   quenza-smooth -o run (2 photos at once) on the same folder, alternately,
   both as commands from start to exit. The cluster's start and stop is timed
   apart, on a folder of one tiny photo.

Prints figures only; asserts nothing.
"""

import argparse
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
    parser.add_argument("--photos", type=int, default=32, help="photos in the batch's folder")
    parser.add_argument("--photo-side", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3, help="runs of each batch")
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
        runs = {"quenza-smooth -o": [], "quenza.batch": [], "cluster alone": []}
        for _ in range(rounds):
            for name, command, folder in [
                    ("quenza-smooth -o", [cli, "--quiet", "-o", str(out), str(photos)], photos),
                    ("quenza.batch", [sys.executable, "-m", "quenza.batch", str(photos),
                                      str(out), "--workers", "2", "--quiet"], photos),
                    ("cluster alone", [sys.executable, "-m", "quenza.batch", str(tiny),
                                       str(out), "--workers", "2", "--quiet"], tiny)]:
                shutil.rmtree(out, ignore_errors=True)
                runs[name].append(timed(command, environment))
    cli_time = statistics.median(runs["quenza-smooth -o"])
    dask_time = statistics.median(runs["quenza.batch"])
    cluster = statistics.median(runs["cluster alone"])
    print(f"\n{count} photos of {side}x{side}, median of {rounds} runs, commands from start to exit")
    print(f"  quenza-smooth -o (2 at once)       {cli_time:8.2f} s")
    print(f"  python3 -m quenza.batch --workers 2 {dask_time:7.2f} s   ratio {dask_time / cli_time:.2f}")
    print(f"    of which the local cluster's start and stop (one 16x16 photo) {cluster:.2f} s;")
    print(f"    without it: {dask_time - cluster:.2f} s, ratio {(dask_time - cluster) / cli_time:.2f}")


def main():
    args = parse_arguments()
    sys.path.insert(0, str(args.build / "python"))
    import cv2
    import quenza

    print(f"quenza {quenza.__version__} from {Path(quenza.__file__).parent}, "
          f"{len(os.sched_getaffinity(0))} cores, load average {os.getloadavg()[0]:.1f}")
    module_overhead(quenza, cv2, args.sides, args.repeats)
    batch_against_cli(cv2, args.build, args.photos, args.photo_side, args.rounds)
    print(f"load average now {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
