#!/usr/bin/env python3
"""The distributed path search against the same search in one process.

The large workload of bench/search.py (a seeded random graph of 1M nodes and
8M edges, Int64 `w` in 1..9; visit state.spent + edge.w <= 20, stop at one
target node, max depth 4), written to Parquet, searched from 1,024 random start
nodes, in one run:

  serial        Graph.search on one thread
  parallel      Graph.search on the process's worker pool
  distributed   tarnwick.distributed.search on a local Ray cluster (--cpus CPUs)

Load time (the graph from Parquet) and search time are reported apart: the
distributed search time is measured with the graph already loaded on the
actors. The compiled `weighted_budget` kernel runs the same search breadth-first
(an eager graph in one process, lazy payloads on the actors).

Then a projection for 1, 2, 8 and 64 workers: the starts are cut into 4
contiguous partitions per worker as the distributed search cuts them, each
partition's serial search is timed in this process (best of --repeat), and the partitions are
handed to the workers in order, each to the first worker free (the dispatch
rule of tarnwick.distributed), which gives the search's makespan. Load time is added
once (workers load in parallel) and the measured per-partition overhead of the
local cluster (distributed time less the serial partition sum over workers) is
charged to every partition.

    bench/distributed.py
    bench/distributed.py --nodes 200000 --starts 256     # quicker
"""

from __future__ import annotations

import argparse
import heapq
import os
import sys
import tempfile
import time

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq

import tarnwick
from tarnwick import distributed


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--degree", type=int, default=8)
    p.add_argument("--starts", type=int, default=1024)
    p.add_argument("--cpus", type=int, default=2)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--seed", type=int, default=1)
    return p.parse_args(argv)


def write_graph(folder: str, n: int, m: int, seed: int) -> tuple[str, str]:
    rng = np.random.default_rng(seed)
    src = rng.integers(0, n, m, dtype=np.uint64)
    dst = rng.integers(0, n, m, dtype=np.uint64)
    w = rng.integers(1, 10, m).astype(np.int64)
    nodes = pa.table({"id": pa.array(np.arange(n, dtype=np.uint64))})
    edges = pa.table({"id": pa.array(np.arange(m, dtype=np.uint64)), "src": src, "dest": dst, "w": w})
    paths = os.path.join(folder, "nodes.parquet"), os.path.join(folder, "edges.parquet")
    pq.write_table(nodes, paths[0], row_group_size=1 << 16)
    pq.write_table(edges, paths[1], row_group_size=1 << 16)
    return paths


def best(fn, repeat: int):
    times, value = [], None
    for _ in range(repeat):
        began = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - began)
    return min(times), value


def makespan(times: list[float], workers: int, per_partition: float) -> float:
    """Partitions handed out in order, each to the first worker free."""
    free = [0.0] * workers
    heapq.heapify(free)
    for t in times:
        at = heapq.heappop(free)
        heapq.heappush(free, at + t + per_partition)
    return max(free)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    import ray

    n, m = args.nodes, args.nodes * args.degree
    rng = np.random.default_rng(args.seed + 2)
    starts = rng.choice(n, size=args.starts, replace=False).tolist()
    target = int(rng.integers(0, n))
    budget, depth = 20, 4
    kernel = {
        "visit": pl.col("state.spent") + pl.col("edge.w") <= budget,
        "next_state": {"spent": pl.col("state.spent") + pl.col("edge.w")},
        "stop": pl.col("dest.id") == target,
        "initial_state": {"spent": 0},
    }
    native = {"name": "weighted_budget", "params": {"weight_col": "w", "budget": budget, "target": target}}
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        print(f"writing the graph ({n} nodes, {m} edges) to Parquet ...", file=sys.stderr, flush=True)
        nodes, edges = write_graph(folder, n, m, args.seed)

        print("one process ...", file=sys.stderr, flush=True)
        load, g = best(lambda: tarnwick.read_parquet(nodes, edges), 1)

        built = tarnwick.Kernel(kernel["visit"], kernel["next_state"], kernel["stop"], kernel["initial_state"])

        def run(parallel: bool, starts=starts):
            return g.search(tarnwick.Traversal(built, starts, max_depth=depth, parallel=parallel))

        serial_t, serial = best(lambda: run(False), args.repeat)
        parallel_t, parallel = best(lambda: run(True), args.repeat)
        rows.append(("dsl serial", load, serial_t, serial.stats.evaluated_edges, len(serial)))
        rows.append(("dsl parallel", load, parallel_t, parallel.stats.evaluated_edges, len(parallel)))
        native_serial_t, native_serial = best(lambda: g.search_kernel(
            native["name"], native["params"], starts, max_depth=depth, strategy="bfs", parallel=False),
            args.repeat)
        rows.append(("native serial (bfs)", load, native_serial_t, native_serial.stats.evaluated_edges,
                     len(native_serial)))

        print(f"  serial {serial_t:.3f} s, parallel {parallel_t:.3f} s", file=sys.stderr, flush=True)
        # Every partition of every projected cluster size, searched on its own.
        projected = {}
        for workers in (1, 2, 8, 64):
            count = min(4 * workers, len(starts))
            bounds = [len(starts) * k // count for k in range(count + 1)]
            times = []
            for k in range(count):
                part = starts[bounds[k]:bounds[k + 1]]
                times.append(best(lambda: run(False, part), args.repeat)[0])
            projected[workers] = times

        print(f"distributed on a local Ray cluster of {args.cpus} CPUs ...", file=sys.stderr, flush=True)
        ray.init(num_cpus=args.cpus, include_dashboard=False, log_to_driver=False)
        try:
            dist_runs = [distributed.search(nodes, edges, kernel, starts, max_depth=depth)
                         for _ in range(args.repeat)]
            dist = min(dist_runs, key=lambda r: r.search_seconds)
            print(f"  load {dist.load_seconds:.2f} s, search {dist.search_seconds:.3f} s", file=sys.stderr,
                  flush=True)
            rows.append(("dsl distributed", dist.load_seconds, dist.search_seconds,
                         dist.stats["evaluated_edges"], len(dist)))
            # Breadth-first: the lazy store then reads once per level, not per expanded node.
            native_runs = [distributed.search(nodes, edges, native, starts, max_depth=depth, strategy="bfs")
                           for _ in range(args.repeat)]
            native_dist = min(native_runs, key=lambda r: r.search_seconds)
            rows.append(("native distributed (bfs, lazy)", native_dist.load_seconds, native_dist.search_seconds,
                         native_dist.stats["evaluated_edges"], len(native_dist)))
            agree = (dist.table.equals(serial.to_arrow())
                     and all(dist.stats[k] == getattr(serial.stats, k) for k in dist.stats)
                     and native_dist.table.equals(native_serial.to_arrow()))
        finally:
            ray.shutdown()

    load_avg = os.getloadavg()[0]
    print(f"\n{n} nodes, {m} edges, {len(starts)} starts, budget {budget}, max depth {depth}; "
          f"load average {load_avg:.2f}")
    print(f"  {'run':28} {'load s':>8} {'search s':>9} {'evaluated':>12} {'paths':>7}")
    for name, ld, t, ev, paths in rows:
        print(f"  {name:28} {ld:8.2f} {t:9.3f} {ev:12,} {paths:7,}")
    print(f"  distributed / parallel search time : {dist.search_seconds / parallel_t:5.2f}x (goal: within 1.3x)")
    print(f"  parallel / serial speed-up         : {serial_t / parallel_t:5.2f}x")
    print(f"  distributed serial-equivalent      : {serial_t / dist.search_seconds:5.2f}x the serial search")
    print(f"  results and counters agree         : {agree}")

    # The projection.
    partitions = len(dist.partition_seconds)
    overhead = max(0.0, (dist.search_seconds * args.cpus - sum(dist.partition_seconds)) / partitions)
    print(f"\nprojection from serial partition times measured in this process (overhead per partition "
          f"{overhead * 1000:.1f} ms, load {dist.load_seconds:.2f} s, serial search {serial_t:.3f} s)")
    print(f"  {'workers':>8} {'partitions':>10} {'sum s':>7} {'search s':>9} {'with load s':>11} "
          f"{'vs serial':>9} {'largest partition s':>20}")
    for workers, parts in projected.items():
        span = makespan(parts, workers, overhead)
        print(f"  {workers:8} {len(parts):10} {sum(parts):7.3f} {span:9.3f} {span + dist.load_seconds:11.2f} "
              f"{serial_t / span:8.2f}x {max(parts):20.4f}")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
