"""The plug-in example (examples/plugin): an extension module built with
tarnwick_add_extension that carries the engine, the Python classes and
kernels of its own. Also the parameter conversion, seen through its
params_echo kernel, which shows the JSON a builder receives."""

import importlib.util
import json
import os
from pathlib import Path

import pyarrow as pa
import pytest

import _tarnwick
from conftest import graph_tables

PATH_FILE = "tarnwick_plugin_module.txt"
ROOT = Path(__file__).resolve().parents[2]


def plugin_path():
    """The example module of the build that made the _tarnwick under test:
    beside it for builds run from their tree (PYTHONPATH=build/dev), else in
    the tree the installed module was built in (make build: build/release)."""
    here = Path(_tarnwick.__file__).resolve().parent
    for build in [here, ROOT / "build" / "release", ROOT / "build" / "dev"]:
        record = build / PATH_FILE
        if record.is_file():
            path = Path(record.read_text().strip())
            if path.is_file():
                return path
    return None


@pytest.fixture(scope="module")
def plugin():
    path = plugin_path()
    if path is None:
        pytest.skip(f"no {PATH_FILE} in a build tree: the example is built with -DTW_BUILD_TESTS=ON")
    name = path.name.split(".")[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def kinds_graph(module):
    # 0 -road-> 1 -road-> 2 -rail-> 3, 0 -rail-> 2
    return module.Graph(*graph_tables(range(4), [(0, 1), (1, 2), (2, 3), (0, 2)],
                                      edge_columns={"kind": pa.array(["road", "road", "rail", "rail"]),
                                                    "w": pa.array([1, 1, 1, 1])}))


def test_the_example_module_has_the_classes_and_its_kernels(plugin):
    assert plugin.__name__ == "tarnwick_example_plugin"
    g = kinds_graph(plugin)
    assert g.node_count == 4
    res = g.search_kernel("edge_kind", {"kind_col": "kind", "kind": "road", "hops": 2}, [0, 1])
    assert [p.nodes for p in res.paths] == [[0, 1, 2]]
    assert res.paths[0].state == {"hops": 2}
    res = g.search_kernel("hop_count", {"hops": 2}, [0], strategy="bfs")
    assert [p.nodes for p in res.paths] == [[0, 1, 2], [0, 2, 3]]
    # The built-in kernels are there too.
    res = g.search_kernel("weighted_budget", {"weight_col": "w", "budget": 2, "target": 3}, [0])
    assert [p.nodes for p in res.paths] == [[0, 2, 3]]


def test_the_example_kernels_errors(plugin):
    g = kinds_graph(plugin)
    with pytest.raises(ValueError, match="^hop_count: missing u64 param 'hops'$"):
        g.search_kernel("hop_count", {}, [0])
    with pytest.raises(ValueError, match="^edge_kind: 'kind_col' and 'kind' must be strings$"):
        g.search_kernel("edge_kind", {"hops": 1}, [0])


def test_both_modules_live_side_by_side(plugin):
    # Each module has its own classes and registrations.
    assert plugin.Graph is not _tarnwick.Graph
    g = _tarnwick.Graph(*graph_tables(range(2), [(0, 1)]))
    with pytest.raises(ValueError, match='unknown kernel "hop_count"'):
        g.search_kernel("hop_count", {"hops": 1}, [0])


def echo(plugin, params):
    g = plugin.Graph(*graph_tables(range(2), [(0, 1)]))
    (path,) = g.search_kernel("params_echo", params, [0]).paths
    return path.state["params"]


@pytest.mark.parametrize("params, text", [
    ({"b": 1, "a": 2.5}, '{"a":2.5,"b":1}'),         # keys sorted, not in insertion order
    ({"a": -1, "b": 1, "c": 2**70}, '{"a":-1,"b":1,"c":1.1805916207174113e+21}'),
    ({"a": 2**64 - 1, "b": -(2**63)}, '{"a":18446744073709551615,"b":-9223372036854775808}'),
    ({"x": [None, True, "s", {"z": 0, "y": []}]}, '{"x":[null,true,"s",{"y":[],"z":0}]}'),
    ({"é": 1, "Z": 2, "a": 3}, '{"Z":2,"a":3,"é":1}'),  # byte-wise order
    ([1, 2.0], "[1,2.0]"),
    (None, "null"),
])
def test_params_reach_the_builder_as_json(plugin, params, text):
    assert echo(plugin, params) == text


def test_int_kinds_stay_distinct(plugin):
    # 1 unsigned, -1 signed, 2**70 double: visible in how they print.
    assert json.loads(echo(plugin, {"u": 1, "s": -1, "d": 2**70})) == {"u": 1, "s": -1, "d": float(2**70)}
    assert echo(plugin, {"f": 5.0}) == '{"f":5.0}'
