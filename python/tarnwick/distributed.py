"""Path searches over many machines with Ray, partitioned by start nodes.

Searches from different start nodes are independent, so the start list is cut
into contiguous partitions and each runs, as an ordinary serial search, on a
Ray actor that loaded the graph from Parquet once and keeps it for all the
partitions it is given. The partitions' results come back through Ray's object
store as Arrow tables and are merged into exactly the order one serial search
gives:

- depth-first, the last start's paths come first, so the partitions are
  concatenated last partition first;
- breadth-first, paths come level by level, with the starts in order within a
  level, so each level is gathered from the partitions in order.

Ray is an optional dependency (``pip install .[ray]``); this module imports it
only when a search is made.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Literal, Mapping, Sequence, cast

import pyarrow as pa  # type: ignore[import-untyped]

from . import _merge

if TYPE_CHECKING:  # pragma: no cover
    import ray.data

__all__ = ["DistributedResult", "search"]

_DSL_KEYS = ("visit", "next_state", "stop", "initial_state")
_STAT_NAMES = (
    "start_nodes", "path_entries", "evaluated_edges", "accepted_edges", "rejected_edges",
    "skipped_revisits", "stopped_paths", "max_depth", "materialized_node_payloads",
    "materialized_edge_payloads", "lazy_payload_read_calls", "lazy_payload_requested_rows",
    "lazy_payload_selected_rows", "lazy_payload_row_groups",
)
_PARTITIONS_PER_CPU = 4
# Partitions queued on an actor beyond the one it runs: enough to keep it busy
# while a result travels back, few enough that a fast actor can take the
# partitions a slow one has not started.
_QUEUED_PER_ACTOR = 1

# Called with the list of actor handles once every partition is sent; tests
# use it to kill an actor mid-run.
_after_dispatch: Callable[[list[Any]], None] | None = None


def _ray() -> Any:
    try:
        import ray
        import ray.data  # noqa: F401  (DistributedResult.dataset)
    except ImportError as exc:
        raise ImportError(
            "tarnwick.distributed needs Ray, an optional dependency: pip install .[ray]") from exc
    return ray


def _display(node: Any) -> str:
    """A start node as the engine names it in messages."""
    if isinstance(node, str):
        out = ['"']
        escapes = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
        for ch in node:
            if ch in escapes:
                out.append(escapes[ch])
            elif ord(ch) < 0x20 or ord(ch) == 0x7F:
                out.append(f"\\u{{{ord(ch):x}}}")
            else:
                out.append(ch)
        out.append('"')
        return "".join(out)
    return str(node)


@dataclass
class DistributedResult:
    """The merged result of a distributed search.

    ``table`` holds one row per path, with the columns of
    ``SearchResult.to_arrow()``, in the order a serial search gives; ``stats``
    the fourteen counters, merged. ``load_seconds`` is the time the actors took
    to load the graph, ``search_seconds`` the time from sending the first
    partition to receiving the last, and ``partition_seconds`` the search time
    of each partition on its worker (a skewed start list shows there).
    """

    stats: dict[str, int]
    load_seconds: float
    search_seconds: float
    partition_seconds: list[float]
    _pieces: list[tuple[Any, int, int]] = field(repr=False)
    _schema: pa.Schema = field(repr=False)
    _table: pa.Table | None = field(default=None, repr=False)

    @property
    def table(self) -> pa.Table:
        """Every path as one pyarrow Table (collected to the driver on first use)."""
        if self._table is None:
            ray = _ray()
            tables = ray.get([ref for ref, _, _ in self._pieces]) if self._pieces else []
            parts = [_merge.conform(t.slice(offset, length), self._schema)
                     for t, (_, offset, length) in zip(tables, self._pieces)]
            self._table = pa.concat_tables(parts) if parts else self._schema.empty_table()
        return self._table

    def __len__(self) -> int:
        return sum(length for _, _, length in self._pieces)

    def dataset(self) -> "ray.data.Dataset":
        """The same rows, in the same order, as a Ray Dataset whose blocks stay
        in the object store (nothing is collected to the driver)."""
        data = _ray().data
        conform = _remote_conform(_ray())
        refs = [conform.remote(ref, offset, length, self._schema) for ref, offset, length in self._pieces]
        if not refs:
            return cast("ray.data.Dataset", data.from_arrow(self._schema.empty_table()))
        return cast("ray.data.Dataset", data.from_arrow_refs(refs))


def _conform_slice(table: pa.Table, offset: int, length: int, schema: pa.Schema) -> pa.Table:
    return _merge.conform(table.slice(offset, length), schema)


_conform_task: Any = None


def _remote_conform(ray: Any) -> Any:
    global _conform_task
    if _conform_task is None:
        _conform_task = ray.remote(_conform_slice)
    return _conform_task


# --- argument checks --------------------------------------------------------

def _parquet_path(path: Any, argument: str) -> str:
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    try:
        text = os.fspath(path)
    except TypeError:
        raise TypeError(f"{argument} must be a path to a Parquet file, got {type(path).__name__}") from None
    if not isinstance(text, str):
        raise TypeError(f"{argument} must be a str path, got bytes")
    text = os.path.abspath(text)
    if not os.path.exists(text):
        raise FileNotFoundError(f"{argument} file {text} does not exist")
    try:
        pq.read_schema(text)
    except (pa.ArrowException, OSError) as exc:
        raise ValueError(f"{argument} file {text} is not a readable Parquet file: {exc}") from None
    return text


def _optional_count(value: Any, name: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int or None, got {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    return value


@dataclass(frozen=True)
class _KernelSpec:
    native: bool
    name: str = ""
    params: Any = None
    dsl: Mapping[str, Any] | None = None

    def columns(self) -> tuple[list[str], list[str]] | None:
        """The node and edge payload columns a DSL kernel reads, or None when
        they cannot be told from its expressions."""
        import polars as pl

        assert self.dsl is not None
        exprs = [self.dsl["visit"], self.dsl["stop"], *self.dsl["next_state"].values()]
        node_cols: list[str] = []
        edge_cols: list[str] = []
        for expr in exprs:
            if not isinstance(expr, pl.Expr):
                if isinstance(expr, (bool, int, float)) or expr is None:
                    continue
                return None  # serialized JSON or anything else: keep every column
            for root in expr.meta.root_names():
                table, _, column = root.partition(".")
                if not column or column == "id":
                    continue
                target = node_cols if table in ("src", "dest") else edge_cols if table == "edge" else None
                if target is not None and column not in target:
                    target.append(column)
        return node_cols, edge_cols


def _kernel_spec(kernel: Any) -> _KernelSpec:
    from . import Kernel

    usage = ('kernel must be a dict of the four expressions {"visit", "next_state", "stop", '
             '"initial_state"} or a native kernel {"name": ..., "params": {...}}')
    if not isinstance(kernel, Mapping):
        raise TypeError(f"{usage}, got {type(kernel).__name__}")
    keys = set(kernel)
    if keys == set(_DSL_KEYS):
        if not isinstance(kernel["next_state"], Mapping) or not isinstance(kernel["initial_state"], Mapping):
            raise TypeError("next_state and initial_state must be dicts of slot name to expression")
        spec = {k: kernel[k] for k in _DSL_KEYS}
        spec["next_state"] = dict(spec["next_state"])
        spec["initial_state"] = dict(spec["initial_state"])
        # Built here only to refuse a bad expression before any work is sent.
        Kernel(spec["visit"], spec["next_state"], spec["stop"], spec["initial_state"])
        return _KernelSpec(native=False, dsl=spec)
    if "name" in keys and keys <= {"name", "params"}:
        if not isinstance(kernel["name"], str):
            raise TypeError(f"native kernel name must be a str, got {type(kernel['name']).__name__}")
        return _KernelSpec(native=True, name=kernel["name"], params=kernel.get("params", {}))
    raise ValueError(f"{usage}, got keys {sorted(map(str, keys))}")


def _check_starts(nodes_path: str, start_nodes: Sequence[Any]) -> None:
    """Raises the engine's "unknown start node" error for the first start node
    missing from the node file, before any work is sent."""
    import pyarrow.compute as pc  # type: ignore[import-untyped]
    import pyarrow.parquet as pq

    if not start_nodes:
        return
    ids = pq.read_table(nodes_path, columns=["id"]).column("id")
    strings = pa.types.is_string(ids.type) or pa.types.is_large_string(ids.type)
    # A start of the other kind than the graph's ids is simply not there.
    if strings:
        fits = [isinstance(n, str) for n in start_nodes]
        candidates = pa.array([n if ok else "" for n, ok in zip(start_nodes, fits)], pa.string())
    else:
        fits = [not isinstance(n, str) and 0 <= n < (1 << 64) for n in start_nodes]
        candidates = pa.array([n if ok else 0 for n, ok in zip(start_nodes, fits)], pa.uint64())
    present = pc.and_(pc.is_in(candidates, value_set=ids.cast(candidates.type)), pa.array(fits))
    if not pc.all(present).as_py():
        first = pc.index(present, False).as_py()
        raise RuntimeError(f"unknown start node {_display(start_nodes[first])}")


# --- the worker -------------------------------------------------------------

class _GraphWorker:
    """Holds one graph for the partitions of one search."""

    def __init__(self, nodes: str, edges: str, payloads: Literal["eager", "lazy"], columns: Any,
                 spec: _KernelSpec) -> None:
        import pyarrow.compute  # noqa: F401  (here, not in a partition's time)
        import pyarrow.parquet as pq

        from . import Graph, _tables

        began = time.perf_counter()
        # The spec arrived unpickled, so an expression kernel's Polars is loaded.
        self.spec = spec
        self.kernels: dict[int, Any] = {}
        if columns is None:  # a native kernel, or every column wanted
            self.graph = Graph.from_parquet(nodes, edges, payloads=payloads)
        else:
            # The topology, then only the payload columns the kernel reads.
            node_cols, edge_cols = columns
            self.graph = Graph.from_parquet(nodes, edges, payloads="lazy")
            node_table = pq.read_table(nodes, columns=node_cols).combine_chunks()
            edge_table = pq.read_table(edges, columns=edge_cols).combine_chunks()
            self.graph.set_payloads(_tables.as_stream(node_table), _tables.as_stream(edge_table))
        self.load_seconds = time.perf_counter() - began

    def ready(self) -> float:
        return self.load_seconds

    def _kernel(self) -> Any:
        # Built once, but per thread: a Kernel belongs to the thread that made it.
        import threading

        from . import Kernel

        thread = threading.get_ident()
        if thread not in self.kernels:
            dsl = self.spec.dsl
            assert dsl is not None
            self.kernels[thread] = Kernel(dsl["visit"], dsl["next_state"], dsl["stop"], dsl["initial_state"])
        return self.kernels[thread]

    def run(self, starts: list[Any], options: dict[str, Any]) -> tuple[pa.Table, dict[str, Any]]:
        from . import Traversal

        spec = self.spec
        began = time.perf_counter()
        if spec.native:
            result = self.graph.search_kernel(spec.name, spec.params, starts, parallel=False, **options)
        else:
            result = self.graph.search(Traversal(self._kernel(), starts, parallel=False, **options))
        seconds = time.perf_counter() - began
        table = result.to_arrow()
        stats = result.stats
        levels: list[tuple[int, int]] = []  # (length, rows) runs, breadth-first order
        if options["strategy"] == "bfs" and table.num_rows:
            import pyarrow.compute as pc

            runs = pc.run_end_encode(table.column("length").combine_chunks())
            ends = runs.run_ends.to_pylist()
            values = runs.values.to_pylist()
            begin = 0
            for end, length in zip(ends, values):
                levels.append((length, end - begin))
                begin = end
        meta = {
            "stats": {name: getattr(stats, name) for name in _STAT_NAMES},
            "schema": table.schema,
            "facts": _merge.leaf_facts(table),
            "rows": table.num_rows,
            "levels": levels,
            "seconds": seconds,
        }
        return table, meta


# --- the driver -------------------------------------------------------------

def search(nodes: str | os.PathLike[str], edges: str | os.PathLike[str], kernel: Mapping[str, Any],
           start_nodes: Sequence[int | str], *, max_depth: int | None = None,
           max_paths: int | None = None, strategy: Literal["dfs", "bfs"] = "dfs",
           partitions: int | None = None, payloads: Literal["eager", "lazy"] = "lazy") -> DistributedResult:
    """Runs a path search on a Ray cluster, partitioned by start nodes.

    ``nodes`` and ``edges`` are Parquet files every worker can read. ``kernel``
    is either the four Polars expressions of an expression kernel,
    ``{"visit": ..., "next_state": {...}, "stop": ..., "initial_state": {...}}``,
    or a registered native kernel, ``{"name": "weighted_budget", "params": {...}}``.
    ``partitions`` (default: a few per CPU of the cluster) contiguous slices
    of ``start_nodes`` are run on one actor per CPU, each of which loads the
    graph once: native kernels read payloads from the files as the search
    reaches them (``payloads="lazy"``), expression kernels get the topology
    and only the payload columns they read; ``payloads="eager"`` loads every
    column.

    Without ``max_paths`` the result equals a serial ``Graph.search`` of the
    whole start list, row for row and counter for counter. With it, the paths
    are the same, but each partition stops at ``max_paths`` on its own, so the
    counters add up the work every partition did.
    """
    nodes_path = _parquet_path(nodes, "nodes")
    edges_path = _parquet_path(edges, "edges")
    spec = _kernel_spec(kernel)
    if strategy not in ("dfs", "bfs"):
        raise ValueError(f'strategy must be "dfs" or "bfs", got {strategy!r}')
    if payloads not in ("lazy", "eager"):
        raise ValueError(f'payloads must be "lazy" or "eager", got {payloads!r}')
    max_depth = _optional_count(max_depth, "max_depth")
    max_paths = _optional_count(max_paths, "max_paths")
    if partitions is not None:
        if isinstance(partitions, bool) or not isinstance(partitions, int):
            raise TypeError(f"partitions must be an int or None, got {type(partitions).__name__}")
        if partitions < 1:
            raise ValueError(f"partitions must be at least 1, got {partitions}")
    starts = [s if isinstance(s, str) else _as_int(s) for s in start_nodes]
    _check_starts(nodes_path, starts)

    ray = _ray()
    if not ray.is_initialized():
        ray.init()
    cpus = max(1, int(ray.cluster_resources().get("CPU", 1)))
    count = partitions if partitions is not None else _PARTITIONS_PER_CPU * cpus
    count = max(1, min(count, len(starts)))
    bounds = [len(starts) * k // count for k in range(count + 1)]
    slices = [starts[bounds[k]:bounds[k + 1]] for k in range(count)]

    columns = None
    load: Literal["eager", "lazy"] = payloads
    if not spec.native and payloads == "lazy":
        columns = spec.columns()
        if columns is None:
            load = "eager"  # the columns cannot be told from the kernel: all of them
        else:
            columns = _present_columns(nodes_path, edges_path, columns)
    actor_class = ray.remote(num_cpus=1, max_restarts=3, max_task_retries=3)(_GraphWorker)
    run_options = {"max_depth": max_depth, "max_paths": max_paths, "strategy": strategy}
    # Passed by value: a kernel is a few kilobytes, which Ray sends inline
    # with each constructor call, and a restarted actor then needs nothing
    # from the object store.
    actors = [actor_class.remote(nodes_path, edges_path, load, columns, spec)
              for _ in range(min(count, cpus))]
    try:
        began = time.perf_counter()
        ray.get([a.ready.remote() for a in actors])
        load_seconds = time.perf_counter() - began
        began = time.perf_counter()
        tables, metas = _dispatch(ray, actors, slices, run_options)
        search_seconds = time.perf_counter() - began
    finally:
        for actor in actors:
            ray.kill(actor)
    return _merged(tables, metas, strategy, max_paths, load_seconds, search_seconds)


def _as_int(node: Any) -> int:
    import operator

    try:
        return operator.index(node)
    except TypeError:
        raise TypeError(f"start node {node!r} is neither an int nor a str") from None


def _present_columns(nodes_path: str, edges_path: str, columns: tuple[list[str], list[str]]) -> Any:
    """Drops names the files do not have: the worker's kernel then reports the
    missing column exactly as a search on one machine does."""
    import pyarrow.parquet as pq

    node_names = set(pq.read_schema(nodes_path).names)
    edge_names = set(pq.read_schema(edges_path).names)
    return ([c for c in columns[0] if c in node_names], [c for c in columns[1] if c in edge_names])


def _dispatch(ray: Any, actors: list[Any], slices: list[list[Any]],
              options: dict[str, Any]) -> tuple[list[Any], list[dict[str, Any]]]:
    """Runs every partition, handing the next one to whichever actor frees up."""
    tables: list[Any] = [None] * len(slices)
    metas: list[Any] = [None] * len(slices)
    pending: dict[Any, tuple[int, int]] = {}  # meta ref -> (partition, actor)
    next_partition = 0

    def send(actor_index: int) -> None:
        nonlocal next_partition
        k = next_partition
        next_partition += 1
        table_ref, meta_ref = actors[actor_index].run.options(num_returns=2).remote(slices[k], options)
        tables[k] = table_ref
        pending[meta_ref] = (k, actor_index)

    for _ in range(1 + _QUEUED_PER_ACTOR):
        for a in range(len(actors)):
            if next_partition < len(slices):
                send(a)
    if _after_dispatch is not None:
        _after_dispatch(actors)
    while pending:
        done, _ = ray.wait(list(pending), num_returns=1)
        ref = done[0]
        k, actor_index = pending.pop(ref)
        try:
            metas[k] = ray.get(ref)
        except ray.exceptions.RayTaskError as exc:
            raise _partition_error(exc.cause if exc.cause is not None else exc, k, slices[k]) from None
        except ray.exceptions.RayActorError as exc:
            raise RuntimeError(f"{_where(k, slices[k])} was lost with its worker: {exc}") from None
        if next_partition < len(slices):
            send(actor_index)
    # Partitions still queued when an error ends the call die with the actors.
    return tables, metas


def _where(k: int, starts: list[Any]) -> str:
    return f"partition {k} (first start node {_display(starts[0])})" if starts else f"partition {k}"


def _partition_error(cause: BaseException, k: int, starts: list[Any]) -> BaseException:
    message = f"{_where(k, starts)}: {cause}"
    try:
        return type(cause)(message)
    except Exception:
        return RuntimeError(message)


def _merged(tables: list[Any], metas: list[dict[str, Any]], strategy: str, max_paths: int | None,
            load_seconds: float, search_seconds: float) -> DistributedResult:
    stats = _merge.merge_stats([m["stats"] for m in metas])
    schema = _merge.unify_schemas([m["schema"] for m in metas], [m["facts"] for m in metas])
    pieces: list[tuple[Any, int, int]] = []
    if strategy == "dfs":
        for k in reversed(range(len(tables))):
            if metas[k]["rows"]:
                pieces.append((tables[k], 0, metas[k]["rows"]))
    else:
        # Level by level; within a level, partitions (so starts) in order.
        offsets: list[dict[int, tuple[int, int]]] = []
        lengths: set[int] = set()
        for meta in metas:
            at = 0
            runs = {}
            for length, rows in meta["levels"]:
                runs[length] = (at, rows)
                at += rows
                lengths.add(length)
            offsets.append(runs)
        for length in sorted(lengths):
            for k, runs in enumerate(offsets):
                if length in runs:
                    offset, rows = runs[length]
                    pieces.append((tables[k], offset, rows))
    if max_paths is not None:
        kept, remaining = [], max_paths
        for ref, offset, rows in pieces:
            if remaining == 0:
                break
            take = min(rows, remaining)
            kept.append((ref, offset, take))
            remaining -= take
        pieces = kept
    return DistributedResult(stats=stats, load_seconds=load_seconds, search_seconds=search_seconds,
                             partition_seconds=[m["seconds"] for m in metas], _pieces=pieces, _schema=schema)
