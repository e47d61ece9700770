"""Searches end to end through DSL kernels: path order and counters of both
strategies, the limits, the revisit rule, start lists, the parallel
strategies against the serial ones, errors raised while searching, result
values and progress lines."""

import gc
import os
import re
import subprocess
import sys
import textwrap

import polars as pl
import pyarrow as pa
import pytest

import _tarnwick
from _tarnwick import Kernel, Traversal
from conftest import make_graph

COUNTERS = [
    "start_nodes", "path_entries", "evaluated_edges", "accepted_edges", "rejected_edges",
    "skipped_revisits", "stopped_paths", "max_depth", "materialized_node_payloads",
    "materialized_edge_payloads", "lazy_payload_read_calls", "lazy_payload_requested_rows",
    "lazy_payload_selected_rows", "lazy_payload_row_groups",
]
T = _tarnwick.worker_thread_count()


def stats_of(result):
    return {name: getattr(result.stats, name) for name in COUNTERS}


def expect_stats(**counters):
    return {name: counters.get(name, 0) for name in COUNTERS}


def depth_kernel(depth=2, visit=None):
    """Counts edges in `n` and finishes a path once it has `depth` edges."""
    return Kernel(pl.lit(True) if visit is None else visit,
                  {"n": pl.col("state.n") + 1}, pl.col("state.n") >= depth, {"n": 0})


def search(graph, kernel, starts, **options):
    result = graph.search(Traversal(kernel, starts, **options))
    return [(p.nodes, p.edges) for p in result.paths], stats_of(result)


# ---------------------------------------------------------------------------
# A small graph worked out by hand.
#
#   e0 0->1  e1 0->2  e2 1->3  e3 1->4  e4 2->3  e5 2->0  e6 3->3  e7 3->5
#
# The kernel rejects every edge into 4 and finishes paths of two edges. From
# start 0, e5 goes back to the start and e6 is a self-loop: both are skipped.

SMALL_EDGES = [(0, 1), (0, 2), (1, 3), (1, 4), (2, 3), (2, 0), (3, 3), (3, 5)]


@pytest.fixture(scope="module")
def small():
    return make_graph(range(6), SMALL_EDGES)


def small_kernel():
    return depth_kernel(2, visit=pl.col("dest.id") != 4)


P013, P023, P135 = ([0, 1, 3], [0, 2]), ([0, 2, 3], [1, 4]), ([1, 3, 5], [2, 7])
FULL = expect_stats(start_nodes=2, path_entries=8, evaluated_edges=8, accepted_edges=6,
                    rejected_edges=2, skipped_revisits=2, stopped_paths=3, max_depth=2)
DFS_ORDER = [P135, P023, P013]  # last start first, last edge's subtree first
BFS_ORDER = [P013, P023, P135]  # level by level, parents in order


@pytest.mark.parametrize("strategy, parallel, order", [
    ("dfs", False, DFS_ORDER),
    ("bfs", False, BFS_ORDER),
    ("bfs", True, BFS_ORDER),
    # With at least T start nodes the seeding phase takes the whole small tree,
    # first in first out; with fewer the search runs serially.
    ("dfs", True, BFS_ORDER if T <= 2 else DFS_ORDER),
])
def test_order_and_counters_on_a_small_graph(small, strategy, parallel, order):
    paths, stats = search(small, small_kernel(), [0, 1], strategy=strategy, parallel=parallel)
    assert paths == order
    assert stats == FULL


@pytest.mark.parametrize("parallel", [False, True])
def test_depth_first_results_of_one_expansion_come_in_adjacency_order(parallel):
    # 0 -> 1 -> {2, 3} and 0 -> 4 -> {5, 6}: the subtree of the last edge (via
    # 4) comes first, the two results of each expansion in edge order.
    g = make_graph(range(7), [(0, 1), (0, 4), (1, 2), (1, 3), (4, 5), (4, 6)])
    paths, stats = search(g, depth_kernel(2), [0], parallel=parallel)
    assert [nodes for nodes, _ in paths] == [[0, 4, 5], [0, 4, 6], [0, 1, 2], [0, 1, 3]]
    assert stats == expect_stats(start_nodes=1, path_entries=7, evaluated_edges=6,
                                 accepted_edges=6, stopped_paths=4, max_depth=2)


def test_parallel_edges_give_paths_that_differ_in_edges_only():
    g = make_graph(range(2), [(0, 1), (0, 1)])
    for strategy in ("dfs", "bfs"):
        paths, _ = search(g, depth_kernel(1), [0], strategy=strategy, parallel=False)
        assert paths == [([0, 1], [0]), ([0, 1], [1])]


# ---------------------------------------------------------------------------
# Limits

OPEN_AT_DEPTH_1 = expect_stats(start_nodes=2, path_entries=5, evaluated_edges=4,
                               accepted_edges=3, rejected_edges=1, max_depth=1)


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("max_depth, paths, stats", [
    (0, [], expect_stats(start_nodes=2, path_entries=2)),
    # open paths that reach the limit vanish: neither expanded nor reported
    (1, [], OPEN_AT_DEPTH_1),
    (2**64 - 1, None, FULL),
], ids=["zero", "one", "largest"])
def test_max_depth(small, strategy, parallel, max_depth, paths, stats):
    found, counters = search(small, small_kernel(), [0, 1], max_depth=max_depth,
                             strategy=strategy, parallel=parallel)
    if paths is None:
        assert sorted(found) == sorted(DFS_ORDER)
    else:
        assert found == paths
    assert counters == stats


@pytest.mark.parametrize("strategy, stats", [
    # ends right after [1, 3, 5]: start 1 and the path 1-3 were expanded
    ("dfs", expect_stats(start_nodes=2, path_entries=4, evaluated_edges=3, accepted_edges=2,
                         rejected_edges=1, skipped_revisits=1, stopped_paths=1, max_depth=2)),
    # the second level is evaluated whole, then appending stops at the first result
    ("bfs", expect_stats(start_nodes=2, path_entries=6, evaluated_edges=8, accepted_edges=4,
                         rejected_edges=2, skipped_revisits=2, stopped_paths=1, max_depth=2)),
])
@pytest.mark.parametrize("parallel", [False, True])
def test_max_paths_one_ends_at_the_first_result(small, strategy, stats, parallel):
    paths, counters = search(small, small_kernel(), [0, 1], max_paths=1,
                             strategy=strategy, parallel=parallel)
    assert paths == [P135 if strategy == "dfs" else P013]
    assert counters == stats


# The limit is checked where a result may have been added: depth-first after
# the first expansion, breadth-first at the first finished path.
stats_of_max_paths_zero = {
    "dfs": expect_stats(start_nodes=2, path_entries=3, evaluated_edges=2, accepted_edges=1,
                        rejected_edges=1, max_depth=1),
    "bfs": expect_stats(start_nodes=2, path_entries=6, evaluated_edges=8, accepted_edges=4,
                        rejected_edges=2, skipped_revisits=2, stopped_paths=1, max_depth=2),
}


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
@pytest.mark.parametrize("parallel", [False, True])
def test_max_paths_zero_returns_no_paths(small, strategy, parallel):
    paths, stats = search(small, small_kernel(), [0, 1], max_paths=0,
                          strategy=strategy, parallel=parallel)
    assert paths == []
    assert stats == stats_of_max_paths_zero[strategy]


# ---------------------------------------------------------------------------
# Revisits and start lists


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
def test_cycle_is_cut_and_never_stopping_kernel_terminates(strategy):
    g = make_graph(range(3), [(0, 1), (1, 0), (1, 2), (2, 2)])
    never = Kernel(pl.lit(True), {}, pl.lit(False), {})
    paths, stats = search(g, never, [0], strategy=strategy, parallel=False)
    assert paths == []
    assert stats == expect_stats(start_nodes=1, path_entries=3, evaluated_edges=2,
                                 accepted_edges=2, skipped_revisits=2, max_depth=2)


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
def test_duplicate_start_nodes_are_two_start_entries(strategy):
    g = make_graph(range(3), [(0, 1), (0, 2)])
    paths, stats = search(g, depth_kernel(1), [0, 0], strategy=strategy, parallel=False)
    assert [nodes for nodes, _ in paths] == [[0, 1], [0, 2]] * 2
    assert stats == expect_stats(start_nodes=2, path_entries=6, evaluated_edges=4,
                                 accepted_edges=4, stopped_paths=4, max_depth=1)


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
@pytest.mark.parametrize("parallel", [False, True])
def test_empty_start_list(small, strategy, parallel):
    paths, stats = search(small, small_kernel(), [], strategy=strategy, parallel=parallel)
    assert paths == [] and stats == expect_stats()


@pytest.mark.parametrize("ids, edges, starts, message", [
    (range(6), SMALL_EDGES, [0, 7], "unknown start node 7"),
    ([10, 2**64 - 1], [(10, 2**64 - 1)], [2**64 - 2], f"unknown start node {2**64 - 2}"),
    (["a", "b"], [("a", "b")], ["a", "x"], 'unknown start node "x"'),
    (["a", "b"], [("a", "b")], ['q"\n'], 'unknown start node "q\\"\\n"'),
    (["a", "b"], [("a", "b")], [0], "unknown start node 0"),
], ids=["dense", "u64", "str", "str_escaped", "int_on_str_graph"])
@pytest.mark.parametrize("strategy, parallel", [("dfs", False), ("bfs", True), ("dfs", True)])
def test_unknown_start_node(ids, edges, starts, message, strategy, parallel):
    g = make_graph(ids, edges)
    t = Traversal(depth_kernel(1), starts, max_depth=0, strategy=strategy, parallel=parallel)
    with pytest.raises(RuntimeError) as exc:
        g.search(t)
    assert str(exc.value) == message


# ---------------------------------------------------------------------------
# A wide graph that crosses the parallel thresholds: 600 start nodes each with
# edges to 2 middle nodes (level 0: 600 open paths), each middle node with
# edges to 4 leaves and to the first 3 start nodes (level 1: 8400 edges) (a revisit from those starts, another result from the
# others). The kernel rejects every edge of weight 3.

STARTS = list(range(600))
MIDDLE = list(range(1000, 1002))
LEAVES = list(range(1496, 1500))


@pytest.fixture(scope="module")
def wide():
    edges = [(s, m) for s in STARTS for m in MIDDLE]
    edges += [(m, leaf) for m in MIDDLE for leaf in LEAVES]
    edges += [(m, s) for m in MIDDLE for s in STARTS[:3]]
    weights = pa.array([k % 7 for k in range(len(edges))], pa.uint64())
    return make_graph(STARTS + MIDDLE + LEAVES, edges, edge_columns={"w": weights})


def wide_kernel(visit=None):
    return depth_kernel(2, visit=(pl.col("edge.w") != 3) if visit is None else visit)


@pytest.fixture(scope="module")
def wide_serial(wide):
    return {s: search(wide, wide_kernel(), STARTS, strategy=s, parallel=False)
            for s in ("dfs", "bfs")}


def test_wide_graph_is_wide_enough(wide_serial):
    paths, stats = wide_serial["bfs"]
    assert len(paths) > 5_000
    assert stats["rejected_edges"] > 0 and stats["skipped_revisits"] > 0
    assert sorted(paths) == sorted(wide_serial["dfs"][0])
    assert wide_serial["dfs"][1] == stats


def test_parallel_breadth_first_equals_serial(wide, wide_serial):
    assert search(wide, wide_kernel(), STARTS, strategy="bfs", parallel=True) == wide_serial["bfs"]


@pytest.mark.parametrize("max_paths", [1000, 2**64 - 1])
def test_parallel_breadth_first_with_max_paths_equals_serial(wide, max_paths):
    serial = search(wide, wide_kernel(), STARTS, strategy="bfs", parallel=False, max_paths=max_paths)
    assert search(wide, wide_kernel(), STARTS, strategy="bfs", parallel=True,
                  max_paths=max_paths) == serial


def test_parallel_depth_first_finds_the_same_paths(wide, wide_serial):
    serial_paths, serial_stats = wide_serial["dfs"]
    paths, stats = search(wide, wide_kernel(), STARTS, strategy="dfs", parallel=True)
    assert sorted(paths) == sorted(serial_paths)
    assert stats == serial_stats


def test_parallel_depth_first_order_is_reproducible(wide):
    first = search(wide, wide_kernel(), STARTS, strategy="dfs", parallel=True)
    assert search(wide, wide_kernel(), STARTS, strategy="dfs", parallel=True) == first


@pytest.mark.parametrize("max_paths", [64, 100, 5000])
def test_parallel_depth_first_keeps_exactly_max_paths(wide, wide_serial, max_paths):
    paths, stats = search(wide, wide_kernel(), STARTS, strategy="dfs", parallel=True,
                          max_paths=max_paths)
    assert len(paths) == max_paths
    assert stats["stopped_paths"] >= max_paths
    assert len(set(map(repr, paths))) == max_paths
    assert set(map(repr, paths)) <= set(map(repr, wide_serial["dfs"][0]))


def test_parallel_depth_first_below_64_paths_runs_serially(wide):
    serial = search(wide, wide_kernel(), STARTS, strategy="dfs", parallel=False, max_paths=10)
    assert search(wide, wide_kernel(), STARTS, strategy="dfs", parallel=True, max_paths=10) == serial
    assert len(serial[0]) == 10


@pytest.mark.parametrize("strategy, parallel", [("dfs", True), ("bfs", True), ("dfs", False)])
def test_error_on_a_far_edge_ends_the_search(wide, strategy, parallel):
    visit = pl.when(pl.col("dest.id") == 1499).then(pl.lit("x")).otherwise(pl.lit(True))
    t = Traversal(wide_kernel(visit), STARTS, strategy=strategy, parallel=parallel)
    with pytest.raises(RuntimeError) as exc:
        wide.search(t)
    assert str(exc.value) == 'expected boolean expression, got Str("x")'


# ---------------------------------------------------------------------------
# One node with 40 out-edges: visit is answered ahead for batches of sibling
# edges, and the answers must come out as if each edge were asked in turn.
# Modulus by a zero cell fails; `zeros` names the edge whose cell is zero in
# the column each expression divides by.

FAN = 40


def fan_graph(zeros=None, loop_at=None):
    zeros = zeros or {}
    edges = [(0, 0 if k == loop_at else k + 1) for k in range(FAN)]
    columns = {name: pa.array([0 if k == zeros.get(name) else 1 for k in range(FAN)], pa.int64())
               for name in ("z", "y", "x")}
    return make_graph(range(FAN + 1), edges, edge_columns=columns)


def fan_kernel():
    def holds(column):  # unless the cell is zero
        return (pl.col("edge.id") % pl.col(f"edge.{column}")) >= 0
    return Kernel(holds("z"), {"n": pl.col("state.n") + pl.col("edge.id") % pl.col("edge.y")}, holds("x"),
                  {"n": 0})


@pytest.mark.parametrize("zeros, where, edge", [
    ({"z": 20, "y": 18}, "next_state", 18),  # an earlier next_state error beats a later visit error
    ({"z": 18, "y": 20}, "visit", 18),
    ({"z": 20, "x": 19}, "stop", 19),
    ({"z": 17, "y": 30, "x": 16}, "stop", 16),
    ({"z": 35}, "visit", 35),
    ({"z": 3, "x": 3}, "visit", 3),
], ids=["next_state_first", "visit_first", "stop_first", "stop_opens_a_batch", "third_batch", "same_edge"])
@pytest.mark.parametrize("strategy, parallel", [("dfs", False), ("bfs", False), ("bfs", True)])
def test_the_first_error_in_edge_order_ends_the_search(zeros, where, edge, strategy, parallel):
    with pytest.raises(RuntimeError) as exc:
        fan_graph(zeros).search(Traversal(fan_kernel(), [0], strategy=strategy, parallel=parallel))
    assert str(exc.value) == "modulus by zero"
    assert exc.value.__notes__[0].startswith(f"in the {where} expression")
    assert exc.value.__notes__[1] == f"at edge {edge} from node 0 to node {edge + 1}"


def test_edges_answered_ahead_but_never_reached_leave_no_trace():
    # max_paths is reached at edge 2; edge 10 would fail.
    result = fan_graph({"z": 10}).search(Traversal(fan_kernel(), [0], strategy="dfs", max_paths=3))
    assert [p.edges for p in result.paths] == [[0], [1], [2]]
    assert stats_of(result) == expect_stats(start_nodes=1, path_entries=4, evaluated_edges=3, accepted_edges=3,
                                            stopped_paths=3, max_depth=1)


def test_an_edge_the_revisit_rule_skips_is_not_asked():
    # Edge 5 loops back to the start, whose cell would fail.
    result = fan_graph({"z": 5}, loop_at=5).search(Traversal(fan_kernel(), [0], strategy="dfs"))
    assert len(result.paths) == FAN - 1
    assert stats_of(result) == expect_stats(start_nodes=1, path_entries=FAN, evaluated_edges=FAN - 1,
                                            accepted_edges=FAN - 1, skipped_revisits=1, stopped_paths=FAN - 1,
                                            max_depth=1)


# ---------------------------------------------------------------------------
# Errors found when the kernel meets the graph


@pytest.mark.parametrize("kernel, message", [
    (lambda: Kernel(pl.col("edge.w") > 0, {}, pl.lit(True), {}), 'column "w" is missing'),
    (lambda: Kernel(pl.lit(True), {"w": pl.col("dest.w")}, pl.lit(True), {}), 'column "w" is missing'),
    (lambda: Kernel(pl.lit(True), {}, pl.col("src.w") == 1, {}), 'column "w" is missing'),
    (lambda: Kernel(pl.lit(1), {}, pl.lit(True), {}), "expected boolean expression, got I64(1)"),
    (lambda: Kernel(pl.lit(True), {}, pl.lit(1), {}), "expected boolean expression, got I64(1)"),
], ids=["edge_column", "dest_column_in_next_state", "src_column_in_stop", "visit_int", "stop_int"])
@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
def test_search_time_errors(kernel, message, strategy):
    g = make_graph(range(2), [(0, 1)])
    t = Traversal(kernel(), [0], strategy=strategy)  # constructs fine
    with pytest.raises(RuntimeError) as exc:
        g.search(t)
    assert str(exc.value) == message


# ---------------------------------------------------------------------------
# Result values


def test_u64_ids_payload_states_and_intermediate_states():
    big = 2**64 - 1
    g = make_graph([big, 10, 2**63], [(big, 10), (10, 2**63)], edge_ids=[2**63 + 1, 5],
                   edge_columns={"w": pa.array([2**63 + 7, 3], pa.uint64())})
    k = Kernel(pl.lit(True),
               {"last_w": pl.col("edge.w"), "trail": pl.col("state.trail").list.concat(pl.col("dest.id")),
                "at": pl.col("state.at").struct.with_fields(pl.col("src.id").alias("src"),
                                                         pl.col("edge.id").alias("edge"))},
               pl.col("dest.id") == 2**63,
               {"last_w": 0, "trail": [big], "at": {"src": 0, "edge": 0}})
    t = Traversal(k, [big], intermediate_states=True)
    for strategy in ("dfs", "bfs"):
        result = g.search(Traversal(k, [big], strategy=strategy, intermediate_states=True))
        [path] = result.paths
        assert path.nodes == [big, 10, 2**63] and path.edges == [2**63 + 1, 5]
        assert path.state == {"last_w": 3, "trail": [big, 10, 2**63], "at": {"src": 10, "edge": 5}}
        states = path.intermediate_states
        assert len(states) == len(path.nodes) and states[-1] == path.state
        assert states[1] == {"last_w": 2**63 + 7, "trail": [big, 10], "at": {"src": big, "edge": 2**63 + 1}}
        assert states[0]["trail"] == [big]
    first = g.search(t)
    second = g.search(t)
    assert [(p.nodes, p.edges, p.state, p.intermediate_states) for p in first.paths] == \
        [(p.nodes, p.edges, p.state, p.intermediate_states) for p in second.paths]
    assert stats_of(first) == stats_of(second)


def test_string_ids_survive_the_graph():
    g = make_graph(["a", "b", "c"], [("a", "b"), ("b", "c"), ("a", "c")])
    result = g.search(Traversal(depth_kernel(1), ["a"], strategy="bfs"))
    del g
    gc.collect()
    assert [(p.nodes, p.edges, p.state, p.intermediate_states) for p in result.paths] == [
        (["a", "b"], ["e0"], {"n": 1}, None), (["a", "c"], ["e2"], {"n": 1}, None)]


# ---------------------------------------------------------------------------
# Progress lines

PROGRESS_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    import polars as pl
    from _tarnwick import Kernel, Traversal
    from conftest import make_graph
    g = make_graph(range(4), [(0, 1), (1, 2), (1, 3), (2, 3)])
    k = Kernel(pl.col("dest.id") != 2, {{}}, pl.col("dest.id") == 3, {{}})
    r = g.search(Traversal(k, [0], strategy={strategy!r}, progress={progress}))
    print(len(r.paths), r.stats.evaluated_edges, r.stats.accepted_edges, r.stats.stopped_paths)
""")


def run_progress(strategy, progress):
    script = PROGRESS_SCRIPT.format(tests=os.path.dirname(__file__), strategy=strategy,
                                    progress=progress)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, check=True)


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
def test_progress_lines_on_a_pipe(strategy):
    done = run_progress(strategy, True)
    assert done.stdout == "1 3 2 1\n"
    lines = done.stderr.splitlines(keepends=True)
    assert lines[0].startswith("tarnwick search: 0.0s  edges 0  accepted 0  paths 0")
    assert all(line.endswith("\n") for line in lines)
    assert re.fullmatch(r"tarnwick search done: \d+\.\ds  edges 3  accepted 2  paths 1\n", lines[-1])
    assert len(lines) == 2  # done well within the 5 s interval


def test_no_progress_writes_nothing():
    done = run_progress("dfs", False)
    assert done.stdout == "1 3 2 1\n" and done.stderr == ""


# ---------------------------------------------------------------------------
# Running out of memory. Every path of a complete graph of 12 nodes is
# simple, so without bounds a search holds billions of paths: under a soft
# address-space limit each strategy must fail with MemoryError, release what
# it held, and leave the process able to search again.

OUT_OF_MEMORY_SCRIPT = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, {tests!r})
    import polars as pl
    from _tarnwick import Kernel, Traversal
    from conftest import make_graph
    n = 12
    g = make_graph(range(n), [(a, b) for a in range(n) for b in range(n) if a != b])
    endless = Kernel(pl.lit(True), {{"n": pl.col("state.n") + 1}}, pl.col("state.n") >= 10, {{"n": 0}})
    one_edge = Kernel(pl.lit(True), {{}}, pl.lit(True), {{}})
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    for strategy in ("dfs", "bfs"):
        for parallel in (False, True):
            try:
                g.search(Traversal(endless, [0], strategy=strategy, parallel=parallel))
                print("no error")
            except MemoryError as e:
                print(type(e).__name__, e)
            print(len(g.search(Traversal(one_edge, [0], strategy=strategy, parallel=parallel)).paths))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer reserves more address space than the limit")
def test_a_search_out_of_memory_raises_and_leaves_the_process_healthy():
    script = OUT_OF_MEMORY_SCRIPT.format(tests=os.path.dirname(__file__))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    message = ("MemoryError the search ran out of memory; bound it with max_depth or max_paths, "
               "or search from fewer start nodes")
    assert done.stdout.splitlines() == [message, "11"] * 4
