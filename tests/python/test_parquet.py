"""Graph.from_parquet: eager and lazy loading, the endpoint column choice,
codecs, row groups, writers other than pyarrow, empty files, path
arguments and the errors of bad files."""

from __future__ import annotations

import importlib.util
import pathlib
import random

import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _tarnwick
from _tarnwick import Graph, Kernel, Traversal
from conftest import one_batch

MODES = ["eager", "lazy"]
CODECS = ["snappy", "gzip", "brotli", "zstd", "lz4", "none"]


def write(path, columns, **options):
    pq.write_table(pa.table(columns), path, **options)
    return str(path)


def random_tables(seed=7, n=40, m=120, string_ids=False):
    """Node and edge columns of a seeded multigraph with self-loops and
    payload columns of several types, ids shuffled so that none is dense."""
    rng = random.Random(seed)
    ids = rng.sample(range(10**6, 2 * 10**6), n)
    if string_ids:
        ids = [f"n{v}é" for v in ids]
    id_type = pa.string() if string_ids else pa.uint64()
    src = [rng.choice(ids) for _ in range(m)]
    dest = [rng.choice(ids) for _ in range(m)]
    edge_ids = [f"e{k}" for k in range(m)] if string_ids else rng.sample(range(10**7), m)
    nodes = {"id": pa.array(ids, id_type), "label": pa.array([f"l{k % 5}" for k in range(n)])}
    edges = {
        "id": pa.array(edge_ids, id_type),
        "src": pa.array(src, id_type),
        "dest": pa.array(dest, id_type),
        "w": pa.array([rng.randint(1, 9) for _ in range(m)], pa.int64()),
        "tags": pa.array([[k, k + 1] if k % 3 else None for k in range(m)], pa.list_(pa.int32())),
    }
    return nodes, edges


def answers(g, starts):
    """Everything the classic queries say about a graph."""
    out = {
        "counts": (g.node_count, g.edge_count),
        "degrees": (g.degrees(), g.in_degrees(), g.out_degrees()),
        "components": g.weakly_connected_components(),
    }
    for s in starts:
        out[s] = (g.bfs(s), g.dfs(s), g.bfs(s, max_depth=1), g.reachable_nodes(s),
                  [g.shortest_path(s, t) for t in starts])
    return out


def in_memory(nodes, edges):
    return Graph(one_batch(nodes), one_batch(edges))


# ---------------------------------------------------------------------------
# Loading


@pytest.mark.parametrize("string_ids", [False, True], ids=["u64", "str"])
def test_eager_and_lazy_answer_like_in_memory_graph(tmp_path, string_ids):
    nodes, edges = random_tables(string_ids=string_ids)
    n = write(tmp_path / "n.parquet", nodes, row_group_size=7)
    e = write(tmp_path / "e.parquet", edges, row_group_size=16)
    starts = [nodes["id"][k].as_py() for k in (0, 5, 17)]
    expected = answers(in_memory(nodes, edges), starts)
    for mode in MODES:
        assert answers(Graph.from_parquet(n, e, payloads=mode), starts) == expected, mode


@pytest.mark.parametrize("codec", CODECS)
def test_every_codec_loads(tmp_path, codec):
    nodes, edges = random_tables(seed=3)
    n = write(tmp_path / "n.parquet", nodes, compression=codec)
    e = write(tmp_path / "e.parquet", edges, compression=codec)
    stored = pq.ParquetFile(e).metadata.row_group(0).column(0).compression
    assert stored == ("UNCOMPRESSED" if codec == "none" else codec.upper())
    expected = answers(in_memory(nodes, edges), [nodes["id"][0].as_py()])
    for mode in MODES:
        assert answers(Graph.from_parquet(n, e, mode), [nodes["id"][0].as_py()]) == expected


def test_files_written_by_polars_load(tmp_path):
    nodes, edges = random_tables(seed=11, string_ids=True)
    n, e = str(tmp_path / "n.parquet"), str(tmp_path / "e.parquet")
    # Polars writes large strings (or views) and its own row group sizes.
    pl.DataFrame(pa.table(nodes)).write_parquet(n, row_group_size=8)
    pl.DataFrame(pa.table(edges)).write_parquet(e, row_group_size=32)
    assert pq.ParquetFile(e).metadata.num_row_groups > 1
    starts = [nodes["id"][k].as_py() for k in (0, 9)]
    expected = answers(in_memory(nodes, edges), starts)
    for mode in MODES:
        assert answers(Graph.from_parquet(n, e, mode), starts) == expected


@pytest.mark.skipif(importlib.util.find_spec("duckdb") is None, reason="duckdb is not installed")
def test_files_written_by_duckdb_load(tmp_path):
    import duckdb

    nodes, edges = random_tables(seed=13)
    n, e = str(tmp_path / "n.parquet"), str(tmp_path / "e.parquet")
    node_table, edge_table = pa.table(nodes), pa.table(edges)  # noqa: F841 (read by duckdb)
    duckdb.sql(f"COPY (SELECT * FROM node_table) TO '{n}' (FORMAT parquet, ROW_GROUP_SIZE 8)")
    duckdb.sql(f"COPY (SELECT * FROM edge_table) TO '{e}' (FORMAT parquet, ROW_GROUP_SIZE 32)")
    expected = answers(in_memory(nodes, edges), [nodes["id"][0].as_py()])
    for mode in MODES:
        assert answers(Graph.from_parquet(n, e, mode), [nodes["id"][0].as_py()]) == expected


@pytest.mark.parametrize("mode", MODES)
def test_zero_row_files_load_as_empty_graph(tmp_path, mode):
    n = write(tmp_path / "n.parquet", {"id": pa.array([], pa.uint64()), "x": pa.array([], pa.float64())})
    e = write(tmp_path / "e.parquet", {"id": pa.array([], pa.uint64()), "src": pa.array([], pa.uint64()),
                                        "dest": pa.array([], pa.uint64())})
    assert pq.ParquetFile(n).metadata.num_row_groups <= 1
    g = Graph.from_parquet(n, e, mode)
    assert (g.node_count, g.edge_count, g.degrees(), g.weakly_connected_components()) == (0, 0, [], [])


@pytest.mark.parametrize("mode", MODES)
def test_nodes_without_edges(tmp_path, mode):
    n = write(tmp_path / "n.parquet", {"id": pa.array(["a", "b"])})
    e = write(tmp_path / "e.parquet", {"id": pa.array([], pa.string()), "src_id": pa.array([], pa.string()),
                                        "dest_id": pa.array([], pa.string())})
    g = Graph.from_parquet(n, e, mode)
    assert (g.node_count, g.edge_count, g.weakly_connected_components()) == (2, 0, [["a"], ["b"]])


# ---------------------------------------------------------------------------
# Endpoint columns


@pytest.mark.parametrize("mode", MODES)
def test_id_endpoint_columns_win_over_plain_ones(tmp_path, mode):
    n = write(tmp_path / "n.parquet", {"id": pa.array([0, 1, 2], pa.uint64())})
    # Stored out of order; "src"/"dest" point the other way and must be ignored.
    e = write(tmp_path / "e.parquet", {
        "dest": pa.array([0, 0], pa.uint64()),
        "dest_id": pa.array([1, 2], pa.uint64()),
        "w": pa.array([5, 6]),
        "src": pa.array([2, 1], pa.uint64()),
        "id": pa.array([10, 11], pa.uint64()),
        "src_id": pa.array([0, 1], pa.uint64()),
    })
    g = Graph.from_parquet(n, e, mode)
    assert g.bfs(0) == [0, 1, 2]
    assert g.out_degrees() == [1, 1, 0]


@pytest.mark.parametrize("mode", MODES)
def test_columns_stored_dest_src_id_load_under_their_names(tmp_path, mode):
    n = write(tmp_path / "n.parquet", {"id": pa.array(["a", "b", "c"])})
    e = write(tmp_path / "e.parquet", {"dest": pa.array(["b", "c"]), "src": pa.array(["a", "b"]),
                                        "id": pa.array(["x", "y"])})
    g = Graph.from_parquet(n, e, mode)
    assert g.shortest_path("a", "c") == ["a", "b", "c"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("columns, message", [
    ({"id": [1], "dest": [1]}, "edges parquet must contain 'src_id' or 'src'"),
    ({"id": [1], "other": [1]}, "edges parquet must contain 'src_id' or 'src'"),  # source checked first
    ({"id": [1], "src_id": [1]}, "edges parquet must contain 'dest_id' or 'dest'"),
])
def test_missing_endpoint_columns(tmp_path, mode, columns, message):
    n = write(tmp_path / "n.parquet", {"id": pa.array([1], pa.uint64())})
    e = write(tmp_path / "e.parquet", {k: pa.array(v, pa.uint64()) for k, v in columns.items()})
    with pytest.raises(ValueError) as info:
        Graph.from_parquet(n, e, mode)
    assert str(info.value) == message


@pytest.mark.parametrize("mode, message", [
    ("eager", "validation failed for nodes table"),
    ("lazy", 'missing parquet column "id"'),
])
def test_nodes_file_without_id(tmp_path, mode, message):
    n = write(tmp_path / "n.parquet", {"key": pa.array([1], pa.uint64())})
    e = write(tmp_path / "e.parquet", {"id": pa.array([], pa.uint64()), "src": pa.array([], pa.uint64()),
                                        "dest": pa.array([], pa.uint64())})
    with pytest.raises(ValueError, match=message):
        Graph.from_parquet(n, e, mode)


def test_lazy_graph_keeps_no_payloads_until_set(tmp_path):
    nodes = {"id": pa.array([0, 1, 2], pa.uint64())}
    edges = {"id": pa.array([0, 1], pa.uint64()), "src": pa.array([0, 1], pa.uint64()),
             "dest": pa.array([1, 2], pa.uint64()), "w": pa.array([1, 5])}
    n, e = write(tmp_path / "n.parquet", nodes), write(tmp_path / "e.parquet", edges)
    light = Kernel(pl.col("edge.w") < 3, {"n": pl.col("state.n") + 1}, pl.col("state.n") >= 1, {"n": 0})

    def paths(g):
        return [p.nodes for p in g.search(Traversal(light, [0, 1])).paths]

    assert paths(Graph.from_parquet(n, e)) == [[0, 1]]
    lazy = Graph.from_parquet(n, e, payloads="lazy")
    with pytest.raises(RuntimeError, match="w"):
        paths(lazy)
    lazy.set_payloads(one_batch(num_rows=3), one_batch({"w": pa.array([1, 5])}))
    assert paths(lazy) == [[0, 1]]


# ---------------------------------------------------------------------------
# Arguments


def small_files(tmp_path):
    n = write(tmp_path / "n.parquet", {"id": pa.array([1, 2], pa.uint64())})
    e = write(tmp_path / "e.parquet", {"id": pa.array([9], pa.uint64()), "src": pa.array([1], pa.uint64()),
                                        "dest": pa.array([2], pa.uint64())})
    return pathlib.Path(n), pathlib.Path(e)


@pytest.mark.parametrize("convert", [str, lambda p: p], ids=["str", "Path"])
def test_paths_as_str_or_pathlike(tmp_path, convert):
    n, e = small_files(tmp_path)
    g = Graph.from_parquet(nodes=convert(n), edges=convert(e), payloads="lazy")
    assert (g.node_count, g.edge_count, g.bfs(1)) == (2, 1, [1, 2])
    assert type(g) is Graph


@pytest.mark.parametrize("kwargs, message", [
    ({"nodes": 5}, "argument 'nodes'"),
    ({"edges": b"/tmp/e.parquet"}, "argument 'edges'"),
    ({"payloads": None}, "argument 'payloads'"),
])
def test_argument_types(tmp_path, kwargs, message):
    n, e = small_files(tmp_path)
    args = {"nodes": n, "edges": e, **kwargs}
    with pytest.raises(TypeError, match=message):
        Graph.from_parquet(**args)


@pytest.mark.parametrize("value", ["Lazy", "EAGER", "", "lazy "])
def test_payloads_is_checked_before_any_file_is_opened(tmp_path, value):
    missing = str(tmp_path / "nothing-here.parquet")
    with pytest.raises(ValueError) as info:
        Graph.from_parquet(missing, missing, payloads=value)
    assert str(info.value) == f"payloads must be 'eager' or 'lazy', got \"{value}\""


def test_text_signature():
    assert Graph.from_parquet.__text_signature__ == '($cls, nodes, edges, payloads="eager")'
    assert not Graph.from_parquet.__doc__


# ---------------------------------------------------------------------------
# Bad files: every message names the path


def bad_file(tmp_path, kind):
    good = pathlib.Path(write(tmp_path / "good.parquet", {"id": pa.array(range(500), pa.uint64())},
                              compression="none"))
    path = tmp_path / f"{kind}.parquet"
    data = good.read_bytes()
    if kind == "missing":
        return str(path), "failed to open"
    if kind == "not_parquet":
        path.write_text("id,src,dest\n1,1,1\n")
        return str(path), "failed to read parquet metadata from"
    if kind == "empty":
        path.write_bytes(b"")
        return str(path), "failed to read parquet metadata from"
    if kind == "truncated":
        path.write_bytes(data[: len(data) // 2])
        return str(path), "failed to read parquet metadata from"
    if kind == "directory":
        path.mkdir()
        return str(path), "failed to open"
    if kind == "corrupt_data":
        # Footer intact, the column chunk's values overwritten.
        blob = bytearray(data)
        for k in range(8, min(len(blob) - 200, 2000)):
            blob[k] = 0xFF
        path.write_bytes(bytes(blob))
        return str(path), "failed to read parquet data from"
    raise AssertionError(kind)


@pytest.mark.parametrize("mode", MODES)
def test_strings_that_are_not_utf8_are_refused(tmp_path, mode):
    # The Parquet reader does not check string values; the loader must.
    bad = pa.array([b"n0", b"n\xff1"], pa.binary()).view(pa.string())
    n = write(tmp_path / "n.parquet", {"id": bad})
    e = write(tmp_path / "e.parquet", {"id": pa.array([], pa.string()), "src": pa.array([], pa.string()),
                                        "dest": pa.array([], pa.string())})
    with pytest.raises(ValueError) as info:
        Graph.from_parquet(n, e, mode)
    assert str(info.value).startswith(f"failed to read parquet data from {n}: Invalid: ")
    assert "UTF8" in str(info.value)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", ["missing", "not_parquet", "empty", "truncated", "directory", "corrupt_data"])
@pytest.mark.parametrize("which", ["nodes", "edges"])
def test_bad_files_fail_with_their_path(tmp_path, mode, kind, which):
    n, e = small_files(tmp_path)
    bad, message = bad_file(tmp_path, kind)
    args = {"nodes": str(n), "edges": str(e), which: bad}
    with pytest.raises(ValueError) as info:
        Graph.from_parquet(**args, payloads=mode)
    text = str(info.value)
    if kind == "corrupt_data" and which == "edges":
        # The edge schema has no endpoint columns; that is found first.
        assert text == "edges parquet must contain 'src_id' or 'src'"
        return
    assert text.startswith(f"{message} {bad}"), text
