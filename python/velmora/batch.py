"""Baking many motion files at once, on the workers of a dask.distributed cluster.

    from velmora.batch import bake_files
    summary = bake_files(paths, "out/", fps=30, mirror=True)
    print(summary)

Each file is one task: it bakes the file (velmora.bake) and writes
OUT_DIR/NAME.npz atomically (velmora.save_npz), NAME being the file's name
without its extension. What a task writes depends on its file and the
options alone, byte for byte, so a task run twice (its worker died, or the
batch was started again) leaves the same file.

A result is up to date, and its file is skipped, when it is newer than its
source, the skeleton and the bone map, and was made with the same options
(recorded in the .npz as `bake_options`). A batch stopped part-way can
therefore be run again and does only the rest. A file that fails is
reported with its error and the others go on.

The paths must name the same files on every worker (one machine, or a
shared file system): tasks carry paths, not bytes.

dask.distributed is imported only when a batch runs.
"""

import dataclasses
import json
import logging
import os
import sys
import tempfile
import time
import uuid
import warnings
import zipfile

# Recorded in every result: a result of another layout is out of date.
_FORMAT = 1


@dataclasses.dataclass
class BatchSummary:
    """What a batch did: each input file in exactly one of done, skipped or failed."""

    done: list = dataclasses.field(default_factory=list)  # paths baked now
    skipped: list = dataclasses.field(default_factory=list)  # paths whose result was up to date
    failed: list = dataclasses.field(default_factory=list)  # (path, error message)
    warnings: list = dataclasses.field(default_factory=list)  # (path, warning text)
    workers: int = 0
    seconds: float = 0.0  # the batch's time, once its workers were ready
    task_seconds: float = 0.0  # the time the workers spent in the batch's tasks, summed
    startup_seconds: float = 0.0  # the time to start (or reach) the workers

    @property
    def ok(self):
        """True when no file failed."""
        return not self.failed

    def __str__(self):
        lines = [f"{path}: {error}" for path, error in self.failed]
        total = len(self.done) + len(self.skipped) + len(self.failed)
        lines.append(
            f"baked {len(self.done)}, skipped {len(self.skipped)}, failed {len(self.failed)} "
            f"({total} files, {self.workers} workers, {self.seconds:.3f} s, {self.task_seconds:.3f} s in tasks; "
            f"workers ready in {self.startup_seconds:.3f} s)"
        )
        return "\n".join(lines)


def output_path(path, out_dir):
    """The result file of `path` in `out_dir`: its name without extension, then .npz."""
    name = os.path.splitext(os.path.basename(os.fspath(path)))[0]
    return os.path.join(os.fspath(out_dir), name + ".npz")


def _options(fps=30, skeleton=None, animation=None, mirror=False, bone_map=None):
    """The bake's options as recorded: files by absolute path, numbers as floats."""
    if isinstance(animation, bool) or not (animation is None or isinstance(animation, (str, int))):
        raise TypeError("animation must be a name (str) or an index (int)")

    def file(path):
        return None if path is None else os.path.abspath(os.fsdecode(path))

    return {
        "format": _FORMAT,
        "fps": float(fps),
        "skeleton": file(skeleton),
        "bone_map": file(bone_map),
        "animation": animation,
        "mirror": bool(mirror),
    }


def _recorded(options):
    return json.dumps(options, sort_keys=True)


def _mtime(path):
    return os.stat(path).st_mtime_ns


def _up_to_date(source, out, options):
    """The time `out` was made when it is newer than everything it was made
    from and was made with `options`, else None."""
    try:
        made = _mtime(out)
        if made <= _mtime(source):
            return None
        for other in (options["skeleton"], options["bone_map"]):
            if other is not None and made <= _mtime(other):
                return None
        import numpy

        with numpy.load(out) as held:
            if "bake_options" in held.files and str(held["bake_options"]) == _recorded(options):
                return made
    except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile):
        pass  # missing, unreadable or cut short: made again
    return None


def _message(error):
    """An exception's message: its first argument when that is a str (velmora's errors carry more)."""
    if error.args and isinstance(error.args[0], str):
        return error.args[0]
    return str(error) or type(error).__name__


def bake_one(path, out, options, started=None):
    """Bakes one file into `out` unless its result is up to date.

    The task of a batch (and what a sequential bake does): returns
    ("done" | "skipped" | "failed", path, error or None, warnings). It raises
    nothing for a file that fails. A result up to date is "skipped" when it
    was there before the batch `started` (a time stamp in nanoseconds of the
    results' file system), and "done" when
    this batch made it: a task is run again when the worker that ran it died
    before its answer reached the scheduler, and finds its own result.
    """
    from velmora import _core

    path = os.path.abspath(os.fsdecode(path))
    made = _up_to_date(path, out, options)
    if made is not None:
        return ("done" if started is not None and made >= started else "skipped", path, None, [])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = _core.bake(
                path,
                fps=options["fps"],
                skeleton=options["skeleton"],
                animation=options["animation"],
                mirror=options["mirror"],
                bone_map=options["bone_map"],
            )
            result["bake_options"] = _recorded(options)
            result["source"] = path
            _core.save_npz(out, result)
        except Exception as error:  # a file that fails is reported, never raised
            return ("failed", path, _message(error), [str(w.message) for w in caught])
    return ("done", path, None, [str(w.message) for w in caught])


def _outputs(paths, out_dir):
    outs = [output_path(p, out_dir) for p in paths]
    seen = {}
    for path, out in zip(paths, outs):
        if out in seen and os.path.abspath(seen[out]) != os.path.abspath(path):
            raise ValueError(f"{seen[out]} and {path} would both write {out}: give them different names")
        seen[out] = path
    return outs


def _remove_debris(outs):
    """Temporary files a worker left when it died while writing."""
    for out in outs:
        folder, name = os.path.split(out)
        try:
            entries = os.listdir(folder or ".")
        except OSError:
            return
        for entry in entries:
            if entry.startswith(name + ".") and len(entry) == len(name) + 7:
                try:
                    os.unlink(os.path.join(folder, entry))
                except OSError:
                    pass


def _file_system_now(folder):
    """The time stamp a file written in `folder` now gets: the clock results
    are compared with (a file system's clock may lag the system's by a tick,
    or be another machine's)."""
    with tempfile.NamedTemporaryFile(dir=folder, prefix=".velmora-batch-") as probe:
        return os.fstat(probe.fileno()).st_mtime_ns


def _warm():
    """Loads the module on a worker before the batch's clock starts."""
    from velmora import _core  # noqa: F401

    return os.getpid()


def _task(path, out, options, started):
    """bake_one and the seconds it took on its worker."""
    clock = time.perf_counter()
    answer = bake_one(path, out, options, started)
    return answer + (time.perf_counter() - clock,)


def _collect(summary, answers):
    for state, path, error, said, *seconds in answers:
        summary.task_seconds += sum(seconds)
        if state == "done":
            summary.done.append(path)
        elif state == "skipped":
            summary.skipped.append(path)
        else:
            summary.failed.append((path, error))
        summary.warnings.extend((path, text) for text in said)


def bake_files(paths, out_dir, client=None, *, workers=None, progress=None, **bake_options):
    """Bakes every file of `paths` into `out_dir`, sharded over a dask cluster's workers.

    client        a dask.distributed Client; None starts a LocalCluster of
                  `workers` processes (default: the machine's cores), one
                  thread each, for this batch alone
    workers       with a client: wait until that many workers are there
    progress      called with each file's (state, path, error) as it ends
    bake_options  fps, skeleton, animation, mirror, bone_map: as velmora.bake

    Returns a BatchSummary. Results already up to date are skipped; a failing
    file is listed in `failed` and does not stop the batch. A worker that dies
    mid-batch loses nothing: the scheduler runs its files again elsewhere.
    """
    options = _options(**bake_options)
    # Each file once, however often it is named.
    paths = list(dict.fromkeys(os.path.abspath(os.fsdecode(p)) for p in paths))
    os.makedirs(out_dir, exist_ok=True)
    outs = _outputs(paths, out_dir)

    from distributed import Client, LocalCluster, as_completed

    started = time.perf_counter()
    cluster = None
    own_client = client is None
    if own_client:
        count = workers or os.cpu_count() or 1
        with warnings.catch_warnings():
            # The scheduler's HTTP server moves to another port when another
            # cluster holds the usual one, and says so; no dashboard is shown.
            warnings.filterwarnings("ignore", message="Port .* is already in use")
            cluster = LocalCluster(
                n_workers=count,
                threads_per_worker=1,
                processes=True,
                dashboard_address=None,
                silence_logs=logging.ERROR,
            )
        client = Client(cluster)
    summary = BatchSummary()
    try:
        client.wait_for_workers(workers or 1)
        try:
            client.run(_warm)
        except Exception as error:
            raise RuntimeError(f"the workers cannot load the velmora module: {_message(error)}") from error
        summary.workers = len(client.scheduler_info()["workers"])
        summary.startup_seconds = time.perf_counter() - started
        clock = time.perf_counter()
        begun = _file_system_now(out_dir)
        # One task a file, under keys of this batch alone: a scheduler that
        # still holds an earlier batch's answers must not hand them out again.
        batch = uuid.uuid4().hex
        futures = client.map(
            _task,
            paths,
            outs,
            options=options,
            started=begun,
            key=[f"velmora-bake-{batch}-{i}" for i in range(len(outs))],
            pure=False,
        )
        index = {future.key: i for i, future in enumerate(futures)}
        answers = []
        for future in as_completed(futures):
            try:
                answer = future.result()
            except Exception as error:
                # The task never answered: its file killed every worker that
                # ran it (dask gives up after a few), or dask failed it.
                answer = ("failed", paths[index[future.key]], f"{type(error).__name__}: {_message(error)}", [])
            answers.append(answer)
            if progress:
                progress(answer[0], answer[1], answer[2])
        summary.seconds = time.perf_counter() - clock
        # In input order, whatever order they ended in.
        order = {p: i for i, p in enumerate(paths)}
        answers.sort(key=lambda a: order[a[1]])
        _collect(summary, answers)
        _remove_debris(outs)
    finally:
        if own_client:
            client.close()
            cluster.close()
    return summary


def bake_files_here(paths, out_dir, **bake_options):
    """The same batch in this process, one file after the other (no dask)."""
    options = _options(**bake_options)
    # Each file once, however often it is named.
    paths = list(dict.fromkeys(os.path.abspath(os.fsdecode(p)) for p in paths))
    os.makedirs(out_dir, exist_ok=True)
    outs = _outputs(paths, out_dir)
    summary = BatchSummary(workers=1)
    clock = time.perf_counter()
    _collect(summary, [_task(p, o, options, None) for p, o in zip(paths, outs)])
    summary.seconds = time.perf_counter() - clock
    return summary


def _animation(text):
    return int(text) if text.isdigit() else text


def main(argv=None):
    """python3 -m velmora.bake FILES... --out DIR [options]: exit 0 when every file is baked or up to date, 1 when any failed."""
    import argparse

    parser = argparse.ArgumentParser(
        prog="python3 -m velmora.bake",
        description="Bake motion files into .npz arrays at one frame rate, on the workers of a dask cluster.",
    )
    parser.add_argument("files", nargs="+", metavar="FILE", help="motion files (X, glTF, BVH, FBX, COLLADA)")
    parser.add_argument("--out", required=True, metavar="DIR", help="folder of the results (NAME.npz per FILE)")
    parser.add_argument(
        "--scheduler", metavar="ADDRESS", help="a dask scheduler's address (tcp://HOST:8786); else a local cluster"
    )
    parser.add_argument(
        "--workers",
        type=int,
        metavar="N",
        help="local worker processes (default: the cores); with --scheduler, wait for N workers",
    )
    parser.add_argument("--fps", type=float, default=30.0, help="frames a second (default 30)")
    parser.add_argument("--skeleton", metavar="FILE", help="retarget onto this file's skeleton")
    parser.add_argument("--bone-map", metavar="FILE", help="with --skeleton: 'TARGET SOURCE' lines overriding the match")
    parser.add_argument("--animation", type=_animation, metavar="NAME|INDEX", help="the animation (default the first)")
    parser.add_argument("--mirror", action="store_true", help="also bake the left-right mirrored motion")
    parser.add_argument("--sequential", action="store_true", help="bake here, one file after another (no dask)")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be 1 or more")
    if args.sequential and args.scheduler:
        parser.error("--sequential and --scheduler exclude each other")

    options = dict(fps=args.fps, skeleton=args.skeleton, animation=args.animation, mirror=args.mirror,
                   bone_map=args.bone_map)
    try:
        if args.sequential:
            summary = bake_files_here(args.files, args.out, **options)
        elif args.scheduler:
            from distributed import Client

            with Client(args.scheduler) as client:
                summary = bake_files(args.files, args.out, client, workers=args.workers, **options)
        else:
            summary = bake_files(args.files, args.out, workers=args.workers, **options)
    except (ValueError, TypeError) as error:
        print(f"velmora.bake: error: {error}", file=sys.stderr)
        return 2
    except (OSError, RuntimeError) as error:  # no scheduler there, workers without the module
        print(f"velmora.bake: error: {error}", file=sys.stderr)
        return 1
    for path, error in summary.failed:
        print(f"velmora.bake: failed: {error}", file=sys.stderr)
    for path, text in summary.warnings:
        print(f"velmora.bake: warning: {text}", file=sys.stderr)
    done = str(summary).splitlines()[-1]
    print(done)
    return 0 if summary.ok else 1
