"""`SearchResult` as a table (the Arrow PyCapsule stream, `to_arrow`), as a
sequence (`len`, iteration, indexing), and the reprs of the result classes."""

import gc
import json
import math

import polars as pl
import pyarrow as pa
import pytest

import _tarnwick
from _tarnwick import Kernel, Traversal
from conftest import make_graph

COLUMNS = ["start", "end", "length", "nodes", "edges", "state"]


def star_search(a, b, *, intermediate_states=False):
    """A search whose slot `v` holds a[1] on its first path and b[2] on its
    second: node 0 has edges to nodes 1 and 2, and every edge ends a path."""
    g = make_graph([0, 1, 2], [(0, 1), (0, 2)], node_columns={"a": a, "b": b})
    v = pl.when(pl.col("dest.id") == 1).then(pl.col("dest.a")).otherwise(pl.col("dest.b"))
    k = Kernel(pl.lit(True), {"v": v}, pl.lit(True), {"v": None})
    return g.search(Traversal(k, [0], parallel=False, intermediate_states=intermediate_states))


def same(x, y):
    """Equality that takes NaN as equal to NaN, inside lists and dicts too."""
    if isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y):
        return True
    if isinstance(x, list) and isinstance(y, list):
        return len(x) == len(y) and all(same(p, q) for p, q in zip(x, y))
    if isinstance(x, dict) and isinstance(y, dict):
        return x.keys() == y.keys() and all(same(x[k], y[k]) for k in x)
    return type(x) is type(y) and x == y


def col(type_, v1, v2):
    return pa.array([None, v1, v2], type_)


BIG = 2**63
ST_A = pa.struct([("a", pa.int64()), ("b", pa.list_(pa.string()))])
ST_B = pa.struct([("a", pa.float64()), ("c", pa.string())])

# (slot values on the two paths as two node columns, Arrow type of the slot,
#  the values read back)
KINDS = {
    "i64": (col(pa.int64(), -1, 2), col(pa.int64(), 0, 2), pa.int64(), [-1, 2]),
    "u64_beyond_i64": (col(pa.uint64(), 1, 0), col(pa.uint64(), 0, BIG), pa.uint64(), [1, BIG]),
    "i64_u64_fit": (col(pa.int64(), 5, 0), col(pa.uint64(), 0, 7), pa.int64(), [5, 7]),
    "u64_beyond_with_i64": (col(pa.int64(), 3, 0), col(pa.uint64(), 0, BIG), pa.uint64(), [3, BIG]),
    "u64_beyond_with_negative": (col(pa.int64(), -1, 0), col(pa.uint64(), 0, BIG), pa.float64(), [-1.0, float(BIG)]),
    "int_float_nan": (col(pa.int64(), 1, 0), col(pa.float64(), 0, float("nan")), pa.float64(), [1.0, float("nan")]),
    "str_null": (col(pa.string(), "x", None), col(pa.string(), None, None), pa.string(), ["x", None]),
    "bool": (col(pa.bool_(), True, None), col(pa.bool_(), None, False), pa.bool_(), [True, False]),
    "all_null": (col(pa.int64(), None, None), col(pa.int64(), None, None), pa.null(), [None, None]),
    "lists_join_items": (col(pa.list_(pa.int64()), [1, None], None), col(pa.list_(pa.uint64()), None, [BIG]),
                         pa.list_(pa.uint64()), [[1, None], [BIG]]),
    "structs_join_fields": (col(ST_A, {"a": 1, "b": ["x", None]}, None), col(ST_B, None, {"a": 2.5, "c": "z"}),
                            pa.struct([("a", pa.float64()), ("b", pa.list_(pa.string())), ("c", pa.string())]),
                            [{"a": 1.0, "b": ["x", None], "c": None}, {"a": 2.5, "b": None, "c": "z"}]),
}


@pytest.mark.parametrize("name", KINDS)
def test_state_slots_take_the_common_type_of_their_values(name):
    a, b, type_, values = KINDS[name]
    result = star_search(a, b)
    table = pa.table(result)
    field = table.schema.field("state").type.field("v")
    assert field.type == type_
    assert field.metadata is None
    assert same([s["v"] for s in table.column("state").to_pylist()], values)
    # Polars reads the same stream.
    frame = pl.DataFrame(result)
    assert frame.columns == COLUMNS
    assert same(frame["state"].struct.field("v").to_list(), values)


@pytest.mark.parametrize("a, b, texts", [
    (col(pa.int64(), 1, 0), col(pa.string(), None, 'a"b'), ["1", '"a\\"b"']),
    (col(pa.list_(pa.int64()), [1, 2], None), col(pa.float64(), 0, float("nan")), ["[1,2]", "NaN"]),
    (col(ST_A, {"a": -3, "b": []}, None), col(pa.bool_(), None, True), ['{"a":-3,"b":[]}', "true"]),
    (col(pa.float64(), 2.0, 0), col(pa.string(), None, "é\n"), ["2.0", '"é\\n"']),
], ids=["int_str", "list_float", "struct_bool", "float_str"])
def test_kinds_without_a_common_type_become_json_text(a, b, texts):
    table = star_search(a, b).to_arrow()
    field = table.schema.field("state").type.field("v")
    assert field.type == pa.string()
    assert field.metadata == {b"tarnwick.encoding": b"json"}
    got = [s["v"] for s in table.column("state").to_pylist()]
    assert got == texts
    # The texts read back as the values the paths hold.
    result = star_search(a, b)
    assert same([json.loads(t) for t in got], [p.state["v"] for p in result])


def test_mixed_items_inside_a_list_become_json_text_there():
    result = star_search(col(pa.list_(pa.int64()), [1], None), col(pa.list_(pa.string()), None, ["x"]))
    item = pa.table(result).schema.field("state").type.field("v").type.value_field
    assert item.type == pa.string() and item.metadata == {b"tarnwick.encoding": b"json"}
    assert [s["v"] for s in pa.table(result).column("state").to_pylist()] == [["1"], ['"x"']]


def test_a_later_row_outside_the_first_rows_type_rewidens_the_column():
    # 300 paths ending at nodes 1..300; only the last one holds a negative
    # value, so the type the first rows suggest (UInt64 beside a value
    # beyond Int64) no longer holds at the end.
    n = 301
    g = make_graph(range(n), [(0, d) for d in range(1, n)],
                   node_columns={"v": pa.array([None] + [0] * (n - 2) + [-1], pa.int64()),
                                 "w": pa.array([None] + [BIG] * (n - 2) + [None], pa.uint64())})
    v = pl.when(pl.col("dest.id") == n - 1).then(pl.col("dest.v")).otherwise(pl.col("dest.w"))
    result = g.search(Traversal(Kernel(pl.lit(True), {"v": v}, pl.lit(True), {"v": None}), [0], parallel=False))
    table = pa.table(result)
    assert table.schema.field("state").type.field("v").type == pa.float64()
    assert [s["v"] for s in table.column("state").to_pylist()] == [float(BIG)] * (n - 2) + [-1.0]


@pytest.mark.parametrize("ids", [[10, 11, BIG + 2], ["a", "b", "é"]], ids=["u64", "str"])
def test_id_columns_follow_the_graph_id_kind(ids):
    g = make_graph(ids, [(ids[0], ids[1]), (ids[1], ids[2])])
    k = Kernel(pl.lit(True), {"d": pl.col("state.d") + 1}, pl.col("state.d") >= 2, {"d": 0})
    result = g.search(Traversal(k, [ids[0]], parallel=False))
    table = pa.table(result)
    id_type = pa.string() if isinstance(ids[0], str) else pa.uint64()
    assert table.schema.names == COLUMNS
    assert [table.schema.field(c).type for c in COLUMNS[:5]] == [
        id_type, id_type, pa.uint32(), pa.list_(id_type), pa.list_(id_type)]
    path = result[0]
    assert table.to_pylist() == [{"start": ids[0], "end": ids[2], "length": 2, "nodes": path.nodes,
                                  "edges": path.edges, "state": {"d": 2}}]


@pytest.mark.parametrize("ids", [[1, 2], ["a", "b"]], ids=["u64", "str"])
def test_an_empty_result_still_has_every_column(ids):
    g = make_graph(ids, [(ids[0], ids[1])])
    k = Kernel(pl.lit(False), {}, pl.lit(True), {"b": 1, "a": "x"})
    result = g.search(Traversal(k, [ids[0]], intermediate_states=True))
    assert len(result) == 0
    table = pa.table(result)
    assert table.num_rows == 0
    assert table.schema.names == COLUMNS + ["intermediate_states"]
    assert table.schema.field("start").type == (pa.string() if isinstance(ids[0], str) else pa.uint64())
    assert table.schema.field("state").type == pa.struct([("a", pa.null()), ("b", pa.null())])
    assert pl.DataFrame(result).shape == (0, 7)


def test_intermediate_states_share_the_state_type():
    result = star_search(col(pa.int64(), -1, 0), col(pa.int64(), 0, 2), intermediate_states=True)
    table = pa.table(result)
    assert table.schema.field("intermediate_states").type == pa.list_(table.schema.field("state").type)
    assert table.column("intermediate_states").to_pylist() == [[{"v": None}, {"v": -1}], [{"v": None}, {"v": 2}]]
    assert table.column("intermediate_states").to_pylist() == [p.intermediate_states for p in result]
    assert "intermediate_states" not in pa.table(star_search(col(pa.int64(), 1, 0), col(pa.int64(), 0, 2))).schema.names


def many_paths(n=2000, **traversal):
    g = make_graph(range(n), [(0, d) for d in range(1, n)] + [(d, (d + 1) % n) for d in range(1, n)])
    k = Kernel(pl.lit(True), {"d": pl.col("state.d") + 1}, pl.col("state.d") >= 2, {"d": 0})
    return g, g.search(Traversal(k, [0], **traversal))


def test_every_form_gives_the_same_rows_and_the_stream_is_fresh_each_time():
    _, result = many_paths()
    table = pa.table(result)
    assert table.num_rows == len(result) > 1000
    assert table.equals(pa.table(result))  # a second stream, read in full again
    assert table.equals(result.to_arrow())
    assert pl.DataFrame(result).equals(pl.from_arrow(table))
    reader = pa.RecordBatchReader.from_stream(result)
    assert reader.read_all().equals(table)
    rows = table.to_pylist()
    assert rows == [{"start": p.nodes[0], "end": p.nodes[-1], "length": len(p.edges), "nodes": p.nodes,
                     "edges": p.edges, "state": p.state} for p in result.paths]


def test_an_unread_stream_and_a_result_outliving_its_graph():
    g, result = many_paths(50)
    capsule = result.__arrow_c_stream__()
    del capsule  # released unread
    del g
    gc.collect()
    assert pa.table(result).num_rows == len(result)
    path = result[3]
    nodes = path.nodes
    del result
    gc.collect()
    assert path.nodes == nodes  # a path keeps what it points into alive


def test_a_requested_schema_is_honoured_when_castable_and_ignored_otherwise():
    _, result = many_paths(50)
    schema = pa.table(result).schema
    castable = schema.set(schema.get_field_index("length"), pa.field("length", pa.int64()))
    assert pa.RecordBatchReader.from_stream(result, schema=castable).read_all().schema == castable
    renamed = pa.schema([pa.field("x" + f.name, f.type) for f in schema])
    assert pa.RecordBatchReader.from_stream(result, schema=renamed).read_all().equals(pa.table(result))


def test_len_iteration_and_indexing_build_single_paths():
    _, result = many_paths(30)
    paths = result.paths
    assert len(result) == len(paths) > 3
    assert [p.nodes for p in result] == [p.nodes for p in paths]
    assert result[0].nodes == paths[0].nodes
    assert result[-1].edges == paths[-1].edges
    assert result[-len(result)].state == paths[0].state
    assert result[True].nodes == paths[1].nodes  # any integer index
    for bad in (len(result), -len(result) - 1, 2**70):
        with pytest.raises(IndexError):
            result[bad]
    with pytest.raises(TypeError):
        result["0"]
    assert result[0] is not result[0]  # built afresh each time


# ---------------------------------------------------------------------------
# Reprs


def test_result_reprs_are_short_and_informative():
    _, result = many_paths(3000)
    text = repr(result)
    assert text.startswith(f"SearchResult(paths={len(result)}, start_nodes=1, ")
    assert "stopped_paths=" in text and len(text) < 300
    assert repr(result.stats).startswith("SearchStats(start_nodes=1, path_entries=")
    assert "lazy_payload" not in repr(result.stats)  # only where those counters moved
    p = result[0]
    assert repr(p) == f"SearchPath(length=2, nodes={p.nodes}, edges={p.edges}, state={{'d': 2}})"


def test_a_long_path_repr_shows_its_ends_only():
    n = 40
    g = make_graph(range(n), [(i, i + 1) for i in range(n - 1)])
    k = Kernel(pl.lit(True), {"d": pl.col("state.d") + 1}, pl.col("dest.id") == n - 1, {"d": 0})
    p = g.search(Traversal(k, [0], intermediate_states=True))[0]
    text = repr(p)
    assert text.startswith("SearchPath(length=39, nodes=[0, 1, 2, 3, 4, 5, ..., 39], edges=[0, 1, 2, 3, 4, 5, ..., 38]")
    assert text.endswith(", intermediate_states=<40 states>)")
    assert len(text) < 300


def test_input_reprs_show_sizes_and_make_up():
    n = 50
    node_columns = {f"c{i}": pa.array(range(n), pa.int64()) for i in range(10)}
    g = make_graph([f"n{i}" for i in range(n)], [("n0", "n1")], node_columns=node_columns,
                   edge_columns={"w": pa.array([1], pa.uint64())})
    assert repr(g) == ("Graph(nodes=50, edges=1, ids=str, node_payload={c0: int64, c1: int64, c2: int64, "
                       "c3: int64, c4: int64, c5: int64, c6: int64, c7: int64, ... (10 columns)}, "
                       "edge_payload={w: uint64}, lazy=False)")
    assert repr(make_graph([], [])) == "Graph(nodes=0, edges=0, ids=int, node_payload={}, edge_payload={}, lazy=False)"
    k = Kernel(pl.lit(True), {"d": pl.col("state.d") + 1}, pl.lit(True), {"d": 0, "name": "x"})
    assert repr(k) == "Kernel(initial_state={'d': 0, 'name': 'x'}, next_state=['d'])"
    t = Traversal(k, list(range(1000)), max_paths=5, strategy="bfs")
    assert repr(t) == ("Traversal(start_nodes=[0, 1, 2, 3, 4, 5, ... (1000 ids)], strategy='bfs', max_depth=None, "
                       "max_paths=5, parallel=True, intermediate_states=False, progress=False, kernel=" + repr(k) + ")")


def test_a_result_longer_than_one_batch_continues_where_the_first_left_off():
    n = 2**18 + 2  # one path more than a batch holds
    u64 = pa.uint64()
    nodes = pa.table({"id": pa.array(range(n), u64)})
    edges = pa.table({"id": pa.array(range(10, n + 9), u64), "src": pa.array([0] * (n - 1), u64),
                      "dest": pa.array(range(1, n), u64)})
    g = _tarnwick.Graph(nodes, edges)
    k = Kernel(pl.lit(True), {"d": pl.col("state.d") + 1}, pl.lit(True), {"d": 0})
    result = g.search(Traversal(k, [0], parallel=False))
    table = pa.table(result)
    assert [b.num_rows for b in table.to_batches()] == [2**18, 1]
    assert table.column("nodes").to_pylist()[-2:] == [[0, n - 2], [0, n - 1]]
    assert table.column("edges").to_pylist()[2**18 - 1:] == [[n + 7], [n + 8]]
    assert table.column("end").to_pylist() == list(range(1, n))
    assert table.column("state").to_pylist()[-1] == {"d": 1}
    assert pl.DataFrame(result).height == n - 1
