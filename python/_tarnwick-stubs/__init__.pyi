"""Type stubs for the native module ``_tarnwick``.

The module holds a directed property graph in memory and searches it. Most
users go through the ``tarnwick`` package, which re-exports these classes.
"""

import os
from collections.abc import Mapping, Sequence
from typing import Any, Literal, final

import pyarrow  # type: ignore[import-untyped]

_Id = int | str
_Ids = list[int] | list[str]

@final
class Graph:
    """A directed property graph built from a node table and an edge table.

    Tables are anything exposing ``__arrow_c_stream__`` (pyarrow tables and
    readers, Polars frames) holding exactly one record batch. Nodes carry an
    ``id`` column, edges ``id``, ``src`` and ``dest``; ids are UInt64 or strings,
    one kind per graph; every other column is payload.
    """

    def __init__(self, nodes: object, edges: object) -> None: ...
    @classmethod
    def from_parquet(
        cls,
        nodes: str | os.PathLike[str],
        edges: str | os.PathLike[str],
        payloads: Literal["eager", "lazy"] = "eager",
    ) -> Graph:
        """Loads a graph from a node and an edge Parquet file.

        ``"eager"`` reads every column into memory; ``"lazy"`` reads the
        topology only and leaves payloads in the files for typed native kernels.
        """
    def set_payloads(self, nodes: object, edges: object) -> None:
        """Replaces the payload tables in place, reusing the existing topology.

        Each table must have one row per node/edge in internal-id order.
        """
    @property
    def node_count(self) -> int:
        """The number of nodes."""
    @property
    def edge_count(self) -> int:
        """The number of edges."""
    def degrees(self) -> list[int]:
        """In-degree plus out-degree of every node, in node-table order."""
    def in_degrees(self) -> list[int]:
        """In-degree of every node, in node-table order."""
    def out_degrees(self) -> list[int]:
        """Out-degree of every node, in node-table order."""
    def bfs(self, start: _Id, max_depth: int | None = None) -> _Ids:
        """Nodes in breadth-first order from ``start``, at most ``max_depth`` edges away."""
    def dfs(self, start: _Id, max_depth: int | None = None) -> _Ids:
        """Nodes in depth-first order from ``start``, at most ``max_depth`` edges deep."""
    def reachable_nodes(self, start: _Id) -> _Ids:
        """Every node reachable from ``start``, ``start`` included."""
    def shortest_path(self, source: _Id, target: _Id) -> _Ids | None:
        """A path with the fewest edges from ``source`` to ``target``, or None."""
    def weakly_connected_components(self) -> list[_Ids]:
        """The weakly connected components, each a list of node ids."""
    def search(self, traversal: Traversal) -> SearchResult:
        """Runs a path search whose per-edge logic is a ``Kernel`` of Polars expressions."""
    def search_kernel(
        self,
        name: str,
        params: Any,
        start_nodes: Sequence[_Id],
        max_depth: int | None = None,
        max_paths: int | None = None,
        strategy: Literal["dfs", "bfs"] = "dfs",
        parallel: bool = True,
        intermediate_states: bool = False,
        progress: bool = False,
    ) -> SearchResult:
        """Runs a natively registered kernel (such as ``weighted_budget``) with JSON ``params``."""

@final
class Kernel:
    """The per-edge logic of a path search, as Polars expressions.

    ``visit`` decides whether an edge extends a path, ``next_state`` gives
    the new path's state slot by slot, ``stop`` whether the new path is a
    result (and ends), ``initial_state`` the state at every start node.
    Expressions may also be given as serialized Polars expression JSON.
    """

    def __init__(
        self,
        visit: Any,
        next_state: Mapping[str, Any],
        stop: Any,
        initial_state: Mapping[str, Any],
    ) -> None: ...

@final
class Traversal:
    """A kernel with its start nodes and run options, ready for ``Graph.search``."""

    def __init__(
        self,
        kernel: Kernel,
        start_nodes: Sequence[_Id],
        max_depth: int | None = None,
        max_paths: int | None = None,
        strategy: Literal["dfs", "bfs"] = "dfs",
        parallel: bool = True,
        intermediate_states: bool = False,
        progress: bool = False,
    ) -> None: ...

@final
class SearchResult:
    """The paths a search found, in the engine's order, and its counters.

    Also an Arrow stream (``pa.table(result)``, ``pl.DataFrame(result)``) with
    one row per path: ``start``, ``end``, ``length``, ``nodes``, ``edges``,
    ``state`` and, when asked for, ``intermediate_states``.
    """

    @property
    def paths(self) -> list[SearchPath]:
        """Every path, as new ``SearchPath`` objects."""
    @property
    def stats(self) -> SearchStats:
        """The search's counters."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> SearchPath: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """The paths as an Arrow C stream capsule, one row per path."""
    def to_arrow(self) -> pyarrow.Table:
        """The paths as a pyarrow Table."""

@final
class SearchPath:
    """One result path."""

    @property
    def nodes(self) -> _Ids:
        """Node ids, start first."""
    @property
    def edges(self) -> _Ids:
        """Edge ids in path order, one fewer than ``nodes``."""
    @property
    def state(self) -> dict[str, Any]:
        """The final state."""
    @property
    def intermediate_states(self) -> list[dict[str, Any]] | None:
        """One state per node when the search asked for them, else None."""

@final
class SearchStats:
    """The counters of one search."""

    @property
    def start_nodes(self) -> int:
        """Start entries (a start id listed twice counts twice)."""
    @property
    def path_entries(self) -> int:
        """Path entries appended: start entries plus accepted edges."""
    @property
    def evaluated_edges(self) -> int:
        """Edges handed to the kernel."""
    @property
    def accepted_edges(self) -> int:
        """Edges the kernel accepted."""
    @property
    def rejected_edges(self) -> int:
        """Edges the kernel rejected."""
    @property
    def skipped_revisits(self) -> int:
        """Edges skipped because their destination was already on the path."""
    @property
    def stopped_paths(self) -> int:
        """Paths for which ``stop`` held."""
    @property
    def max_depth(self) -> int:
        """The longest path grown, in edges."""
    @property
    def materialized_node_payloads(self) -> int:
        """Node payload rows decoded by a lazy native search."""
    @property
    def materialized_edge_payloads(self) -> int:
        """Edge payload rows decoded by a lazy native search."""
    @property
    def lazy_payload_read_calls(self) -> int:
        """Reads from the Parquet files by a lazy native search."""
    @property
    def lazy_payload_requested_rows(self) -> int:
        """Rows those reads asked for."""
    @property
    def lazy_payload_selected_rows(self) -> int:
        """Rows in the row groups those reads touched."""
    @property
    def lazy_payload_row_groups(self) -> int:
        """Row groups those reads touched."""

def worker_thread_count() -> int:
    """The number of threads of the pool parallel searches run on."""
