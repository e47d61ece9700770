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
seconds and microseconds per path, wall-clock and CPU time of the process
(the search's CPU time counts every pool thread).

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
    """(result, wall seconds, CPU seconds of this process). On a busy machine
    the CPU time of a single-threaded step is the better guide to its cost."""
    gc.collect()
    t0, c0 = time.perf_counter(), time.process_time()
    out = fn()
    return out, time.perf_counter() - t0, time.process_time() - c0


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
    (graph, rng), t_build, _ = timed(lambda: build_graph(args.nodes, args.degree, args.seed))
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

    # One-time set-up of the readers (Polars' and pyarrow's stream import)
    # is not a cost per path: a small result goes through them first.
    warm = graph.search(_tarnwick.Traversal(kernel, starts[:1], max_paths=100))
    pl.DataFrame(warm), pa.table(warm), frame_from_objects(read_objects(warm), pl.DataFrame(warm).schema)

    result, *t_search = timed(lambda: graph.search(traversal))
    n = len(result)
    print(repr(result))
    frame, *t_polars = timed(lambda: pl.DataFrame(result))
    table, *t_arrow = timed(lambda: pa.table(result))
    rows, *t_objects = timed(lambda: read_objects(result))
    from_objects, *t_frame = timed(lambda: frame_from_objects(rows, frame.schema))

    ok = frame.equals(pl.from_arrow(table)) and frame.equals(from_objects) and frame.height == n
    print(f"{'':16s} {'wall s':>8s} {'us/path':>8s} {'cpu s':>8s} {'us/path':>8s}")
    for name, (wall, cpu) in [("search", t_search), ("pl.DataFrame", t_polars), ("pa.table", t_arrow),
                              ("python objects", t_objects), ("objects -> df", t_frame)]:
        print(f"{name:16s} {wall:8.3f} {wall / max(n, 1) * 1e6:8.3f} {cpu:8.3f} {cpu / max(n, 1) * 1e6:8.3f}")
    for label, i in (("wall", 0), ("cpu", 1)):
        if t_polars[i] > 0:
            through_objects = t_objects[i] + t_frame[i]
            print(f"{label}: DataFrame through Arrow {through_objects / t_polars[i]:.0f}x faster than through "
                  f"Python objects (objects alone {t_objects[i] / t_polars[i]:.0f}x)")
    print("same rows in every form" if ok else "ROWS DIFFER")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
