#!/usr/bin/env python3
"""Classic graph queries: tarnwick against python-igraph, scipy.sparse.csgraph and rustworkx.

Builds a seeded random directed multigraph with numpy (integer node ids 0..n-1 and
edge ids 0..m-1, so tarnwick keeps no id maps, plus a float payload column `w`),
then times, in one run and on the same graph:

  construction   Graph(...) from the Arrow tables / each peer's natural constructor
  bfs(0), dfs(0) full traversal from node 0, no depth limit
  wcc            weakly connected components
  degrees        total, in and out degrees of every node
  shortest_path  fewest-edge path for --pairs random (source, target) pairs

Every answer is checked: tarnwick's exactly against numpy reference computations
(visiting orders and component member orders included), the peers' against the
same references (sets, BFS distances, partitions, degrees, path lengths).

Figures are seconds (best of --repeat) and ratios peer/tarnwick: above 1 means
tarnwick is faster. Our methods return Python lists, and building them is part of
our time; peers are timed with their natural call and return type. The garbage
collector is off inside timed regions, as timeit does, for every library alike.

    bench/classic.py --quick                # 100k nodes, 1M edges
    bench/classic.py                        # 1M nodes, 10M edges
    bench/classic.py --peers igraph,scipy,rustworkx,networkx --quick
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import sys
import time
import warnings
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa

try:
    import _tarnwick
except ImportError as exc:  # the peers can still be run and checked
    _tarnwick = None
    _IMPORT_ERROR = exc

ALL_PEERS = ("igraph", "scipy", "rustworkx", "networkx")
DEFAULT_PEERS = "igraph,scipy,rustworkx"
OPS = ("construct", "bfs", "dfs", "wcc", "degrees", "in_degrees", "out_degrees", "shortest_path")
# Methods whose first call on a graph fills a cache (incoming adjacency, degree lists).
CACHED_OPS = ("wcc", "degrees", "in_degrees", "out_degrees")
MB = 1 << 20


# ---------------------------------------------------------------------------
# memory probes (Linux /proc)

_PAGE = os.sysconf("SC_PAGE_SIZE")
try:
    _LIBC = ctypes.CDLL(None)
    _malloc_trim = _LIBC.malloc_trim
except (OSError, AttributeError):
    _malloc_trim = None


def release_free_memory() -> None:
    """Collect garbage and hand freed heap pages back to the OS.

    Without this, memory freed by an earlier library stays resident in the
    allocator and the next library's construction reuses it without raising RSS.
    """
    gc.collect()
    if _malloc_trim is not None:
        _malloc_trim(0)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE


def reset_peak_rss() -> bool:
    """Reset the kernel's high-water mark of this process's RSS, if allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_rss_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


@dataclass
class MemProbe:
    delta: int = 0
    peak_delta: int | None = None


def construct_measured(build):
    """Run build() once, returning (object, seconds, MemProbe) with RSS delta and peak."""
    release_free_memory()
    peak_ok = reset_peak_rss()
    before = rss_bytes()
    gc.disable()
    t0 = time.perf_counter()
    obj = build()
    dt = time.perf_counter() - t0
    gc.enable()
    peak = peak_rss_bytes() if peak_ok else None
    release_free_memory()  # count what the structure keeps, not freed scratch
    probe = MemProbe(rss_bytes() - before)
    if peak is not None:
        probe.peak_delta = peak - before
    return obj, dt, probe


# ---------------------------------------------------------------------------
# timing


@dataclass
class Timing:
    first: float
    best: float


# A call that takes longer than this is not repeated: best-of-N is for noise,
# and multi-second figures carry little of it.
LONG_CALL = 5.0


def timed(fn, repeat: int):
    """Call fn() up to `repeat` times; return (Timing, result of the last call)."""
    times = []
    result = None
    for _ in range(repeat):
        if times and times[-1] > LONG_CALL:
            break
        result = None  # drop the previous answer before the next call
        gc.collect()
        gc.disable()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        gc.enable()
    return Timing(times[0], min(times)), result


def construct_repeated(build, repeat: int):
    """Build `repeat` times, one graph alive at a time; the first build is also
    measured for memory. Returns (last graph, Timing, MemProbe)."""
    g, first, probe = construct_measured(build)
    times = [first]
    while len(times) < repeat and times[-1] <= LONG_CALL:
        g = None
        gc.collect()
        gc.disable()
        t0 = time.perf_counter()
        g = build()
        times.append(time.perf_counter() - t0)
        gc.enable()
    return g, Timing(first, min(times)), probe


# ---------------------------------------------------------------------------
# the graph


@dataclass
class Data:
    n: int
    m: int
    src: np.ndarray  # int64, edge row order
    dst: np.ndarray
    w: np.ndarray  # float64 payload
    pairs: list  # [(source, target)]


def make_graph(n: int, m: int, seed: int, n_pairs: int) -> Data:
    """A random multigraph with one large core and many small pieces.

    90% of the nodes form a core with uniformly random sources and destinations
    skewed towards a few hubs (self-loops and parallel edges occur). The other 10%
    are cut into isolated nodes and short chains of random direction, so weakly
    connected components are many and of varied size. Node 0 is in the core; node
    labels and edge rows are shuffled.
    """
    rng = np.random.default_rng(seed)
    perm = rng.permutation(n)
    zero_at = int(np.flatnonzero(perm == 0)[0])
    perm[0], perm[zero_at] = perm[zero_at], perm[0]
    n_core = max(1, int(n * 0.9))
    core, rest = perm[:n_core], perm[n_core:]

    # pieces of 1..8 nodes among the rest: link consecutive members of a piece
    piece = np.cumsum(rng.random(rest.size) < 0.25)
    linked = np.flatnonzero(piece[1:] == piece[:-1])
    a, b = rest[linked], rest[linked + 1]
    flip = rng.random(linked.size) < 0.5
    small_src = np.where(flip, b, a)
    small_dst = np.where(flip, a, b)
    if small_src.size > m:
        small_src, small_dst = small_src[:m], small_dst[:m]

    m_core = m - small_src.size
    core_src = core[rng.integers(0, n_core, size=m_core)]
    core_dst = core[(n_core * rng.random(m_core) ** 2).astype(np.int64)]

    src = np.concatenate([core_src, small_src]).astype(np.int64)
    dst = np.concatenate([core_dst, small_dst]).astype(np.int64)
    order = rng.permutation(m)
    src, dst = src[order], dst[order]
    w = rng.random(m)
    pairs = [tuple(p) for p in rng.integers(0, n, size=(n_pairs, 2)).tolist()]
    return Data(n, m, src, dst, w, pairs)


def arrow_tables(d: Data):
    nodes = pa.table({"id": pa.array(np.arange(d.n, dtype=np.uint64))})
    edges = pa.table(
        {
            "id": pa.array(np.arange(d.m, dtype=np.uint64)),
            "src": pa.array(d.src.astype(np.uint64)),
            "dest": pa.array(d.dst.astype(np.uint64)),
            "w": pa.array(d.w),
        }
    )
    for t in (nodes, edges):
        assert all(c.num_chunks == 1 for c in t.columns), "tables must be one record batch"
    return nodes, edges


# ---------------------------------------------------------------------------
# reference answers, computed with numpy only


class Reference:
    def __init__(self, d: Data, start: int = 0):
        self.d = d
        self.start = start
        self.out_deg = np.bincount(d.src, minlength=d.n)
        self.in_deg = np.bincount(d.dst, minlength=d.n)
        self.deg = self.out_deg + self.in_deg
        self.dist = self._distances(start)
        self.reached = np.flatnonzero(self.dist >= 0)
        self.edge_keys = np.sort(d.src * d.n + d.dst)  # membership by binary search

    def _distances(self, start: int) -> np.ndarray:
        d = self.d
        dist = np.full(d.n, -1, np.int64)
        dist[start] = 0
        frontier = np.zeros(d.n, bool)
        frontier[start] = True
        level = 0
        while True:
            reached = d.dst[frontier[d.src]]
            frontier[:] = False
            frontier[reached] = True
            frontier &= dist < 0
            if not frontier.any():
                return dist
            level += 1
            dist[frontier] = level

    def has_edges(self, a, b) -> bool:
        keys = np.asarray(a, np.int64) * self.d.n + np.asarray(b, np.int64)
        at = np.searchsorted(self.edge_keys, keys)
        return bool(np.all((at < self.edge_keys.size) & (self.edge_keys[np.minimum(at, self.edge_keys.size - 1)] == keys)))


def _discovery_order_ok(order, roots, tails, heads, rank, n) -> bool:
    """True if `order` is exactly the breadth-first discovery order of a scan.

    Each candidate discovery is an arc tail -> head scanned while the walk processes
    `tail`, ranked within that node's scan by `rank` (unique per arc). A node's
    discovering arc is the first one scanned towards it: lowest (position of tail,
    rank). The order is the discovery order exactly when, after each root, the
    discovered nodes appear in increasing order of that key and each node's
    discoverer precedes it. Roots are ordered before everything their walk finds.
    """
    order = np.asarray(order, np.int64)
    pos = np.full(n, -1, np.int64)
    pos[order] = np.arange(order.size)
    if np.any(pos[order] != np.arange(order.size)):
        return False  # a node listed twice
    is_root = np.zeros(n, bool)
    is_root[roots] = True
    span = int(rank.max()) + 1 if rank.size else 1
    keep = (pos[tails] >= 0) & ~is_root[heads]
    key = pos[tails[keep]] * span + rank[keep]
    first = np.full(n, np.iinfo(np.int64).max, np.int64)
    np.minimum.at(first, heads[keep], key)
    first[roots] = pos[roots] * span - 1
    seq = first[order]
    parent_pos = np.where(is_root[order], -1, seq // span)
    return bool(np.all(np.diff(seq) > 0) and np.all(parent_pos < np.arange(order.size)))


def check_bfs_exact(order, ref: Reference) -> str | None:
    """Our BFS: the reachable set, start first, neighbours in edge-row order."""
    d = ref.d
    order = np.asarray(order, np.int64)
    if order.size == 0 or order[0] != ref.start:
        return "does not start at the start node"
    if not np.array_equal(np.sort(order), ref.reached):
        return "visits a different set of nodes"
    if not _discovery_order_ok(order, np.array([ref.start]), d.src, d.dst, np.arange(d.m), d.n):
        return "is not the breadth-first discovery order in edge-row order"
    return None


def check_wcc_exact(components, ref: Reference) -> str | None:
    """Our components: a partition with no edge across it, ordered by lowest node,
    members in discovery order over out-edges then in-edges, each in edge-row order."""
    d = ref.d
    sizes = np.fromiter((len(c) for c in components), np.int64, len(components))
    order = np.fromiter((v for c in components for v in c), np.int64, int(sizes.sum()))
    if order.size != d.n or not np.array_equal(np.sort(order), np.arange(d.n)):
        return "does not list every node exactly once"
    label = np.empty(d.n, np.int64)
    label[order] = np.repeat(np.arange(sizes.size), sizes)
    if np.any(label[d.src] != label[d.dst]):
        return "puts the ends of an edge in different components"
    roots = order[np.concatenate([[0], np.cumsum(sizes)[:-1]])]
    lowest = np.minimum.reduceat(order, np.concatenate([[0], np.cumsum(sizes)[:-1]]))
    if not (np.array_equal(roots, lowest) and np.all(np.diff(roots) > 0)):
        return "is not ordered by lowest node, lowest node first"
    rows = np.arange(d.m)
    tails = np.concatenate([d.src, d.dst])
    heads = np.concatenate([d.dst, d.src])
    rank = np.concatenate([rows, rows + d.m])  # out-edges before in-edges
    if not _discovery_order_ok(order, roots, tails, heads, rank, d.n):
        return "members are not in breadth-first discovery order (out- then in-neighbours)"
    return None


def canonical_labels(groups, n: int) -> np.ndarray:
    """Each node labelled by the lowest node of its group; groups: iterable of node collections."""
    label = np.full(n, -1, np.int64)
    for g in groups:
        members = np.fromiter(g, np.int64)
        label[members] = members.min()
    return label


def labels_from_membership(membership, n: int) -> np.ndarray:
    membership = np.asarray(membership, np.int64)
    lowest = np.full(membership.max() + 1, n, np.int64)
    np.minimum.at(lowest, membership, np.arange(n))
    return lowest[membership]


# ---------------------------------------------------------------------------
# libraries under test
#
# Each library: build(data) -> graph (timed as "construct"), and one callable per
# operation (timed) plus a normaliser that turns its answer into plain numpy/list
# form for checking (not timed).


@dataclass
class Run:
    name: str
    version: str
    times: dict = field(default_factory=dict)  # op -> Timing
    memory: MemProbe | None = None
    answers: dict = field(default_factory=dict)
    notes: list = field(default_factory=list)


def run_tarnwick(d: Data, nodes, edges, repeat: int) -> Run:
    run = Run("tarnwick", "worker threads %d" % _tarnwick.worker_thread_count())
    build = lambda: _tarnwick.Graph(nodes, edges)  # noqa: E731
    # One-time process costs (worker pool start, first allocations) are not the graph's.
    tiny_nodes, tiny_edges = arrow_tables(make_graph(4, 4, 0, 0))
    _tarnwick.Graph(tiny_nodes, tiny_edges).degrees()

    g, run.times["construct"], run.memory = construct_repeated(build, repeat)
    assert g.node_count == d.n and g.edge_count == d.m

    calls = {
        "bfs": lambda: g.bfs(0),
        "dfs": lambda: g.dfs(0),
        "wcc": lambda: g.weakly_connected_components(),
        "degrees": lambda: g.degrees(),
        "in_degrees": lambda: g.in_degrees(),
        "out_degrees": lambda: g.out_degrees(),
        "shortest_path": lambda: [g.shortest_path(s, t) for s, t in d.pairs],
    }
    # A first call on a fresh graph pays for the caches it fills.
    cold = {}
    for op in CACHED_OPS:
        fresh = build()
        t, _ = timed(lambda: _call_on(fresh, op), 1)
        cold[op] = t.first
        fresh = None
    for op, fn in calls.items():
        t, answer = timed(fn, repeat)
        if op in cold:
            t = Timing(cold[op], t.best)
        run.times[op] = t
        run.answers[op] = answer
    return run


def _call_on(g, op):
    return {
        "wcc": g.weakly_connected_components,
        "degrees": g.degrees,
        "in_degrees": g.in_degrees,
        "out_degrees": g.out_degrees,
    }[op]()


def _igraph_peer(d: Data):
    import igraph as ig

    edge_array = np.column_stack([d.src, d.dst])

    def build():
        return ig.Graph(n=d.n, edges=edge_array, directed=True)

    def shortest(g):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # "couldn't reach some vertices"
            return [g.get_shortest_path(s, t, mode="out") for s, t in d.pairs]

    ops = {
        "bfs": lambda g: g.bfs(0, mode="out"),  # (visiting order, layer starts, parents)
        "dfs": lambda g: g.dfs(0, mode="out"),  # (visiting order, parents)
        "wcc": lambda g: g.connected_components(mode="weak"),
        "degrees": lambda g: g.degree(),
        "in_degrees": lambda g: g.indegree(),
        "out_degrees": lambda g: g.outdegree(),
        "shortest_path": shortest,
    }
    norm = {
        "bfs": lambda r: {"order": r[0], "layers": r[1]},
        "dfs": lambda r: {"order": r[0]},
        "wcc": lambda r: labels_from_membership(r.membership, d.n),
        "shortest_path": lambda r: [len(p) - 1 if p else None for p in r],
    }
    notes = ["bfs/dfs give (order, layers/parents) lists; the numpy edge array is read pair by pair"]
    return ig.__version__, build, ops, norm, notes


def _scipy_peer(d: Data):
    import scipy
    from scipy.sparse import csr_matrix
    from scipy.sparse import csgraph

    data = np.ones(d.m)

    def build():
        # Parallel edges are summed into one entry; that changes weights only, and
        # none of the queries below reads weights.
        return csr_matrix((data, (d.src, d.dst)), shape=(d.n, d.n))

    def shortest(a):
        # csgraph has no single-pair search; a breadth-first order with predecessors
        # is the unweighted single-source search it offers (shortest_path with
        # unweighted=True computes the same full search and also a dense distance
        # row). It explores everything reachable from the source, where tarnwick
        # and igraph stop at the target.
        out = []
        for s, t in d.pairs:
            _, pred = csgraph.breadth_first_order(a, s, directed=True, return_predecessors=True)
            if s == t:
                out.append([s])
            elif pred[t] < 0:
                out.append(None)
            else:
                path = [t]
                while path[-1] != s:
                    path.append(int(pred[path[-1]]))
                out.append(path[::-1])
        return out

    # Degrees: the matrix merges parallel edges, so its row lengths would undercount
    # them; counting the edge endpoints is the exact and natural numpy answer.
    ops = {
        "bfs": lambda a: csgraph.breadth_first_order(a, 0, directed=True, return_predecessors=False),
        "dfs": lambda a: csgraph.depth_first_order(a, 0, directed=True, return_predecessors=False),
        "wcc": lambda a: csgraph.connected_components(a, directed=True, connection="weak"),
        "degrees": lambda a: np.bincount(d.src, minlength=d.n) + np.bincount(d.dst, minlength=d.n),
        "in_degrees": lambda a: np.bincount(d.dst, minlength=d.n),
        "out_degrees": lambda a: np.bincount(d.src, minlength=d.n),
        "shortest_path": shortest,
    }
    norm = {
        "bfs": lambda r: {"order": r},
        "dfs": lambda r: {"order": r},
        "wcc": lambda r: labels_from_membership(r[1], d.n),
        "shortest_path": lambda r: [len(p) - 1 if p else None for p in r],
    }
    notes = ["degrees: numpy bincount of edge endpoints", "shortest_path: full breadth-first search per source, path from predecessors"]
    return scipy.__version__, build, ops, norm, notes


def _rustworkx_peer(d: Data):
    import rustworkx as rx

    # extend_from_edge_list takes a sequence of (source, target) tuples: that is its
    # input format, prepared before the clock starts, as our Arrow tables are.
    edge_list = list(zip(d.src.tolist(), d.dst.tolist()))

    def build():
        g = rx.PyDiGraph(node_count_hint=d.n, edge_count_hint=d.m)
        g.add_nodes_from(range(d.n))
        g.extend_from_edge_list(edge_list)
        return g

    def shortest(g):
        # No unweighted single-pair search; Dijkstra with unit weights and a target
        # (stops when the target is settled) is the closest.
        out = []
        for s, t in d.pairs:
            if s == t:
                out.append([s])
                continue
            paths = rx.digraph_dijkstra_shortest_paths(g, s, target=t, default_weight=1.0)
            out.append(list(paths[t]) if t in paths else None)
        return out

    # Degrees are per-node methods: one call per node is how the API is used.
    ops = {
        "bfs": lambda g: rx.digraph_bfs_layers(g, [0]),  # layers; their concatenation is a BFS order
        "dfs": lambda g: rx.dfs_edges(g, 0),  # tree edges; the heads give the preorder
        "wcc": lambda g: rx.weakly_connected_components(g),
        "degrees": lambda g: [g.in_degree(v) + g.out_degree(v) for v in range(d.n)],
        "in_degrees": lambda g: [g.in_degree(v) for v in range(d.n)],
        "out_degrees": lambda g: [g.out_degree(v) for v in range(d.n)],
        "shortest_path": shortest,
    }
    norm = {
        "bfs": lambda r: {"order": [v for layer in r for v in layer], "layer_lists": r},
        "dfs": lambda r: {"order": [0] + [v for _, v in r]},
        "wcc": lambda r: canonical_labels(r, d.n),
        "shortest_path": lambda r: [len(p) - 1 if p else None for p in r],
    }
    notes = ["bfs: bfs_layers", "degrees: one in_degree()/out_degree() call per node", "shortest_path: Dijkstra with unit weights"]
    return rx.__version__, build, ops, norm, notes


def _networkx_peer(d: Data):
    import networkx as nx

    edge_list = list(zip(d.src.tolist(), d.dst.tolist()))

    def build():
        g = nx.MultiDiGraph()
        g.add_nodes_from(range(d.n))
        g.add_edges_from(edge_list)
        return g

    def shortest(g):
        # networkx searches from both ends at once (bidirectional BFS).
        out = []
        for s, t in d.pairs:
            try:
                out.append(nx.shortest_path(g, s, t))
            except nx.NetworkXNoPath:
                out.append(None)
        return out

    ops = {
        "bfs": lambda g: [0] + [v for _, v in nx.bfs_edges(g, 0)],
        "dfs": lambda g: list(nx.dfs_preorder_nodes(g, 0)),
        "wcc": lambda g: list(nx.weakly_connected_components(g)),
        "degrees": lambda g: [k for _, k in g.degree()],
        "in_degrees": lambda g: [k for _, k in g.in_degree()],
        "out_degrees": lambda g: [k for _, k in g.out_degree()],
        "shortest_path": shortest,
    }
    norm = {
        "bfs": lambda r: {"order": r},
        "dfs": lambda r: {"order": r},
        "wcc": lambda r: canonical_labels(r, d.n),
        "shortest_path": lambda r: [len(p) - 1 if p else None for p in r],
    }
    notes = ["MultiDiGraph", "shortest_path: bidirectional breadth-first search"]
    return nx.__version__, build, ops, norm, notes


PEER_FACTORIES = {
    "igraph": _igraph_peer,
    "scipy": _scipy_peer,
    "rustworkx": _rustworkx_peer,
    "networkx": _networkx_peer,
}


def run_peer(name: str, d: Data, repeat: int) -> Run:
    version, build, ops, norm, notes = PEER_FACTORIES[name](d)
    run = Run(name, version, notes=notes)
    g, run.times["construct"], run.memory = construct_repeated(build, repeat)
    for op, fn in ops.items():
        t, answer = timed(lambda: fn(g), repeat)
        run.times[op] = t
        run.answers[op] = norm.get(op, lambda r: r)(answer)
    return run


# ---------------------------------------------------------------------------
# checking


def verify_tarnwick(run: Run, ref: Reference) -> list[str]:
    d = ref.d
    errors = []
    a = run.answers
    why = check_bfs_exact(a["bfs"], ref)
    if why:
        errors.append("tarnwick bfs(0) " + why)
    dfs = np.asarray(a["dfs"], np.int64)
    if dfs.size == 0 or dfs[0] != 0 or not np.array_equal(np.sort(dfs), ref.reached):
        errors.append("tarnwick dfs(0) does not visit exactly the nodes reachable from 0")
    why = check_wcc_exact(a["wcc"], ref)
    if why:
        errors.append("tarnwick weakly_connected_components " + why)
    for op, want in (("degrees", ref.deg), ("in_degrees", ref.in_deg), ("out_degrees", ref.out_deg)):
        if not np.array_equal(np.asarray(a[op], np.int64), want):
            errors.append("tarnwick %s differ from the edge counts" % op)
    for (s, t), path in zip(d.pairs, a["shortest_path"]):
        if path is None:
            if s == t or (s == ref.start and ref.dist[t] >= 0):
                errors.append("tarnwick shortest_path(%d, %d) found no path" % (s, t))
            continue
        if path[0] != s or path[-1] != t or not ref.has_edges(path[:-1], path[1:]):
            errors.append("tarnwick shortest_path(%d, %d) = %r is not a path" % (s, t, path))
        elif s == ref.start and len(path) - 1 != ref.dist[t]:
            errors.append("tarnwick shortest_path(%d, %d) is not shortest" % (s, t))
    # answers kept in the form the peers are compared against
    a["wcc"] = canonical_labels(a["wcc"], d.n)
    a["shortest_path"] = [len(p) - 1 if p else None for p in a["shortest_path"]]
    return errors


def verify_peer(run: Run, ref: Reference, wcc_labels, path_lengths) -> list[str]:
    """Peers visit neighbours in their own order, so visiting orders are compared as
    sets and by breadth-first distance; components as partitions."""
    errors = []
    a = run.answers
    who = run.name
    bfs = np.asarray(a["bfs"]["order"], np.int64)
    if bfs.size == 0 or bfs[0] != 0 or not np.array_equal(np.sort(bfs), ref.reached):
        errors.append("%s bfs visits a different set of nodes" % who)
    elif np.any(np.diff(ref.dist[bfs]) < 0):
        errors.append("%s bfs order is not by breadth-first distance" % who)
    if "layers" in a["bfs"]:  # igraph: start index of each layer in the order
        starts = np.asarray(a["bfs"]["layers"], np.int64)
        level = np.repeat(np.arange(starts.size - 1), np.diff(starts))
        if not np.array_equal(ref.dist[bfs[: level.size]], level):
            errors.append("%s bfs layers disagree with the distances" % who)
    if "layer_lists" in a["bfs"]:
        for k, layer in enumerate(a["bfs"]["layer_lists"]):
            if np.any(ref.dist[np.asarray(layer, np.int64)] != k):
                errors.append("%s bfs layer %d disagrees with the distances" % (who, k))
                break
    dfs = np.asarray(a["dfs"]["order"], np.int64)
    if dfs.size == 0 or dfs[0] != 0 or not np.array_equal(np.sort(dfs), ref.reached):
        errors.append("%s dfs visits a different set of nodes" % who)
    if wcc_labels is not None and not np.array_equal(a["wcc"], wcc_labels):
        errors.append("%s weak components differ" % who)
    for op, want in (("degrees", ref.deg), ("in_degrees", ref.in_deg), ("out_degrees", ref.out_deg)):
        if not np.array_equal(np.asarray(a[op], np.int64), want):
            errors.append("%s %s differ from the edge counts" % (who, op))
    if path_lengths is not None:
        bad = [(p, x, y) for p, x, y in zip(ref.d.pairs, a["shortest_path"], path_lengths) if x != y]
        if bad:
            errors.append("%s shortest path lengths differ for %d pairs, e.g. %r: %r vs %r" % (who, len(bad), *bad[0]))
    return errors


# ---------------------------------------------------------------------------
# report

LABELS = {
    "construct": "construct graph",
    "bfs": "bfs(0)",
    "dfs": "dfs(0)",
    "wcc": "weakly_connected_components",
    "degrees": "degrees",
    "in_degrees": "in_degrees",
    "out_degrees": "out_degrees",
    "shortest_path": "shortest_path x{pairs}",
}


def print_table(ours: Run | None, peers: list[Run], d: Data, repeat: int) -> None:
    print()
    print("seconds, best of %d; ratio = peer / tarnwick (>1: tarnwick faster)" % repeat)
    head = "%-30s" % "operation"
    if ours:
        head += " %10s %10s" % ("first", "tarnwick")
    for p in peers:
        head += " | %10s %7s" % (p.name[:10], "ratio" if ours else "")
    print(head)
    print("-" * len(head))
    for op in OPS:
        label = LABELS[op].format(pairs=len(d.pairs))
        line = "%-30s" % label
        if ours:
            t = ours.times[op]
            line += " %10.4f %10.4f" % (t.first, t.best)
        for p in peers:
            if op not in p.times:
                line += " | %10s %7s" % ("-", "")
                continue
            pt = p.times[op].best
            ratio = "%6.2fx" % (pt / ours.times[op].best) if ours else ""
            line += " | %10.4f %7s" % (pt, ratio)
        print(line)
    print()
    for p in peers:
        print("%s: %s" % (p.name, "; ".join(p.notes)))
    if ours:
        print()
        print("first: tarnwick's first call. For %s that call is made on a freshly"
              % ", ".join(CACHED_OPS))
        print("built graph and fills the incoming adjacency and/or the degree list, once per")
        print("graph; the peers cache nothing, so here are their ratios against that first call:")
        for p in peers:
            cold = ["%s %.2fx" % (op, p.times[op].best / ours.times[op].first) for op in CACHED_OPS]
            print("  %s vs tarnwick first call: %s" % (p.name, ", ".join(cold)))


def print_memory(ours: Run | None, peers: list[Run], d: Data) -> None:
    print()
    print("memory kept after construction (RSS delta once freed scratch is returned; inputs built beforehand):")
    model = 4 * (d.n + 1) + 8 * d.m
    payload = d.w.nbytes
    if ours:
        m = ours.memory
        peak = ", construction peak +%.1f MB" % (m.peak_delta / MB) if m.peak_delta is not None else ""
        print("  %-10s %9.1f MB   model 4(n+1)+8m = %.1f MB, delta/model %.2f%s"
              % ("tarnwick", m.delta / MB, model / MB, m.delta / model, peak))
        print("  %-10s %9.1f MB   payload column `w`, zero-copy: shared with the input table,"
              " not in the delta" % ("", payload / MB))
    for p in peers:
        m = p.memory
        ratio = " (%.2fx tarnwick)" % (m.delta / ours.memory.delta) if ours and ours.memory.delta > 0 else ""
        peak = ", construction peak +%.1f MB" % (m.peak_delta / MB) if m.peak_delta is not None else ""
        print("  %-10s %9.1f MB%s%s" % (p.name, m.delta / MB, ratio, peak))


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=None, help="node count (default 1,000,000)")
    ap.add_argument("--edges", type=int, default=None, help="edge count (default 10,000,000)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pairs", type=int, default=100, help="shortest-path pairs")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="100k nodes, 1M edges unless given")
    ap.add_argument("--peers", default=DEFAULT_PEERS,
                    help="comma-separated, from %s; empty for none" % ",".join(ALL_PEERS))
    ap.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    args = ap.parse_args(argv)
    n = args.nodes if args.nodes is not None else (100_000 if args.quick else 1_000_000)
    m = args.edges if args.edges is not None else (1_000_000 if args.quick else 10_000_000)
    peers = [p for p in args.peers.split(",") if p]
    for p in peers:
        if p not in ALL_PEERS:
            ap.error("unknown peer %r" % p)
    if args.repeat < 1 or n < 1 or m < 0 or n > 2**32 - 1 or m > 2**32 - 1:
        ap.error("need repeat >= 1 and 1 <= nodes, 0 <= edges < 2^32")

    print("classic queries: %s nodes, %s edges, seed %d, %d shortest-path pairs"
          % (f"{n:,}", f"{m:,}", args.seed, args.pairs))
    versions = ["numpy %s" % np.__version__, "pyarrow %s" % pa.__version__]
    if _tarnwick is None:
        print("tarnwick: not importable (%s); running the peers only" % _IMPORT_ERROR)
    t0 = time.perf_counter()
    d = make_graph(n, m, args.seed, args.pairs)
    nodes, edges = arrow_tables(d)
    ref = Reference(d)
    print("graph generated and reference answers computed in %.1f s; %d nodes reachable from 0"
          % (time.perf_counter() - t0, ref.reached.size))

    errors = []
    ours = None
    if _tarnwick is not None:
        ours = run_tarnwick(d, nodes, edges, args.repeat)
        versions.insert(0, "tarnwick (%s)" % ours.version)
        errors += verify_tarnwick(ours, ref)
        print("tarnwick: done%s" % ("" if errors else ", answers check out"))
    wcc_labels = ours.answers["wcc"] if ours else None
    path_lengths = ours.answers["shortest_path"] if ours else None

    runs = []
    for name in peers:
        run = run_peer(name, d, args.repeat)
        gc.collect()
        versions.append("%s %s" % (name, run.version))
        if wcc_labels is None:
            wcc_labels = run.answers["wcc"]
        if path_lengths is None:
            path_lengths = run.answers["shortest_path"]
        errs = verify_peer(run, ref, wcc_labels, path_lengths)
        errors += errs
        print("%s: done%s" % (name, "" if errs else ", answers agree"))
        run.answers = {}
        runs.append(run)

    print("versions: " + ", ".join(versions))
    print_table(ours, runs, d, args.repeat)
    print_memory(ours, runs, d)

    if args.json:
        out = {
            "nodes": n, "edges": m, "seed": args.seed, "pairs": args.pairs, "repeat": args.repeat,
            "versions": versions, "errors": errors,
            "results": {
                r.name: {
                    "times": {op: {"first": t.first, "best": t.best} for op, t in r.times.items()},
                    "rss_delta": r.memory.delta, "peak_rss_delta": r.memory.peak_delta,
                }
                for r in ([ours] if ours else []) + runs
            },
        }
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)

    if errors:
        print()
        for e in errors:
            print("CHECK FAILED: " + e)
        return 1
    print()
    print("all answers check out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
