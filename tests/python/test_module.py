"""The `_tarnwick` module surface: initialisation, worker pool, signatures,
argument conversion and thread affinity."""

import ctypes
import os
import subprocess
import sys
import threading
import types

import pyarrow as pa
import pytest

import _tarnwick
from _tarnwick import Graph
from conftest import make_graph, one_batch


# ---------------------------------------------------------------------------
# Module initialisation


def test_init_function_returns_a_module_definition():
    lib = ctypes.PyDLL(_tarnwick.__file__)
    init = lib.PyInit__tarnwick
    # The definition is returned as a borrowed reference to a static object:
    # take the address and let `.value` add the reference we hold, so that
    # dropping it never deallocates the static definition.
    init.restype = ctypes.c_void_p
    init.argtypes = []
    definition = ctypes.cast(init(), ctypes.py_object).value
    assert type(definition).__name__ == "moduledef"
    assert not isinstance(definition, types.ModuleType)


def test_module_contents():
    assert _tarnwick.__doc__ and _tarnwick.__doc__.strip()
    assert isinstance(Graph, type)
    assert Graph.__name__ == "Graph"
    assert callable(_tarnwick.worker_thread_count)


# ---------------------------------------------------------------------------
# Worker pool


def test_worker_thread_count_is_bounded_by_available_cpus():
    count = _tarnwick.worker_thread_count()
    assert type(count) is int
    assert 1 <= count <= len(os.sched_getaffinity(0))


def test_worker_thread_count_follows_cpu_affinity():
    # Restrict the child to one CPU before the module (and its pool) loads.
    code = ("import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
            "import _tarnwick; print(_tarnwick.worker_thread_count())")
    env = dict(os.environ)
    module_dir = os.path.dirname(_tarnwick.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                         text=True, timeout=120, check=True)
    assert out.stdout.strip() == "1"


# ---------------------------------------------------------------------------
# Text signatures and docstrings


SET_PAYLOADS_DOC = (
    "Replaces the payload tables in place, reusing the existing topology.\n\n"
    "Used by lazy graphs to have column-projected payload batches before a search.\n"
    "This is only used for optimizations, for example in cases where nodes/edges contain many columns\n"
    "and we want to lazily pull their payloads to reduce memory strain.\n"
    "Each table must have one row per node/edge in internal-ID order."
)


@pytest.mark.parametrize("path, signature", [
    ("Graph", "(nodes, edges)"),
    ("worker_thread_count", "()"),
    ("Graph.degrees", "($self)"),
    ("Graph.in_degrees", "($self)"),
    ("Graph.out_degrees", "($self)"),
    ("Graph.bfs", "($self, start, max_depth=None)"),
    ("Graph.dfs", "($self, start, max_depth=None)"),
    ("Graph.reachable_nodes", "($self, start)"),
    ("Graph.shortest_path", "($self, source, target)"),
    ("Graph.weakly_connected_components", "($self)"),
    ("Graph.set_payloads", "($self, nodes, edges)"),
])
def test_text_signatures(path, signature):
    obj = _tarnwick
    for part in path.split("."):
        obj = getattr(obj, part)
    assert obj.__text_signature__ == signature


@pytest.mark.parametrize("name", [
    "degrees", "in_degrees", "out_degrees", "bfs", "dfs", "reachable_nodes",
    "shortest_path", "weakly_connected_components",
])
def test_query_methods_carry_no_prose(name):
    assert not getattr(Graph, name).__doc__


def test_worker_thread_count_carries_no_prose():
    assert not _tarnwick.worker_thread_count.__doc__


def test_set_payloads_docstring():
    assert Graph.set_payloads.__doc__ == SET_PAYLOADS_DOC


# ---------------------------------------------------------------------------
# Argument passing


@pytest.fixture
def g():
    # 0 -> 1 -> 2, 3 isolated
    return make_graph([0, 1, 2, 3], [(0, 1), (1, 2)])


@pytest.fixture
def sg():
    return make_graph(["a", "b"], [("a", "b")])


def test_arguments_by_keyword(g):
    assert g.bfs(start=0, max_depth=1) == [0, 1]
    assert g.dfs(max_depth=None, start=0) == [0, 1, 2]
    assert g.bfs(0, max_depth=0) == [0]
    assert g.reachable_nodes(start=1) == [1, 2]
    assert g.shortest_path(target=2, source=0) == [0, 1, 2]


@pytest.mark.parametrize("call", [
    lambda g: g.bfs(),
    lambda g: g.bfs(0, 1, 2),
    lambda g: g.bfs(0, depth=1),
    lambda g: g.bfs(0, start=0),
    lambda g: g.dfs(max_depth=1),
    lambda g: g.reachable_nodes(0, None),
    lambda g: g.shortest_path(0),
    lambda g: g.shortest_path(0, 1, 2),
    lambda g: g.degrees(0),
    lambda g: g.in_degrees(x=1),
    lambda g: g.weakly_connected_components(None),
    lambda g: g.set_payloads(one_batch(num_rows=4)),
    lambda g: Graph(one_batch({"id": pa.array([0], pa.uint64())})),
], ids=["bfs-none", "bfs-surplus", "bfs-unknown-kw", "bfs-duplicate", "dfs-no-start",
        "reachable-surplus", "path-missing", "path-surplus", "degrees-surplus",
        "in-degrees-kw", "components-surplus", "set-payloads-missing", "graph-missing"])
def test_missing_or_surplus_arguments(g, call):
    with pytest.raises(TypeError):
        call(g)


@pytest.mark.parametrize("graph, start, expected", [
    ("g", 0, [0, 1, 2]),
    ("sg", "a", ["a", "b"]),
])
def test_int_and_str_ids(request, graph, start, expected):
    assert request.getfixturevalue(graph).bfs(start) == expected


def test_largest_u64_id():
    big = make_graph([2**64 - 1, 0], [(2**64 - 1, 0)])
    assert big.bfs(2**64 - 1) == [2**64 - 1, 0]
    assert big.shortest_path(2**64 - 1, 0) == [2**64 - 1, 0]


BAD_IDS = [-1, 2**64, 1.0, None, b"a", [0], {0: 1}]
BAD_ID_NAMES = ["negative", "too-big", "float", "none", "bytes", "list", "dict"]


@pytest.mark.parametrize("bad", BAD_IDS, ids=BAD_ID_NAMES)
@pytest.mark.parametrize("call, argument", [
    (lambda g, x: g.bfs(x), "start"),
    (lambda g, x: g.dfs(x, max_depth=1), "start"),
    (lambda g, x: g.reachable_nodes(x), "start"),
    (lambda g, x: g.shortest_path(x, 0), "source"),
    (lambda g, x: g.shortest_path(0, x), "target"),
    (lambda g, x: g.shortest_path(source=x, target=x), "source"),
], ids=["bfs", "dfs", "reachable", "path-source", "path-target", "path-both"])
def test_bad_id_arguments(g, call, argument, bad):
    with pytest.raises(TypeError) as exc:
        call(g, bad)
    assert f"argument '{argument}': graph IDs must be int or str" in str(exc.value)


def test_bad_id_on_string_graph(sg):
    with pytest.raises(TypeError) as exc:
        sg.bfs(-5)
    assert "argument 'start': graph IDs must be int or str" in str(exc.value)


@pytest.mark.parametrize("method", ["bfs", "dfs"])
@pytest.mark.parametrize("max_depth, error", [
    (1.0, TypeError),
    ("1", TypeError),
    ([1], TypeError),
    (-1, OverflowError),
])
def test_bad_max_depth(g, method, max_depth, error):
    with pytest.raises(error) as exc:
        getattr(g, method)(0, max_depth)
    if error is TypeError:
        assert "max_depth" in str(exc.value)


# ---------------------------------------------------------------------------
# Attributes


def test_counts_are_read_only(g):
    for name in ("node_count", "edge_count"):
        with pytest.raises(AttributeError):
            setattr(g, name, 7)
        with pytest.raises(AttributeError):
            delattr(g, name)
    assert (g.node_count, g.edge_count) == (4, 2)


# ---------------------------------------------------------------------------
# Thread affinity


def _run_in_thread(fn):
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # noqa: BLE001 - reported to the caller
            outcome["error"] = exc

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return outcome


@pytest.mark.parametrize("use", [
    lambda g: g.node_count,
    lambda g: g.edge_count,
    lambda g: g.bfs(0),
    lambda g: g.degrees(),
    lambda g: g.weakly_connected_components(),
    lambda g: g.set_payloads(one_batch(num_rows=4), one_batch(num_rows=2)),
], ids=["node_count", "edge_count", "bfs", "degrees", "components", "set_payloads"])
def test_graph_is_bound_to_its_creating_thread(g, use):
    outcome = _run_in_thread(lambda: use(g))
    assert "error" in outcome, f"use from another thread returned {outcome.get('value')!r}"
    assert str(outcome["error"]).endswith("unsendable, but sent to another thread")
    # still usable on its own thread
    assert g.bfs(0) == [0, 1, 2]


def test_graph_created_on_another_thread_works_there_only():
    outcome = _run_in_thread(lambda: (lambda h: (h, h.bfs(0)))(make_graph([0, 1], [(0, 1)])))
    assert "error" not in outcome, outcome.get("error")
    graph, result = outcome["value"]
    assert result == [0, 1]
    with pytest.raises(Exception) as exc:
        graph.bfs(0)
    assert str(exc.value).endswith("unsendable, but sent to another thread")
