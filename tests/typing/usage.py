"""Typed use of the package and the module, checked by mypy in the tests."""

import polars as pl
import pyarrow as pa  # type: ignore[import-untyped]

import _tarnwick
import tarnwick
from tarnwick import distributed


def build() -> _tarnwick.Graph:
    nodes = pa.table({"id": [0, 1, 2]})
    edges = pa.table({"id": [0, 1], "src": [0, 1], "dest": [1, 2]})
    return tarnwick.graph(nodes, edges)


def use(g: tarnwick.Graph) -> tuple[int, list[int] | list[str], int]:
    order = g.bfs(0, max_depth=2)
    result = tarnwick.search(
        g,
        visit=pl.col("edge.id") >= 0,
        next_state={"n": pl.col("state.n") + 1},
        stop=pl.col("dest.id") == 2,
        initial_state={"n": 0},
        start_nodes=[0],
        strategy="bfs",
    )
    first: tarnwick.SearchPath = result[0]
    table: pa.Table = result.to_arrow()
    kernel = tarnwick.Kernel(pl.lit(True), {}, pl.lit(True), {})
    again = g.search(tarnwick.Traversal(kernel, [0], max_paths=1))
    native = g.search_kernel("weighted_budget", {"weight_col": "w", "budget": 3, "target": 2}, [0])
    return len(result) + table.num_rows + again.stats.stopped_paths + len(native.paths), order, len(first.nodes)


def use_distributed(nodes: str, edges: str) -> tuple[pa.Table, int, float]:
    kernel = {"visit": pl.col("edge.w") > 0, "next_state": {}, "stop": pl.lit(True), "initial_state": {}}
    result = distributed.search(nodes, edges, kernel, [0, 1], max_depth=3, strategy="bfs", partitions=2)
    native = distributed.search(nodes, edges, {"name": "weighted_budget", "params": {}}, ["a"])
    return result.table, result.stats["evaluated_edges"] + len(native), sum(result.partition_seconds)
