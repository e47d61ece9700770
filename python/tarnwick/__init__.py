"""tarnwick: an in-memory directed property graph with classic queries and
programmable path searches.

The native module ``_tarnwick`` does the work; this package takes the tables
users actually hold (Int64 ids, many chunks, pandas frames) and offers one-call
searches::

    import polars as pl
    import tarnwick

    g = tarnwick.graph(nodes, edges)
    result = tarnwick.search(
        g,
        visit=pl.col("state.spent") + pl.col("edge.w") <= 10,
        next_state={"spent": pl.col("state.spent") + pl.col("edge.w")},
        stop=pl.col("dest.id") == 42,
        initial_state={"spent": 0},
        start_nodes=[0],
    )
    pl.DataFrame(result)
"""

from __future__ import annotations

import os
from typing import Any, Iterable, Mapping

from _tarnwick import (
    Graph,
    Kernel,
    SearchPath,
    SearchResult,
    SearchStats,
    Traversal,
    worker_thread_count,
)

from . import _tables

__all__ = [
    "Graph",
    "Kernel",
    "SearchPath",
    "SearchResult",
    "SearchStats",
    "Traversal",
    "__version__",
    "graph",
    "read_parquet",
    "search",
    "worker_thread_count",
]

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    __version__: str = _version("tarnwick")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0+unknown"


def graph(nodes: Any, edges: Any) -> Graph:
    """A Graph from any tabular nodes and edges.

    Accepts pyarrow tables (of any number of chunks), record batches and
    readers, Polars and pandas DataFrames, and anything exposing
    ``__arrow_c_stream__``. Integer id columns (``id``, ``src``, ``dest``) of any
    width or signedness are checked and cast to UInt64; dictionary-encoded
    string ids are decoded. A negative, null or non-integer, non-string id
    raises ValueError naming the column and the first bad row. Columns that
    already fit are handed over without a copy.
    """
    node_table = _tables.prepare(nodes, "nodes")
    edge_table = _tables.prepare(edges, "edges")
    return Graph(_tables.as_stream(node_table), _tables.as_stream(edge_table))


def read_parquet(nodes: str | os.PathLike[str], edges: str | os.PathLike[str],
                 payloads: str = "eager") -> Graph:
    """A Graph from a node and an edge Parquet file.

    ``payloads="eager"`` reads every column into memory; ``"lazy"`` reads the
    topology only and leaves payload columns in the files, for native kernels
    (``Graph.search_kernel``) to read as the search reaches them. The edge
    endpoints may be named ``src``/``dest`` or ``src_id``/``dest_id``.
    """
    return Graph.from_parquet(nodes, edges, payloads=payloads)


def search(graph: Graph, *, visit: Any, next_state: Mapping[str, Any], stop: Any,
           initial_state: Mapping[str, Any], start_nodes: Iterable[int | str],
           max_depth: int | None = None, max_paths: int | None = None, strategy: str = "dfs",
           parallel: bool = True, intermediate_states: bool = False,
           progress: bool = False) -> SearchResult:
    """Runs a path search whose per-edge logic is given as Polars expressions.

    The same as building ``Kernel(visit, next_state, stop, initial_state)``
    and ``Traversal(kernel, start_nodes, ...)`` and calling
    ``graph.search(traversal)``.
    """
    kernel = Kernel(visit, dict(next_state), stop, dict(initial_state))
    traversal = Traversal(kernel, list(start_nodes), max_depth=max_depth, max_paths=max_paths,
                          strategy=strategy, parallel=parallel,
                          intermediate_states=intermediate_states, progress=progress)
    return graph.search(traversal)
