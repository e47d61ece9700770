"""Distributed searches on a local Ray cluster against the serial search.

Ray starts once per test session (the `ray_cluster` fixture) with 2 CPUs; the
graphs are small so that actor start-up, not the searches, is what the tests
pay for.
"""

import os
import random
import sys

import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tarnwick
from tarnwick import _merge, distributed

SEARCH_COUNTERS = ("start_nodes", "path_entries", "evaluated_edges", "accepted_edges", "rejected_edges",
                   "skipped_revisits", "stopped_paths", "max_depth")
ALL_COUNTERS = SEARCH_COUNTERS + (
    "materialized_node_payloads", "materialized_edge_payloads", "lazy_payload_read_calls",
    "lazy_payload_requested_rows", "lazy_payload_selected_rows", "lazy_payload_row_groups")


@pytest.fixture(scope="session")
def ray_cluster():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # The distributed layer is Python; Ray's own binaries would inherit the preload.
        pytest.skip("Ray is not started under the sanitizer preload")
    ray = pytest.importorskip("ray")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
             object_store_memory=128 * 1024 * 1024)
    yield ray
    ray.shutdown()


def write_graph(folder, n=150, m=700, strings=False, seed=5):
    rnd = random.Random(seed)
    ids = [f"n{i}" for i in range(n)] if strings else list(range(n))
    id_type = pa.string() if strings else pa.uint64()
    nodes = pa.table({"id": pa.array(ids, id_type), "tag": [rnd.randrange(6) for _ in range(n)],
                      "note": ["unused"] * n})
    ends = [(rnd.randrange(n), rnd.randrange(n)) for _ in range(m)]
    edges = pa.table({
        "id": pa.array([f"e{k}" for k in range(m)] if strings else list(range(m)), id_type),
        "src": pa.array([ids[a] for a, _ in ends], id_type),
        "dest": pa.array([ids[b] for _, b in ends], id_type),
        "w": pa.array([rnd.randint(1, 9) for _ in range(m)], pa.int64()),
        "junk": ["x"] * m,
    })
    # Several row groups, so lazy reads touch only some of them.
    pq.write_table(nodes, folder / "nodes.parquet", row_group_size=40)
    pq.write_table(edges, folder / "edges.parquet", row_group_size=150)
    return str(folder / "nodes.parquet"), str(folder / "edges.parquet"), ids


@pytest.fixture(scope="session")
def int_graph(tmp_path_factory):
    return write_graph(tmp_path_factory.mktemp("int_graph"))


@pytest.fixture(scope="session")
def str_graph(tmp_path_factory):
    return write_graph(tmp_path_factory.mktemp("str_graph"), strings=True)


def dsl_kernel(budget=14):
    return {"visit": pl.col("state.spent") + pl.col("edge.w") <= budget,
            "next_state": {"spent": pl.col("state.spent") + pl.col("edge.w")},
            "stop": pl.col("dest.tag") == 0,
            "initial_state": {"spent": 0}}


def native_kernel(ids):
    return {"name": "weighted_budget", "params": {"weight_col": "w", "budget": 25, "target": ids[7]}}


def serial(files, kernel, starts, payloads="lazy", **options):
    nodes, edges, _ = files
    if "name" in kernel:
        g = tarnwick.read_parquet(nodes, edges, payloads=payloads)
        return g.search_kernel(kernel["name"], kernel["params"], starts, parallel=False, **options)
    g = tarnwick.read_parquet(nodes, edges)
    return tarnwick.search(g, **kernel, start_nodes=starts, parallel=False, **options)


def counters(stats, names=ALL_COUNTERS):
    return {name: getattr(stats, name) for name in names}


def starts_of(ids):
    # Every third node, a duplicate and the first node last: the order matters.
    return ids[::3] + [ids[5], ids[0]]


@pytest.mark.parametrize("graph, kernel, strategy", [
    ("int_graph", "dsl", "dfs"),
    ("int_graph", "dsl", "bfs"),
    ("int_graph", "native", "dfs"),
    ("str_graph", "dsl", "bfs"),
    ("str_graph", "native", "bfs"),
])
def test_equals_the_serial_search(ray_cluster, request, graph, kernel, strategy):
    files = request.getfixturevalue(graph)
    spec = dsl_kernel() if kernel == "dsl" else native_kernel(files[2])
    starts = starts_of(files[2])
    result = distributed.search(files[0], files[1], spec, starts, strategy=strategy, max_depth=5, partitions=7)
    expect = serial(files, spec, starts, strategy=strategy, max_depth=5)
    assert len(expect) > 20
    assert result.table.equals(expect.to_arrow(), check_metadata=True)
    if kernel == "dsl":
        assert result.stats == counters(expect.stats)
    else:
        # Lazy reads happen per partition: those counters add up the reads of
        # every worker; the search counters are exact.
        assert {k: result.stats[k] for k in SEARCH_COUNTERS} == counters(expect.stats, SEARCH_COUNTERS)
        assert result.stats["lazy_payload_read_calls"] > 0
    assert list(result.stats) == list(ALL_COUNTERS)


def test_a_kernel_of_serialized_expressions_gets_every_column(ray_cluster, int_graph):
    kernel = dsl_kernel()
    as_json = {"visit": kernel["visit"].meta.serialize(format="json"),
               "next_state": {k: v.meta.serialize(format="json") for k, v in kernel["next_state"].items()},
               "stop": kernel["stop"].meta.serialize(format="json"),
               "initial_state": kernel["initial_state"]}
    assert distributed._kernel_spec(as_json).columns() is None
    starts = starts_of(int_graph[2])
    result = distributed.search(int_graph[0], int_graph[1], as_json, starts, max_depth=4, partitions=3)
    assert result.table.equals(serial(int_graph, kernel, starts, max_depth=4).to_arrow())


def test_native_eager_counters_are_exact_and_dataset_matches(ray_cluster, int_graph):
    starts = starts_of(int_graph[2])
    result = distributed.search(int_graph[0], int_graph[1], native_kernel(int_graph[2]), starts, strategy="dfs", max_depth=5,
                                partitions=5, payloads="eager")
    expect = serial(int_graph, native_kernel(int_graph[2]), starts, payloads="eager", strategy="dfs", max_depth=5)
    assert result.stats == counters(expect.stats)
    rows = result.dataset().to_arrow_refs()
    assert pa.concat_tables(ray_cluster.get(rows)).equals(expect.to_arrow())


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
def test_max_paths_gives_the_same_paths(ray_cluster, int_graph, strategy):
    starts = starts_of(int_graph[2])
    result = distributed.search(int_graph[0], int_graph[1], dsl_kernel(), starts, strategy=strategy,
                                max_depth=5, max_paths=30, partitions=6)
    expect = serial(int_graph, dsl_kernel(), starts, strategy=strategy, max_depth=5, max_paths=30)
    assert len(expect) == 30
    assert result.table.equals(expect.to_arrow())
    assert result.dataset().count() == 30


def test_kernel_error_names_the_partition(ray_cluster, int_graph):
    starts = list(range(0, 150, 10))
    # Only start 70 has the edge that fails, and partition 3 of 5 holds it.
    bad_edges = pq.read_table(int_graph[1])
    target = bad_edges.filter(pa.compute.equal(bad_edges["src"], 70))["dest"][0].as_py()
    kernel = dsl_kernel()
    kernel["visit"] = (pl.when((pl.col("src.id") == 70) & (pl.col("dest.id") == target))
                       .then(pl.lit("x")).otherwise(pl.lit(True)))
    with pytest.raises(RuntimeError) as exc:
        distributed.search(int_graph[0], int_graph[1], kernel, starts, max_depth=1, partitions=5)
    assert str(exc.value) == 'partition 2 (first start node 60): expected boolean expression, got Str("x")'


def test_a_killed_actor_is_replaced(ray_cluster, int_graph, monkeypatch):
    killed = []

    def kill_first(actors):
        ray_cluster.kill(actors[0], no_restart=False)
        killed.append(actors[0])

    monkeypatch.setattr(distributed, "_after_dispatch", kill_first)
    starts = starts_of(int_graph[2])
    result = distributed.search(int_graph[0], int_graph[1], dsl_kernel(), starts, strategy="bfs",
                                max_depth=5, partitions=8)
    expect = serial(int_graph, dsl_kernel(), starts, strategy="bfs", max_depth=5)
    assert killed and result.table.equals(expect.to_arrow())
    assert result.stats == counters(expect.stats)


def test_empty_start_list(ray_cluster, int_graph):
    result = distributed.search(int_graph[0], int_graph[1], dsl_kernel(), [], strategy="bfs")
    expect = serial(int_graph, dsl_kernel(), [], strategy="bfs")
    assert result.table.equals(expect.to_arrow()) and len(result) == 0
    assert set(result.stats.values()) == {0}


def test_a_dsl_worker_loads_only_the_columns_its_kernel_reads():
    spec = distributed._kernel_spec(dsl_kernel())
    assert spec.columns() == (["tag"], ["w"])
    kernel = dsl_kernel()
    kernel["next_state"] = {"spent": pl.col("state.spent") + pl.col("edge.w"), "seen": pl.col("src.note")}
    kernel["stop"] = (pl.col("dest.id") == 3) & (pl.col("edge.id") > 0)
    assert distributed._kernel_spec(kernel).columns() == (["note"], ["w"])


# ---------------------------------------------------------------------------
# Bad input: refused on the driver, before Ray is asked for anything.


@pytest.mark.parametrize("change, error, message", [
    ({"nodes": "/no/such/nodes.parquet"}, FileNotFoundError, "nodes file /no/such/nodes.parquet does not exist"),
    ({"edges": __file__}, ValueError, "is not a readable Parquet file"),
    ({"kernel": {"visit": pl.lit(True)}}, ValueError, 'kernel must be a dict of the four expressions'),
    ({"kernel": [1]}, TypeError, "kernel must be a dict"),
    ({"kernel": {"name": 3}}, TypeError, "native kernel name must be a str"),
    ({"kernel": {**dsl_kernel(), "visit": pl.col("a").rolling_mean(3)}}, ValueError, ""),
    ({"start_nodes": [0, 1000]}, RuntimeError, "unknown start node 1000"),
    ({"start_nodes": [0, "x"]}, RuntimeError, 'unknown start node "x"'),
    ({"start_nodes": [-1]}, RuntimeError, "unknown start node -1"),
    ({"partitions": 0}, ValueError, "partitions must be at least 1, got 0"),
    ({"partitions": -2}, ValueError, "partitions must be at least 1, got -2"),
    ({"strategy": "dijkstra"}, ValueError, 'strategy must be "dfs" or "bfs"'),
    ({"max_depth": -1}, ValueError, "max_depth must not be negative"),
], ids=["missing_file", "not_parquet", "partial_dsl", "not_a_dict", "bad_name", "unsupported_expr",
        "unknown_start", "wrong_kind_start", "negative_start", "zero_partitions", "negative_partitions",
        "strategy", "max_depth"])
def test_bad_input(int_graph, monkeypatch, change, error, message):
    monkeypatch.setitem(sys.modules, "ray", None)  # proves no Ray call is made first
    args = {"nodes": int_graph[0], "edges": int_graph[1], "kernel": dsl_kernel(), "start_nodes": [0, 1]}
    options = {}
    for key, value in change.items():
        (args if key in args else options)[key] = value
    with pytest.raises(error) as exc:
        distributed.search(args["nodes"], args["edges"], args["kernel"], args["start_nodes"], **options)
    assert message in str(exc.value)


def test_string_start_unknown_on_a_string_graph(str_graph, monkeypatch):
    monkeypatch.setitem(sys.modules, "ray", None)
    with pytest.raises(RuntimeError, match=r'^unknown start node "q\\"\\n"$'):
        distributed.search(str_graph[0], str_graph[1], native_kernel(str_graph[2]), ["n1", 'q"\n'])


def test_without_ray_the_error_says_how_to_install(int_graph, monkeypatch):
    monkeypatch.setitem(sys.modules, "ray", None)
    with pytest.raises(ImportError, match=r"pip install \.\[ray\]"):
        distributed.search(int_graph[0], int_graph[1], dsl_kernel(), [0])


# ---------------------------------------------------------------------------
# Merging partition tables typed by their own values. The oracle is the
# export of one search over all the starts; no Ray needed.


def pair(a, b):
    return pl.concat_list(pl.lit(a), pl.lit(b)).list.to_struct(fields=["a", "b"])


def slot_graph(n):
    # Start k (0 <= k < n) has one edge, to node 100 + k.
    nodes = pa.table({"id": pa.array(list(range(n)) + [100 + k for k in range(n)], pa.uint64())})
    edges = pa.table({"id": pa.array(range(n), pa.uint64()), "src": pa.array(range(n), pa.uint64()),
                      "dest": pa.array([100 + k for k in range(n)], pa.uint64())})
    return tarnwick.graph(nodes, edges)


@pytest.mark.parametrize("partition_values", [
    [[None], [pl.lit(5)]],                      # Null beside Int64
    [[pl.lit(5)], [pl.lit(2**63 + 1)]],         # Int64 and UInt64 -> UInt64
    [[pl.lit(-3)], [pl.lit(2**63 + 1)]],        # negative and beyond Int64 -> Float64
    [[pl.lit(5)], [pl.lit(2.5)]],               # int and float -> Float64
    # A kind that disagrees -> JSON text, floats written as the export writes them.
    [[pl.lit(5)], [pl.lit(1e16), pl.lit(0.1), pl.lit(1e15), pl.lit(-0.0)], [pl.lit("s\n\"")]],
    [[pl.concat_list(pl.lit(1), pl.lit(2))], [pl.concat_list(pl.lit(1.5)), None]],   # list items widen
    [[pl.concat_list(pl.lit(1), pl.lit(2))], [pl.lit("a")]],                          # list against str
    [[pair(1, 2)], [pair(2**64 - 1, 3)]],     # struct fields unified one by one
    [[pair(1, 2)], [pl.lit(True)]],           # struct against bool -> JSON
], ids=["null", "u64", "f64_fallback", "float", "json", "list_widen", "list_json", "struct_fields",
        "struct_json"])
def test_merged_tables_are_typed_as_one_export(partition_values):
    flat = [v for vs in partition_values for v in vs]
    g = slot_graph(len(flat))
    expr = pl.lit(None)
    for k, v in enumerate(flat):
        if v is not None:
            expr = pl.when(pl.col("src.id") == k).then(v).otherwise(expr)
    kernel = tarnwick.Kernel(pl.lit(True), {"v": expr}, pl.lit(True), {"v": None})

    def run(starts):
        return g.search(tarnwick.Traversal(kernel, starts, strategy="bfs", parallel=False)).to_arrow()

    parts, at = [], 0
    for vs in partition_values:
        parts.append(list(range(at, at + len(vs))))
        at += len(vs)
    tables = [run(p) for p in parts]
    schema = _merge.unify_schemas([t.schema for t in tables], [_merge.leaf_facts(t) for t in tables])
    merged = pa.concat_tables([_merge.conform(t, schema) for t in tables])
    assert merged.equals(run(list(range(at))), check_metadata=True)


def test_integral_floats_of_a_numeric_partition_turn_json_as_floats():
    # The one place a merge can differ from one search: a partition whose
    # slot held ints and floats has them all as Float64, so when another
    # partition makes the slot JSON text, its ints read as floats.
    flat = [pl.lit(5), pl.lit(2.5), pl.lit("s")]
    g = slot_graph(3)
    expr = pl.lit(None)
    for k, v in enumerate(flat):
        expr = pl.when(pl.col("src.id") == k).then(v).otherwise(expr)
    kernel = tarnwick.Kernel(pl.lit(True), {"v": expr}, pl.lit(True), {"v": None})
    tables = [g.search(tarnwick.Traversal(kernel, p, parallel=False)).to_arrow() for p in ([1, 0], [2])]
    schema = _merge.unify_schemas([t.schema for t in tables], [_merge.leaf_facts(t) for t in tables])
    merged = pa.concat_tables([_merge.conform(t, schema) for t in tables])
    assert merged["state"].combine_chunks().field("v").to_pylist() == ["5.0", "2.5", '"s"']


def test_merge_stats_adds_all_but_max_depth():
    a = dict.fromkeys(ALL_COUNTERS, 1) | {"max_depth": 4}
    b = dict.fromkeys(ALL_COUNTERS, 2) | {"max_depth": 3}
    assert _merge.merge_stats([a, b]) == dict.fromkeys(ALL_COUNTERS, 3) | {"max_depth": 4}
