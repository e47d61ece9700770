#!/usr/bin/env python3
"""Reading a large search result: Arrow export against Python objects.

Builds the large workload of bench/search.py's kind (a seeded random directed
multigraph, node ids 0..n-1, edge ids 0..m-1, an unsigned weight column `w`;
1M nodes and 8M edges by default), runs one depth-first search from --starts
random start nodes with a two-slot state (depth, spent) and the stop rule
`dest.id == target | state.depth >= 4`, and times, once each:

  search          Graph.search
  pl.DataFrame    pl.DataFrame(result), through the Arrow PyCapsule stream
  pa.table        pa.table(result), the same stream read by pyarrow
  python objects  result.paths, then nodes, edges and state of every path
  objects -> df   the same DataFrame built from those Python objects

Every form must give the same rows; the script fails otherwise. Figures are
seconds and microseconds per path.

    bench/results.py --quick
    bench/results.py
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import polars as pl
import pyarrow as pa

import _tarnwick


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--degree", type=float, default=8.0, help="average out-degree")
    p.add_argument("--starts", type=int, default=28)
    p.add_argument("--depth", type=int, default=4, help="stop once the path has this many edges")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--quick", action="store_true", help="100k nodes, a few seconds in all")
    args = p.parse_args(argv)
    if args.quick:
        args.nodes = 100_000
    return args


def build_graph(n: int, degree: float, seed: int):
    rng = np.random.default_rng(seed)
    m = int(round(n * degree))
    nodes = pa.table({"id": pa.array(np.arange(n, dtype=np.uint64))})
    edges = pa.table({
        "id": pa.array(np.arange(m, dtype=np.uint64)),
        "src": pa.array(rng.integers(0, n, m, dtype=np.uint64)),
        "dest": pa.array(rng.integers(0, n, m, dtype=np.uint64)),
        "w": pa.array(rng.integers(1, 11, m, dtype=np.uint64)),
    })
    return _tarnwick.Graph(nodes, edges), rng


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def read_objects(result):
    return [(p.nodes, p.edges, p.state) for p in result.paths]


def frame_from_objects(rows, schema):
    return pl.DataFrame({
        "start": [nodes[0] for nodes, _, _ in rows],
        "end": [nodes[-1] for nodes, _, _ in rows],
        "length": [len(edges) for _, edges, _ in rows],
        "nodes": [nodes for nodes, _, _ in rows],
        "edges": [edges for _, edges, _ in rows],
        "state": [state for _, _, state in rows],
    }, schema=schema)


def main(argv=None) -> int:
    args = parse_args(argv)
    print(f"graph: {args.nodes:,} nodes, {int(args.nodes * args.degree):,} edges; "
          f"{args.starts} start nodes; pool of {_tarnwick.worker_thread_count()} threads", flush=True)
    (graph, rng), t_build = timed(lambda: build_graph(args.nodes, args.degree, args.seed))
    print(f"built in {t_build:.1f} s", flush=True)
    starts = [int(x) for x in rng.choice(args.nodes, args.starts, replace=False)]
    target = int(rng.integers(0, args.nodes))
    kernel = _tarnwick.Kernel(
        visit=pl.lit(True),
        next_state={"depth": pl.col("state.depth") + 1, "spent": pl.col("state.spent") + pl.col("edge.w")},
        stop=(pl.col("dest.id") == target) | (pl.col("state.depth") >= args.depth),
        initial_state={"depth": 0, "spent": 0},
    )
    traversal = _tarnwick.Traversal(kernel, starts)

    result, t_search = timed(lambda: graph.search(traversal))
    n = len(result)
    print(repr(result))
    frame, t_polars = timed(lambda: pl.DataFrame(result))
    table, t_arrow = timed(lambda: pa.table(result))
    rows, t_objects = timed(lambda: read_objects(result))
    from_objects, t_frame = timed(lambda: frame_from_objects(rows, frame.schema))

    ok = frame.equals(pl.from_arrow(table)) and frame.equals(from_objects) and frame.height == n
    per = lambda t: f"{t / n * 1e6:8.3f} us/path" if n else ""
    print(f"{'search':16s} {t_search:8.3f} s {per(t_search)}")
    print(f"{'pl.DataFrame':16s} {t_polars:8.3f} s {per(t_polars)}")
    print(f"{'pa.table':16s} {t_arrow:8.3f} s {per(t_arrow)}")
    print(f"{'python objects':16s} {t_objects:8.3f} s {per(t_objects)}")
    print(f"{'objects -> df':16s} {t_frame:8.3f} s {per(t_frame)}")
    if t_polars > 0:
        print(f"DataFrame through Arrow is {(t_objects + t_frame) / t_polars:.0f}x faster than through Python objects")
    print("same rows in every form" if ok else "ROWS DIFFER")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
