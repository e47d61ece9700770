"""Native kernels through Graph.search_kernel: the parameter conversion, the
order of the checks and their messages, weighted_budget's semantics, the
decoded-payload cache, and agreement with the equivalent DSL kernel."""

import inspect
import math

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import _tarnwick
from _tarnwick import Kernel, Traversal
from conftest import graph_tables, make_graph, one_batch

U64_MAX = 2**64 - 1
BUDGET = {"weight_col": "w", "budget": 10, "target": 3}


def weighted(weights, edges=((0, 1), (1, 2), (2, 3), (0, 2)), n=4, type=pa.int64(), **kwargs):
    """A graph over `edges` whose edge column `w` holds `weights`."""
    return make_graph(range(n), list(edges), edge_columns={"w": pa.array(weights, type)}, **kwargs)


def run(graph, params, starts=(0,), **options):
    return graph.search_kernel("weighted_budget", params, list(starts), **options)


def node_paths(result):
    return [p.nodes for p in result.paths]


# ---------------------------------------------------------------------------
# The method itself.

def test_text_signature_and_docstring():
    method = _tarnwick.Graph.search_kernel
    assert method.__text_signature__ == (
        '($self, name, params, start_nodes, max_depth=None, max_paths=None, strategy="dfs", '
        'parallel=True, intermediate_states=False, progress=False)')
    assert len(method.__doc__.split("\n\n")) == 4
    assert list(inspect.signature(_tarnwick.Graph.search_kernel).parameters) == [
        "name", "params", "start_nodes", "max_depth", "max_paths", "strategy", "parallel",
        "intermediate_states", "progress"]


def test_keyword_arguments_and_empty_start_list():
    g = weighted([4, 6, 1, 9])
    res = g.search_kernel(name="weighted_budget", params=BUDGET, start_nodes=[], strategy="bfs")
    assert res.paths == []
    assert res.stats.start_nodes == 0 and res.stats.evaluated_edges == 0


# Each row: (params, strategy, name, expected exception, text). Checks run in
# the order params, strategy, kernel name, kernel parameters.
ERRORS = [
    ({"x": math.nan}, "DFS", "nope", ValueError, "cannot convert non-finite float to JSON"),
    ({"x": [1, {"y": math.inf}]}, "dfs", "nope", ValueError, "cannot convert non-finite float to JSON"),
    ({"x": (1, 2)}, "DFS", "nope", TypeError, "cannot convert tuple to JSON params"),
    ({1: 2}, "dfs", "weighted_budget", TypeError, "params keys must be strings"),
    ({"x": b"raw"}, "dfs", "weighted_budget", TypeError, "cannot convert bytes to JSON params"),
    ({"x": {1, 2}}, "dfs", "weighted_budget", TypeError, "cannot convert set to JSON params"),
    ({"x": np.array([1.0, 2.0])}, "dfs", "weighted_budget", TypeError,
     "cannot convert numpy.ndarray to JSON params"),
    (BUDGET, "DFS", "nope", ValueError, "unknown traversal strategy \"DFS\"; expected 'dfs' or 'bfs'"),
    (BUDGET, "dfs", "nope", ValueError,
     'unknown kernel "nope"; no legacy or typed native kernel is registered with that name'),
    (BUDGET, "dfs", 'we"ird\n', ValueError,
     'unknown kernel "we\\"ird\\n"; no legacy or typed native kernel is registered with that name'),
    ({}, "dfs", "weighted_budget", ValueError, "weighted_budget: missing string param 'weight_col'"),
    ([1], "dfs", "weighted_budget", ValueError, "weighted_budget: missing string param 'weight_col'"),
    ({"weight_col": 1, "budget": 1, "target": 1}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: missing string param 'weight_col'"),
    ({"weight_col": "w", "target": 1}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: missing u64 param 'budget'"),
    ({"weight_col": "w", "budget": 5.0, "target": 1}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: missing u64 param 'budget'"),
    ({"weight_col": "w", "budget": -1, "target": 1}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: missing u64 param 'budget'"),
    ({"weight_col": "w", "budget": 2**70, "target": 1}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: missing u64 param 'budget'"),
    ({"weight_col": "w", "budget": "5", "target": 1}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: missing u64 param 'budget'"),
    ({"weight_col": "w", "budget": 5, "target": -3}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: 'target' number must be a u64"),
    ({"weight_col": "w", "budget": 5, "target": 1.5}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: 'target' number must be a u64"),
    ({"weight_col": "w", "budget": 5, "target": True}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: 'target' must be a u64 or string node id"),
    ({"weight_col": "w", "budget": 5}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: 'target' must be a u64 or string node id"),
    ({"weight_col": "w", "budget": 5, "target": None}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: 'target' must be a u64 or string node id"),
    ({"weight_col": "w", "budget": 5, "target": [3]}, "dfs", "weighted_budget", ValueError,
     "weighted_budget: 'target' must be a u64 or string node id"),
]


@pytest.mark.parametrize("params, strategy, name, exc, text", ERRORS)
def test_errors_and_their_order(params, strategy, name, exc, text):
    g = weighted([1, 1, 1, 1])
    with pytest.raises(exc) as info:
        g.search_kernel(name, params, [0], strategy=strategy)
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, text", [
    ({"start_nodes": [-1]}, "argument 'start_nodes': graph IDs must be int or str"),
    ({"start_nodes": "0"}, "argument 'start_nodes': a str is not accepted as a sequence of ids"),
    ({"name": 3}, "argument 'name': 'int' object cannot be converted to 'str'"),
    ({"parallel": 1}, "argument 'parallel': 'int' object cannot be converted to 'bool'"),
])
def test_argument_types(kwargs, text):
    g = weighted([1, 1, 1, 1])
    args = {"name": "weighted_budget", "params": BUDGET, "start_nodes": [0], **kwargs}
    with pytest.raises(TypeError) as info:
        g.search_kernel(**args)
    assert str(info.value) == text


def test_unknown_start_node_is_a_runtime_error():
    with pytest.raises(RuntimeError, match="unknown start node 9"):
        run(weighted([1, 1, 1, 1]), BUDGET, [9])


def test_deeply_nested_params_raise_instead_of_crashing():
    params = []
    for _ in range(100_000):
        params = [params]
    with pytest.raises(RecursionError):
        run(weighted([1, 1, 1, 1]), {"x": params})


# ---------------------------------------------------------------------------
# weighted_budget.

def test_budget_boundary_is_inclusive():
    # 0 -4-> 1 -6-> 2 -1-> 3: spent 10 reaches 2 within budget 10; the third
    # edge would make it 11.
    g = weighted([4, 6, 1], edges=[(0, 1), (1, 2), (2, 3)])
    assert node_paths(run(g, {**BUDGET, "target": 2})) == [[0, 1, 2]]
    res = run(g, BUDGET)
    assert res.paths == []
    assert res.stats.rejected_edges == 1 and res.stats.accepted_edges == 2


def test_state_and_intermediate_states_carry_spent():
    g = weighted([4, 6, 1], edges=[(0, 1), (1, 2), (2, 3)])
    (path,) = run(g, {**BUDGET, "target": 2}, intermediate_states=True).paths
    assert path.state == {"spent": 10}
    assert path.intermediate_states == [{"spent": 0}, {"spent": 4}, {"spent": 10}]
    assert path.edges == [0, 1]
    (plain,) = run(g, {**BUDGET, "target": 2}).paths
    assert plain.intermediate_states is None


def test_weights_saturate_at_the_largest_u64():
    g = weighted([U64_MAX, 5], edges=[(0, 1), (1, 2)], n=3, type=pa.uint64())
    (path,) = run(g, {"weight_col": "w", "budget": U64_MAX, "target": 2}).paths
    assert path.state == {"spent": U64_MAX}
    assert run(g, {"weight_col": "w", "budget": U64_MAX - 1, "target": 2}).paths == []


def test_null_weight_counts_as_zero():
    g = weighted([3, None], edges=[(0, 1), (1, 2)], n=3)
    (path,) = run(g, {"weight_col": "w", "budget": 3, "target": 2}).paths
    assert path.state == {"spent": 3}


@pytest.mark.parametrize("ids, target, found", [
    ([10, 11, 12], 12, True),
    ([10, 11, 12], "12", False),   # a string target never matches an integer id
    (["a", "b", "5"], "5", True),
    (["a", "b", "5"], 5, False),   # nor an integer target a string id
    ([10, 11, 12], 99, False),     # not a node: not an error, no path stops
])
def test_target_kinds(ids, target, found):
    g = make_graph(ids, [(ids[0], ids[1]), (ids[1], ids[2])], edge_columns={"w": pa.array([1, 1])})
    res = run(g, {"weight_col": "w", "budget": 5, "target": target}, starts=[ids[0]])
    assert node_paths(res) == ([ids] if found else [])


@pytest.mark.parametrize("column, text", [
    (pa.array([1, -3, 1, 1]), "cannot read negative value -3 as u64"),
    (pa.array(["1", "2", "3", "4"]), '"weight" must be an integer column, got Utf8'),
    (pa.array([1.0, 2.0, 3.0, 4.0]), '"weight" must be an integer column, got Float64'),
])
def test_weight_decoding_errors_are_runtime_errors(column, text):
    g = make_graph(range(4), [(0, 1), (1, 2), (2, 3), (0, 2)], edge_columns={"w": column})
    with pytest.raises(RuntimeError) as info:
        run(g, BUDGET)
    assert str(info.value) == text


def test_missing_weight_column():
    with pytest.raises(RuntimeError) as info:
        run(weighted([1, 1, 1, 1]), {**BUDGET, "weight_col": "nope"})
    assert str(info.value).startswith('missing payload column "nope"')


# ---------------------------------------------------------------------------
# The decoded-payload cache.

def test_set_payloads_replaces_the_decoded_weights():
    nodes, edges = graph_tables(range(4), [(0, 1), (1, 2), (2, 3), (0, 2)],
                                edge_columns={"w": pa.array([1, 1, 1, 20])})
    g = _tarnwick.Graph(nodes, edges)
    assert node_paths(run(g, BUDGET)) == [[0, 1, 2, 3]]
    assert node_paths(run(g, BUDGET)) == [[0, 1, 2, 3]]  # from the cache
    # Make 0 -> 2 cheap and 0 -> 1 too dear: a stale cache would still
    # answer with the old path.
    g.set_payloads(one_batch(num_rows=4), one_batch({"w": pa.array([20, 1, 1, 1])}))
    assert node_paths(run(g, BUDGET)) == [[0, 2, 3]]


def test_a_failed_decoding_is_not_cached():
    g = make_graph(range(4), [(0, 1), (1, 2), (2, 3), (0, 2)],
                   edge_columns={"w": pa.array([1, 1, 1, 1]), "bad": pa.array([-1, 1, 1, 1])})
    with pytest.raises(RuntimeError):
        run(g, {**BUDGET, "weight_col": "bad"})
    assert node_paths(run(g, BUDGET)) == [[0, 2, 3], [0, 1, 2, 3]]
    with pytest.raises(RuntimeError):
        run(g, {**BUDGET, "weight_col": "bad"})


# ---------------------------------------------------------------------------
# Agreement with the DSL kernel and between the options.

def random_graph(seed, n=40, m=160):
    import random
    rng = random.Random(seed)
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]
    weights = [rng.randrange(1, 5) for _ in range(m)]
    return make_graph(range(n), edges, edge_columns={"w": pa.array(weights, pa.int64())})


def dsl_budget(budget, target):
    return Kernel(pl.col("state.spent") + pl.col("edge.w") <= budget,
                  {"spent": pl.col("state.spent") + pl.col("edge.w")},
                  pl.col("dest.id") == target, {"spent": 0})


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
@pytest.mark.parametrize("seed", [1, 2])
def test_same_paths_as_the_dsl_kernel(seed, strategy):
    g = random_graph(seed)
    starts = [0, 1, 2, 3, 4, 5]
    for budget, target in [(6, 7), (9, 13)]:
        dsl = g.search(Traversal(dsl_budget(budget, target), starts, max_depth=4, strategy=strategy,
                                 parallel=False))
        native = g.search_kernel("weighted_budget", {"weight_col": "w", "budget": budget, "target": target},
                                 starts, max_depth=4, strategy=strategy)
        assert [(p.nodes, p.edges) for p in native.paths] == [(p.nodes, p.edges) for p in dsl.paths]
        assert [p.state["spent"] for p in native.paths] == [p.state["spent"] for p in dsl.paths]
        assert native.stats.evaluated_edges == dsl.stats.evaluated_edges
        assert native.stats.stopped_paths == dsl.stats.stopped_paths > 0


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
def test_parallel_flag_changes_nothing(strategy):
    g = random_graph(3)
    params = {"weight_col": "w", "budget": 8, "target": 5}
    starts = list(range(40))
    a = g.search_kernel("weighted_budget", params, starts, strategy=strategy, parallel=False, max_depth=4)
    b = g.search_kernel("weighted_budget", params, starts, strategy=strategy, parallel=True, max_depth=4)
    assert [(p.nodes, p.edges) for p in a.paths] == [(p.nodes, p.edges) for p in b.paths]
    assert len(a.paths) > 0


def test_max_paths_and_max_depth():
    g = random_graph(4)
    params = {"weight_col": "w", "budget": 12, "target": 5}
    full = g.search_kernel("weighted_budget", params, list(range(10)), max_depth=3)
    assert full.stats.max_depth <= 3 and len(full.paths) > 2
    two = g.search_kernel("weighted_budget", params, list(range(10)), max_depth=3, max_paths=2)
    assert [p.nodes for p in two.paths] == [p.nodes for p in full.paths[:2]]


def test_eager_stats_leave_the_payload_counters_at_zero():
    res = run(weighted([1, 1, 1, 1]), BUDGET)
    for name in ["materialized_node_payloads", "materialized_edge_payloads", "lazy_payload_read_calls",
                 "lazy_payload_requested_rows", "lazy_payload_selected_rows", "lazy_payload_row_groups"]:
        assert getattr(res.stats, name) == 0
