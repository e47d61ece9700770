#!/usr/bin/env python3
"""What producing a result path costs inside a search, in ns per path.

On bench/search.py's large graph (1M nodes, 8M edges), a two-slot search
(spent, depth) that reports every path reaching depth 4 (about 133k) is timed
against the same search whose stop never holds at that depth: the same
edges are evaluated and the same entries appended, only no path is reported.
Runs alternate, so that a shared machine's load falls on both alike; the
figure is the median of the paired differences over the paths reported.

    bench/result_paths.py
"""
import gc
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np
import polars as pl

import _tarnwick
from search import random_graph


def main() -> None:
    n = 1_000_000
    print(f"building the graph ({n} nodes, {8 * n} edges) ...", file=sys.stderr, flush=True)
    graph, _, _, _ = random_graph(n, 8 * n, 9, 7, np.int64)
    rng = np.random.default_rng(9)
    starts = rng.choice(n, size=64, replace=False).tolist()
    target = int(rng.integers(0, n))
    base = dict(visit=(pl.col("state.spent") + pl.col("edge.w")) <= 20,
                next_state={"spent": pl.col("state.spent") + pl.col("edge.w"),
                            "depth": pl.col("state.depth") + 1},
                initial_state={"spent": 0, "depth": 0})
    reporting = _tarnwick.Kernel(stop=(pl.col("dest.id") == target) | (pl.col("state.depth") >= 4), **base)
    silent = _tarnwick.Kernel(stop=(pl.col("dest.id") == target) | (pl.col("state.depth") >= 5), **base)

    def timed(traversal):
        gc.collect()
        t0 = time.perf_counter()
        result = graph.search(traversal)
        return time.perf_counter() - t0, result

    for strategy, parallel in [("dfs", False), ("dfs", True), ("bfs", False)]:
        ta = _tarnwick.Traversal(reporting, starts, max_depth=4, strategy=strategy, parallel=parallel)
        tz = _tarnwick.Traversal(silent, starts, max_depth=4, strategy=strategy, parallel=parallel)
        diffs, paths = [], 0
        for _ in range(15):
            a, result = timed(ta)
            paths = len(result)
            del result
            z, empty = timed(tz)
            assert len(empty) == 0
            diffs.append(a - z)
        label = f"{strategy} {'parallel' if parallel else 'serial'}"
        print(f"{label:13s} {paths} paths: {statistics.median(diffs) / paths * 1e9:6.0f} ns per result path")


if __name__ == "__main__":
    main()
