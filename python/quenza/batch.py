"""Smooths every photo of a folder on a Dask cluster.

    python3 -m quenza.batch INPUT_DIR OUTPUT_DIR [--scheduler ADDRESS] [--workers N] [options]

The photos are the image files directly in INPUT_DIR (hidden files left out),
and their results are named as `quenza-smooth -o OUTPUT_DIR INPUT_DIR` names
them: both rules come from the engine. Each photo is one task that reads,
smooths and writes it (the write is atomic), so a task whose worker is lost is
simply run again elsewhere; scheduling, retries and distribution are Dask's.
With --scheduler the tasks go to an existing cluster, whose workers must be
able to import quenza and reach both folders under the same absolute paths;
without it a local cluster of --workers processes is started on this machine.

A photo that fails is reported on standard error in one line and the others go
on. Exit status: 0 when every photo was written, 1 when any failed (or none
was found), 2 for a usage error, 130 when interrupted.
"""

import argparse
import contextlib
import logging
import os
import sys
import tempfile
from typing import Dict, List, Optional, Sequence, Tuple

import quenza
from quenza import _engine

PROGRAM = "python3 -m quenza.batch"


def smooth_one(input_path: str, output_path: str, options: Dict[str, object],
               overwrite: bool) -> Optional[str]:
    """One task: smooths one photo from file to file on a worker.

    Returns None when the result was written, else the one line that reports
    the photo. A bad photo is an answer, not a failed task: raising would only
    make Dask retry or give up on it.
    """
    try:
        quenza.smooth_file(input_path, output_path, overwrite=overwrite, **options)
    except FileExistsError:
        return f"'{output_path}' exists already (--overwrite replaces it)"
    except (OSError, ValueError, MemoryError, RuntimeError) as error:
        message = str(error)
        return message if input_path in message else f"'{input_path}': {message}"
    return None


def default_workers() -> int:
    """As many photos at once as quenza-smooth smooths in a batch: 2, or 1 on one core."""
    return _engine._photos_at_once(0, 2)


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    default = _engine._defaults
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Smooths every photo of INPUT_DIR into OUTPUT_DIR by sparse-gradient "
                    "smoothing, one Dask task per photo.",
        epilog="A photo that fails is reported on standard error and the others go on. Exit "
               "status: 0 when every photo was written, 1 when any failed or none was found, "
               "2 for a usage error, 130 when interrupted.")
    parser.add_argument("input_dir", metavar="INPUT_DIR")
    parser.add_argument("output_dir", metavar="OUTPUT_DIR", help="made if missing")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the scheduler of an existing Dask cluster, e.g. tcp://host:8786 "
                             "(default: start a local cluster)")
    parser.add_argument("--workers", metavar="N", type=int,
                        help="worker processes of the local cluster (default: 2, or 1 on one "
                             "core)")
    parser.add_argument("--lambda", dest="lam", metavar="L", type=float, default=default["lam"],
                        help="smoothing weight, 0 < L < 100000 (default %(default)g); larger "
                             "values give fewer, flatter regions")
    parser.add_argument("--kappa", metavar="K", type=float, default=default["kappa"],
                        help="updating weight, K > 1 (default %(default)g); smaller is slower "
                             "and finer")
    parser.add_argument("--bilateral", action="store_true", default=default["bilateral"],
                        help="run the bilateral pre-filter first")
    parser.add_argument("--sigma-s", metavar="S", type=float, default=default["sigma_s"],
                        help="pre-filter spatial deviation in pixels, S >= 0 (default %(default)g)")
    parser.add_argument("--sigma-r", metavar="R", type=float, default=default["sigma_r"],
                        help="pre-filter range deviation on the 0..1 scale, R >= 0 "
                             "(default %(default)g)")
    parser.add_argument("--device", metavar="D", default=default["device"],
                        help="where to smooth: cpu, gpu (an NVIDIA card) or emulated (the card's "
                             "computation emulated on the CPU; slow) (default %(default)s)")
    parser.add_argument("--format", metavar="EXT", default="",
                        help="output format, e.g. png or jpg (default: the input's own where it "
                             "can be written, else png)")
    parser.add_argument("--suffix", metavar="TEXT", default="",
                        help="add TEXT to each output name's stem")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace outputs that exist (by default they are left alone and "
                             "count as failures)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)

    if args.scheduler and args.workers is not None:
        parser.error("--workers applies only to the local cluster, not with --scheduler")
    if args.workers is None:
        args.workers = default_workers()
    elif not 1 <= args.workers <= 256:
        parser.error(f"--workers: {args.workers} is not a whole number from 1 to 256")
    args.format = args.format[1:] if args.format.startswith(".") else args.format
    if "/" in args.format or (args.format == "" and parser_given(argv, "--format")):
        parser.error(f"--format: '{args.format}' is not a file extension")
    if "/" in args.suffix:
        parser.error(f"--suffix: '{args.suffix}' may not contain '/'")
    problem = _engine._parameter_problem(args.lam, args.kappa, args.bilateral, args.sigma_s,
                                         args.sigma_r)
    if problem:
        field, text = problem
        parser.error(f"--{field.replace('_', '-')} {text}")
    if args.device not in ("cpu", "gpu", "emulated"):
        parser.error(f"--device: '{args.device}' is not one of cpu, gpu, emulated")
    return args


def parser_given(argv: Sequence[str], option: str) -> bool:
    return any(arg == option or arg.startswith(option + "=") for arg in argv)


def plan(input_dir: str, output_dir: str, format: str,
         suffix: str) -> List[Tuple[str, str, Optional[str]]]:
    """(input, output, problem) for every photo of the folder, in name order.

    The engine's batch plan, as quenza-smooth -o makes it: two photos that
    would write one output (photo.png and photo.jpg with --format png) leave
    the later one with a problem instead of replacing the first.
    """
    quenza.image_files(input_dir)  # raises OSError, naming the folder, when it cannot be read
    photos, _warnings, _stopped = _engine._plan_batch([input_dir], output_dir, format, suffix)
    if len(photos) == 1 and photos[0][1] == "":
        raise OSError(photos[0][2])  # the folder itself could not be read
    return [tuple(photo) for photo in photos]


@contextlib.contextmanager
def dask_client(args: argparse.Namespace):
    """A client of the cluster named by --scheduler, or of a local one made for this run."""
    from distributed import Client, LocalCluster

    if args.scheduler:
        with Client(args.scheduler) as client:
            yield client
        return
    # The local cluster listens on the loopback interface only, its web server
    # on a free port rather than the usual fixed one (other clusters may run
    # here), and it keeps its scratch files in a folder removed afterwards.
    with tempfile.TemporaryDirectory(prefix="quenza-dask-") as scratch, \
            LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                         host="127.0.0.1", dashboard_address="127.0.0.1:0",
                         local_directory=scratch, silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        yield client


def run(args: argparse.Namespace) -> int:
    def report(message: str) -> None:
        print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)

    try:
        os.makedirs(args.output_dir, exist_ok=True)
        photos = plan(args.input_dir, args.output_dir, args.format, args.suffix)
    except OSError as error:
        report(str(error))
        return 1
    if not photos:
        report(f"found no image files to smooth in '{args.input_dir}'")
        return 1
    if not args.scheduler:
        available = quenza.devices()  # each call probes for a card
        if args.device not in available:
            report(f"the device '{args.device}' is not available on this machine "
                   f"(available: {', '.join(available)})")
            return 1

    options = {"lam": args.lam, "kappa": args.kappa, "bilateral": args.bilateral,
               "sigma_s": args.sigma_s, "sigma_r": args.sigma_r, "device": args.device}
    failed = False
    # Tasks get absolute paths, since a worker's working folder is its own; the
    # reports name the files as the command line did.
    to_run = [(source, target) for source, target, problem in photos if problem is None]
    reports = {source: problem for source, _, problem in photos if problem is not None}
    if to_run:
        from distributed import progress, wait

        with dask_client(args) as client:
            futures = client.map(smooth_one, [os.path.abspath(source) for source, _ in to_run],
                                 [os.path.abspath(target) for _, target in to_run],
                                 options=options, overwrite=args.overwrite, pure=False)
            try:
                if sys.stdout.isatty() and not args.quiet:
                    progress(futures)  # draws until all are done, then clears its line
                wait(futures)
                for (source, target), future in zip(to_run, futures):
                    try:
                        outcome = future.result()
                    except Exception as error:  # the task itself failed: lost for good
                        outcome = f"'{source}': {type(error).__name__}: {error}"
                    if outcome is not None:
                        reports[source] = outcome.replace(os.path.abspath(source), source) \
                                                 .replace(os.path.abspath(target), target)
            except KeyboardInterrupt:
                client.cancel(futures)
                raise
    for source, _, _ in photos:
        if source in reports:
            report(reports[source])
            failed = True
    return 1 if failed else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    # Standard error is for the photos that failed. On a busy machine Dask's
    # client logs warnings about its own connections, and at its close errors
    # of internal futures that timed out; by then every photo's outcome is
    # known, and real failures reach this program as exceptions.
    logging.getLogger("distributed").setLevel(logging.ERROR)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        return run(args)
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
