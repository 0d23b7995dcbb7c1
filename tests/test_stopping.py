"""A user can always stop a call: Ctrl-C (SIGINT) ends a running search or a long
evaluation with KeyboardInterrupt soon after it arrives, a signal handler that returns
lets the call go on as if nothing happened, and the objects stay usable. Each case
runs in a forked child (childcall), so that signals and a hang stay there."""

import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quorvane as qv
from childcall import run_call
from conftest import A, B, F, HEURISTIC_SEARCHES, OP, SANITIZER, SEARCHES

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
        # A signal sent after the time-out ended the search (a lost race), and a handler
        # call still due, must hit neither the wait for the sender nor the next attempt.
        try:
            timer.join()
            time.sleep(0.05)
        except KeyboardInterrupt:
            timer.join()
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


# Neither search ends on gripper, which has cycles: in the time given each holds over a
# gigabyte when the time-out comes (millions of states on the depth-first stack, tens of
# millions in the breadth-first store), which took the caller 0.1 to 0.4 s to free. Each
# runs in a process of its own, which has freed nothing before.
FILLING = {"dfs": 1.5, "bfs": 3.0}
FILL = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, sys.argv[3])
    import quorvane as qv
    from examples import make_task

    search, timeout = getattr(qv, sys.argv[1] + "_search"), float(sys.argv[2])
    ss = make_task("gripper", 6).search_space()
    for limit in (timeout, 0.1):
        began = time.monotonic()
        try:
            search(ss, timeout=limit)
        except TimeoutError:
            print(time.monotonic() - began - limit)
    """
)
# The engine returns within a few milliseconds; sanitized builds run everything slower.
PROMPT = 0.05 * (4 if SANITIZER else 1)


@pytest.mark.parametrize("name", FILLING)
def test_a_search_stopped_while_it_holds_many_states_returns_at_once(name):
    run = subprocess.run([sys.executable, "-c", FILL, name, str(FILLING[name]), ROOT], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0 and not run.stderr, run.stderr
    # Both searches ran into their time-outs; the second, on the same objects, after the
    # first had let go of what it held.
    late, _ = map(float, run.stdout.split())
    assert late < PROMPT, f"returned {late:.3f} s after the time-out"


# --- limits inside the work: a stop waits for no whole expansion, evaluation or construction


def fan(n):
    """n actions, each applicable once from the start (it sets a fluent of its own, which
    its condition wants false), and a goal no action reaches: each expansion of the
    start generates n successors."""
    actions, events = [], {}
    for i in range(n):
        a = A(i)
        actions.append(a)
        events[a] = [(qv.Timing(True, 0), qv.Event(a, 0, [F(i), OP("not", [0])], [], [], [qv.Effect(i, [B(True)])]))]
    ss = qv.SearchSpace([None] * n, events, actions, None, None, None, [B(False)] * (n + 1), [F(n)])
    return ss


@pytest.mark.parametrize("name", HEURISTIC_SEARCHES)
def test_a_time_out_waits_for_one_call_of_a_slow_custom_heuristic(name):
    # Forty successors of 50 ms each: checked once per expansion, the limit of 0.2 s
    # was seen after all of them (2 s and more).
    ss = fan(40)
    call_s, timeout = 0.05, 0.2
    h = qv.Heuristic.custom(lambda state: time.sleep(call_s) or 1.0, False)
    began = time.monotonic()
    with pytest.raises(TimeoutError):
        SEARCHES[name](ss, h, timeout=timeout)
    late = time.monotonic() - began - timeout
    assert late < call_s + GRACE, f"TimeoutError came {late:.3f} s after the limit"


class WideOr:
    """Fluents g0..g(n-1), each set by an action that needs q, and `done`, set by an
    action whose condition is the disjunction of all the g, or by one that needs x. hff,
    hadd and hmax cost that disjunction again each time one more g is reached: from a
    state with q, an evaluation takes n rounds over n leaves (seconds); without q no g
    is reached, and an evaluation is quick."""

    def __init__(self, n=30000):
        actions, events = [], {}
        q, x, done = n, n + 1, n + 2

        def add(cond, fluent):
            a = A(len(actions))
            actions.append(a)
            events[a] = [(qv.Timing(True, 0), qv.Event(a, 0, cond, [], [], [qv.Effect(fluent, [B(True)])]))]

        for i in range(n):
            add([F(q)], i)
        add([F(i) for i in range(n)] + [OP("or", list(range(n)))], done)
        add([F(x)], done)
        self.actions, self.events, self.goal = actions, events, [F(done)]
        self.fluents = n + 3
        init = [B(False)] * self.fluents
        init[q] = B(True)
        self.ss = qv.SearchSpace([None] * len(actions), events, actions, None, None, None, init, self.goal)
        self.long = self.ss.initial_state()
        # Quick evaluations: x holds (value 1); nothing holds (a dead end); g0 holds (1).
        self.quick = []
        for held in (x, None, 0):
            values = [B(False)] * self.fluents
            if held is not None:
                values[held] = B(True)
            self.quick.append(self.ss.initial_state(values))

    def heuristic(self, kind, caching=False):
        return getattr(qv.Heuristic, kind)(self.actions, ["bool"] * self.fluents, {}, self.events, self.goal,
                                           caching, caching, False)

    def quick_values(self, h):
        return [h.eval(s, self.ss) for s in self.quick]


RELAXATIONS = ["hff", "hadd", "hmax"]


@pytest.fixture(scope="module")
def wide_or():
    return WideOr()


@pytest.mark.parametrize("caching", [False, True], ids=["no caches", "caches"])
@pytest.mark.parametrize("kind", RELAXATIONS)
def test_ctrl_c_ends_a_long_relaxed_evaluation_and_the_heuristic_stays_right(wide_or, kind, caching):
    h = wide_or.heuristic(kind, caching)
    expected = wide_or.quick_values(wide_or.heuristic(kind))
    assert expected[0] == 1.0 and expected[1] is None

    def call():
        interrupted(lambda: h.eval(wide_or.long, wide_or.ss))
        # The workspace the evaluation was stopped in, and the caches, give what a new
        # heuristic gives, for the quick states and for the one stopped.
        assert wide_or.quick_values(h) == expected
        if caching:
            assert h.eval(wide_or.long, wide_or.ss) == wide_or.heuristic(kind).eval(wide_or.long, wide_or.ss)

    outcome = run_call(call, timeout=120)
    assert outcome.ok, outcome


@pytest.mark.parametrize("kind", RELAXATIONS)
def test_a_time_out_ends_a_long_relaxed_evaluation_inside_a_search(wide_or, kind):
    h = wide_or.heuristic(kind)
    timeout = DELAY

    def call():
        began = time.monotonic()
        try:
            qv.astar_search(wide_or.ss, h, timeout=timeout)
        except TimeoutError:
            late = time.monotonic() - began - timeout
            assert late < GRACE, f"TimeoutError came {late:.3f} s after the limit"
        else:
            raise AssertionError("the search ended without TimeoutError")
        assert wide_or.quick_values(h) == wide_or.quick_values(wide_or.heuristic(kind))

    outcome = run_call(call, timeout=120)
    assert outcome.ok, outcome


@pytest.mark.parametrize("kind", RELAXATIONS)
def test_ctrl_c_ends_a_search_inside_a_long_relaxed_evaluation(wide_or, kind):
    h = wide_or.heuristic(kind)

    def call():
        interrupted(lambda: qv.gbfs_search(wide_or.ss, h))
        assert wide_or.quick_values(h) == wide_or.quick_values(wide_or.heuristic(kind))

    outcome = run_call(call, timeout=120)
    assert outcome.ok, outcome


def repeated_goal(n):
    """An action setting fluent 0, and a goal that is an `and` of n copies of it."""
    a = A(0)
    events = {a: [(qv.Timing(True, 0), qv.Event(a, 0, [B(True)], [], [], [qv.Effect(0, [B(True)])]))]}
    return [a], events, [F(0)] * n + [OP("and", list(range(n)))]


CONSTRUCTIONS = {
    "SearchSpace": lambda actions, events, goal: qv.SearchSpace(
        [None], events, actions, None, None, None, [B(False)], goal),
    "hff": lambda actions, events, goal: qv.Heuristic.hff(actions, ["bool"], {}, events, goal, False, False, False),
    "hmax_explicit": lambda actions, events, goal: qv.Heuristic.hmax_explicit(
        actions, ["bool"], {}, events, goal, False, False, False),
}


def sigint_from_another_process(delay):
    """SIGINT to this process after `delay`, from a forked process: a sender inside this
    process would need the interpreter lock, which a call holding it would keep from it."""
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        try:
            time.sleep(delay)
            os.kill(parent, signal.SIGINT)
        finally:
            os._exit(0)
    return pid


@pytest.mark.parametrize("name", CONSTRUCTIONS)
def test_ctrl_c_ends_a_long_construction(name):
    args = repeated_goal(2_000_000)
    build = CONSTRUCTIONS[name]

    def reap(sender):
        """Waits for the sender, taking the signal it may still send."""
        while True:
            try:
                os.waitpid(sender, 0)
                time.sleep(0.05)
                return
            except KeyboardInterrupt:
                pass
            except ChildProcessError:
                return

    def call():
        # On a loaded machine a build may run faster than the one it was timed by, and
        # end before the signal comes: such a run shows nothing, and is tried again.
        for _ in range(5):
            began = time.monotonic()
            build(*args)
            # A third of the way in: in the conversion of the arguments or in the engine's work.
            delay = (time.monotonic() - began) / 3
            sender = sigint_from_another_process(delay)
            began = time.monotonic()
            try:
                build(*args)
            except KeyboardInterrupt:
                late = time.monotonic() - began - delay
                reap(sender)
                assert late < GRACE, f"KeyboardInterrupt came {late:.3f} s after the signal"
                return
            reap(sender)
        raise AssertionError("every construction ended before its signal came")

    outcome = run_call(call, timeout=240)
    assert outcome.ok, outcome


@pytest.mark.parametrize("name", CONSTRUCTIONS)
def test_other_threads_run_during_a_long_construction(name):
    args = repeated_goal(1_000_000)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(None)
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        while not ticks:
            time.sleep(0.001)
        before = len(ticks)
        began = time.monotonic()
        CONSTRUCTIONS[name](*args)
        elapsed = time.monotonic() - began
        during = len(ticks) - before
    finally:
        stop.set()
        ticker.join()
    # Holding the interpreter lock throughout, the call let the other thread tick once at
    # most; without it, the thread ticks every millisecond or so of the engine's work.
    assert during >= 10, f"the other thread ticked {during} times in {elapsed:.3f} s"
