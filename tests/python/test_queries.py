"""Classic queries on Graph: degrees, bfs, dfs, reachable_nodes, shortest_path
and weakly_connected_components.

Small hand-checked graphs pin down the exact visiting orders; a seeded random
graph with parallel edges and self-loops is then compared against the pure
Python model in reference.py. Graphs are written with row numbers and built in
three id flavours so that every result has to be translated through the
graph's own ids:

* dense -- uint64 node ids 0..n-1 and edge ids 0..m-1 in row order;
* u64   -- uint64 ids that are neither dense nor sorted, some above 2**63;
* str   -- string ids, not in sorted order, with non-ASCII characters.
"""

from __future__ import annotations

import random

import pyarrow as pa
import pytest

import _tarnwick
from reference import ReferenceGraph

IDENTITIES = ["dense", "u64", "str"]


# ---------------------------------------------------------------------------
# graph building helpers


class _OneBatch:
    """Arrow stream source yielding exactly one record batch.

    pyarrow's own tables and batches yield no batch at all when they have no
    rows; this keeps empty graphs on the ordinary one-batch path.
    """

    def __init__(self, batch: pa.RecordBatch):
        self._batch = batch

    def __arrow_c_stream__(self, requested_schema=None):
        reader = pa.RecordBatchReader.from_batches(self._batch.schema, [self._batch])
        return reader.__arrow_c_stream__(requested_schema)


def node_ids_for(identity: str, n: int) -> list:
    if identity == "dense":
        return list(range(n))
    if identity == "u64":
        # Interleaves values near 2**64 (descending) with values just above
        # 2**32 (ascending): not dense, not sorted, and not representable as
        # signed or 32-bit integers.
        return [2**64 - 1 - 3 * i if i % 2 else 2**32 + 5 * i for i in range(n)]
    if identity == "str":
        return [f'q"{n - i}' if i % 3 == 0 else f"ñ{n - i}" for i in range(n)]
    raise AssertionError(identity)


def edge_ids_for(identity: str, m: int) -> list:
    if identity == "dense":
        return list(range(m))
    if identity == "u64":
        return [7 * (m - k) + 3 for k in range(m)]
    if identity == "str":
        return [f"e{m - k}" for k in range(m)]
    raise AssertionError(identity)


def build_graph(identity: str, n: int, endpoints):
    """Build a Graph from row-number endpoints; returns (graph, node ids by row)."""
    node_ids = node_ids_for(identity, n)
    edge_ids = edge_ids_for(identity, len(endpoints))
    id_type = pa.string() if identity == "str" else pa.uint64()
    nodes = pa.record_batch(
        {
            "id": pa.array(node_ids, id_type),
            "label": pa.array([f"node {i}" for i in range(n)], pa.string()),
        }
    )
    edges = pa.record_batch(
        {
            "id": pa.array(edge_ids, id_type),
            "src": pa.array([node_ids[s] for s, _ in endpoints], id_type),
            "dest": pa.array([node_ids[d] for _, d in endpoints], id_type),
            "weight": pa.array([float(k) for k in range(len(endpoints))], pa.float64()),
        }
    )
    return _tarnwick.Graph(_OneBatch(nodes), _OneBatch(edges)), node_ids


def build_from_ids(node_ids, edges, id_type):
    """Build a Graph from explicit external ids; edges are (id, src, dest)."""
    nodes = pa.record_batch({"id": pa.array(node_ids, id_type)})
    edge_batch = pa.record_batch(
        {
            "id": pa.array([e[0] for e in edges], id_type),
            "src": pa.array([e[1] for e in edges], id_type),
            "dest": pa.array([e[2] for e in edges], id_type),
        }
    )
    return _tarnwick.Graph(_OneBatch(nodes), _OneBatch(edge_batch))


class _ReferenceAsGraph:
    """The reference model behind the Graph method names, ids = row numbers.

    Lets the hand-checked tables below run against the model too, so the
    model used by the randomized comparison is itself held to them.
    """

    def __init__(self, n, endpoints):
        self._ref = ReferenceGraph(n, endpoints)

    def degrees(self):
        return self._ref.degrees()

    def in_degrees(self):
        return self._ref.in_degrees()

    def out_degrees(self):
        return self._ref.out_degrees()

    def bfs(self, start, max_depth=None):
        return self._ref.bfs(start, max_depth)

    def dfs(self, start, max_depth=None):
        return self._ref.dfs(start, max_depth)

    def reachable_nodes(self, start):
        return self._ref.bfs(start)

    def shortest_path(self, source, target):
        return self._ref.shortest_path(source, target)

    def weakly_connected_components(self):
        return self._ref.weakly_connected_components()


@pytest.fixture(params=IDENTITIES + ["reference"])
def graph_of(request):
    """Builder (n, endpoints) -> (graph-like object, node ids by row)."""

    def make(n, endpoints):
        if request.param == "reference":
            return _ReferenceAsGraph(n, endpoints), list(range(n))
        return build_graph(request.param, n, endpoints)

    return make


def assert_list_of(result, kind):
    assert type(result) is list
    assert all(type(x) is kind for x in result), [type(x) for x in result]


# ---------------------------------------------------------------------------
# hand-checked orders (rows; mapped through the ids of each flavour)

# 0->2, 0->1, 1->3, 2->3: CSR order of node 0 is 2 then 1, not sorted.
DIAMOND = (4, [(0, 2), (0, 1), (1, 3), (2, 3)])
# 0->1, 1->2, 0->2, 2->3: node 2 is at depth 1 by breadth but reached at
# depth 2 first by the depth-first walk.
SHORTCUT = (4, [(0, 1), (1, 2), (0, 2), (2, 3)])
# 0->1, 0->2, 1->2, 1->4, 2->3: a walk that marks nodes when pushing instead of
# when popping emits 4 before 2.
BRANCHY = (5, [(0, 1), (0, 2), (1, 2), (1, 4), (2, 3)])
# Self-loops and parallel edges must not repeat nodes.
LOOPY = (3, [(0, 0), (0, 1), (0, 1), (1, 0), (1, 2), (2, 2)])
# 1->0, 2->1: walks follow edge direction only.
BACKWARDS = (3, [(1, 0), (2, 1)])

WALKS = [
    pytest.param(DIAMOND, "bfs", 0, None, [0, 2, 1, 3], id="bfs-csr-order"),
    pytest.param(DIAMOND, "dfs", 0, None, [0, 2, 3, 1], id="dfs-csr-order"),
    pytest.param(DIAMOND, "bfs", 0, 0, [0], id="bfs-depth-0"),
    pytest.param(DIAMOND, "dfs", 0, 0, [0], id="dfs-depth-0"),
    pytest.param(DIAMOND, "bfs", 0, 1, [0, 2, 1], id="bfs-depth-1"),
    pytest.param(DIAMOND, "dfs", 0, 1, [0, 2, 1], id="dfs-depth-1"),
    pytest.param(DIAMOND, "bfs", 1, None, [1, 3], id="bfs-inner-start"),
    pytest.param(DIAMOND, "bfs", 3, None, [3], id="bfs-no-out-edges"),
    pytest.param(DIAMOND, "dfs", 3, None, [3], id="dfs-no-out-edges"),
    pytest.param(DIAMOND, "dfs", 3, 5, [3], id="dfs-no-out-edges-limited"),
    pytest.param(SHORTCUT, "dfs", 0, 2, [0, 1, 2], id="dfs-limit-by-first-visit-depth"),
    pytest.param(SHORTCUT, "dfs", 0, 3, [0, 1, 2, 3], id="dfs-limit-deep-enough"),
    pytest.param(SHORTCUT, "bfs", 0, 2, [0, 1, 2, 3], id="bfs-limit-by-distance"),
    pytest.param(SHORTCUT, "bfs", 0, 1, [0, 1, 2], id="bfs-limit-1"),
    pytest.param(BRANCHY, "dfs", 0, None, [0, 1, 2, 3, 4], id="dfs-pre-order"),
    pytest.param(BRANCHY, "bfs", 0, None, [0, 1, 2, 4, 3], id="bfs-discovery-order"),
    pytest.param(BRANCHY, "dfs", 0, 1_000_000, [0, 1, 2, 3, 4], id="dfs-huge-limit"),
    pytest.param(LOOPY, "bfs", 0, None, [0, 1, 2], id="bfs-loops-and-parallels"),
    pytest.param(LOOPY, "dfs", 0, None, [0, 1, 2], id="dfs-loops-and-parallels"),
    pytest.param(LOOPY, "dfs", 2, None, [2], id="dfs-self-loop-only"),
    pytest.param(BACKWARDS, "bfs", 0, None, [0], id="bfs-direction"),
    pytest.param(BACKWARDS, "dfs", 2, None, [2, 1, 0], id="dfs-direction"),
]


@pytest.mark.parametrize("graph_def, method, start, max_depth, expected", WALKS)
def test_walk_orders(graph_of, graph_def, method, start, max_depth, expected):
    g, ids = graph_of(*graph_def)
    result = getattr(g, method)(ids[start], max_depth)
    assert result == [ids[r] for r in expected]


@pytest.mark.parametrize(
    "graph_def, start, expected",
    [
        pytest.param(DIAMOND, 0, [0, 2, 1, 3], id="all"),
        pytest.param(DIAMOND, 3, [3], id="no-out-edges"),
        pytest.param(LOOPY, 1, [1, 0, 2], id="loops-and-parallels"),
        pytest.param(BACKWARDS, 1, [1, 0], id="direction"),
    ],
)
def test_reachable_nodes(graph_of, graph_def, start, expected):
    g, ids = graph_of(*graph_def)
    assert g.reachable_nodes(ids[start]) == [ids[r] for r in expected]


PATHS = [
    # a=0, b=1, c=2: a->c, c->b, a->b
    pytest.param((3, [(0, 2), (2, 1), (0, 1)]), 0, 1, [0, 1], id="direct-edge-wins"),
    # a->c, a->d, c->b, d->b: c is first in a's CSR order
    pytest.param((4, [(0, 2), (0, 3), (2, 1), (3, 1)]), 0, 1, [0, 2, 1], id="tie-csr-order"),
    pytest.param((4, [(0, 3), (0, 2), (2, 1), (3, 1)]), 0, 1, [0, 3, 1], id="tie-csr-order-swapped"),
    # 3 is reached from 1 (dequeued first) although 2->3 has the lower edge row
    pytest.param(
        (5, [(0, 1), (0, 2), (2, 3), (1, 3), (3, 4)]), 0, 4, [0, 1, 3, 4], id="tie-queue-order"
    ),
    pytest.param((2, [(1, 0)]), 0, 1, None, id="against-direction"),
    pytest.param((2, [(1, 0)]), 1, 0, [1, 0], id="along-direction"),
    pytest.param((3, []), 2, 2, [2], id="self-without-edges"),
    pytest.param((2, [(0, 1), (1, 0)]), 0, 0, [0], id="self-on-cycle"),
    pytest.param((3, []), 0, 2, None, id="no-edges"),
    pytest.param(LOOPY, 0, 2, [0, 1, 2], id="loops-and-parallels"),
    pytest.param((5, [(3, 4), (2, 3), (1, 2), (0, 1)]), 0, 4, [0, 1, 2, 3, 4], id="chain"),
    pytest.param((5, [(3, 4), (2, 3), (1, 2), (0, 1)]), 4, 0, None, id="chain-backwards"),
]


@pytest.mark.parametrize("graph_def, source, target, expected", PATHS)
def test_shortest_path(graph_of, graph_def, source, target, expected):
    g, ids = graph_of(*graph_def)
    result = g.shortest_path(ids[source], ids[target])
    if expected is None:
        assert result is None
    else:
        assert result == [ids[r] for r in expected]


COMPONENTS = [
    pytest.param((5, [(3, 0), (1, 4)]), [[0, 3], [1, 4], [2]], id="ordered-by-lowest-row"),
    pytest.param((3, [(0, 1), (2, 0)]), [[0, 1, 2]], id="out-before-in"),
    pytest.param((4, [(0, 1), (1, 2), (0, 3)]), [[0, 1, 3, 2]], id="breadth-first-members"),
    pytest.param((3, [(2, 0), (1, 0)]), [[0, 2, 1]], id="in-neighbours-by-edge-row"),
    pytest.param((3, [(0, 2), (0, 1)]), [[0, 2, 1]], id="out-neighbours-by-edge-row"),
    pytest.param((4, [(3, 2), (2, 1), (1, 0)]), [[0, 1, 2, 3]], id="reverse-chain"),
    pytest.param((4, [(2, 3), (3, 2), (3, 3)]), [[0], [1], [2, 3]], id="isolated-first"),
    pytest.param((2, [(0, 0), (1, 1), (1, 1)]), [[0], [1]], id="self-loops"),
    pytest.param((3, []), [[0], [1], [2]], id="no-edges"),
    pytest.param((0, []), [], id="empty"),
]


@pytest.mark.parametrize("graph_def, expected", COMPONENTS)
def test_weakly_connected_components(graph_of, graph_def, expected):
    g, ids = graph_of(*graph_def)
    assert g.weakly_connected_components() == [[ids[r] for r in comp] for comp in expected]


DEGREES = [
    pytest.param(
        (3, [(0, 0), (0, 1), (0, 1), (2, 1)]), [3, 0, 1], [1, 3, 0], [4, 3, 1],
        id="self-loop-counts-twice-parallels-each",
    ),
    pytest.param((4, [(3, 0), (2, 0), (0, 1)]), [1, 0, 1, 1], [2, 1, 0, 0], [3, 1, 1, 1], id="row-order"),
    pytest.param((2, []), [0, 0], [0, 0], [0, 0], id="no-edges"),
    pytest.param((0, []), [], [], [], id="empty"),
]


@pytest.mark.parametrize("graph_def, out_deg, in_deg, deg", DEGREES)
def test_degrees(graph_of, graph_def, out_deg, in_deg, deg):
    g, _ = graph_of(*graph_def)
    assert g.out_degrees() == out_deg
    assert g.in_degrees() == in_deg
    assert g.degrees() == deg


def test_u64_components_are_ordered_by_row_not_by_id():
    g = build_from_ids([10, 20], [(0, 20, 10)], pa.uint64())
    assert g.weakly_connected_components() == [[10, 20]]
    g = build_from_ids([20, 10], [(5, 10, 20)], pa.uint64())
    assert g.weakly_connected_components() == [[20, 10]]


@pytest.mark.parametrize("identity", IDENTITIES)
def test_results_are_python_lists_of_the_graphs_id_kind(identity):
    g, ids = build_graph(identity, *DIAMOND)
    kind = str if identity == "str" else int
    for result in (
        g.bfs(ids[0]),
        g.dfs(ids[0], 1),
        g.reachable_nodes(ids[1]),
        g.shortest_path(ids[0], ids[3]),
        *g.weakly_connected_components(),
    ):
        assert_list_of(result, kind)
    for degrees in (g.degrees(), g.in_degrees(), g.out_degrees()):
        assert_list_of(degrees, int)


@pytest.mark.parametrize("identity", IDENTITIES)
def test_keyword_arguments(identity):
    g, ids = build_graph(identity, *DIAMOND)
    assert g.bfs(start=ids[0], max_depth=1) == [ids[0], ids[2], ids[1]]
    assert g.dfs(ids[0], max_depth=0) == [ids[0]]
    assert g.dfs(start=ids[0], max_depth=None) == [ids[r] for r in (0, 2, 3, 1)]
    assert g.reachable_nodes(start=ids[1]) == [ids[1], ids[3]]
    assert g.shortest_path(source=ids[0], target=ids[3]) == [ids[0], ids[2], ids[3]]
    assert g.shortest_path(target=ids[0], source=ids[3]) is None


# ---------------------------------------------------------------------------
# unknown ids and bad arguments


def _dense_graph():
    return build_from_ids([0, 1, 2], [(0, 0, 1), (1, 1, 2)], pa.uint64())


def _u64_graph():
    return build_from_ids([10, 20, 30], [(5, 10, 20), (6, 20, 30)], pa.uint64())


def _str_graph():
    # The numerals "0" and "1" are ids here; the integers 0 and 1 are not.
    return build_from_ids(["0", "1", "a"], [("e0", "0", "1"), ("e1", "1", "a")], pa.string())


def _empty_graph():
    return build_from_ids([], [], pa.uint64())


def _missing(shown):
    return f"node id {shown} is not present in the graph"


UNKNOWN_IDS = [
    # integer ids on integer graphs
    (_dense_graph, "bfs", (3,), _missing(3)),
    (_dense_graph, "bfs", (3, 0), _missing(3)),
    (_dense_graph, "dfs", (2**64 - 1,), _missing(2**64 - 1)),
    (_dense_graph, "reachable_nodes", (2**32,), _missing(2**32)),
    (_dense_graph, "shortest_path", (0, 3), _missing(3)),
    (_dense_graph, "shortest_path", (3, 4), _missing(3)),
    (_dense_graph, "shortest_path", (4, 2), _missing(4)),
    (_u64_graph, "bfs", (0,), _missing(0)),
    (_u64_graph, "dfs", (1, 2), _missing(1)),
    (_u64_graph, "reachable_nodes", (11,), _missing(11)),
    (_u64_graph, "shortest_path", (10, 2), _missing(2)),
    (_u64_graph, "shortest_path", (0, 10), _missing(0)),
    (_u64_graph, "shortest_path", (40, 50), _missing(40)),
    (_empty_graph, "bfs", (0,), _missing(0)),
    (_empty_graph, "shortest_path", (0, 0), _missing(0)),
    # string ids on integer graphs
    (_dense_graph, "bfs", ("0",), _missing('"0"')),
    (_dense_graph, "dfs", ("1", 1), _missing('"1"')),
    (_u64_graph, "reachable_nodes", ("10",), _missing('"10"')),
    (_dense_graph, "shortest_path", (0, "1"), _missing('"1"')),
    (_dense_graph, "shortest_path", ("0", 1), _missing('"0"')),
    (_dense_graph, "shortest_path", (7, "1"), _missing(7)),
    # integer ids on string graphs
    (_str_graph, "bfs", (3,), _missing(3)),
    (_str_graph, "bfs", (1,), _missing(1)),
    (_str_graph, "dfs", (0, 2), _missing(0)),
    (_str_graph, "reachable_nodes", (1,), _missing(1)),
    (_str_graph, "shortest_path", (0, 1), _missing(0)),
    (_str_graph, "shortest_path", ("0", 1), _missing(1)),
    # string ids on string graphs
    (_str_graph, "bfs", ("b",), _missing('"b"')),
    (_str_graph, "dfs", ("A",), _missing('"A"')),
    (_str_graph, "bfs", ("",), _missing('""')),
    (_str_graph, "reachable_nodes", ('q"x\\y',), _missing('"q\\"x\\\\y"')),
    (_str_graph, "shortest_path", ("0", "zz"), _missing('"zz"')),
    (_str_graph, "shortest_path", ("zz", "yy"), _missing('"zz"')),
    (_str_graph, "shortest_path", ("yy", "a"), _missing('"yy"')),
]


@pytest.mark.parametrize("make, method, args, message", UNKNOWN_IDS)
def test_unknown_ids_raise_value_error(make, method, args, message):
    g = make()
    with pytest.raises(ValueError) as excinfo:
        getattr(g, method)(*args)
    assert str(excinfo.value) == message


def test_numeral_strings_are_not_integers():
    """The lookups that fail above succeed with the matching id kind."""
    g = _str_graph()
    assert g.bfs("1") == ["1", "a"]
    assert g.shortest_path("0", "a") == ["0", "1", "a"]
    g = _dense_graph()
    assert g.bfs(1) == [1, 2]
    g = _u64_graph()
    assert g.reachable_nodes(10) == [10, 20, 30]


@pytest.mark.parametrize(
    "method, args, argument",
    [
        ("bfs", (-1,), "start"),
        ("dfs", (2**64,), "start"),
        ("reachable_nodes", (1.5,), "start"),
        ("bfs", (None,), "start"),
        ("shortest_path", (b"0", 0), "source"),
        ("shortest_path", (0, -5), "target"),
    ],
)
def test_id_arguments_of_the_wrong_type(method, args, argument):
    g = _dense_graph()
    with pytest.raises(TypeError) as excinfo:
        getattr(g, method)(*args)
    assert str(excinfo.value) == f"argument '{argument}': graph IDs must be int or str"


@pytest.mark.parametrize("method", ["bfs", "dfs"])
def test_max_depth_must_be_a_non_negative_int(method):
    g = _dense_graph()
    for bad in ("2", 1.0):
        with pytest.raises(TypeError, match="^argument 'max_depth': "):
            getattr(g, method)(0, bad)
    with pytest.raises(OverflowError, match="^argument 'max_depth': "):
        getattr(g, method)(0, -1)


# ---------------------------------------------------------------------------
# randomized comparison with the reference model


def random_graph(seed: int, n: int):
    """A sparse random multigraph with a few planted special nodes.

    Rows n-1 .. n-4 are: isolated, two self-loops only, a sink and a source.
    The random part has parallel edges, self-loops and several components.
    """
    rng = random.Random(seed)
    core = n - 4
    edges = [(rng.randrange(core), rng.randrange(core)) for _ in range(int(core * 1.4))]
    edges += [(v, v) for v in rng.sample(range(core), 60)]
    edges += rng.sample(edges, 150)  # parallel copies
    sink, source, loops = n - 3, n - 4, n - 2
    edges += [(rng.randrange(core), sink) for _ in range(5)]
    edges += [(source, rng.randrange(core)) for _ in range(5)]
    edges += [(loops, loops), (loops, loops)]
    rng.shuffle(edges)
    return edges


class RandomCase:
    seed = 0x7A2D
    n = 2500

    def __init__(self):
        self.endpoints = random_graph(self.seed, self.n)
        self.ref = ReferenceGraph(self.n, self.endpoints)
        rng = random.Random(self.seed + 1)
        out_deg = self.ref.out_degrees()
        hub = max(range(self.n), key=lambda v: out_deg[v])
        widest = max(range(0, self.n - 4, 97), key=lambda v: len(self.ref.bfs(v)))
        self.starts = [0, hub, widest, *rng.sample(range(self.n - 4), 4), *range(self.n - 4, self.n)]
        self.depths = [None, 0, 1, 2, 3, 6, 12]
        reach = self.ref.bfs(widest)
        self.pairs = [(rng.randrange(self.n), rng.randrange(self.n)) for _ in range(25)]
        self.pairs += [(widest, t) for t in rng.sample(reach, 15)]
        self.pairs += [(widest, widest), (self.n - 1, self.n - 1), (self.n - 1, 0), (0, self.n - 1)]
        self.pairs += [(self.n - 4, self.n - 3), (self.n - 3, self.n - 4)]


@pytest.fixture(scope="module")
def random_case():
    case = RandomCase()
    # The comparison is only worth something if the graph is varied enough.
    components = case.ref.weakly_connected_components()
    assert len(components) > 20 and max(map(len, components)) > case.n // 2
    assert max(len(case.ref.bfs(s)) for s in case.starts) > 1000
    paths = [case.ref.shortest_path(s, t) for s, t in case.pairs]
    assert any(p is None for p in paths) and max(len(p or []) for p in paths) >= 6
    return case


@pytest.fixture(scope="module", params=IDENTITIES)
def random_graph_under_test(request, random_case):
    g, ids = build_graph(request.param, random_case.n, random_case.endpoints)
    return g, ids, random_case


def test_random_walks_match_reference(random_graph_under_test):
    g, ids, case = random_graph_under_test
    for start in case.starts:
        for depth in case.depths:
            for method in ("bfs", "dfs"):
                expected = [ids[r] for r in getattr(case.ref, method)(start, depth)]
                assert getattr(g, method)(ids[start], depth) == expected, (
                    f"{method}(row {start}, max_depth={depth})"
                )
        expected = [ids[r] for r in case.ref.bfs(start)]
        assert g.reachable_nodes(ids[start]) == expected, f"reachable_nodes(row {start})"


def test_random_shortest_paths_match_reference(random_graph_under_test):
    g, ids, case = random_graph_under_test
    for source, target in case.pairs:
        path = case.ref.shortest_path(source, target)
        expected = None if path is None else [ids[r] for r in path]
        assert g.shortest_path(ids[source], ids[target]) == expected, (
            f"shortest_path(row {source}, row {target})"
        )


def test_random_components_match_reference(random_graph_under_test):
    g, ids, case = random_graph_under_test
    expected = [[ids[r] for r in comp] for comp in case.ref.weakly_connected_components()]
    assert g.weakly_connected_components() == expected


def test_random_degrees_match_reference(random_graph_under_test):
    g, _, case = random_graph_under_test
    assert g.out_degrees() == case.ref.out_degrees()
    assert g.in_degrees() == case.ref.in_degrees()
    assert g.degrees() == case.ref.degrees()


# ---------------------------------------------------------------------------
# queries leave the graph as it was


@pytest.mark.parametrize(
    "order",
    [
        ("degrees", "in_degrees", "out_degrees", "weakly_connected_components"),
        ("in_degrees", "degrees", "weakly_connected_components", "out_degrees"),
        ("out_degrees", "weakly_connected_components", "degrees", "in_degrees"),
        ("weakly_connected_components", "in_degrees", "out_degrees", "degrees"),
    ],
)
@pytest.mark.parametrize("identity", IDENTITIES)
def test_lazily_built_results_do_not_depend_on_call_order(identity, order):
    endpoints = random_graph(seed=11, n=300)
    ref = ReferenceGraph(300, endpoints)
    g, ids = build_graph(identity, 300, endpoints)
    for method in order + order:
        expected = getattr(ref, method)()
        if method == "weakly_connected_components":
            expected = [[ids[r] for r in comp] for comp in expected]
        assert getattr(g, method)() == expected, method


@pytest.mark.parametrize("identity", IDENTITIES)
def test_queries_leave_the_graph_unchanged(identity):
    endpoints = random_graph(seed=5, n=400)
    g, ids = build_graph(identity, 400, endpoints)

    def run_all():
        return [
            g.degrees(),
            g.bfs(ids[0]),
            g.dfs(ids[1], 2),
            g.reachable_nodes(ids[2]),
            g.shortest_path(ids[0], ids[3]),
            g.weakly_connected_components(),
            g.in_degrees(),
            g.out_degrees(),
            g.bfs(ids[0], 3),
            g.dfs(ids[0]),
        ]

    first = run_all()
    assert run_all() == first
    assert run_all() == first


@pytest.mark.parametrize("identity", IDENTITIES)
def test_returned_lists_are_independent_copies(identity):
    g, ids = build_graph(identity, *DIAMOND)
    for method in ("degrees", "in_degrees", "out_degrees", "weakly_connected_components"):
        first = getattr(g, method)()
        snapshot = [list(x) if isinstance(x, list) else x for x in first]
        first.append(first[0])
        first[0] = None
        assert getattr(g, method)() == snapshot, method
    walk = g.bfs(ids[0])
    walk.clear()
    assert g.bfs(ids[0]) == [ids[r] for r in (0, 2, 1, 3)]
