"""The `Traversal` class (argument conversion, strategy check, thread
binding, its own copy of the kernel) and the result classes `SearchResult`,
`SearchPath` and `SearchStats` as searches hand them out."""

import gc
import threading

import polars as pl
import pytest

import _tarnwick
from _tarnwick import Kernel, SearchPath, SearchResult, SearchStats, Traversal
from conftest import make_graph

TRUE = '{"Literal":{"Scalar":{"Boolean":true}}}'

COUNTERS = [
    "start_nodes", "path_entries", "evaluated_edges", "accepted_edges", "rejected_edges",
    "skipped_revisits", "stopped_paths", "max_depth", "materialized_node_payloads",
    "materialized_edge_payloads", "lazy_payload_read_calls", "lazy_payload_requested_rows",
    "lazy_payload_selected_rows", "lazy_payload_row_groups",
]

needs_search = pytest.mark.skipif(not hasattr(_tarnwick.Graph, "search"),
                                  reason="Graph.search is not built yet")


def kernel(**initial_state):
    return Kernel(TRUE, {}, TRUE, initial_state)


def public(cls):
    return sorted(n for n in dir(cls) if not n.startswith("_"))


# ---------------------------------------------------------------------------
# Surface


def test_traversal_signature_and_no_members():
    assert Traversal.__text_signature__ == (
        '(kernel, start_nodes, max_depth=None, max_paths=None, strategy="dfs", parallel=True, '
        "intermediate_states=False, progress=False)")
    assert not Traversal.__doc__  # the signature only, no prose
    assert public(Traversal) == []


def test_result_classes_have_only_their_attributes_and_no_constructor():
    assert public(SearchResult) == ["paths", "stats", "to_arrow"]
    assert public(SearchPath) == ["edges", "intermediate_states", "nodes", "state"]
    assert public(SearchStats) == sorted(COUNTERS)
    for cls in (SearchResult, SearchPath, SearchStats):
        with pytest.raises(TypeError):
            cls()
        for name in public(cls):
            if name != "to_arrow":
                assert not getattr(cls, name).__doc__
    assert SearchResult.to_arrow.__text_signature__ == "($self)"


def test_traversal_accepts_positions_keywords_and_any_sequence():
    k = kernel()
    Traversal(k, [0, "a"], 3, 0, "bfs", False, True, False)
    Traversal(progress=True, kernel=k, start_nodes=(1, 2), strategy="dfs", max_paths=2**64 - 1)
    Traversal(k, range(3))
    Traversal(k, [])
    with pytest.raises(TypeError):
        Traversal(k)  # start_nodes missing
    with pytest.raises(TypeError):
        Traversal(k, [0], None, None, "dfs", True, False, False, "surplus")


# ---------------------------------------------------------------------------
# Argument checks, in signature order, then the strategy


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((TRUE, [0]), {}, TypeError, "argument 'kernel': 'str' object cannot be converted to 'Kernel'"),
    ((None, "bad"), {}, TypeError, "argument 'kernel':"),  # kernel before start_nodes
    (("K", "ab"), {}, TypeError, "argument 'kernel':"),
    ((..., "ab"), {}, TypeError, "argument 'start_nodes': a str is not accepted as a sequence of ids"),
    ((..., 5), {}, TypeError, "argument 'start_nodes': 'int' object cannot be converted to 'Sequence'"),
    ((..., {0, 1}), {}, TypeError, "argument 'start_nodes': 'set' object cannot be converted to 'Sequence'"),
    ((..., (n for n in [0])), {}, TypeError, "argument 'start_nodes':"),
    ((..., [0, -1]), {}, TypeError, "argument 'start_nodes': graph IDs must be int or str"),
    ((..., [2**64]), {}, TypeError, "argument 'start_nodes': graph IDs must be int or str"),
    ((..., [1.0]), {}, TypeError, "argument 'start_nodes': graph IDs must be int or str"),
    ((..., [None], -1), {}, TypeError, "argument 'start_nodes':"),  # start_nodes before max_depth
    ((..., [0], -1), {}, OverflowError, "argument 'max_depth':"),
    ((..., [0], "3"), {}, TypeError, "argument 'max_depth':"),
    ((..., [0]), {"max_paths": 2**64}, OverflowError, "argument 'max_paths':"),
    ((..., [0]), {"max_paths": 1.5, "strategy": 1}, TypeError, "argument 'max_paths':"),
    ((..., [0]), {"strategy": None}, TypeError, "argument 'strategy': 'NoneType' object cannot be converted to 'str'"),
    ((..., [0]), {"parallel": 1}, TypeError, "argument 'parallel': 'int' object cannot be converted to 'bool'"),
    ((..., [0]), {"intermediate_states": None}, TypeError, "argument 'intermediate_states':"),
    ((..., [0]), {"progress": "yes"}, TypeError, "argument 'progress':"),
    # the strategy is parsed once every argument has converted
    ((..., [0]), {"strategy": "x", "progress": 0}, TypeError, "argument 'progress':"),
    ((..., [0]), {"strategy": "DFS"}, ValueError, "unknown traversal strategy \"DFS\"; expected 'dfs' or 'bfs'"),
    ((..., [0]), {"strategy": "bfs "}, ValueError, "unknown traversal strategy \"bfs \"; expected 'dfs' or 'bfs'"),
    ((..., [0]), {"strategy": 'a"b\n'}, ValueError,
     "unknown traversal strategy \"a\\\"b\\n\"; expected 'dfs' or 'bfs'"),
], ids=["kernel_str", "kernel_none_first", "kernel_str_str_nodes", "nodes_str",
        "nodes_int", "nodes_set", "nodes_generator", "node_negative", "node_too_big", "node_float",
        "nodes_before_depth", "depth_negative", "depth_str", "paths_too_big", "paths_float_before_strategy",
        "strategy_none", "parallel_int", "intermediate_none", "progress_str", "types_before_strategy",
        "strategy_capitals", "strategy_space", "strategy_escaped"])
def test_argument_errors(args, kwargs, error, message):
    args = tuple(kernel() if a is ... else a for a in args)
    with pytest.raises(error) as exc:
        Traversal(*args, **kwargs)
    if message.endswith(":"):  # the binding's own wording follows
        assert str(exc.value).startswith(message)
    else:
        assert str(exc.value) == message


def test_start_nodes_are_read_from_a_snapshot():
    # An element's __index__ that empties the caller's list neither crashes
    # the conversion nor drops the ids still to come.
    class Shrinks:
        def __init__(self, victim):
            self.victim = victim

        def __index__(self):
            self.victim.clear()
            return 0

    nodes = []
    nodes.extend([Shrinks(nodes), 1, 2])
    Traversal(kernel(), nodes)
    assert nodes == []


# ---------------------------------------------------------------------------
# Threads and the kernel copy


def in_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except Exception as exc:  # noqa: BLE001 - handed back to the test
            out["error"] = exc

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return out


def test_kernel_from_another_thread_is_refused():
    made = in_thread(kernel)["value"]
    with pytest.raises(Exception) as exc:
        Traversal(made, [0])
    assert str(exc.value) == "_tarnwick.Kernel is unsendable, but sent to another thread"


@needs_search
def test_traversal_is_bound_to_its_creating_thread():
    g = make_graph([0, 1], [(0, 1)])
    made = in_thread(lambda: Traversal(kernel(), [0]))["value"]
    with pytest.raises(Exception) as exc:
        g.search(made)
    assert str(exc.value) == "_tarnwick.Traversal is unsendable, but sent to another thread"


@needs_search
def test_traversal_keeps_its_own_kernel():
    g = make_graph([0, 1, 2], [(0, 1), (1, 2)])
    k = Kernel(pl.lit(True), {"n": pl.col("state.n") + 1}, pl.col("state.n") >= 2, {"n": 0})
    t = Traversal(k, [0])
    del k
    gc.collect()
    first = g.search(t)
    assert [p.nodes for p in first.paths] == [[0, 1, 2]]
    again = g.search(t)
    assert [(p.nodes, p.edges, p.state) for p in again.paths] == [([0, 1, 2], [0, 1], {"n": 2})]


# ---------------------------------------------------------------------------
# Results


NESTED = {"a": 1, "b": ["x", None]}


def one_edge_result(node_ids, edges, intermediate_states):
    g = make_graph(node_ids, edges)
    k = Kernel(pl.lit(True), {"n": pl.col("state.n") + 1}, pl.lit(True),
               {"n": 0, "s": NESTED, "big": 2**64 - 1, "neg": -5, "f": 2.5, "t": True, "z": None})
    return g.search(Traversal(k, [node_ids[0]], intermediate_states=intermediate_states))


FINAL = {"big": 2**64 - 1, "f": 2.5, "n": 1, "neg": -5, "s": NESTED, "t": True, "z": None}


@needs_search
def test_path_ids_and_state_values():
    result = one_edge_result([0, 1], [(0, 1)], False)
    assert type(result) is SearchResult
    [path] = result.paths
    assert type(path) is SearchPath
    assert (path.nodes, path.edges) == ([0, 1], [0])
    state = path.state
    assert state == FINAL
    assert list(state) == sorted(FINAL)  # slot order
    assert type(state["big"]) is int and state["big"] > 2**63
    assert type(state["f"]) is float and type(state["t"]) is bool
    assert path.intermediate_states is None


@needs_search
def test_string_graph_and_intermediate_states():
    [path] = one_edge_result(["a", "b"], [("a", "b")], True).paths
    assert (path.nodes, path.edges) == (["a", "b"], ["e0"])
    states = path.intermediate_states
    assert len(states) == len(path.nodes)
    assert states[0] == {**FINAL, "n": 0}
    assert states[-1] == path.state


@needs_search
def test_every_access_builds_new_objects():
    result = one_edge_result([0, 1], [(0, 1)], True)
    path = result.paths[0]
    for name in ("nodes", "edges", "state", "intermediate_states"):
        first = getattr(path, name)
        assert getattr(path, name) is not first and getattr(path, name) == first
    path.nodes.append(9)
    path.state["s"]["b"].append("y")
    path.intermediate_states[0]["n"] = 42
    assert path.nodes == [0, 1]
    assert path.state["s"] == NESTED
    assert path.intermediate_states[0]["n"] == 0
    assert result.paths is not result.paths and result.paths[0] is not result.paths[0]
    assert result.stats is not result.stats


@needs_search
def test_stats_counters_and_results_outlive_the_graph():
    result = one_edge_result([0, 1], [(0, 1)], False)
    gc.collect()  # the graph of the search is gone
    stats = result.stats
    assert type(stats) is SearchStats
    assert all(type(getattr(stats, name)) is int for name in COUNTERS)
    assert stats.start_nodes == 1
    assert result.paths[0].nodes == [0, 1]


@needs_search
def test_results_have_no_thread_binding():
    result = one_edge_result(["a", "b"], [("a", "b")], True)
    out = in_thread(lambda: (result.paths[0].nodes, result.paths[0].state["n"], result.stats.start_nodes))
    assert out == {"value": (["a", "b"], 1, 1)}
