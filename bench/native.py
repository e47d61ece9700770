#!/usr/bin/env python3
"""Native kernels against the DSL kernel, and lazy Parquet payloads against eager ones.

The same budget search runs three ways on a seeded random graph written to
Parquet (row groups of 64k rows):

  dsl         Graph.search with the Polars-expression kernel, payloads in memory
  eager       Graph.search_kernel("weighted_budget") on Graph.from_parquet(..., "eager")
  lazy        the same on Graph.from_parquet(..., "lazy"): payload rows read from the
              edge file as the search reaches them (breadth-first, one read per level)

Two sizes: small (4,000 nodes, 24,000 edges, fits in cache; 64 starts, budget 24,
a target node) and large (1M nodes, 8M edges, weights 1..9, 64 random starts,
budget 20, max depth 4). Every run must return the same paths. Reported: search
time and evaluated edges per second (best of --repeat; the eager figure is the
cached run, with the first run's decoding timed separately against pyarrow
casting the same column), the lazy read counters against the file's totals, and
each mode's peak memory above an idle interpreter (measured in a subprocess per
mode) against the topology's size, 4(n+1) + 8m bytes.

    bench/native.py
    bench/native.py --sizes small
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

import _tarnwick

ROW_GROUP = 64 * 1024
SIZES = {
    "small": dict(nodes=4000, edges=24000, max_weight=10, budget=24, max_depth=None),
    "large": dict(nodes=1_000_000, edges=8_000_000, max_weight=9, budget=20, max_depth=4),
}


def write_graph(folder: str, size: str, seed: int):
    cfg = SIZES[size]
    n, m = cfg["nodes"], cfg["edges"]
    rng = np.random.default_rng(seed)
    nodes = pa.table({"id": np.arange(n, dtype=np.uint64)})
    edges = pa.table({
        "id": np.arange(m, dtype=np.uint64),
        "src": rng.integers(0, n, m, dtype=np.uint64),
        "dest": rng.integers(0, n, m, dtype=np.uint64),
        "w": rng.integers(1, cfg["max_weight"] + 1, m, dtype=np.int64),
    })
    paths = (os.path.join(folder, f"{size}-nodes.parquet"), os.path.join(folder, f"{size}-edges.parquet"))
    pq.write_table(nodes, paths[0], row_group_size=ROW_GROUP)
    pq.write_table(edges, paths[1], row_group_size=ROW_GROUP)
    starts = rng.choice(n, size=64, replace=False).tolist()
    target = int(rng.integers(0, n))
    return paths, starts, target


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def run_mode(mode: str, paths, starts, target, cfg, repeat: int) -> dict:
    """One mode in this process; returns its figures and its paths' fingerprint."""
    import resource

    idle = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    params = {"weight_col": "w", "budget": cfg["budget"], "target": target}
    out: dict = {"mode": mode}
    t0 = time.perf_counter()
    if mode == "dsl":
        g = _tarnwick.Graph(pq.read_table(paths[0]).combine_chunks(), pq.read_table(paths[1]).combine_chunks())
    else:
        g = _tarnwick.Graph.from_parquet(*paths, payloads="lazy" if mode == "lazy" else "eager")
    out["load"] = time.perf_counter() - t0
    if mode == "dsl":
        kernel = _tarnwick.Kernel(
            visit=pl.col("state.spent") + pl.col("edge.w") <= cfg["budget"],
            next_state={"spent": pl.col("state.spent") + pl.col("edge.w")},
            stop=pl.col("dest.id") == target,
            initial_state={"spent": 0},
        )
        trav = _tarnwick.Traversal(kernel, starts, max_depth=cfg["max_depth"], parallel=False)
        secs, res = best(lambda: g.search(trav), repeat)
    else:
        # The lazy store reads once per expanded node depth-first (a whole row
        # group each time) and once per level breadth-first: the lazy run is
        # breadth-first. The paths are the same; only their order differs.
        strategy = "bfs" if mode == "lazy" else "dfs"

        def search():
            return g.search_kernel("weighted_budget", params, starts, max_depth=cfg["max_depth"], parallel=False,
                                   strategy=strategy)
        t0 = time.perf_counter()
        first = search()
        out["first"] = time.perf_counter() - t0
        secs, res = best(search, repeat)
        if mode == "eager":
            # What decoding costs next to pyarrow turning the same column into u64 values.
            column = pq.read_table(paths[1], columns=["w"]).column("w").combine_chunks()
            out["pyarrow_cast"], _ = best(lambda: pc.cast(column, pa.uint64()).to_numpy(), 3)
        res = first if mode == "lazy" else res
    st = res.stats
    out.update(
        seconds=secs,
        evaluated=st.evaluated_edges,
        paths=len(res.paths),
        fingerprint=sorted((tuple(p.nodes), tuple(p.edges)) for p in res.paths),
        lazy=[st.lazy_payload_read_calls, st.lazy_payload_requested_rows, st.lazy_payload_selected_rows,
              st.lazy_payload_row_groups, st.materialized_edge_payloads],
        peak=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - idle,
    )
    return out


def in_subprocess(mode, paths, starts, target, size, repeat) -> dict:
    args = json.dumps(dict(mode=mode, paths=paths, starts=starts, target=target, size=size, repeat=repeat))
    done = subprocess.run([sys.executable, __file__, "--child", args], check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def report(size: str, paths, results: dict) -> bool:
    cfg = SIZES[size]
    n, m = cfg["nodes"], cfg["edges"]
    meta = pq.ParquetFile(paths[1]).metadata
    topology = 4 * (n + 1) + 8 * m
    print(f"\n{size}: {n:,} nodes, {m:,} edges, budget {cfg['budget']}, max depth {cfg['max_depth']}, "
          f"edge file {meta.num_rows:,} rows in {meta.num_row_groups} row groups")
    print(f"  {'mode':<7} {'load s':>8} {'search s':>9} {'evaluated':>11} {'edges/s':>10} {'paths':>7} {'peak MB':>8}")
    for mode, r in results.items():
        print(f"  {mode:<7} {r['load']:>8.3f} {r['seconds']:>9.4f} {r['evaluated']:>11,} "
              f"{r['evaluated'] / r['seconds']:>10.3e} {r['paths']:>7,} {r['peak'] / 2**20:>8.1f}")
    dsl, eager, lazy = results["dsl"], results["eager"], results["lazy"]
    calls, requested, selected, groups, materialized = lazy["lazy"]
    print(f"  native eager / dsl      : {dsl['seconds'] / eager['seconds']:6.2f}x   (goal >= 3x)")
    print(f"  native lazy / dsl       : {dsl['seconds'] / lazy['seconds']:6.2f}x   (first lazy run; reads included)")
    print(f"  eager first run (decode): {eager['first']:.4f} s; pyarrow cast of the column {eager['pyarrow_cast']:.4f} s")
    print(f"  lazy reads              : {calls} calls, {requested:,} rows requested, {materialized:,} decoded, "
          f"{selected:,} of {meta.num_rows:,} rows and {groups} of {meta.num_row_groups} row groups read")
    print(f"  lazy peak / topology    : {lazy['peak'] / topology:6.2f}x   (topology {topology / 2**20:.1f} MB, "
          f"goal <= 1.3x); eager peak / topology {eager['peak'] / topology:.2f}x")
    same = dsl["fingerprint"] == eager["fingerprint"] == lazy["fingerprint"]
    same = same and dsl["evaluated"] == eager["evaluated"] == lazy["evaluated"]
    print(f"  paths and evaluated edges: {'all modes agree' if same else 'MISMATCH'}")
    return same


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="small,large")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--child", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        a = json.loads(args.child)
        out = run_mode(a["mode"], a["paths"], a["starts"], a["target"], SIZES[a["size"]], a["repeat"])
        print(json.dumps(out))
        return 0
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        for size in [s.strip() for s in args.sizes.split(",") if s.strip()]:
            print(f"writing the {size} graph ...", file=sys.stderr, flush=True)
            paths, starts, target = write_graph(folder, size, args.seed)
            results = {}
            for mode in ("dsl", "eager", "lazy"):
                print(f"{size}: {mode} ...", file=sys.stderr, flush=True)
                results[mode] = in_subprocess(mode, paths, starts, target, size, args.repeat)
            ok = report(size, paths, results) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
