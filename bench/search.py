#!/usr/bin/env python3
"""Budget-constrained simple-path search: DSL kernel serial and parallel against plain Python.

Builds a seeded random directed multigraph (node ids 0..n-1, edge ids 0..m-1, an
unsigned integer weight column `w` in 1..10) and enumerates, from --starts random
start nodes, every simple path whose weight sum stays within --budget and whose
last node is a target (id divisible by --modulus). A path that reaches a target
is reported and not extended. The same rules written three ways:

  dsl serial     Graph.search, parallel=False
  dsl parallel   Graph.search, parallel=True (start nodes >= worker threads)
  python         recursive depth-first search over lists of (edge, dest, w),
                 the code a Python user would write for this query

All of them must return the same multiset of (nodes, edges) paths and, for the
engine runs, the same evaluated-edge count as the Python walk. Figures are seconds
(best of --repeat for the engine, one run for Python) and evaluated edges per
second (edges handed to the visit rule, i.e. whose destination is not on the path).
If the Python walk would be too slow, --python-starts runs it on the first k start
nodes only and the rates are compared per evaluated edge.

    bench/search.py --quick
    bench/search.py
    bench/search.py --nodes 5000 --degree 6 --budget 24 --starts 64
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


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=4000)
    p.add_argument("--degree", type=float, default=6.0, help="average out-degree")
    p.add_argument("--starts", type=int, default=64)
    p.add_argument("--budget", type=int, default=None, help="weight budget B (default depends on --quick)")
    p.add_argument("--modulus", type=int, default=97, help="stop when dest.id %% modulus == 0")
    p.add_argument("--max-weight", type=int, default=10)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--python-starts", type=int, default=None,
                   help="run the Python walk on only the first k start nodes")
    p.add_argument("--no-bfs", action="store_true", help="skip the breadth-first runs")
    p.add_argument("--quick", action="store_true", help="small budget, a few seconds in all")
    args = p.parse_args(argv)
    if args.budget is None:
        args.budget = 18 if args.quick else 24
    if args.nodes < 1 or args.degree <= 0 or args.starts < 1 or args.modulus < 1 or args.max_weight < 1:
        p.error("--nodes, --degree, --starts, --modulus and --max-weight must be positive")
    if args.budget < 0:
        p.error("--budget must be non-negative")
    return args


# ---------------------------------------------------------------------------
# graph

def make_graph(n: int, degree: float, max_weight: int, seed: int):
    rng = np.random.default_rng(seed)
    m = int(round(n * degree))
    src = rng.integers(0, n, m, dtype=np.uint64)
    dst = rng.integers(0, n, m, dtype=np.uint64)
    w = rng.integers(1, max_weight + 1, m, dtype=np.uint64)
    return src, dst, w


def arrow_tables(n: int, src, dst, w):
    nodes = pa.table({"id": pa.array(np.arange(n, dtype=np.uint64))})
    edges = pa.table({
        "id": pa.array(np.arange(len(src), dtype=np.uint64)),
        "src": pa.array(src),
        "dest": pa.array(dst),
        "w": pa.array(w),
    })
    return nodes, edges


def adjacency(n: int, src, dst, w) -> list[list[tuple[int, int, int]]]:
    adj: list[list[tuple[int, int, int]]] = [[] for _ in range(n)]
    for e, (s, d, x) in enumerate(zip(src.tolist(), dst.tolist(), w.tolist())):
        adj[s].append((e, d, x))
    return adj


# ---------------------------------------------------------------------------
# the query, three ways

def dsl_traversal(starts: list[int], budget: int, modulus: int, strategy: str, parallel: bool):
    kernel = _tarnwick.Kernel(
        visit=(pl.col("state.spent") + pl.col("edge.w")) <= budget,
        next_state={"spent": pl.col("state.spent") + pl.col("edge.w")},
        stop=(pl.col("dest.id") % modulus) == 0,
        initial_state={"spent": 0},
    )
    return _tarnwick.Traversal(kernel, starts, strategy=strategy, parallel=parallel)


def python_search(adj, starts: list[int], budget: int, modulus: int):
    """Every budgeted simple path from each start to a target; returns (paths, evaluated edges)."""
    on_path = [False] * len(adj)
    nodes: list[int] = []
    edges: list[int] = []
    found: list[tuple[tuple[int, ...], tuple[int, ...]]] = []

    def walk(node: int, spent: int) -> int:
        evaluated = 0
        for e, d, w in adj[node]:
            if on_path[d]:
                continue
            evaluated += 1
            s = spent + w
            if s > budget:
                continue
            if d % modulus == 0:
                found.append((tuple(nodes) + (d,), tuple(edges) + (e,)))
                continue
            on_path[d] = True
            nodes.append(d)
            edges.append(e)
            evaluated += walk(d, s)
            edges.pop()
            nodes.pop()
            on_path[d] = False
        return evaluated

    total = 0
    for s in starts:
        on_path[s] = True
        nodes.append(s)
        total += walk(s, 0)
        nodes.pop()
        on_path[s] = False
    return found, total


# ---------------------------------------------------------------------------
# timing and checking

def timed(fn, repeat: int):
    best, out = float("inf"), None
    for _ in range(repeat):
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


def check_budget(paths, weights: np.ndarray, budget: int, modulus: int) -> None:
    for p in paths:
        nodes, edges = p.nodes, p.edges
        spent = int(weights[edges].sum()) if edges else 0
        assert len(set(nodes)) == len(nodes), f"path repeats a node: {nodes}"
        assert spent <= budget and nodes[-1] % modulus == 0, f"path breaks the rules: {nodes}"
        assert p.state == {"spent": spent}, f"final state {p.state} != spent {spent}"


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    threads = _tarnwick.worker_thread_count()
    src, dst, w = make_graph(args.nodes, args.degree, args.max_weight, args.seed)
    nodes_t, edges_t = arrow_tables(args.nodes, src, dst, w)
    graph = _tarnwick.Graph(nodes_t, edges_t)
    adj = adjacency(args.nodes, src, dst, w)
    rng = np.random.default_rng(args.seed + 1)
    starts = rng.choice(args.nodes, size=min(args.starts, args.nodes), replace=False).tolist()
    py_k = len(starts) if args.python_starts is None else max(1, min(args.python_starts, len(starts)))

    print(f"graph: {args.nodes} nodes, {len(src)} edges (avg out-degree {args.degree}), weights 1..{args.max_weight}, "
          f"seed {args.seed}")
    print(f"query: {len(starts)} start nodes, budget {args.budget}, stop when dest.id % {args.modulus} == 0; "
          f"worker threads {threads}, load average {os.getloadavg()[0]:.2f}")
    if len(starts) < threads:
        print(f"note: fewer start nodes ({len(starts)}) than worker threads ({threads})")

    runs = [("dsl dfs serial", "dfs", False), ("dsl dfs parallel", "dfs", True)]
    if not args.no_bfs:
        runs += [("dsl bfs serial", "bfs", False), ("dsl bfs parallel", "bfs", True)]

    rows = []  # (label, seconds, evaluated edges, paths, starts used)
    results = {}
    for label, strategy, parallel in runs:
        print(f"running {label} ...", file=sys.stderr, flush=True)
        trav = dsl_traversal(starts, args.budget, args.modulus, strategy, parallel)
        secs, res = timed(lambda: graph.search(trav), args.repeat)
        stats = res.stats
        paths = res.paths
        results[label] = (paths, stats)
        rows.append((label, secs, stats.evaluated_edges, len(paths), len(starts)))

    ref_paths, ref_stats = results["dsl dfs serial"]
    check_budget(ref_paths, w, args.budget, args.modulus)
    ref_set = path_multiset(ref_paths)
    ok = True
    for label, (paths, stats) in results.items():
        same = path_multiset(paths) == ref_set and stats.evaluated_edges == ref_stats.evaluated_edges
        if not same:
            ok = False
            print(f"MISMATCH: {label} differs from dsl dfs serial "
                  f"({len(paths)} vs {len(ref_paths)} paths, {stats.evaluated_edges} vs "
                  f"{ref_stats.evaluated_edges} evaluated edges)")

    print(f"running python dfs on {py_k} start nodes ...", file=sys.stderr, flush=True)
    py_secs, (py_paths, py_evaluated) = timed(
        lambda: python_search(adj, starts[:py_k], args.budget, args.modulus), 1)
    rows.append(("python dfs", py_secs, py_evaluated, len(py_paths), py_k))
    if py_k == len(starts):
        py_ok = Counter(py_paths) == ref_set and py_evaluated == ref_stats.evaluated_edges
    else:
        sub = dsl_traversal(starts[:py_k], args.budget, args.modulus, "dfs", False)
        sub_res = graph.search(sub)
        py_ok = (Counter(py_paths) == path_multiset(sub_res.paths)
                 and py_evaluated == sub_res.stats.evaluated_edges)
    if not py_ok:
        ok = False
        print("MISMATCH: python walk differs from dsl dfs serial")

    rate = {label: ev / secs for label, secs, ev, _, _ in rows}
    print()
    print(f"{'run':<18} {'starts':>6} {'seconds':>9} {'evaluated':>12} {'paths':>9} {'edges/s':>12}")
    for label, secs, ev, npaths, k in rows:
        print(f"{label:<18} {k:>6} {secs:>9.3f} {ev:>12,} {npaths:>9,} {ev / secs:>12.3e}")
    print()
    if py_k != len(starts):
        print(f"python walk ran on the first {py_k} of {len(starts)} start nodes; ratios compare edges/s")
    print(f"dsl dfs serial   / python : {rate['dsl dfs serial'] / rate['python dfs']:8.1f}x   (goal >= 100x)")
    print(f"dsl dfs parallel / serial : {rate['dsl dfs parallel'] / rate['dsl dfs serial']:8.2f}x   "
          f"(goal >= 1.7x on {threads} threads)")
    if not args.no_bfs:
        print(f"dsl bfs serial   / python : {rate['dsl bfs serial'] / rate['python dfs']:8.1f}x")
        print(f"dsl bfs parallel / serial : {rate['dsl bfs parallel'] / rate['dsl bfs serial']:8.2f}x")
    print(f"paths and evaluated edges: {'all runs agree' if ok else 'MISMATCH'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
