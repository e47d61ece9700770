"""A slow, obviously-correct model of the classic graph queries.

Everything here works on internal node ids (the node table's row numbers) and
takes the edges as (source row, destination row) pairs in edge-row order.
Callers translate to and from external ids themselves.

Neighbour order follows the adjacency layout of the native graph: a node's
out-edges in edge-row order, and (for weakly connected components only) its
in-edges in edge-row order after them.
"""

from __future__ import annotations

from collections import deque


class ReferenceGraph:
    def __init__(self, node_count: int, endpoints):
        self.node_count = node_count
        self.out = [[] for _ in range(node_count)]
        self.inc = [[] for _ in range(node_count)]
        for src, dest in endpoints:
            self.out[src].append(dest)
            self.inc[dest].append(src)

    # -- degrees -----------------------------------------------------------

    def out_degrees(self) -> list[int]:
        return [len(targets) for targets in self.out]

    def in_degrees(self) -> list[int]:
        return [len(sources) for sources in self.inc]

    def degrees(self) -> list[int]:
        return [len(o) + len(i) for o, i in zip(self.out, self.inc)]

    # -- traversals ----------------------------------------------------------

    def bfs(self, start: int, max_depth: int | None = None) -> list[int]:
        """Nodes within max_depth edges of start, in discovery order.

        A node is marked when it is queued, so it appears once, at the depth
        of its first discovery.
        """
        marked = [False] * self.node_count
        marked[start] = True
        queue = deque([(start, 0)])
        result = []
        while queue:
            node, depth = queue.popleft()
            result.append(node)
            if max_depth is not None and depth >= max_depth:
                continue
            for nxt in self.out[node]:
                if not marked[nxt]:
                    marked[nxt] = True
                    queue.append((nxt, depth + 1))
        return result

    def dfs(self, start: int, max_depth: int | None = None) -> list[int]:
        """Pre-order of a stack-based depth-first walk.

        Neighbours are pushed last-to-first so that the first out-edge is
        followed first. A node is emitted when first popped; if that happens
        at the depth limit it is not expanded, even when a shorter route to
        it exists elsewhere in the graph.
        """
        marked = [False] * self.node_count
        stack = [(start, 0)]
        result = []
        while stack:
            node, depth = stack.pop()
            if marked[node]:
                continue
            marked[node] = True
            result.append(node)
            if max_depth is not None and depth >= max_depth:
                continue
            for nxt in reversed(self.out[node]):
                if not marked[nxt]:
                    stack.append((nxt, depth + 1))
        return result

    def shortest_path(self, source: int, target: int) -> list[int] | None:
        """Fewest-edge path from source to target along edge direction.

        Ties go to the first parent to discover a node in queue order and
        out-edge order.
        """
        if source == target:
            return [source]
        parent = [None] * self.node_count
        marked = [False] * self.node_count
        marked[source] = True
        queue = deque([source])
        while queue:
            node = queue.popleft()
            for nxt in self.out[node]:
                if marked[nxt]:
                    continue
                marked[nxt] = True
                parent[nxt] = node
                if nxt == target:
                    path = [target]
                    while path[-1] != source:
                        path.append(parent[path[-1]])
                    path.reverse()
                    return path
                queue.append(nxt)
        return None

    def weakly_connected_components(self) -> list[list[int]]:
        """Components in order of their lowest row; members in breadth-first
        order from that row, out-neighbours before in-neighbours."""
        marked = [False] * self.node_count
        components = []
        for root in range(self.node_count):
            if marked[root]:
                continue
            marked[root] = True
            queue = deque([root])
            members = []
            while queue:
                node = queue.popleft()
                members.append(node)
                for nxt in self.out[node] + self.inc[node]:
                    if not marked[nxt]:
                        marked[nxt] = True
                        queue.append(nxt)
            components.append(members)
        return components
