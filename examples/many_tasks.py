"""Solving a batch of tasks three ways: on threads, on processes, on a Dask cluster.

    python3 examples/many_tasks.py [--count N] [--size N] [--workers N]

Every way solves the same batch of generated tasks (as a plain loop does) and gets the
same plans, which the script checks:

- on a thread pool: a search releases the interpreter lock, so searches on threads run
  side by side;
- on a process pool: the module's objects do not pickle, so a job travels as its
  description (a `Job`) and each worker builds its own task from it; only plain data (the
  plan's action indices and the statistics) comes back;
- on a Dask cluster (`dask.distributed`), for when one machine is not enough: the same
  jobs go to the cluster's workers. Here the cluster is a local one of worker processes,
  started for the run; `Client("tcp://HOST:8786")` reaches one that spans machines.
  Dask is needed only here (pip install "dask[distributed]").
"""

from __future__ import annotations

import argparse
import importlib.util
import multiprocessing
import os
import sys
import time
from collections.abc import Callable, Sequence
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from dataclasses import dataclass

if __package__ in (None, ""):  # run as a script: make the examples package importable
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from examples import make_task  # noqa: E402
from examples.run import solve  # noqa: E402

# (action indices of the plan, or None without a plan; the search's statistics)
Outcome = tuple[list[int] | None, dict[str, str]]

# The batch cycles through these task families, each a size larger every round.
FAMILIES = ("blocksworld-random", "logistics", "gripper", "temporal")


@dataclass(frozen=True)
class Job:
    """One task to solve, described by plain values that pickle: the generator's name and
    size (see `python3 -m examples --help`), the search and the heuristic."""

    family: str
    size: int
    search: str = "gbfs"
    heuristic: str = "hff"


def batch(count: int, first_size: int) -> list[Job]:
    return [Job(FAMILIES[i % len(FAMILIES)], first_size + i // len(FAMILIES)) for i in range(count)]


def solve_job(job: Job) -> Outcome:
    """Builds the job's task and solves it, in whichever thread or process runs it."""
    plan, stats, _ = solve(make_task(job.family, job.size), job.search, job.heuristic)
    return (None if plan is None else [action.idx for action in plan]), stats


def in_a_loop(jobs: Sequence[Job]) -> list[Outcome]:
    return [solve_job(job) for job in jobs]


def on_threads(jobs: Sequence[Job], workers: int) -> list[Outcome]:
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(solve_job, jobs))


def on_processes(jobs: Sequence[Job], workers: int) -> list[Outcome]:
    # Fresh interpreters rather than forks: a fork copies a process that may run threads
    # (a thread pool's, say), and a lock one of them held stays locked in the child. A
    # started process inherits the environment and sys.path.
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        return list(pool.map(solve_job, jobs))


def on_dask(jobs: Sequence[Job], workers: int) -> list[Outcome]:
    """On a local Dask cluster of `workers` worker processes, one thread each, started
    for this call and closed after it."""
    from dask.distributed import Client, LocalCluster

    # Dask's constructors carry no annotations.
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                           dashboard_address=None)
    with cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        return list(client.gather(client.map(solve_job, jobs, pure=False)))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--count", type=int, default=12, help="tasks in the batch (default: 12)")
    parser.add_argument("--size", type=int, default=12, help="size of the first tasks (default: 12)")
    parser.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1),
                        help="threads, processes or Dask workers (default: up to 4)")
    args = parser.parse_args(argv)
    if args.count < 1 or args.size < 2 or args.workers < 1:
        parser.error("--count and --workers must be at least 1, --size at least 2")

    jobs = batch(args.count, args.size)
    ways: list[tuple[str, Callable[[], list[Outcome]]]] = [
        ("loop", lambda: in_a_loop(jobs)),
        (f"{args.workers} threads", lambda: on_threads(jobs, args.workers)),
        (f"{args.workers} processes", lambda: on_processes(jobs, args.workers)),
    ]
    with_dask = importlib.util.find_spec("distributed") is not None
    if with_dask:
        ways.append((f"dask, {args.workers} workers", lambda: on_dask(jobs, args.workers)))
    expected: list[Outcome] | None = None
    for name, run in ways:
        began = time.perf_counter()
        outcomes = run()
        seconds = time.perf_counter() - began
        solved = sum(plan is not None for plan, _ in outcomes)
        same = expected is None or outcomes == expected
        print(f"{name}: {len(jobs)} tasks, {solved} solved, in {seconds:.2f} s"
              + ("" if expected is None else ", the same plans" if same else ", OTHER PLANS"))
        if not same:
            return 1
        if expected is None:
            expected = outcomes
    if not with_dask:
        print('dask: skipped, not installed (pip install "dask[distributed]")')
    return 0


if __name__ == "__main__":
    sys.exit(main())
