"""A user can always stop a call: Ctrl-C (SIGINT) ends a running search or a long
evaluation with KeyboardInterrupt soon after it arrives, a signal handler that returns
lets the call go on as if nothing happened, and the objects stay usable. Each case
runs in a forked child (childcall), so that signals and a hang stay there."""

import logging
import os
import signal
import sys
import threading
import time

import pytest

import quorvane as qv
from childcall import run_call
from conftest import A, B, F, OP, SANITIZER, SEARCHES

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from examples import make_task  # noqa: E402


# How long after the signal the call may still run: the poll comes every 20 ms, and
# the states the search made are freed before the exception leaves it.
GRACE = 0.6 * (4 if SANITIZER else 1)
DELAY = 0.3


def plan_and_stats(result):
    plan, stats = result
    return (None if plan is None else [a.idx for a in plan]), stats


class Endless:
    """Fluents b0..b(n-1) that any action sets or clears, and p and q: the goal is p and
    q, and setting one clears the other, though every relaxation reaches both. Every
    search runs until it is stopped, until the last action, which sets both at once,
    joins the relevant actions: then every search finds it at once."""

    def __init__(self, n=24):
        actions, events = [], {}

        def add(cond, effects):
            a = A(len(actions))
            actions.append(a)
            ev = qv.Event(a, 0, cond, [], [], [qv.Effect(f, [B(v)]) for f, v in effects])
            events[a] = [(qv.Timing(True, 0), ev)]

        for i in range(n):
            add([F(i), OP("not", [0])], [(i, True)])
            add([F(i)], [(i, False)])
        p, q = n, n + 1
        add([B(True)], [(p, True), (q, False)])
        add([B(True)], [(q, True), (p, False)])
        add([B(True)], [(p, True), (q, True)])
        fluents = n + 2
        goal = [F(p), F(q), OP("and", [0, 1])]
        self.ss = qv.SearchSpace([None] * len(actions), events, actions, None, None, None, [B(False)] * fluents,
                                 goal)
        self.h = qv.Heuristic.hmax(actions, ["bool"] * fluents, {}, events, goal, False, False, False)
        self.all_actions = actions
        self.short = {name: plan_and_stats(search(self.ss, self.h)) for name, search in SEARCHES.items()}
        self.ss.relevant_actions = actions[:-1]

    def then_as_usual(self, name):
        """A short search on the same objects gives its usual answer."""
        self.ss.relevant_actions = self.all_actions
        try:
            assert plan_and_stats(SEARCHES[name](self.ss, self.h)) == self.short[name]
        finally:
            self.ss.relevant_actions = self.all_actions[:-1]


def endless_explicit_hmax():
    """x := x + 1, and y that action 0 clears for good; explicit hmax's goal is y or
    x <= -1. At the initial state y holds (value 0); from the state without y the rounds
    never end on their own."""
    I = qv.make_int_constant_node
    effects = [[qv.Effect(1, [B(False)])], [qv.Effect(0, [F(0), I(1), OP("+", [0, 1])])]]
    actions = [A(0), A(1)]
    events = {a: [(qv.Timing(True, 0), qv.Event(a, 0, [B(True)], [], [], e))] for a, e in zip(actions, effects)}
    goal = [F(1), F(0), I(-1), OP("<=", [1, 2]), OP("or", [0, 3])]
    ss = qv.SearchSpace([None] * 2, events, actions, None, None, None, [I(0), B(True)], goal)
    return ss, qv.Heuristic.hmax_explicit(actions, ["int", "bool"], {}, events, goal, False, False, False)


def sigint_after(delay):
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def interrupted(call):
    """Runs `call` with a SIGINT after DELAY; asserts that KeyboardInterrupt ends it in time."""
    timer = sigint_after(DELAY)
    began = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        late = time.monotonic() - began - DELAY
        assert late < GRACE, f"KeyboardInterrupt came {late:.3f} s after the signal"
    else:
        raise AssertionError("the call ended without KeyboardInterrupt")
    finally:
        timer.cancel()


@pytest.mark.parametrize("timeout", [None, 60.0], ids=["no time-out", "a time-out"])
@pytest.mark.parametrize("name", SEARCHES)
def test_ctrl_c_ends_a_search_and_the_objects_stay_usable(name, timeout):
    endless = Endless()

    def call():
        for _ in range(2):
            interrupted(lambda: SEARCHES[name](endless.ss, endless.h, timeout=timeout))
            endless.then_as_usual(name)

    outcome = run_call(call)
    assert outcome.ok, outcome


def test_ctrl_c_ends_a_long_explicit_hmax_evaluation():
    ss, h = endless_explicit_hmax()
    start = ss.initial_state()
    without_y = ss.get_successor_state(start, A(0))

    def call():
        for _ in range(2):
            interrupted(lambda: h.eval(without_y, ss))
            # The same heuristic goes on: nothing of the interrupted rounds is left in it.
            assert h.eval(start, ss) == 0.0

    outcome = run_call(call)
    assert outcome.ok, outcome


def test_an_interrupt_wins_over_a_time_out_that_passes_meanwhile():
    endless = Endless()
    margin = 0.005  # within one poll interval (20 ms): most often the signal is seen only with the time-out

    def attempt():
        """KeyboardInterrupt or TimeoutError, and whether the signal went out before the
        time-out could have passed (the search starts after `began`)."""
        sent = []
        # The time is read once the signal is out: read before, a thread put aside
        # between the two would count a late signal as sent in time.
        timer = threading.Timer(DELAY, lambda: (os.kill(os.getpid(), signal.SIGINT), sent.append(time.monotonic())))
        began = time.monotonic()
        timer.start()
        try:
            qv.astar_search(endless.ss, endless.h, timeout=DELAY + margin)
        except (KeyboardInterrupt, TimeoutError) as e:
            outcome = type(e)
        finally:
            # A signal that comes after the search has ended may be handled while waiting
            # here: the timer has sent it, and its time is read below.
            while timer.is_alive():
                try:
                    timer.join()
                except KeyboardInterrupt:
                    pass
        # A handler call still due after a lost race must not hit the next attempt.
        try:
            time.sleep(0.05)
        except KeyboardInterrupt:
            pass
        return outcome, sent[0] < began + DELAY + margin

    def call():
        # On a loaded machine the timer thread may send the signal late; such a run
        # shows nothing, and is tried again. One sent in time must always win.
        for _ in range(10):
            outcome, in_time = attempt()
            if in_time:
                assert outcome is KeyboardInterrupt
                return
        raise AssertionError("the signal never went out before the time-out")

    outcome = run_call(call)
    assert outcome.ok, outcome


# A task that takes the search a while and has a known answer.
TIMED = {
    "bfs": (lambda t: qv.bfs_search(t.search_space()), "blocksworld-random", 6),
    "astar": (lambda t: qv.astar_search(t.search_space(), t.heuristic("hmax")), "blocksworld-random", 7),
    "temporal gbfs": (lambda t: qv.gbfs_search(t.search_space(), t.heuristic("hff")), "temporal", 20),
}


@pytest.mark.parametrize("name", TIMED)
def test_a_handler_that_returns_lets_the_search_go_on_as_if_nothing_happened(name):
    run, task_name, size = TIMED[name]
    task = make_task(task_name, size)
    expected = plan_and_stats(run(task))

    def call():
        calls = []
        previous = signal.signal(signal.SIGINT, lambda signum, frame: calls.append(time.monotonic()))
        stop = threading.Event()

        def keep_signalling():
            while not stop.wait(0.01):
                os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=keep_signalling)
        sender.start()
        try:
            result = plan_and_stats(run(task))
            ended = time.monotonic()
        finally:
            stop.set()
            sender.join()
            signal.signal(signal.SIGINT, previous)
        assert result == expected
        # The handler ran while the search did, not only once it returned.
        assert calls and calls[0] < ended, calls

    outcome = run_call(call)
    assert outcome.ok, outcome


class Stop(BaseException):
    pass


class RaisingHandler(logging.Handler):
    def emit(self, record):
        raise Stop(record.getMessage())


def test_what_a_logging_handler_raises_ends_the_search_unchanged():
    logger = logging.getLogger("quorvane_base.search")
    endless = Endless()

    def call():
        handler = RaisingHandler()
        logger.addHandler(handler)
        try:
            qv.astar_search(endless.ss, endless.h)
        except Stop as e:
            assert str(e).startswith("wastar_search: weight=0.5"), str(e)
        else:
            raise AssertionError("the handler's exception was dropped")
        finally:
            logger.removeHandler(handler)
        endless.then_as_usual("astar")

    outcome = run_call(call)
    assert outcome.ok, outcome
