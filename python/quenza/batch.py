"""Smooths every photo of a folder, here or on a Dask cluster.

    python3 -m quenza.batch INPUT_DIR OUTPUT_DIR [--workers N] [options]
    python3 -m quenza.batch INPUT_DIR OUTPUT_DIR --scheduler ADDRESS [--timeout S] [options]

The photos are the image files directly in INPUT_DIR (hidden files left out),
and their results are named as `quenza-smooth -o OUTPUT_DIR INPUT_DIR` names
them: both rules come from the engine. Each photo is read, smoothed and written
(atomically) as one piece of work.

Without --scheduler the photos are smoothed by threads of this process, --workers
of them at once (the engine releases the GIL and shares the cores among the
runs in progress), which starts at once and needs no Dask. With --scheduler each
photo is one task on an existing Dask cluster, whose workers must be able to
import the same version of quenza and reach both folders under the same
absolute paths; scheduling, retries and distribution are then Dask's. Before
any task is sent, the scheduler must answer and every worker must show that it
can import quenza, all within --timeout seconds; tasks go only to the workers
so checked, so that none is sent to a worker it would kill.

A photo that fails is reported on standard error in one line and the others go
on. Exit status: 0 when every photo was written, 1 when any failed (or none
was found), 2 for a usage error or a cluster that cannot take the work (OUTPUT_DIR
is then not made), 130 or 143 when interrupted by SIGINT or SIGTERM (photos in
progress are stopped and nothing of them is left behind).
"""

import argparse
import concurrent.futures
import os
import signal
import sys
import threading
import time
from typing import Dict, List, Optional, Sequence, Tuple

import quenza
from quenza import _engine

PROGRAM = "python3 -m quenza.batch"
EXIT_FAILED = 1
EXIT_USAGE = 2

Photo = Tuple[str, str, Optional[str]]  # input, output, the problem that keeps it from being smoothed


class Stopped(Exception):
    """Raised inside a run (from its progress callback) to stop it at its next step."""


class Interrupted(BaseException):
    """A stop signal, raised in the main thread wherever it waits."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def smooth_one(input_path: str, output_path: str, options: Dict[str, object],
               overwrite: bool, stop: Optional[threading.Event] = None) -> Optional[str]:
    """One piece of work: smooths one photo from file to file.

    Returns None when the result was written, else the one line that reports
    the photo, worded as quenza-smooth words it. A bad photo is an answer, not
    a failed task: raising would only make Dask retry or give up on it. When
    `stop` is set the run ends at its next step by raising Stopped.
    """
    def progress(_fraction: float) -> None:
        if stop.is_set():
            raise Stopped()

    try:
        quenza.smooth_file(input_path, output_path, overwrite=overwrite,
                           progress=progress if stop is not None else None, **options)
    except FileExistsError:
        return f"'{output_path}' exists already (--overwrite replaces it)"
    except OSError as error:
        if error.errno is not None and error.filename == input_path:
            return f"cannot read '{input_path}': {error.strerror}"
        if error.errno is not None and error.filename == output_path:
            return f"cannot write '{output_path}': {error.strerror}"
        message = str(error)
    except (ValueError, MemoryError, RuntimeError) as error:
        message = str(error)
    else:
        return None
    return message if input_path in message else f"'{input_path}': {message}"


def default_workers() -> int:
    """As many photos at once as quenza-smooth smooths in a batch: 2, or 1 on one core."""
    return _engine._photos_at_once(0, 2)


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    default = _engine._defaults
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Smooths every photo of INPUT_DIR into OUTPUT_DIR by sparse-gradient "
                    "smoothing: on threads of this process, or one task per photo on a Dask "
                    "cluster.",
        epilog="A photo that fails is reported on standard error and the others go on. Exit "
               "status: 0 when every photo was written, 1 when any failed or none was found, "
               "2 for a usage error or a cluster that cannot take the work (OUTPUT_DIR is then "
               "not made), 130 or 143 when interrupted by SIGINT or SIGTERM.")
    parser.add_argument("input_dir", metavar="INPUT_DIR")
    parser.add_argument("output_dir", metavar="OUTPUT_DIR", help="made if missing")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the scheduler of an existing Dask cluster, e.g. tcp://host:8786 "
                             "(default: smooth here, on threads of this process)")
    parser.add_argument("--timeout", metavar="S", type=float, default=10.0,
                        help="with --scheduler: seconds to wait, in all, for the scheduler to "
                             "answer and its workers to show they can run quenza (default "
                             "%(default)g)")
    parser.add_argument("--workers", metavar="N", type=int,
                        help="without --scheduler: photos smoothed at once (default: 2, or 1 "
                             "on one core)")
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

    if args.scheduler is not None and args.workers is not None:
        parser.error("--workers applies only without --scheduler: a cluster has its own workers")
    if args.scheduler is not None and args.scheduler.strip() == "":
        parser.error("--scheduler: an address is needed, e.g. tcp://host:8786")
    if not (args.timeout > 0 and args.timeout < float("inf")):
        parser.error(f"--timeout: {args.timeout:g} is not a number of seconds above 0")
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
         suffix: str) -> Tuple[List[Photo], List[str]]:
    """(input, output, problem) for every photo of the folder in name order, and warnings.

    The engine's batch plan, as quenza-smooth -o makes it: two photos that
    would write one output (photo.png and photo.jpg with --format png) leave
    the later one with a problem instead of replacing the first.
    """
    if not os.path.isdir(input_dir):
        quenza.image_files(input_dir)  # raises OSError, naming the folder and why
    photos, warnings, _stopped = _engine._plan_batch([input_dir], output_dir, format, suffix)
    if len(photos) == 1 and photos[0][1] == "":
        raise OSError(photos[0][2])  # the folder itself could not be read
    return [tuple(photo) for photo in photos], list(warnings)


class Terminal:
    """One-line reports on standard error, and quenza-smooth's progress bar there
    when it is a terminal: [####----] done/total name."""

    WIDTH = 40

    def __init__(self, bar: bool):
        self.bar = bar
        self.drawn = 0
        self.lock = threading.Lock()

    def report(self, message: str) -> None:
        with self.lock:
            self._clear()
            print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)

    def draw(self, done: int, total: int, name: str = "") -> None:
        if not self.bar:
            return
        filled = self.WIDTH * done // max(total, 1)
        if len(name) > 40:
            name = "..." + name[-37:]
        line = f"[{'#' * filled}{'-' * (self.WIDTH - filled)}] {done}/{total} {name}"
        with self.lock:
            sys.stderr.write("\r" + line.ljust(self.drawn))
            sys.stderr.flush()
            self.drawn = len(line)

    def clear(self) -> None:
        with self.lock:
            self._clear()

    def _clear(self) -> None:
        if self.drawn:
            sys.stderr.write("\r" + " " * self.drawn + "\r")
            sys.stderr.flush()
            self.drawn = 0


class ClusterRefused(Exception):
    """The cluster cannot take the work: the one line that says why."""


def smooth_here(to_run: List[Tuple[str, str]], options: Dict[str, object],
                args: argparse.Namespace, terminal: Terminal) -> Dict[str, str]:
    """Smooths the photos on threads of this process; the reports of those that failed.

    The engine releases the GIL and shares its helper threads among the runs
    in progress, as quenza-smooth's batch does in its one process. On a stop
    signal the runs in progress are asked to stop at their next step, the rest
    are never started, and Interrupted is raised once every thread is done.
    """
    stop = threading.Event()
    at_once = _engine._photos_at_once(args.workers, len(to_run))
    reports: Dict[str, str] = {}
    pool = concurrent.futures.ThreadPoolExecutor(at_once, thread_name_prefix="quenza-batch")
    try:
        pending = {pool.submit(smooth_one, source, target, options, args.overwrite, stop): source
                   for source, target in to_run}
        done = 0
        while pending:
            terminal.draw(done, len(to_run), next(iter(pending.values())))
            # Short waits, so that a signal is taken at once in this thread.
            finished, _ = concurrent.futures.wait(pending, timeout=0.1,
                                                  return_when=concurrent.futures.FIRST_COMPLETED)
            for future in finished:
                source = pending.pop(future)
                done += 1
                outcome = future.result()
                if outcome is not None:
                    reports[source] = outcome
        terminal.clear()
        return reports
    except BaseException:
        stop.set()
        raise
    finally:
        # Waits for the runs in progress (stopped, when stop is set) and
        # drops those not started.
        pool.shutdown(wait=True, cancel_futures=True)
        terminal.clear()


# Evaluated on each worker by the built-in eval, which every worker can
# unpickle: quenza's version there, None when it has no quenza, or the
# exception its import raises. Nothing of this program is sent.
WORKER_CHECK = ("(lambda util: util.find_spec('quenza') and __import__('quenza').__version__)"
                "(__import__('importlib.util').util)")


def connect(address: str, timeout: float):
    """A client of the scheduler at `address`, or ClusterRefused."""
    import asyncio

    try:
        from distributed import Client
        from distributed.comm import connect as open_comm
    except ImportError:
        raise ClusterRefused("--scheduler needs Dask's distributed module (Debian: "
                             "python3-distributed)") from None

    # The address is tried first on a comm of its own: a Client that cannot
    # connect complains again, at length, when it is collected.
    async def reach() -> None:
        comm = await open_comm(address, timeout=timeout)
        await comm.close()

    try:
        asyncio.run(reach())
    except ValueError as error:
        raise ClusterRefused(f"--scheduler: '{address}' is not a scheduler's address: "
                             f"{error}") from None
    except (OSError, asyncio.TimeoutError) as error:
        raise ClusterRefused(f"no scheduler answered at '{address}' within {timeout:g} s "
                             f"({error})") from None
    try:
        return Client(address, timeout=timeout, set_as_default=False)
    except (OSError, ValueError, asyncio.TimeoutError) as error:
        raise ClusterRefused(f"cannot connect to the scheduler at '{address}': {error}") from None


def check_workers(client, address: str, deadline: float) -> List[str]:
    """The workers, every one of which can import this version of quenza; else ClusterRefused."""
    try:
        client.wait_for_workers(1, timeout=max(deadline - time.monotonic(), 0.1))
    except (TimeoutError, OSError) as error:
        raise ClusterRefused(f"the scheduler at '{address}' has no workers "
                             f"({type(error).__name__}: {error})") from None

    # client.run has no time-out of its own: it waits on a thread of its own.
    answers: Dict[str, object] = {}
    failure: List[BaseException] = []

    def ask() -> None:
        try:
            answers.update(client.run(eval, WORKER_CHECK, on_error="return"))
        except BaseException as error:  # handed to the main thread
            failure.append(error)

    asking = threading.Thread(target=ask, daemon=True)
    asking.start()
    asking.join(max(deadline - time.monotonic(), 0.1))
    if asking.is_alive():
        raise ClusterRefused(f"the workers of '{address}' did not say within the time-out "
                             f"whether they can import quenza")
    if failure:
        raise ClusterRefused(f"cannot ask the workers of '{address}' whether they can import "
                             f"quenza: {failure[0]}")
    wrong = []
    for worker, answer in sorted(answers.items()):
        if answer is None:
            wrong.append(f"{worker} has no module named 'quenza'")
        elif isinstance(answer, BaseException):
            wrong.append(f"{worker} cannot import quenza ({type(answer).__name__}: {answer})")
        elif answer != quenza.__version__:
            wrong.append(f"{worker} has quenza {answer}")
    if wrong or not answers:
        raise ClusterRefused(f"sent nothing to '{address}': this is quenza "
                             f"{quenza.__version__}, and " + "; ".join(wrong or ["no worker answered"]))
    return sorted(answers)


def smooth_on_cluster(client, workers: List[str], to_run: List[Tuple[str, str]],
                      options: Dict[str, object], args: argparse.Namespace,
                      terminal: Terminal) -> Dict[str, str]:
    """One task per photo on the checked workers; the reports of those that failed."""
    # Tasks get absolute paths, since a worker's working folder is its own.
    sources = [os.path.abspath(source) for source, _ in to_run]
    targets = [os.path.abspath(target) for _, target in to_run]
    futures = client.map(smooth_one, sources, targets, options=options,
                         overwrite=args.overwrite, pure=False, workers=workers,
                         allow_other_workers=False)
    reports: Dict[str, str] = {}
    try:
        checked = time.monotonic()
        while True:
            done = sum(future.done() for future in futures)
            terminal.draw(done, len(futures))
            if done == len(futures):
                break
            time.sleep(0.1)
            # Tasks wait for the checked workers only: should all of those
            # leave, they would wait for ever.
            if time.monotonic() - checked > 2:
                checked = time.monotonic()
                if not set(workers) & set(client.scheduler_info()["workers"]):
                    raise ClusterRefused(f"the workers of '{args.scheduler}' that were checked "
                                         f"have all left; the photos not done were not smoothed")
        terminal.clear()
        for (source, target), future in zip(to_run, futures):
            try:
                outcome = future.result()
            except Exception as error:  # the task itself failed: lost for good
                outcome = f"'{source}': {type(error).__name__}: {error}"
            if outcome is not None:
                reports[source] = outcome.replace(os.path.abspath(source), source) \
                                         .replace(os.path.abspath(target), target)
        return reports
    except BaseException:
        client.cancel(futures)
        raise


def run(args: argparse.Namespace, terminal: Terminal) -> int:
    try:
        photos, warnings = plan(args.input_dir, args.output_dir, args.format, args.suffix)
    except OSError as error:
        terminal.report(str(error))
        return EXIT_FAILED
    for warning in warnings:
        terminal.report(f"warning: {warning}")
    if not photos:
        terminal.report(f"found no image files to smooth in '{args.input_dir}'")
        return EXIT_FAILED
    if args.scheduler is None:
        available = quenza.devices()  # each call probes for a card
        if args.device not in available:
            terminal.report(f"the device '{args.device}' is not available on this machine "
                            f"(available: {', '.join(available)})")
            return EXIT_FAILED

    options = {"lam": args.lam, "kappa": args.kappa, "bilateral": args.bilateral,
               "sigma_s": args.sigma_s, "sigma_r": args.sigma_r, "device": args.device}
    to_run = [(source, target) for source, target, problem in photos if problem is None]
    reports = {source: problem for source, _, problem in photos if problem is not None}

    client = None
    try:
        if to_run and args.scheduler is not None:
            # The cluster is asked before OUTPUT_DIR is made: a refusal leaves nothing.
            deadline = time.monotonic() + args.timeout
            client = connect(args.scheduler, args.timeout)
            workers = check_workers(client, args.scheduler, deadline)
        try:
            os.makedirs(args.output_dir, exist_ok=True)
        except OSError as error:
            terminal.report(f"cannot make the folder '{args.output_dir}': "
                            f"{error.strerror or error}")
            return EXIT_FAILED
        if to_run:
            if client is None:
                reports.update(smooth_here(to_run, options, args, terminal))
            else:
                reports.update(smooth_on_cluster(client, workers, to_run, options, args,
                                                 terminal))
    except ClusterRefused as refusal:
        terminal.report(str(refusal))
        return EXIT_USAGE
    finally:
        if client is not None:
            client.close()

    failed = False
    for source, _, _ in photos:
        if source in reports:
            terminal.report(reports[source])
            failed = True
    return EXIT_FAILED if failed else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    terminal = Terminal(not args.quiet and sys.stderr.isatty())

    # SIGINT and SIGTERM alike: raised in this thread wherever it waits, they
    # stop the work in progress and leave nothing half done. A second one
    # while stopping ends the process at once.
    def interrupted(signum, _frame):
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        raise Interrupted(signum)

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    if args.scheduler is not None:
        import logging

        # Standard error is for the photos that failed. On a busy machine
        # Dask's client logs warnings about its own connections, and at its
        # close errors of internal futures that timed out; by then every
        # photo's outcome is known, and real failures reach this program as
        # exceptions.
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        return run(args, terminal)
    except Interrupted as signalled:
        terminal.clear()
        return 128 + signalled.signum


if __name__ == "__main__":
    sys.exit(main())
