"""examples/many_tasks.py: a batch of tasks solved on a thread pool, on a process pool
and on a Dask cluster gets the plans that a plain loop gets, and no worker process is
left behind."""

import os
import pickle
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import quorvane as qv  # noqa: E402

from examples import make_task  # noqa: E402
from examples.many_tasks import FAMILIES, batch, in_a_loop, on_dask, on_processes, on_threads  # noqa: E402
from examples.run import replay  # noqa: E402

JOBS = batch(2 * len(FAMILIES), 2)  # every family at two sizes


@pytest.fixture(scope="module")
def expected():
    outcomes = in_a_loop(JOBS)
    # Plans worth comparing: every task solved, each plan reaching its own task's goal.
    for job, (plan, stats) in zip(JOBS, outcomes):
        assert plan, (job, stats)
        replay(make_task(job.family, job.size), [qv.Action(i) for i in plan])
    return outcomes


def children():
    """The processes this one started that are still there, but multiprocessing's
    resource tracker, which serves a process until it ends."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:  # it ended meanwhile
            continue
        if parent == os.getpid() and "multiprocessing.resource_tracker" not in command:
            out.append(f"{pid}: {command}")
    return out


def on_dask_cluster(jobs, workers):
    pytest.importorskip("distributed", reason="Dask runs the example's cluster: pip install 'dask[distributed]'")
    return on_dask(jobs, workers)


WAYS = {"threads": on_threads, "processes": on_processes, "dask": on_dask_cluster}


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_every_way_gets_the_plans_of_a_plain_loop(way, expected):
    before = children()
    assert way(JOBS, 2) == expected
    assert children() == before


def test_the_module_objects_do_not_pickle():
    # Why a job travels as its description and each worker builds its own task.
    task = make_task("gripper", 1)
    for obj in (task.search_space(), task.heuristic("hff"), task.actions[0]):
        with pytest.raises(TypeError):
            pickle.dumps(obj)


def test_the_command_line_runs_the_batch_every_way():
    pytest.importorskip("distributed", reason="Dask runs the example's cluster: pip install 'dask[distributed]'")
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "many_tasks.py"), "--count", "4",
                          "--size", "2", "--workers", "2"], capture_output=True, text=True, timeout=120, cwd="/")
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == ["loop", "2 threads", "2 processes", "dask, 2 workers"]
    assert all(line.endswith("the same plans") for line in lines[1:]), out.stdout
