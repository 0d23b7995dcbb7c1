import inspect
import logging
import subprocess
import sys
import textwrap

import pytest

import quorvane as qv

# The names and signatures themselves are checked against the stub in test_docs.py.
CLASSES = [n for n in qv.__all__ if isinstance(getattr(qv, n), type)]
FUNCTIONS = [n for n in qv.__all__ if n not in CLASSES]


def test_all_lists_the_classes_before_the_functions():
    assert type(qv.__all__) is list
    assert CLASSES and FUNCTIONS
    assert qv.__all__ == CLASSES + FUNCTIONS
    assert len(set(qv.__all__)) == len(qv.__all__)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_function_is_bound_to_the_module_with_a_text_signature(name):
    fn = getattr(qv, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__self__ is qv and fn.__module__ == "quorvane"
    assert fn.__text_signature__ is not None
    inspect.signature(fn)


def test_every_added_name_is_a_module_attribute():
    for name in qv.__all__:
        assert getattr(qv, name) is not None


def test_classes_have_no_module_of_their_own():
    for name in CLASSES:
        if hasattr(qv, name):
            assert getattr(qv, name).__module__ == "builtins"


# Imported anew in the same process (test runners, notebooks that reload, or a module
# made from its spec): each new module shares the classes and the logging bridge of the
# first, and works as it does. Run in a process of its own, whose first import is its own.
IMPORTED_AGAIN = textwrap.dedent(
    """
    import importlib, importlib.util, logging, sys

    records = []
    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    logger = logging.getLogger("quorvane_base.search")
    logger.addHandler(Collect())
    logger.setLevel(logging.INFO)

    import quorvane as first
    del sys.modules["quorvane"]
    import quorvane as second
    spec = importlib.util.find_spec("quorvane")
    third = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(third)
    assert importlib.reload(second) is second

    def space(qv):
        goal = [qv.make_fluent_node(0)]
        step = qv.Event(qv.Action(0), 0, [qv.make_bool_constant_node(True)], [], [],
                        [qv.Effect(0, [qv.make_bool_constant_node(True)])])
        return qv.SearchSpace([None], {qv.Action(0): [(qv.Timing(True, 0), step)]}, [qv.Action(0)], None, None,
                              None, initial_state=[qv.make_bool_constant_node(False)], goal=goal)

    for qv in (second, third):
        assert qv is not first and qv.__all__ == first.__all__
        for name in qv.__all__:
            if isinstance(getattr(first, name), type):
                assert getattr(qv, name) is getattr(first, name), name
            else:
                assert getattr(qv, name).__self__ is qv, name
        # Objects of one module serve the functions of another.
        for ss in (space(first), space(qv)):
            plan, stats = qv.bfs_search(ss)
            assert ([a.idx for a in plan], stats) == ([0], {"expanded_states": "2", "goal_depth": "1"})
        try:
            qv.bfs_search(ss, timeout="soon")
        except TypeError as e:
            assert e.__notes__ == ["argument 'timeout'"], e.__notes__
        else:
            raise AssertionError("a bad argument was taken")
    started = "bfs: timeout=None early_termination=false"
    found = "bfs: goal found \u2014 expanded=2 depth=1"
    assert records == [started, found] * 4, records
    """
)


def test_a_module_imported_again_in_the_process_works_as_the_first():
    run = subprocess.run([sys.executable, "-c", IMPORTED_AGAIN], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and not run.stderr, run.stderr


def test_functions_take_keyword_arguments():
    assert qv.make_rational_constant_node(denominator=2, numerator=1).real_constant == 0.5


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def test_search_records_reach_the_logger_named_after_their_target():
    logger = logging.getLogger("quorvane_base.search")
    handler = _Collect()
    logger.addHandler(handler)
    try:
        goal = [qv.make_bool_constant_node(True)]
        space = qv.SearchSpace([], {}, [], None, None, None, initial_state=[], goal=goal)
        assert qv.bfs_search(space) == ([], {"expanded_states": "1", "goal_depth": "0"})
    finally:
        logger.removeHandler(handler)
    infos = [r for r in handler.records if r.levelno == logging.INFO]
    assert infos and all(r.name == "quorvane_base.search" for r in infos)
    assert [r.getMessage() for r in infos] == [
        "bfs: timeout=None early_termination=false",
        "bfs: goal found \u2014 expanded=1 depth=0",
    ]
    # The bridge drops Trace before it reaches Python, whatever the logger's level.
    assert all(r.levelno >= logging.DEBUG for r in handler.records)
