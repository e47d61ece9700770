"""Building a Graph from Arrow tables: validation, identity, inputs, payloads."""

import ctypes
import gc

import polars as pl
import pyarrow as pa
import pytest

from _tarnwick import Graph
from conftest import graph_tables, make_graph, one_batch

U64 = pa.uint64()
STR = pa.string()
DROP = object()


def u(*values):
    return pa.array(values, U64)


def s(*values):
    return pa.array(values, STR)


NODES = {"id": u(0, 1, 2)}
EDGES = {"id": u(0, 1), "src": u(0, 1), "dest": u(1, 2)}
STR_NODES = {"id": s("a", "b", "c")}
STR_EDGES = {"id": s("e0", "e1"), "src": s("a", "b"), "dest": s("b", "c")}


def cols(base, **changes):
    """`base` with columns replaced, added, or removed (value DROP)."""
    out = dict(base)
    for name, value in changes.items():
        if value is DROP:
            out.pop(name)
        else:
            out[name] = value
    return out


def build(nodes, edges):
    return Graph(one_batch(nodes), one_batch(edges))


# ---------------------------------------------------------------------------
# Validation errors


VALIDATION_CASES = [
    # column presence and type
    ("nodes-missing-id", cols(NODES, id=DROP, name=s("a", "b", "c")), EDGES,
     "validation failed for nodes table: Missing the 'id' column"),
    ("edges-missing-id", NODES, cols(EDGES, id=DROP),
     "validation failed for edges table: Missing the 'id' column"),
    ("edges-missing-src", NODES, cols(EDGES, src=DROP),
     "validation failed for edges table: Missing the 'src' column"),
    ("edges-missing-dest", NODES, cols(EDGES, dest=DROP),
     "validation failed for edges table: Missing the 'dest' column"),
    ("edges-id-missing-before-src-mismatch", NODES,
     cols(EDGES, id=DROP, src=s("a", "b")),
     "validation failed for edges table: Missing the 'id' column"),
    ("edges-id-int64", NODES, cols(EDGES, id=pa.array([0, 1], pa.int64())),
     "validation failed for edges table: 'id' must be UInt64 or string (actual type: Int64)"),
    ("edges-src-int32", NODES, cols(EDGES, src=pa.array([0, 1], pa.int32())),
     "validation failed for edges table: 'src' must be UInt64 or string (actual type: Int32)"),
    ("edges-id-other-mode", NODES, cols(EDGES, id=s("x", "y")),
     "validation failed for edges table: 'id' must use the same ID type as nodes.id"),
    ("edges-src-other-mode", NODES, cols(EDGES, src=s("0", "1")),
     "validation failed for edges table: 'src' must use the same ID type as nodes.id"),
    ("edges-dest-other-mode", NODES, cols(EDGES, dest=s("1", "2")),
     "validation failed for edges table: 'dest' must use the same ID type as nodes.id"),
    ("edges-dest-u64-on-string-graph", STR_NODES, cols(STR_EDGES, dest=u(1, 2)),
     "validation failed for edges table: 'dest' must use the same ID type as nodes.id"),
    # `type` columns are checked first, nodes then edges, before any id column
    ("nodes-type-before-id", cols(NODES, id=DROP, type=pa.array([1, 2, 3], pa.int32())), EDGES,
     "validation failed for nodes table: 'type' must be a string when present"),
    ("edges-type-before-nodes-id", cols(NODES, id=pa.array([0, 1, 2], pa.int64())),
     cols(EDGES, type=pa.array([1, 2], pa.int64())),
     "validation failed for edges table: 'type' must be a string when present"),
    ("nodes-type-before-edges-type", cols(NODES, type=pa.array([1, 2, 3], pa.int32())),
     cols(EDGES, type=pa.array([1, 2], pa.int32())),
     "validation failed for nodes table: 'type' must be a string when present"),
    ("binary-type-column", NODES, cols(EDGES, type=pa.array([b"x", b"y"], pa.binary())),
     "validation failed for edges table: 'type' must be a string when present"),
    # nulls
    ("null-node-id", {"id": u(0, None, 2)}, EDGES, "nodes row 1 has null id"),
    ("null-string-node-id", {"id": s("a", None, "c")}, STR_EDGES, "nodes row 1 has null id"),
    ("null-edge-id", NODES, cols(EDGES, id=u(0, None)), "edges row 1 has null id"),
    ("null-edge-id-before-null-src", NODES, cols(EDGES, id=u(None, 1), src=u(None, 1)),
     "edges row 0 has null id"),
    ("null-src-before-missing-dest", NODES, cols(EDGES, src=u(None, 1), dest=u(9, 2)),
     "edges row 0 has null src"),
    ("null-dest", NODES, cols(EDGES, dest=u(1, None)), "edges row 1 has null dest"),
    ("first-bad-edge-row-wins", NODES, cols(EDGES, src=u(0, None), dest=u(9, 2)),
     "edge row 0 references missing dest 9"),
    # duplicates
    ("duplicate-node-id", {"id": u(3, 5, 3)}, {"id": u(), "src": u(), "dest": u()},
     "duplicate node id 3"),
    ("duplicate-string-node-id-quoted", {"id": s('a"b', "x", 'a"b')}, {"id": s(), "src": s(), "dest": s()},
     'duplicate node id "a\\"b"'),
    ("duplicate-string-node-id-backslash", {"id": s("a\\b", "a\\b")}, {"id": s(), "src": s(), "dest": s()},
     'duplicate node id "a\\\\b"'),
    ("node-checks-before-edge-checks", {"id": u(0, 0)}, cols(EDGES, src=u(None, 1)),
     "duplicate node id 0"),
    ("duplicate-edge-id-before-missing-src", NODES, cols(EDGES, id=u(7, 7), src=u(0, 9)),
     "duplicate edge id 7"),
    ("duplicate-string-edge-id", STR_NODES, cols(STR_EDGES, id=s("e", "e")),
     'duplicate edge id "e"'),
    # endpoints
    ("missing-src", NODES, {"id": u(0, 1, 2), "src": u(0, 1, 9), "dest": u(1, 2, 0)},
     "edge row 2 references missing src 9"),
    ("missing-dest", NODES, cols(EDGES, dest=u(1, 9)), "edge row 1 references missing dest 9"),
    ("missing-src-before-missing-dest", NODES, cols(EDGES, src=u(8, 1), dest=u(9, 2)),
     "edge row 0 references missing src 8"),
    ("missing-string-src", STR_NODES, cols(STR_EDGES, src=s("a", "zz")),
     'edge row 1 references missing src "zz"'),
    ("missing-string-dest", STR_NODES, cols(STR_EDGES, dest=s("b", "C")),
     'edge row 1 references missing dest "C"'),
    ("no-nodes", {"id": u()}, {"id": u(0), "src": u(0), "dest": u(0)},
     "edge row 0 references missing src 0"),
]


@pytest.mark.parametrize("nodes, edges, message",
                         [c[1:] for c in VALIDATION_CASES],
                         ids=[c[0] for c in VALIDATION_CASES])
def test_validation_errors(nodes, edges, message):
    with pytest.raises(ValueError) as exc:
        build(nodes, edges)
    assert str(exc.value) == message


@pytest.mark.parametrize("array, name", [
    (pa.array([0, 1, 2], pa.int64()), "Int64"),
    (pa.array([0, 1, 2], pa.uint32()), "UInt32"),
    (pa.array([0.0, 1.0, 2.0], pa.float64()), "Float64"),
    (pa.array([True, False, True], pa.bool_()), "Boolean"),
    (pa.array([b"0", b"1", b"2"], pa.large_binary()), "LargeBinary"),
])
def test_node_id_of_unsupported_type(array, name):
    with pytest.raises(ValueError) as exc:
        build({"id": array}, EDGES)
    assert str(exc.value) == (
        f"validation failed for nodes table: 'id' must be UInt64 or string (actual type: {name})")


def test_dictionary_encoded_ids_are_rejected():
    with pytest.raises(ValueError,
                       match=r"^validation failed for nodes table: 'id' must be UInt64 or "
                             r"string \(actual type: .+\)$"):
        build({"id": s("a", "b").dictionary_encode()}, STR_EDGES)


def test_polars_default_int64_ids_are_rejected():
    nodes = pl.DataFrame({"id": [0, 1]})
    edges = pl.DataFrame({"id": [0], "src": [0], "dest": [1]})
    with pytest.raises(ValueError) as exc:
        Graph(nodes, edges)
    assert str(exc.value) == (
        "validation failed for nodes table: 'id' must be UInt64 or string (actual type: Int64)")


# ---------------------------------------------------------------------------
# Accepted tables and the resulting graph


@pytest.mark.parametrize("node_type, id_type, src_type, dest_type", [
    (pa.string(), pa.string(), pa.large_string(), pa.string_view()),
    (pa.string_view(), pa.large_string(), pa.string(), pa.string_view()),
    (pa.large_string(), pa.string_view(), pa.string_view(), pa.large_string()),
])
def test_string_id_columns_may_mix_string_types(node_type, id_type, src_type, dest_type):
    g = build({"id": pa.array(["a", "b", "c", "d"], node_type)},
              {"id": pa.array(["x", "y", "z"], id_type),
               "src": pa.array(["a", "b", "d"], src_type),
               "dest": pa.array(["b", "c", "a"], dest_type)})
    assert (g.node_count, g.edge_count) == (4, 3)
    assert g.bfs("d") == ["d", "a", "b", "c"]
    assert g.shortest_path("a", "c") == ["a", "b", "c"]


@pytest.mark.parametrize("node_ids, edges, start, expected", [
    # dense ids: external id == row
    ([0, 1, 2], [(0, 2), (2, 1)], 0, [0, 2, 1]),
    # rows permuted: ids are not positions
    ([1, 0, 2], [(1, 2), (2, 0)], 1, [1, 2, 0]),
    # sparse ids including the largest u64
    ([10, 2**64 - 1, 7], [(7, 2**64 - 1), (2**64 - 1, 10)], 7, [7, 2**64 - 1, 10]),
    # string numerals stay strings
    (["0", "1", "2"], [("0", "1"), ("1", "2")], "0", ["0", "1", "2"]),
])
def test_ids_map_to_their_rows(node_ids, edges, start, expected):
    g = make_graph(node_ids, edges)
    assert g.bfs(start) == expected


def test_string_numerals_are_not_integer_ids():
    g = make_graph(["0", "1"], [("0", "1")])
    with pytest.raises(ValueError) as exc:
        g.bfs(0)
    assert str(exc.value) == "node id 0 is not present in the graph"


def test_self_loops_and_parallel_edges_are_kept():
    g = make_graph([0, 1, 2], [(0, 0), (0, 1), (0, 1), (1, 2), (0, 1)])
    assert (g.node_count, g.edge_count) == (3, 5)
    assert g.out_degrees() == [4, 1, 0]
    assert g.in_degrees() == [1, 3, 1]
    assert g.degrees() == [5, 4, 1]


def test_nodes_without_edges():
    g = make_graph(["x", "y"], [])
    assert (g.node_count, g.edge_count) == (2, 0)
    assert g.weakly_connected_components() == [["x"], ["y"]]


@pytest.mark.parametrize("id_type", [pa.uint64(), pa.string(), pa.string_view()])
def test_empty_tables_give_an_empty_graph(id_type):
    empty = pa.array([], id_type)
    g = build({"id": empty}, {"id": empty, "src": empty, "dest": empty})
    assert (g.node_count, g.edge_count) == (0, 0)
    assert g.degrees() == []
    assert g.weakly_connected_components() == []


def test_type_and_payload_columns_of_any_type_are_accepted():
    g = build(
        cols(NODES,
             type=pa.array(["p", None, "q"], pa.large_string()),
             tags=pa.array([["a"], [], None], pa.list_(pa.string())),
             point=pa.array([{"x": 1}, {"x": 2}, None], pa.struct([("x", pa.int8())])),
             kind=pa.array(["a", "b", "a"]).dictionary_encode(),
             when=pa.array([0, 1, 2], pa.timestamp("ms")),
             nothing=pa.nulls(3)),
        cols(EDGES,
             type=pa.array(["r", "s"], pa.string_view()),
             weight=pa.array([1.5, None], pa.float32()),
             # a column named like a topology column but differing in case is payload
             Src=pa.array([1, 2], pa.int64())))
    assert (g.node_count, g.edge_count) == (3, 2)
    assert g.bfs(0) == [0, 1, 2]


def test_schema_metadata_is_accepted():
    schema = pa.schema([("id", U64)], metadata={"origin": "test"})
    nodes = pa.RecordBatch.from_arrays([u(0, 1)], schema=schema)
    g = Graph(pa.RecordBatchReader.from_batches(schema, [nodes]), one_batch(
        {"id": u(0), "src": u(0), "dest": u(1)}))
    assert g.bfs(0) == [0, 1]


def _tables_for_allocation_test():
    n = 50_000
    ids = pa.array(range(n), U64)
    nodes = pa.table({"id": ids, "w": pa.array(range(n), pa.float64())})
    edges = pa.table({"id": ids, "src": ids, "dest": pa.array([(i + 1) % n for i in range(n)], U64)})
    return nodes, edges


@pytest.mark.parametrize("valid", [True, False], ids=["built-then-dropped", "failed"])
def test_construction_releases_the_arrow_data(valid):
    make_graph([0, 1], [(0, 1)])  # warm-up: one-time allocations are not leaks
    gc.collect()
    baseline = pa.total_allocated_bytes()
    nodes, edges = _tables_for_allocation_test()
    if valid:
        g = Graph(nodes, edges)
        assert g.node_count == 50_000
        del g
    else:
        edges = edges.set_column(2, "dest", pa.array(
            [0] * (edges.num_rows - 1) + [10**9], U64))
        with pytest.raises(ValueError, match="^edge row 49999 references missing dest 1000000000$"):
            Graph(nodes, edges)
    del nodes, edges
    gc.collect()
    assert pa.total_allocated_bytes() == baseline


# ---------------------------------------------------------------------------
# Input objects


class StreamWrapper:
    """Any object exposing the Arrow stream interface, not a pyarrow type."""

    def __init__(self, obj):
        self._obj = obj

    def __arrow_c_stream__(self, requested_schema=None):
        return self._obj.__arrow_c_stream__(requested_schema)


def _pa_table():
    return (pa.table({"id": u(0, 1, 2)}),
            pa.table({"id": u(0, 1), "src": u(0, 1), "dest": u(1, 2)}))


def _pa_batch():
    return (pa.record_batch({"id": u(0, 1, 2)}),
            pa.record_batch({"id": u(0, 1), "src": u(0, 1), "dest": u(1, 2)}))


def _pa_reader():
    return graph_tables([0, 1, 2], [(0, 1), (1, 2)])


def _polars_u64():
    ids = lambda *v: pl.Series(v, dtype=pl.UInt64)  # noqa: E731
    return (pl.DataFrame({"id": ids(0, 1, 2)}),
            pl.DataFrame({"id": ids(0, 1), "src": ids(0, 1), "dest": ids(1, 2)}))


def _polars_str():
    return (pl.DataFrame({"id": ["0", "1", "2"]}),
            pl.DataFrame({"id": ["a", "b"], "src": ["0", "1"], "dest": ["1", "2"]}))


def _wrapped():
    nodes, edges = _pa_table()
    return StreamWrapper(nodes), StreamWrapper(edges)


@pytest.mark.parametrize("make, start, expected", [
    (_pa_table, 0, [0, 1, 2]),
    (_pa_batch, 0, [0, 1, 2]),
    (_pa_reader, 0, [0, 1, 2]),
    (_polars_u64, 0, [0, 1, 2]),
    (_polars_str, "0", ["0", "1", "2"]),
    (_wrapped, 0, [0, 1, 2]),
], ids=["table", "record-batch", "reader", "polars-u64", "polars-str", "wrapper"])
def test_arrow_stream_inputs(make, start, expected):
    nodes, edges = make()
    g = Graph(nodes, edges)
    assert (g.node_count, g.edge_count) == (3, 2)
    assert g.bfs(start) == expected


def test_tables_by_keyword():
    nodes, edges = _pa_table()
    assert Graph(edges=edges, nodes=nodes).edge_count == 2


def test_an_empty_polars_frame_is_one_empty_batch():
    empty = pl.Series([], dtype=pl.UInt64)
    g = Graph(pl.DataFrame({"id": empty}),
              pl.DataFrame({"id": empty, "src": empty, "dest": empty}))
    assert (g.node_count, g.edge_count) == (0, 0)


class RaisingStream:
    class Failure(Exception):
        pass

    def __arrow_c_stream__(self, requested_schema=None):
        raise RaisingStream.Failure("cannot export")


class ReturnsValue:
    def __init__(self, value):
        self.value = value

    def __arrow_c_stream__(self, requested_schema=None):
        return self.value


class NotCallable:
    __arrow_c_stream__ = 5


# A capsule carrying the wrong name over a zeroed block the size of an
# ArrowArrayStream: a reader that ignored the name would call null pointers.
_CAPSULE_NAME = b"arrow_schema"
_ZEROS = ctypes.create_string_buffer(64)


def _foreign_capsule():
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.addressof(_ZEROS), _CAPSULE_NAME, None)


def _failing_reader():
    schema = pa.schema([("id", U64)])

    def batches():
        yield pa.record_batch({"id": u(0, 1, 2)})
        raise RuntimeError("stream broke")
    return pa.RecordBatchReader.from_batches(schema, batches())


NOT_STREAMS = [
    ("dict", lambda: {"id": [0, 1]}),
    ("int", lambda: 42),
    ("none", lambda: None),
    ("list-of-batches", lambda: [pa.record_batch({"id": u(0)})]),
    ("attribute-not-callable", NotCallable),
]


@pytest.mark.parametrize("which", ["nodes", "edges"])
@pytest.mark.parametrize("make_bad", [b[1] for b in NOT_STREAMS], ids=[b[0] for b in NOT_STREAMS])
def test_objects_without_the_stream_interface(which, make_bad):
    nodes, edges = _pa_table()
    args = {"nodes": nodes, "edges": edges, which: make_bad()}
    with pytest.raises(TypeError) as exc:
        Graph(args["nodes"], args["edges"])
    assert f"argument '{which}'" in str(exc.value)


BAD_EXPORTS = [
    ("int", lambda: 42),
    ("foreign-capsule", _foreign_capsule),
    ("array-capsule", lambda: pa.record_batch({"id": u(0)}).__arrow_c_array__()[1]),
]


@pytest.mark.parametrize("which", ["nodes", "edges"])
@pytest.mark.parametrize("make_value", [b[1] for b in BAD_EXPORTS], ids=[b[0] for b in BAD_EXPORTS])
def test_stream_export_returning_something_else(which, make_value):
    nodes, edges = _pa_table()
    args = {"nodes": nodes, "edges": edges, which: ReturnsValue(make_value())}
    with pytest.raises((TypeError, ValueError)):
        Graph(**args)


@pytest.mark.parametrize("which", ["nodes", "edges"])
def test_exception_from_the_stream_export_propagates(which):
    nodes, edges = _pa_table()
    args = {"nodes": nodes, "edges": edges, which: RaisingStream()}
    with pytest.raises(RaisingStream.Failure, match="^cannot export$"):
        Graph(**args)


def test_stream_that_fails_after_a_batch_is_not_accepted():
    _, edges = _pa_table()
    with pytest.raises(Exception) as exc:
        Graph(_failing_reader(), edges)
    assert "stream broke" in str(exc.value)


def test_a_non_struct_stream_is_refused():
    _, edges = _pa_table()
    with pytest.raises((TypeError, ValueError)):
        Graph(pa.chunked_array([u(0, 1)]), edges)


def test_both_tables_are_read_before_batches_are_counted():
    nodes, _ = _pa_table()
    two_batches = pa.concat_tables([nodes, nodes])
    with pytest.raises(TypeError) as exc:
        Graph(two_batches, 42)
    assert "argument 'edges'" in str(exc.value)


# ---------------------------------------------------------------------------
# Exactly one record batch per table


def _two_batches(table):
    return pa.concat_tables([table.slice(0, 1), table.slice(1)])


def _no_batch(table):
    return pa.RecordBatchReader.from_batches(table.schema, [])


@pytest.mark.parametrize("which", ["nodes", "edges"])
def test_tables_must_be_a_single_batch(which):
    nodes, edges = _pa_table()
    args = {"nodes": nodes, "edges": edges}
    args[which] = _two_batches(args[which])
    with pytest.raises(ValueError) as exc:
        Graph(**args)
    assert str(exc.value) == f"{which} must be a single Arrow record batch"


def test_stream_without_batches_is_an_empty_table():
    # pyarrow exports an empty table as a stream with no batch at all
    empty_nodes = pa.table({"id": u()})
    empty_edges = pa.table({"id": u(), "src": u(), "dest": u(), "w": pa.array([], pa.float64())})
    assert len(list(empty_edges.to_reader())) == 0
    g = Graph(empty_nodes, empty_edges)
    assert (g.node_count, g.edge_count, g.degrees()) == (0, 0, [])
    # nodes without edges: the common case this must not refuse
    g = Graph(pa.table({"id": u(5, 6)}), empty_edges)
    assert g.weakly_connected_components() == [[5], [6]]
    # the stream's schema still counts: a missing column is reported
    with pytest.raises(ValueError) as exc:
        Graph(pa.table({"id": u(5)}), _no_batch(pa.table({"id": u(), "src": u()})))
    assert str(exc.value) == "validation failed for edges table: Missing the 'dest' column"


def test_nodes_batch_count_is_checked_before_edges():
    nodes, edges = _pa_table()
    with pytest.raises(ValueError) as exc:
        Graph(_two_batches(nodes), _two_batches(edges))
    assert str(exc.value) == "nodes must be a single Arrow record batch"


def test_batch_count_is_checked_before_validation():
    # invalid node table (no id column), but the edge table is rejected first
    nodes = pa.table({"name": ["a"]})
    _, edges = _pa_table()
    with pytest.raises(ValueError) as exc:
        Graph(nodes, _two_batches(edges))
    assert str(exc.value) == "edges must be a single Arrow record batch"


# ---------------------------------------------------------------------------
# set_payloads


def _payload_graph():
    return make_graph([10, 20, 30], [(10, 20), (20, 30)])


@pytest.mark.parametrize("nodes, edges", [
    ({"w": pa.array([1.0, 2.0, 3.0])}, {"cost": pa.array([5, 6])}),
    ({"id": u(10, 20, 30), "w": pa.array([1.0, 2.0, 3.0])},
     {"id": u(0, 1), "src": u(10, 20), "dest": u(20, 30), "cost": pa.array([5, 6])}),
    # id columns are not compared or type-checked: they are simply dropped
    ({"id": pa.array(["x", "y", "z"])},
     {"src": pa.array([-1, -2]), "dest": pa.array([True, False])}),
], ids=["no-id-columns", "with-id-columns", "unrelated-id-columns"])
def test_set_payloads_replaces_payloads(nodes, edges):
    g = _payload_graph()
    assert g.set_payloads(one_batch(nodes), one_batch(edges)) is None
    assert (g.node_count, g.edge_count) == (3, 2)
    assert g.bfs(10) == [10, 20, 30]
    assert g.degrees() == [1, 2, 1]


def test_set_payloads_with_column_less_tables_and_keywords():
    g = _payload_graph()
    assert g.set_payloads(edges=one_batch(num_rows=2), nodes=one_batch(num_rows=3)) is None
    assert g.shortest_path(10, 30) == [10, 20, 30]


def test_set_payloads_can_be_repeated():
    g = _payload_graph()
    for value in (1.0, 2.0):
        g.set_payloads(one_batch({"w": pa.array([value] * 3)}),
                       one_batch({"c": pa.array([value] * 2)}))
    assert g.node_count == 3


@pytest.mark.parametrize("node_rows, edge_rows, message", [
    (4, 2, "projected nodes table has 4 rows but topology expects 3"),
    (2, 2, "projected nodes table has 2 rows but topology expects 3"),
    (3, 1, "projected edges table has 1 rows but topology expects 2"),
    (3, 0, "projected edges table has 0 rows but topology expects 2"),
    (0, 0, "projected nodes table has 0 rows but topology expects 3"),
])
def test_set_payloads_row_count_mismatch(node_rows, edge_rows, message):
    g = _payload_graph()
    nodes = one_batch({"w": pa.array([1.0] * node_rows, pa.float64())})
    edges = one_batch({"c": pa.array([1] * edge_rows, pa.int64())})
    with pytest.raises(ValueError) as exc:
        g.set_payloads(nodes, edges)
    assert str(exc.value) == message
    assert (g.node_count, g.edge_count) == (3, 2)
    assert g.bfs(10) == [10, 20, 30]


@pytest.mark.parametrize("which", ["nodes", "edges"])
def test_set_payloads_tables_must_be_a_single_batch(which):
    g = _payload_graph()
    args = {"nodes": pa.table({"w": [1, 2, 3]}), "edges": pa.table({"c": [1, 2]})}
    args[which] = _two_batches(args[which])
    with pytest.raises(ValueError) as exc:
        g.set_payloads(**args)
    assert str(exc.value) == f"{which} must be a single Arrow record batch"


def test_set_payloads_empty_stream_is_zero_rows():
    g = _payload_graph()
    with pytest.raises(ValueError) as exc:
        g.set_payloads(_no_batch(pa.table({"w": [1, 2, 3]})), pa.table({"c": [1, 2]}))
    assert str(exc.value) == "projected nodes table has 0 rows but topology expects 3"


@pytest.mark.parametrize("which", ["nodes", "edges"])
def test_set_payloads_rejects_non_streams(which):
    g = _payload_graph()
    args = {"nodes": pa.table({"w": [1, 2, 3]}), "edges": pa.table({"c": [1, 2]}), which: {"w": 1}}
    with pytest.raises(TypeError) as exc:
        g.set_payloads(**args)
    assert f"argument '{which}'" in str(exc.value)


def test_set_payloads_accepts_polars():
    g = _payload_graph()
    g.set_payloads(pl.DataFrame({"w": [1.0, 2.0, 3.0]}), pl.DataFrame({"label": ["a", "b"]}))
    assert g.edge_count == 2


class ReentrantStream:
    """A payload table whose export calls back into the graph being updated."""

    def __init__(self, table, callback):
        self.table, self.callback, self.outcome = table, callback, None

    def __arrow_c_stream__(self, requested_schema=None):
        try:
            self.outcome = ("returned", self.callback())
        except Exception as exc:  # noqa: BLE001 - inspected by the test
            self.outcome = ("raised", exc)
        return self.table.__arrow_c_stream__(requested_schema)


@pytest.mark.parametrize("reenter", [
    lambda g: g.bfs(10),
    lambda g: g.degrees(),
    lambda g: g.set_payloads(pa.table({"w": [1, 2, 3]}), pa.table({"c": [1, 2]})),
], ids=["bfs", "degrees", "set_payloads"])
def test_set_payloads_refuses_reentrant_use_of_the_graph(reenter):
    g = _payload_graph()
    nodes = ReentrantStream(pa.table({"w": [1.0, 2.0, 3.0]}), lambda: reenter(g))
    g.set_payloads(nodes, pa.table({"c": [1, 2]}))
    assert nodes.outcome[0] == "raised", f"reentrant call returned {nodes.outcome[1]!r}"
    assert g.bfs(10) == [10, 20, 30]
