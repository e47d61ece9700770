"""The `tarnwick` package: what users hand to `tarnwick.graph`, and the
one-call search, against the module used directly."""

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import _tarnwick
import tarnwick

EDGES = [(0, 1), (1, 2), (2, 3), (0, 2), (3, 0)]


def arrow_tables(id_type=pa.int64()):
    nodes = pa.table({"id": pa.array(range(4), id_type), "name": list("abcd")})
    edges = pa.table({
        "id": pa.array(range(len(EDGES)), id_type),
        "src": pa.array([s for s, _ in EDGES], id_type),
        "dest": pa.array([d for _, d in EDGES], id_type),
        "w": [1, 2, 3, 4, 5],
    })
    return nodes, edges


def reference_graph():
    nodes, edges = arrow_tables(pa.uint64())
    return _tarnwick.Graph(nodes, edges)


def answers(g):
    return (g.node_count, g.edge_count, g.bfs(0), g.dfs(0), g.shortest_path(0, 3),
            g.weakly_connected_components(), g.degrees())


def chunked(table):
    half = table.num_rows // 2
    return pa.concat_tables([table.slice(0, half), table.slice(half)])


def inputs():
    nodes, edges = arrow_tables()
    return {
        "pyarrow int64": (nodes, edges),
        "pyarrow int32": arrow_tables(pa.int32()),
        "pyarrow uint16": arrow_tables(pa.uint16()),
        "many chunks": (chunked(nodes), chunked(edges)),
        "record batch": (nodes.to_batches()[0], edges.to_batches()[0]),
        "reader": (pa.RecordBatchReader.from_batches(nodes.schema, nodes.to_batches()),
                   pa.RecordBatchReader.from_batches(edges.schema, edges.to_batches())),
        "polars": (pl.from_arrow(nodes), pl.from_arrow(edges)),
        "pandas": (nodes.to_pandas(), edges.to_pandas()),
    }


@pytest.mark.parametrize("kind", list(inputs()))
def test_graph_answers_like_the_module(kind):
    nodes, edges = inputs()[kind]
    assert answers(tarnwick.graph(nodes, edges)) == answers(reference_graph())


def test_payload_survives_conversion():
    nodes, edges = arrow_tables()
    g = tarnwick.graph(chunked(nodes), chunked(edges))
    result = tarnwick.search(g, visit=pl.col("edge.w") < 5, next_state={"w": pl.col("edge.w")},
                             stop=pl.col("dest.name") == "d", initial_state={"w": 0},
                             start_nodes=[0], strategy="bfs")
    assert [(p.nodes, p.state) for p in result.paths] == [([0, 2, 3], {"w": 3}), ([0, 1, 2, 3], {"w": 3})]


def test_string_ids_and_empty_tables():
    nodes = pa.table({"id": pa.array(["a", "b"]).dictionary_encode()})
    edges = pa.table({"id": ["e"], "src": ["a"], "dest": ["b"]})
    assert tarnwick.graph(nodes, edges).bfs("a") == ["a", "b"]
    empty_nodes = pa.table({"id": pa.array([], pa.int64())})
    empty_edges = pa.table({k: pa.array([], pa.int64()) for k in ("id", "src", "dest")})
    g = tarnwick.graph(empty_nodes, empty_edges)
    assert (g.node_count, g.edge_count) == (0, 0)


@pytest.mark.parametrize("table,column,values,message", [
    ("nodes", "id", [0, 1, -5, -6], "nodes column 'id': ids must not be negative (row 2 holds -5)"),
    ("edges", "dest", [1, 2, 3, None, 0], "edges column 'dest': ids must not be null (first null at row 3)"),
    ("edges", "src", [0.0, 1.0, 2.0, 0.0, 3.0], "edges column 'src': ids must be integers or strings, got double"),
])
def test_bad_ids_name_column_and_row(table, column, values, message):
    nodes, edges = arrow_tables()
    tables = {"nodes": nodes, "edges": edges}
    t = tables[table]
    tables[table] = t.set_column(t.schema.get_field_index(column), column, pa.array(values))
    with pytest.raises(ValueError) as info:
        tarnwick.graph(tables["nodes"], tables["edges"])
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("bad", [{"id": [1]}, [1, 2], "nodes.parquet", 3])
def test_non_tabular_input_is_a_type_error(bad):
    _, edges = arrow_tables()
    with pytest.raises(TypeError, match="argument 'nodes': expected a pyarrow Table"):
        tarnwick.graph(bad, edges)


def test_search_matches_the_long_form():
    g = reference_graph()
    spec = dict(visit=pl.col("state.n") < 3, next_state={"n": pl.col("state.n") + 1},
                stop=pl.col("dest.id") == 3, initial_state={"n": 0})
    short = tarnwick.search(g, **spec, start_nodes=[0, 1], max_paths=10, strategy="bfs")
    kernel = tarnwick.Kernel(spec["visit"], spec["next_state"], spec["stop"], spec["initial_state"])
    long = g.search(tarnwick.Traversal(kernel, [0, 1], max_paths=10, strategy="bfs"))
    assert [(p.nodes, p.edges, p.state) for p in short.paths] == \
        [(p.nodes, p.edges, p.state) for p in long.paths]
    assert short.paths


def test_version_and_exports():
    assert tarnwick.__version__ == "0.1.0"
    assert tarnwick.Graph is _tarnwick.Graph
    for name in tarnwick.__all__:
        assert hasattr(tarnwick, name)
