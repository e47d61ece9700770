"""Results kept in flat buffers: every way of reading a result agrees, across
id kinds, strategies, parallel merges, `max_paths` cuts and intermediate
states, and a result outlives the graph whose id columns it reads."""

import gc

import polars as pl
import pyarrow as pa
import pytest

from _tarnwick import Kernel, Traversal
from conftest import make_graph

N = 1200


def ring_with_hub(ids):
    """Node ids[0] reaches every other node; each of those the next one.
    Every third node is a leaf, where paths end early."""
    edges = [(ids[0], ids[d]) for d in range(1, N)] + [(ids[d], ids[d % (N - 1) + 1]) for d in range(1, N)]
    return make_graph(ids, edges, node_columns={"leaf": pa.array([i % 3 == 0 for i in range(N)])})


ID_KINDS = {
    "dense": list(range(N)),
    "u64": [7 * i + 1000 for i in range(N)],
    "str": [f"n{i}" for i in range(N)],
}


def kernel():
    # Two slots of different kinds; paths of one and two edges alike.
    return Kernel(
        pl.lit(True),
        {"d": pl.col("state.d") + 1, "tag": pl.col("dest.id")},
        pl.col("dest.leaf") | (pl.col("state.d") >= 2),
        {"d": 0, "tag": None},
    )


def rows_from_objects(result):
    return [(p.nodes, p.edges, p.state, p.intermediate_states) for p in result.paths]


def rows_from_arrow(result):
    table = pa.table(result)
    states = table.column("intermediate_states").to_pylist() if "intermediate_states" in table.column_names \
        else [None] * table.num_rows
    return [(r["nodes"], r["edges"], r["state"], s) for r, s in zip(table.to_pylist(), states)]


@pytest.mark.parametrize("kind", ID_KINDS)
def test_a_result_reads_the_same_every_way_and_after_its_graph_is_gone(kind):
    g = ring_with_hub(ID_KINDS[kind])
    result = g.search(Traversal(kernel(), [ID_KINDS[kind][0]], parallel=False, intermediate_states=True))
    assert len(result) > 1000
    objects = rows_from_objects(result)
    assert {len(row[1]) for row in objects} == {1, 2}
    for nodes, edges, state, steps in objects[:50]:
        assert len(nodes) == len(edges) + 1 == len(steps)
        assert steps[-1] == state and steps[0] == {"d": 0, "tag": None} and state["tag"] == nodes[-1]
    assert rows_from_arrow(result) == objects
    del g
    gc.collect()
    assert rows_from_objects(result) == objects
    assert rows_from_arrow(result) == objects
    assert [result[i].nodes for i in (0, -1)] == [objects[0][0], objects[-1][0]]


# Parallel runs give the serial run's rows, states included: breadth-first
# in the same order, depth-first in the order of its seeds (the same rows).
@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
@pytest.mark.parametrize("max_paths", [None, 1, 700])
def test_parallel_merges_and_cuts_keep_order_and_states(strategy, max_paths):
    ids = ID_KINDS["str"]
    g = ring_with_hub(ids)
    starts = ids[:1] + ids[1:40]
    runs = {}
    for parallel in (False, True):
        t = Traversal(kernel(), starts, strategy=strategy, parallel=parallel, intermediate_states=True,
                      max_paths=max_paths)
        runs[parallel] = g.search(t)
    serial, parallel = runs[False], runs[True]
    want = rows_from_objects(serial)
    if max_paths is not None:
        assert len(want) == max_paths
    if strategy == "bfs":
        assert rows_from_objects(parallel) == want
    elif max_paths is None:
        assert sorted(map(repr, rows_from_objects(parallel))) == sorted(map(repr, want))
    else:
        # A parallel depth-first cut keeps max_paths paths found in some
        # order of the tasks; each is one of the full search's paths.
        full = rows_from_objects(g.search(Traversal(kernel(), starts, parallel=False, intermediate_states=True)))
        assert len(parallel) == max_paths and all(row in full for row in rows_from_objects(parallel))
    for result in (serial, parallel):
        assert rows_from_arrow(result) == rows_from_objects(result)


def test_no_intermediate_states_and_an_empty_result():
    g = ring_with_hub(ID_KINDS["u64"])
    result = g.search(Traversal(kernel(), [ID_KINDS["u64"][0]], parallel=False))
    assert all(p.intermediate_states is None for p in result.paths[:5])
    assert "intermediate_states" not in pa.table(result).column_names
    never = Kernel(pl.lit(True), {"d": pl.col("state.d") + 1}, pl.lit(False), {"d": 0})
    empty = g.search(Traversal(never, [ID_KINDS["u64"][0]], max_depth=2, intermediate_states=True))
    assert len(empty) == 0 and empty.paths == []
    table = pa.table(empty)
    assert table.num_rows == 0 and "intermediate_states" in table.column_names
    with pytest.raises(IndexError):
        empty[0]
