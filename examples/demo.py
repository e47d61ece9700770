#!/usr/bin/env python3
"""A tour of tarnwick: build a graph from Arrow tables and ask it classic questions.

Generates a seeded random graph (a large core with hub nodes, plus many small
detached pieces), builds it twice, with integer ids and with string ids, and runs
each classic query with its timing.

    python examples/demo.py [--nodes N] [--edges M] [--seed S]
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

import _tarnwick

EDGE_TYPES = np.array(["follows", "likes", "mentions", "replies"])


# ---------------------------------------------------------------------------
# data


def generate_edges(nodes: int, edges: int, seed: int):
    """Random (src, dest) pairs: 90% of the nodes form a core whose edges lean towards
    a few hubs; the rest are isolated nodes and short chains. Node 0 is in the core."""
    rng = np.random.default_rng(seed)
    n_core = max(1, nodes * 9 // 10)
    rest = np.arange(n_core, nodes)
    piece = np.cumsum(rng.random(rest.size) < 0.3)
    linked = np.flatnonzero(piece[1:] == piece[:-1])[:edges]
    m_core = edges - linked.size
    src = np.concatenate([rng.integers(0, n_core, m_core), rest[linked]])
    dest = np.concatenate([(n_core * rng.random(m_core) ** 2).astype(np.int64), rest[linked + 1]])
    order = rng.permutation(edges)
    return src[order], dest[order], rng


def make_tables(nodes: int, edges: int, seed: int, string_ids: bool = False):
    """Node and edge tables in the shape Graph takes: `id` columns, `src`/`dest`, and payload."""
    src, dest, rng = generate_edges(nodes, edges, seed)
    weight = np.round(rng.random(edges) * 10, 2)
    kind = EDGE_TYPES[rng.integers(0, EDGE_TYPES.size, edges)]
    if string_ids:
        node_id = pa.array([f"n{i}" for i in range(nodes)])
        edge_id = pa.array([f"e{i}" for i in range(edges)])
        src_col = pa.array([f"n{i}" for i in src.tolist()])
        dest_col = pa.array([f"n{i}" for i in dest.tolist()])
    else:
        node_id = pa.array(np.arange(nodes, dtype=np.uint64))
        edge_id = pa.array(np.arange(edges, dtype=np.uint64))
        src_col = pa.array(src.astype(np.uint64))
        dest_col = pa.array(dest.astype(np.uint64))
    node_table = pa.table({"id": node_id, "score": pa.array(rng.random(nodes))})
    edge_table = pa.table(
        {"id": edge_id, "src": src_col, "dest": dest_col, "w": pa.array(weight), "type": pa.array(kind)}
    )
    return node_table, edge_table


# ---------------------------------------------------------------------------
# output helpers


def timed(fn, *args, **kwargs):
    """Call fn and return (result, milliseconds)."""
    t0 = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, (time.perf_counter() - t0) * 1e3


def preview(ids, k: int = 5) -> str:
    shown = ", ".join(repr(i) for i in ids[:k])
    return "[" + shown + (", ..." if len(ids) > k else "") + "]"


def row(label: str, answer: str, ms: float) -> None:
    print(f"  {label:<24} {ms:8.2f} ms   {answer}")


def section(title: str) -> None:
    print()
    print(title)


# ---------------------------------------------------------------------------
# the tour


def build_graph(node_table, edge_table):
    g, ms = timed(_tarnwick.Graph, node_table, edge_table)
    print(f"graph: {g.node_count:,} nodes, {g.edge_count:,} edges, built in {ms:.1f} ms")
    payload = [c for c in edge_table.column_names if c not in ("id", "src", "dest")]
    print(f"edge payload columns: {', '.join(payload)}")
    return g


def show_traversals(g, start) -> list:
    section(f"traversals from {start!r}")
    order, ms = timed(g.bfs, start)
    row("bfs", f"{len(order):,} nodes {preview(order)}", ms)
    near, ms = timed(g.bfs, start, max_depth=2)
    row("bfs, max_depth=2", f"{len(near):,} nodes {preview(near)}", ms)
    deep, ms = timed(g.dfs, start)
    row("dfs", f"{len(deep):,} nodes {preview(deep)}", ms)
    shallow, ms = timed(g.dfs, start, max_depth=3)
    row("dfs, max_depth=3", f"{len(shallow):,} nodes {preview(shallow)}", ms)
    reach, ms = timed(g.reachable_nodes, start)
    row("reachable_nodes", f"{len(reach):,} nodes {preview(reach)}", ms)
    return order


def show_shortest_paths(g, source, far, unreachable) -> None:
    section("shortest paths (fewest edges, along edge direction)")
    path, ms = timed(g.shortest_path, source, far)
    row(f"{source!r} -> {far!r}", f"{len(path) - 1} edges: {' -> '.join(map(repr, path))}", ms)
    if unreachable is not None:
        path, ms = timed(g.shortest_path, source, unreachable)
        row(f"{source!r} -> {unreachable!r}", f"{path} (no path: nothing points at it)", ms)
    path, ms = timed(g.shortest_path, source, source)
    row(f"{source!r} -> {source!r}", f"{path}", ms)


def show_components(g) -> None:
    section("weakly connected components")
    comps, ms = timed(g.weakly_connected_components)
    sizes = sorted((len(c) for c in comps), reverse=True)
    singles = sum(1 for s in sizes if s == 1)
    row("first call", f"{len(comps):,} components, largest {sizes[0]:,} nodes", ms)
    _, ms = timed(g.weakly_connected_components)
    row("again", f"next largest {sizes[1:4]}, {singles:,} isolated nodes", ms)


def show_degrees(g) -> None:
    section("degrees")
    for name in ("out_degrees", "in_degrees", "degrees"):
        values, ms = timed(getattr(g, name))
        top = int(np.argmax(values))
        row(name, f"max {values[top]:,} (node row {top:,}), mean {np.mean(values):.2f}", ms)


def node_without_in_edges(g, exclude):
    in_deg = np.asarray(g.in_degrees())
    candidates = np.flatnonzero(in_deg == 0)
    candidates = candidates[candidates != exclude]
    return int(candidates[0]) if candidates.size else None


def show_budget_routes(g, starts, budget: float, max_depth: int) -> None:
    """Simple paths whose summed edge weight `w` stays within a budget and that end at a
    high-score node: the per-edge logic is written as Polars expressions."""
    section(f"budget-constrained routes (sum of w <= {budget}, ending where score > 0.99)")
    spent = pl.col("state.spent") + pl.col("edge.w")
    kernel = _tarnwick.Kernel(
        visit=spent <= budget,
        next_state={"spent": spent, "hops": pl.col("state.hops") + 1},
        stop=pl.col("dest.score") > 0.99,
        initial_state={"spent": 0.0, "hops": 0},
    )
    result = None
    for strategy, parallel in (("dfs", False), ("dfs", True), ("bfs", True)):
        traversal = _tarnwick.Traversal(
            kernel, starts, max_depth=max_depth, strategy=strategy, parallel=parallel, progress=True
        )
        result, ms = timed(g.search, traversal)
        stats = result.stats
        label = f"{strategy}, {'parallel' if parallel else 'serial'}"
        row(label, f"{len(result.paths):,} routes, {stats.evaluated_edges:,} edges evaluated", ms)
    best = min(result, key=lambda p: p.state["spent"], default=None)
    if best is not None:
        route = " -> ".join(map(repr, best.nodes))
        print(f"  cheapest route: {route} (spent {best.state['spent']:.2f}, {best.state['hops']} hops)")
    print(f"  {result!r}")
    show_routes_frame(result)


def show_routes_frame(result) -> None:
    """The result as a DataFrame, one row per path, read through the Arrow stream
    interface (no Python object per path), then grouped by the node each route ends at."""
    frame, ms = timed(pl.DataFrame, result)
    row("pl.DataFrame(result)", f"{frame.height:,} rows, columns {', '.join(frame.columns)}", ms)
    by_end = (
        frame.group_by("end")
        .agg(
            routes=pl.len(),
            cheapest=pl.col("state").struct.field("spent").min(),
            fewest_hops=pl.col("length").min(),
        )
        .sort(["routes", "end"], descending=[True, False])
    )
    print("  routes by end node:")
    print(by_end.head(5))


def tour_integer_ids(nodes: int, edges: int, seed: int) -> None:
    print("== integer ids (0..n-1: the graph keeps no id maps) ==")
    g = build_graph(*make_tables(nodes, edges, seed))
    order = show_traversals(g, 0)
    show_shortest_paths(g, 0, order[-1], node_without_in_edges(g, 0))
    show_components(g)
    show_degrees(g)
    show_budget_routes(g, list(range(64)), budget=12.0, max_depth=5)


def tour_string_ids(nodes: int, edges: int, seed: int) -> None:
    print()
    print("== the same graph with string ids ==")
    g = build_graph(*make_tables(nodes, edges, seed, string_ids=True))
    order = show_traversals(g, "n0")
    show_shortest_paths(g, "n0", order[-1], None)
    show_components(g)


def tour_parquet(nodes: int, edges: int, seed: int) -> None:
    """The integer graph written to Parquet, loaded eagerly and lazily, and searched with the
    built-in native kernel `weighted_budget`: the lazy graph reads only the edge rows the
    search reaches, from only the row groups that hold them."""
    print()
    print("== from Parquet, with a native kernel ==")
    node_table, edge_table = make_tables(nodes, edges, seed)
    # weighted_budget sums an integer column: whole-unit costs from the float weights.
    cost = pc.cast(pc.ceil(edge_table.column("w")), pa.int64())
    edge_table = edge_table.append_column("cost", cost)
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, "nodes.parquet"), os.path.join(folder, "edges.parquet")]
        pq.write_table(node_table, paths[0], row_group_size=16_384)
        pq.write_table(edge_table, paths[1], row_group_size=16_384)
        groups = pq.ParquetFile(paths[1]).metadata.num_row_groups
        params = {"weight_col": "cost", "budget": 12, "target": 0}
        starts = list(range(1, 65))
        section(f"weighted_budget (sum of cost <= 12, ending at node 0), {edges:,} edges in {groups} row groups")
        for payloads in ("eager", "lazy"):
            g, ms = timed(_tarnwick.Graph.from_parquet, *paths, payloads=payloads)
            row(f"load, {payloads}", f"{g.node_count:,} nodes, {g.edge_count:,} edges", ms)
            result, ms = timed(g.search_kernel, "weighted_budget", params, starts, max_depth=5, strategy="bfs")
            s = result.stats
            row(f"search, {payloads}", f"{len(result.paths):,} routes, {s.evaluated_edges:,} edges evaluated", ms)
            if payloads == "lazy":
                print(f"  lazy reads: {s.lazy_payload_read_calls:,} calls, {s.lazy_payload_requested_rows:,} rows "
                      f"asked for, {s.lazy_payload_row_groups:,} row groups ({s.lazy_payload_selected_rows:,} rows) "
                      f"read, {s.materialized_edge_payloads:,} edge payloads decoded")


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="A tour of tarnwick: classic graph queries and path searches.")
    ap.add_argument("--nodes", type=int, default=50_000)
    ap.add_argument("--edges", type=int, default=300_000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args(argv)
    print(f"tarnwick demo: {_tarnwick.worker_thread_count()} worker threads")
    tour_integer_ids(args.nodes, args.edges, args.seed)
    tour_string_ids(args.nodes, args.edges, args.seed)
    tour_parquet(args.nodes, args.edges, args.seed)


if __name__ == "__main__":
    main()
