"""velmora.batch on dask.distributed: 200 generated walks on a local cluster
of 4 worker processes give the same files, byte for byte, as a sequential
bake, though one worker is killed mid-batch; a bad file, and one whose task
kills every worker that runs it, are reported and the rest are baked; a
second run skips what is up to date and redoes what is
not; the command's summary and exit codes."""

import logging
import os
import pathlib
import signal
import subprocess
import sys
import warnings

import pytest

np = pytest.importorskip("numpy")
velmora = pytest.importorskip("velmora")
pytest.importorskip("velmora._core")
distributed = pytest.importorskip("distributed")

from velmora import batch  # noqa: E402

from test_bake import walk_bvh  # noqa: E402

FILES = 200
BAD = "broken.bvh"


class KillOnce(distributed.WorkerPlugin):
    """Kills its worker's process when the worker starts a task of index
    `after` or later, once in the whole cluster (the marker file says it
    happened)."""

    def __init__(self, marker, after):
        self.marker = marker
        self.after = after

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).startswith("velmora-bake-"):
            return
        if int(str(key).rsplit("-", 1)[1]) < self.after:
            return
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        with open(self.marker, "w") as note:
            note.write(str(os.getpid()))
        os.kill(os.getpid(), signal.SIGKILL)


class KillOn(distributed.WorkerPlugin):
    """Kills its worker's process whenever it starts the task of index `index`."""

    def __init__(self, index):
        self.index = index

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("velmora-bake-"):
            if int(str(key).rsplit("-", 1)[1]) == self.index:
                os.kill(os.getpid(), signal.SIGKILL)


@pytest.fixture(scope="module")
def motions(tmp_path_factory):
    folder = tmp_path_factory.mktemp("motions")
    paths = []
    for i in range(FILES):
        path = folder / f"walk{i:03d}.bvh"
        path.write_text(walk_bvh(i, frames=20 + i % 17, frame_time=1 / 30 if i % 2 else 1 / 60))
        paths.append(str(path))
    bad = folder / BAD
    bad.write_text("HIERARCHY\nROOT Hips\n{\nOFFSET 0 0\n")
    # The bad file in the middle of the batch.
    return paths[: FILES // 2] + [str(bad)] + paths[FILES // 2 :]


@pytest.fixture(scope="module")
def client():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Port .* is already in use")
        cluster = distributed.LocalCluster(
            n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=logging.ERROR
        )
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def contents(folder):
    return {name: (pathlib.Path(folder) / name).read_bytes() for name in sorted(os.listdir(folder))}


def test_batch_equals_a_sequential_bake_though_a_worker_dies(tmp_path, motions, client):
    options = dict(fps=30, mirror=True)
    here = batch.bake_files_here(motions, tmp_path / "here", **options)
    assert len(here.done) == FILES

    marker = str(tmp_path / "killed")
    client.register_worker_plugin(KillOnce(marker, after=FILES // 4), name="kill-once")
    before = set(client.scheduler_info()["workers"])
    summary = batch.bake_files(motions, tmp_path / "there", client, **options)
    assert os.path.exists(marker), "no worker was killed"

    # Every good file done once, the bad one failed with the reader's text, the rest done.
    assert sorted(summary.done) == sorted(p for p in motions if not p.endswith(BAD))
    assert [p for p, _ in summary.failed] == [p for p in motions if p.endswith(BAD)]
    error = summary.failed[0][1]
    assert error.startswith(summary.failed[0][0] + ":5: the file ends in the OFFSET"), error
    assert not summary.ok and summary.skipped == []
    assert contents(tmp_path / "there") == contents(tmp_path / "here")
    assert len(contents(tmp_path / "there")) == FILES  # no temporary files left
    # The dead worker's files went elsewhere; its nanny started a new one.
    assert set(client.scheduler_info()["workers"]) != before

    # Run again: everything up to date is skipped, the bad file fails again.
    again = batch.bake_files(motions, tmp_path / "there", client, **options)
    assert again.done == [] and len(again.skipped) == FILES and len(again.failed) == 1
    assert contents(tmp_path / "there") == contents(tmp_path / "here")


def test_what_is_out_of_date_is_baked_again(tmp_path, motions, client):
    some = [p for p in motions[:6] if not p.endswith(BAD)]
    out = tmp_path / "out"
    assert len(batch.bake_files(some, out, client, fps=30).done) == len(some)
    # A source newer than its result; an interrupted write (a result cut short).
    os.utime(some[0], ns=(os.stat(some[0]).st_mtime_ns + 10**9,) * 2)
    os.utime(batch.output_path(some[0], out), ns=(os.stat(some[0]).st_mtime_ns - 10**9,) * 2)
    cut = pathlib.Path(batch.output_path(some[1], out))
    cut.write_bytes(cut.read_bytes()[:100])
    summary = batch.bake_files(some, out, client, fps=30)
    assert summary.done == some[:2] and summary.skipped == some[2:]
    # Other options: every result again.
    assert batch.bake_files(some, out, client, fps=25).done == some
    assert batch.bake_files(some, out, client, fps=25, mirror=True).done == some
    with np.load(batch.output_path(some[0], out)) as held:
        assert "mirror_rotations" in held.files and held["fps"] == 25
        assert '"fps": 25.0' in str(held["bake_options"])


def test_a_file_that_kills_every_worker_fails_alone(tmp_path, motions, client):
    some = motions[:3]
    client.register_worker_plugin(KillOn(1), name="kill-on-1")
    try:
        summary = batch.bake_files(some, tmp_path / "out", client)
    finally:
        client.unregister_worker_plugin("kill-on-1")
    assert summary.done == [some[0], some[2]]
    assert [p for p, _ in summary.failed] == [some[1]]
    assert summary.failed[0][1].startswith("KilledWorker: "), summary.failed[0][1]


def test_same_names_from_two_folders_are_refused(tmp_path, motions):
    other = tmp_path / "walk000.bvh"
    other.write_text(pathlib.Path(motions[0]).read_text())
    with pytest.raises(ValueError, match="would both write"):
        batch.bake_files_here([motions[0], str(other)], tmp_path / "out")


def test_command(tmp_path, motions):
    env = dict(os.environ)
    some = motions[FILES // 2 - 2 : FILES // 2 + 3]  # four good files and the bad one
    out = tmp_path / "out"
    command = [sys.executable, "-m", "velmora.bake", *some, "--out", str(out)]
    run = subprocess.run(command + ["--workers", "2", "--fps", "20"], capture_output=True, text=True, env=env,
                         timeout=120)
    assert run.returncode == 1, run.stderr
    assert run.stdout.startswith("baked 4, skipped 0, failed 1 (5 files, 2 workers, "), run.stdout
    assert f"velmora.bake: failed: {some[2]}:5: the file ends in the OFFSET" in run.stderr
    good = [p for p in some if not p.endswith(BAD)]
    rerun = subprocess.run([sys.executable, "-m", "velmora.bake", *good, "--out", str(out), "--fps", "20",
                            "--sequential"], capture_output=True, text=True, env=env, timeout=60)
    assert rerun.returncode == 0, rerun.stderr
    assert rerun.stdout.startswith("baked 0, skipped 4, failed 0"), rerun.stdout
    usage = subprocess.run(command + ["--workers", "0"], capture_output=True, text=True, env=env, timeout=60)
    assert usage.returncode == 2 and "--workers must be 1 or more" in usage.stderr
