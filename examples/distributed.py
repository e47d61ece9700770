#!/usr/bin/env python3
"""The demo's budget search, on one machine and on a local Ray cluster.

Writes the demo graph to Parquet, starts a local Ray cluster of two CPUs, and
runs the same path search from many start nodes twice: with Graph.search in
this process and with tarnwick.distributed.search, whose actors each load the
graph's topology and the one payload column the kernel reads. Prints both
timings and checks that the two results are the same, row for row and counter
for counter. Needs Ray (pip install .[ray]).

    python examples/distributed.py [--nodes N] [--edges M] [--starts S]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

import polars as pl
import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo import make_tables  # noqa: E402

import tarnwick  # noqa: E402
from tarnwick import distributed  # noqa: E402


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=50_000)
    ap.add_argument("--edges", type=int, default=300_000)
    ap.add_argument("--starts", type=int, default=512)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args(argv)
    import ray

    spent = pl.col("state.spent") + pl.col("edge.w")
    kernel = {
        "visit": spent <= 12.0,
        "next_state": {"spent": spent, "hops": pl.col("state.hops") + 1},
        "stop": pl.col("dest.score") > 0.99,
        "initial_state": {"spent": 0.0, "hops": 0},
    }
    starts = list(range(args.starts))
    node_table, edge_table = make_tables(args.nodes, args.edges, args.seed)
    with tempfile.TemporaryDirectory() as folder:
        nodes, edges = os.path.join(folder, "nodes.parquet"), os.path.join(folder, "edges.parquet")
        pq.write_table(node_table, nodes, row_group_size=16_384)
        pq.write_table(edge_table, edges, row_group_size=16_384)
        print(f"graph: {args.nodes:,} nodes, {args.edges:,} edges in Parquet; {len(starts)} start nodes; "
              f"sum of w <= 12, ending where score > 0.99, max depth 5")

        began = time.perf_counter()
        g = tarnwick.read_parquet(nodes, edges)
        load = time.perf_counter() - began
        began = time.perf_counter()
        local = tarnwick.search(g, **kernel, start_nodes=starts, max_depth=5, parallel=False)
        local_search = time.perf_counter() - began
        print(f"  one process:  load {load * 1000:7.1f} ms, search {local_search * 1000:7.1f} ms, "
              f"{len(local):,} routes")

        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
        try:
            began = time.perf_counter()
            result = distributed.search(nodes, edges, kernel, starts, max_depth=5)
            total = time.perf_counter() - began
            print(f"  Ray, 2 CPUs:  load {result.load_seconds * 1000:7.1f} ms, search "
                  f"{result.search_seconds * 1000:7.1f} ms, {len(result):,} routes "
                  f"({len(result.partition_seconds)} partitions; {total:.2f} s with actor start-up)")
            same_rows = result.table.equals(local.to_arrow())
            same_counters = all(result.stats[k] == getattr(local.stats, k) for k in result.stats)
        finally:
            ray.shutdown()
    print(f"  same paths in the same order: {same_rows}; same counters: {same_counters}")
    return 0 if same_rows and same_counters else 1


if __name__ == "__main__":
    sys.exit(main())
