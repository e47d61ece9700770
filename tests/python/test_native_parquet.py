"""Native kernels on graphs loaded from Parquet files: which kernels may run,
eager and lazy payloads giving the same answers, the lazy read counters
worked out by hand, and files that no longer match the graph."""

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _tarnwick
from _tarnwick import Graph

LAZY_COUNTERS = ["materialized_node_payloads", "materialized_edge_payloads", "lazy_payload_read_calls",
                 "lazy_payload_requested_rows", "lazy_payload_selected_rows", "lazy_payload_row_groups"]

# e0 0->1  e1 0->2  e2 1->3  e3 2->3  e4 3->4, weight 1 each. Edge row groups
# of 3 rows: {e0, e1, e2} and {e3, e4}.
EDGES = [(0, 1), (0, 2), (1, 3), (2, 3), (3, 4)]
PARAMS = {"weight_col": "w", "budget": 10, "target": 3}


def write_graph(tmp_path, edges=EDGES, n=5, weights=None, row_group_size=3, node_rows=None):
    nodes = tmp_path / "nodes.parquet"
    edge_file = tmp_path / "edges.parquet"
    pq.write_table(pa.table({"id": pa.array(range(n if node_rows is None else node_rows), pa.uint64()),
                             "label": [f"n{i}" for i in range(n if node_rows is None else node_rows)]}),
                   nodes, row_group_size=2)
    pq.write_table(pa.table({
        "id": pa.array(range(len(edges)), pa.uint64()),
        "src": pa.array([s for s, _ in edges], pa.uint64()),
        "dest": pa.array([d for _, d in edges], pa.uint64()),
        "w": pa.array(weights or [1] * len(edges), pa.int64()),
    }), edge_file, row_group_size=row_group_size)
    return str(nodes), str(edge_file)


def lazy_counters(result):
    return {name: getattr(result.stats, name) for name in LAZY_COUNTERS}


def counters(nodes, edges, calls, requested, selected, groups):
    return dict(zip(LAZY_COUNTERS, [nodes, edges, calls, requested, selected, groups]))


@pytest.fixture
def files(tmp_path):
    return write_graph(tmp_path)


def test_breadth_first_reads_one_batch_per_level(files):
    g = Graph.from_parquet(*files, payloads="lazy")
    res = g.search_kernel("weighted_budget", PARAMS, [0], strategy="bfs")
    assert [p.nodes for p in res.paths] == [[0, 1, 3], [0, 2, 3]]
    # Level 0 expands node 0: rows {0, 1}, all in group 0 (3 rows).
    # Level 1 expands 1 and 2: rows {2, 3} in one read, groups 0 and 1 (3 + 2
    # rows). Node 3 ends both paths and is never expanded: e4 is not read.
    # weighted_budget has no node fields: the nodes file is never read, yet
    # the four nodes on the result paths get their (empty) payloads.
    assert lazy_counters(res) == counters(nodes=4, edges=4, calls=2, requested=4, selected=8, groups=3)


def test_depth_first_reads_one_node_at_a_time(files):
    g = Graph.from_parquet(*files, payloads="lazy")
    res = g.search_kernel("weighted_budget", PARAMS, [0], strategy="dfs")
    assert [p.nodes for p in res.paths] == [[0, 2, 3], [0, 1, 3]]
    # Node 0: rows {0, 1}, group 0 (3 rows). Node 2 (last pushed, first
    # expanded): row 3, group 1 (2 rows). Node 1: row 2, group 0 again.
    assert lazy_counters(res) == counters(nodes=4, edges=4, calls=3, requested=4, selected=8, groups=3)


def test_a_second_lazy_search_reads_again(files):
    g = Graph.from_parquet(*files, payloads="lazy")
    first = g.search_kernel("weighted_budget", PARAMS, [0], strategy="bfs")
    second = g.search_kernel("weighted_budget", PARAMS, [0], strategy="bfs")
    assert lazy_counters(second) == lazy_counters(first)


def test_rows_already_decoded_are_not_requested_again(files):
    g = Graph.from_parquet(*files, payloads="lazy")
    # From 0 and 1 breadth-first: level 0 expands 0 and 1 (rows 0, 1, 2 of
    # group 0); level 1 expands 1 (via 0) and 2, whose edge rows are 2 (read
    # already) and 3 (group 1, 2 rows).
    res = g.search_kernel("weighted_budget", PARAMS, [0, 1], strategy="bfs")
    assert [p.nodes for p in res.paths] == [[1, 3], [0, 1, 3], [0, 2, 3]]
    assert lazy_counters(res) == counters(nodes=4, edges=4, calls=2, requested=4, selected=5, groups=2)


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
@pytest.mark.parametrize("parallel", [False, True])
def test_eager_lazy_and_in_memory_agree(tmp_path, strategy, parallel):
    import random
    rng = random.Random(7)
    n = 30
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(120)]
    weights = [rng.randrange(0, 4) for _ in edges]
    files = write_graph(tmp_path, edges=edges, n=n, weights=weights, row_group_size=16)
    params = {"weight_col": "w", "budget": 5, "target": 4}
    starts = list(range(0, n, 3))
    results = []
    for payloads in ["eager", "lazy"]:
        g = Graph.from_parquet(*files, payloads=payloads)
        results.append(g.search_kernel("weighted_budget", params, starts, max_depth=4, strategy=strategy,
                                       parallel=parallel))
    mem = _tarnwick.Graph(*(pq.read_table(f).combine_chunks().to_reader() for f in files))
    results.append(mem.search_kernel("weighted_budget", params, starts, max_depth=4, strategy=strategy,
                                     parallel=parallel))
    shapes = [[(p.nodes, p.edges, p.state) for p in r.paths] for r in results]
    assert shapes[0] == shapes[1] == shapes[2]
    assert len(shapes[0]) > 0
    lazy = lazy_counters(results[1])
    assert lazy["lazy_payload_row_groups"] <= 8 * lazy["lazy_payload_read_calls"]
    assert lazy["lazy_payload_requested_rows"] == lazy["materialized_edge_payloads"] <= len(edges)
    assert lazy_counters(results[0]) == counters(0, 0, 0, 0, 0, 0)


@pytest.mark.parametrize("payloads", ["eager", "lazy"])
def test_only_typed_kernels_run_on_file_backed_graphs(files, payloads):
    g = Graph.from_parquet(*files, payloads=payloads)
    with pytest.raises(ValueError) as info:
        g.search_kernel("nope", PARAMS, [0])
    assert str(info.value) == ('file-backed graph search requires a typed native kernel; '
                               '"nope" is not registered as typed')
    with pytest.raises(ValueError, match="^weighted_budget: missing u64 param 'budget'$"):
        g.search_kernel("weighted_budget", {"weight_col": "w"}, [0])


def test_eager_file_backed_graphs_use_the_cache(files):
    g = Graph.from_parquet(*files, payloads="eager")
    first = g.search_kernel("weighted_budget", PARAMS, [0])
    second = g.search_kernel("weighted_budget", PARAMS, [0])
    assert [p.nodes for p in first.paths] == [p.nodes for p in second.paths] == [[0, 2, 3], [0, 1, 3]]


def test_lazy_decoding_errors_end_the_search(tmp_path):
    files = write_graph(tmp_path, weights=[1, 1, -3, 1, 1])
    g = Graph.from_parquet(*files, payloads="lazy")
    with pytest.raises(RuntimeError, match="^cannot read negative value -3 as u64$"):
        g.search_kernel("weighted_budget", PARAMS, [0])
    with pytest.raises(RuntimeError, match='^missing parquet column "nope"'):
        g.search_kernel("weighted_budget", {**PARAMS, "weight_col": "nope"}, [0])


def test_files_that_shrank_after_loading(tmp_path):
    files = write_graph(tmp_path)
    g = Graph.from_parquet(*files, payloads="lazy")
    write_graph(tmp_path, edges=EDGES[:2], n=5)  # the edges file now has 2 rows
    with pytest.raises(RuntimeError) as info:
        g.search_kernel("weighted_budget", PARAMS, [0], strategy="bfs")
    assert str(info.value) == f"row 3 is out of range for {files[1]}"


def test_files_that_vanished_after_loading(tmp_path):
    files = write_graph(tmp_path)
    g = Graph.from_parquet(*files, payloads="lazy")
    (tmp_path / "edges.parquet").unlink()
    with pytest.raises(RuntimeError, match=f"^failed to open {files[1]}"):
        g.search_kernel("weighted_budget", PARAMS, [0])
    (tmp_path / "nodes.parquet").write_bytes(b"not parquet")
    with pytest.raises(RuntimeError, match=f"^failed to read parquet metadata from {files[0]}"):
        g.search_kernel("weighted_budget", PARAMS, [0])
