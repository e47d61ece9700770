#!/usr/bin/env python3
"""Programmable path search: DSL kernel, serial and parallel, against plain Python.

Workloads (all run by default, in one process, so that ratios compare runs made
under the same machine load):

  small        4,000 nodes, 24,000 edges (fits in cache), UInt64 `w` in 1..10;
               from 64 random starts, every simple path whose weight sum stays
               within the budget (24) and that ends at a target (dest.id % 97 == 0)
  large        1M nodes, 8M edges (far larger than the cache), Int64 `w` in 1..9;
               64 random starts, visit state.spent + edge.w <= 20, stop at one
               target node, max depth 4
  large-depth  the same graph and starts, stop when dest.id == target or
               state.depth >= 4 (a `depth` slot): about 100k result paths
  chain        breadth-first and depth-first along a chain of L nodes with a stop
               at its end, for growing L (cost per level must stay flat)

Each graph workload runs the DSL kernel serially and in parallel (best of --repeat)
and a recursive Python depth-first search over adjacency lists built beforehand
(one run), and checks that every run returns the same multiset of paths and the
same evaluated-edge count. Figures: seconds, ns per evaluated edge (an edge handed
to the visit rule, i.e. whose destination is not on the path), and ratios.

    bench/search.py                      # everything
    bench/search.py --workloads small,chain --quick
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time
from collections import Counter

# numpy's BLAS worker threads spin after use and would compete with the search pool.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import polars as pl
import pyarrow as pa

import _tarnwick

sys.setrecursionlimit(10000)

WORKLOADS = ("small", "large", "large-depth", "chain")


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--workloads", default=",".join(WORKLOADS),
                   help=f"comma-separated subset of {', '.join(WORKLOADS)}")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--quick", action="store_true",
                   help="smaller budget and graphs, a few seconds in all")
    p.add_argument("--large-nodes", type=int, default=1_000_000)
    p.add_argument("--large-degree", type=int, default=8)
    p.add_argument("--no-bfs", action="store_true", help="skip the breadth-first runs of the small workload")
    args = p.parse_args(argv)
    args.workloads = [w.strip() for w in args.workloads.split(",") if w.strip()]
    unknown = set(args.workloads) - set(WORKLOADS)
    if unknown:
        p.error(f"unknown workloads: {', '.join(sorted(unknown))}")
    if args.quick:
        args.large_nodes = min(args.large_nodes, 100_000)
    return args


# ---------------------------------------------------------------------------
# graphs

def random_graph(n: int, m: int, max_weight: int, seed: int, weight_type):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, n, m, dtype=np.uint64)
    dst = rng.integers(0, n, m, dtype=np.uint64)
    w = rng.integers(1, max_weight + 1, m).astype(weight_type)
    nodes = pa.table({"id": pa.array(np.arange(n, dtype=np.uint64))})
    edges = pa.table({"id": pa.array(np.arange(m, dtype=np.uint64)), "src": src, "dest": dst, "w": w})
    return _tarnwick.Graph(nodes, edges), src, dst, w


def adjacency(n: int, src, dst, w) -> list[list[tuple[int, int, int]]]:
    """Per node, its out-edges (edge id, dest, weight) in edge-id order."""
    order = np.argsort(src, kind="stable")
    bounds = np.searchsorted(src[order], np.arange(n + 1, dtype=np.uint64)).tolist()
    triples = list(zip(order.tolist(), dst[order].tolist(), w[order].tolist()))
    return [triples[bounds[i]:bounds[i + 1]] for i in range(n)]


# ---------------------------------------------------------------------------
# plain Python: what a user would write

def python_search(adj, starts, budget, is_target, max_depth=None, depth_stop=None):
    """Every simple path from each start whose weight sum stays within `budget`,
    reported when it reaches a target (or, with `depth_stop`, that depth) and not
    extended past `max_depth` edges. Returns (paths, evaluated edges)."""
    on_path = [False] * len(adj)
    nodes: list[int] = []
    edges: list[int] = []
    found: list[tuple[tuple[int, ...], tuple[int, ...]]] = []
    limit = max_depth if max_depth is not None else 1 << 62

    def walk(node: int, spent: int, depth: int) -> int:
        evaluated = 0
        for e, d, w in adj[node]:
            if on_path[d]:
                continue
            evaluated += 1
            s = spent + w
            if s > budget:
                continue
            if is_target(d) or (depth_stop is not None and depth + 1 >= depth_stop):
                found.append((tuple(nodes) + (d,), tuple(edges) + (e,)))
                continue
            if depth + 1 >= limit:
                continue
            on_path[d] = True
            nodes.append(d)
            edges.append(e)
            evaluated += walk(d, s, depth + 1)
            edges.pop()
            nodes.pop()
            on_path[d] = False
        return evaluated

    total = 0
    for s in starts:
        on_path[s] = True
        nodes.append(s)
        total += walk(s, 0, 0)
        nodes.pop()
        on_path[s] = False
    return found, total


# ---------------------------------------------------------------------------
# timing and checking

def timed(fn, repeat: int):
    best, out = float("inf"), None
    for _ in range(repeat):
        out = None
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            out = fn()
            dt = time.perf_counter() - t0
        finally:
            gc.enable()
        best = min(best, dt)
    return best, out


def path_multiset(paths) -> Counter:
    return Counter((tuple(p.nodes), tuple(p.edges)) for p in paths)


class Report:
    def __init__(self):
        self.ok = True
        self.lines: list[str] = []

    def table(self, title: str, rows) -> None:
        self.lines.append(f"\n{title}")
        self.lines.append(f"  {'run':<20} {'seconds':>9} {'evaluated':>12} {'paths':>9} {'ns/edge':>9}")
        for label, secs, ev, npaths in rows:
            per = secs / ev * 1e9 if ev else float("nan")
            self.lines.append(f"  {label:<20} {secs:>9.3f} {ev:>12,} {npaths:>9,} {per:>9.1f}")

    def line(self, text: str) -> None:
        self.lines.append(text)

    def mismatch(self, text: str) -> None:
        self.ok = False
        self.lines.append(f"  MISMATCH: {text}")


def run_graph_workload(report: Report, name: str, graph, adj, starts, kernel_args, python_args,
                       strategies, repeat: int, max_depth=None) -> None:
    kernel = _tarnwick.Kernel(**kernel_args)
    rows, results = [], {}
    for strategy in strategies:
        for parallel in (False, True):
            label = f"dsl {strategy} {'parallel' if parallel else 'serial'}"
            print(f"{name}: running {label} ...", file=sys.stderr, flush=True)
            trav = _tarnwick.Traversal(kernel, starts, max_depth=max_depth, strategy=strategy, parallel=parallel)
            secs, res = timed(lambda: graph.search(trav), repeat)
            results[label] = res
            rows.append((label, secs, res.stats.evaluated_edges, len(res.paths)))
    print(f"{name}: running python dfs ...", file=sys.stderr, flush=True)
    py_secs, (py_paths, py_evaluated) = timed(lambda: python_search(adj, starts, **python_args), 1)
    rows.append(("python dfs", py_secs, py_evaluated, len(py_paths)))
    report.table(f"{name}: {len(starts)} starts", rows)

    ref = results["dsl dfs serial"]
    ref_set = path_multiset(ref.paths)
    if Counter(py_paths) != ref_set or py_evaluated != ref.stats.evaluated_edges:
        report.mismatch(f"{name}: python dfs differs from dsl dfs serial")
    counters = ("evaluated_edges", "accepted_edges", "rejected_edges", "skipped_revisits", "stopped_paths")
    for label, res in results.items():
        if path_multiset(res.paths) != ref_set or any(
                getattr(res.stats, c) != getattr(ref.stats, c) for c in counters):
            report.mismatch(f"{name}: {label} differs from dsl dfs serial")
    secs = {label: s for label, s, _, _ in rows}
    secs["paths"] = len(ref.paths)
    for strategy in strategies:
        report.line(f"  dsl {strategy} serial / python   : {py_secs / secs[f'dsl {strategy} serial']:6.2f}x")
        report.line(f"  dsl {strategy} parallel / serial : "
                    f"{secs[f'dsl {strategy} serial'] / secs[f'dsl {strategy} parallel']:6.2f}x")
    return secs


def small(report: Report, args) -> None:
    n, budget, modulus = 4000, (18 if args.quick else 24), 97
    graph, src, dst, w = random_graph(n, 6 * n, 10, args.seed, np.uint64)
    adj = adjacency(n, src, dst, w)
    starts = np.random.default_rng(args.seed + 1).choice(n, size=64, replace=False).tolist()
    kernel_args = dict(
        visit=(pl.col("state.spent") + pl.col("edge.w")) <= budget,
        next_state={"spent": pl.col("state.spent") + pl.col("edge.w")},
        stop=(pl.col("dest.id") % modulus) == 0,
        initial_state={"spent": 0},
    )
    run_graph_workload(report, f"small ({n} nodes, {len(src)} edges, budget {budget})", graph, adj, starts,
                       kernel_args, dict(budget=budget, is_target=lambda d: d % modulus == 0),
                       ("dfs",) if args.no_bfs else ("dfs", "bfs"), args.repeat)


def large(report: Report, args, variants) -> None:
    n = args.large_nodes
    m = n * args.large_degree
    print(f"building the large graph ({n} nodes, {m} edges) ...", file=sys.stderr, flush=True)
    graph, src, dst, w = random_graph(n, m, 9, args.seed, np.int64)
    adj = adjacency(n, src, dst, w)
    rng = np.random.default_rng(args.seed + 2)
    starts = rng.choice(n, size=64, replace=False).tolist()
    target = int(rng.integers(0, n))
    budget, depth = 20, 4
    base = dict(
        visit=(pl.col("state.spent") + pl.col("edge.w")) <= budget,
        next_state={"spent": pl.col("state.spent") + pl.col("edge.w")},
        stop=pl.col("dest.id") == target,
        initial_state={"spent": 0},
    )
    title = f"({n} nodes, {m} edges, budget {budget}, max depth {depth})"
    if "large" in variants:
        run_graph_workload(report, f"large {title}", graph, adj, starts, base,
                           dict(budget=budget, is_target=lambda d: d == target, max_depth=depth),
                           ("dfs", "bfs"), args.repeat, max_depth=depth)
    if "large-depth" in variants:
        with_depth = dict(
            base,
            next_state={**base["next_state"], "depth": pl.col("state.depth") + 1},
            stop=(pl.col("dest.id") == target) | (pl.col("state.depth") >= depth),
            initial_state={"spent": 0, "depth": 0},
        )
        secs = run_graph_workload(report, f"large-depth {title}", graph, adj, starts, with_depth,
                                  dict(budget=budget, is_target=lambda d: d == target, max_depth=depth,
                                       depth_stop=depth),
                                  ("dfs", "bfs"), args.repeat, max_depth=depth)
        # The same search with a stop that no path reaches (none goes past
        # the depth limit) does the same work without producing results:
        # the difference is what the result paths cost.
        no_results = _tarnwick.Kernel(**dict(with_depth, stop=(pl.col("dest.id") == target)
                                             | (pl.col("state.depth") >= depth + 1)))
        for strategy in ("dfs", "bfs"):
            trav = _tarnwick.Traversal(no_results, starts, max_depth=depth, strategy=strategy, parallel=False)
            none_secs, _ = timed(lambda: graph.search(trav), args.repeat)
            per_path = (secs[f"dsl {strategy} serial"] - none_secs) / max(secs["paths"], 1) * 1e9
            report.line(f"  dsl {strategy} serial, per result path: {per_path:6.1f} ns "
                        f"(against {none_secs:.4f} s for the same search without results)")


def chain(report: Report, args) -> None:
    lengths = (5_000, 10_000, 20_000) if args.quick else (20_000, 40_000, 80_000)
    rows = []
    for L in lengths + (1_000_000,):
        ids = np.arange(L, dtype=np.uint64)
        graph = _tarnwick.Graph(pa.table({"id": ids}),
                                pa.table({"id": ids[:-1], "src": ids[:-1], "dest": ids[1:]}))
        kernel = _tarnwick.Kernel(visit=pl.lit(True), next_state={}, stop=pl.col("dest.id") == L - 1,
                                  initial_state={})
        for strategy in ("bfs", "dfs"):
            print(f"chain {L}: running {strategy} ...", file=sys.stderr, flush=True)
            trav = _tarnwick.Traversal(kernel, [0], strategy=strategy, parallel=False)
            secs, res = timed(lambda: graph.search(trav), 1)
            if len(res.paths) != 1 or len(res.paths[0].nodes) != L:
                report.mismatch(f"chain {L} {strategy}: expected one path through every node")
            rows.append((f"{strategy} L={L:,}", secs, res.stats.evaluated_edges, len(res.paths)))
    report.table("chain: one start, stop at the end (serial)", rows)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    report = Report()
    report.line(f"worker threads {_tarnwick.worker_thread_count()}, load average {os.getloadavg()[0]:.2f}")
    if "small" in args.workloads:
        small(report, args)
    variants = [w for w in args.workloads if w.startswith("large")]
    if variants:
        large(report, args, variants)
    if "chain" in args.workloads:
        chain(report, args)
    print("\n".join(report.lines))
    print(f"\npaths and counters: {'all runs agree' if report.ok else 'MISMATCH'}")
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
