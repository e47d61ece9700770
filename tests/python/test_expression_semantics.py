"""Where a kernel expression once gave a plausible wrong answer: integers
compared through doubles, list.slice without a length, regular-expression
patterns matched literally, misspelt state slots, NumPy scalars, and errors
that did not say where they happened."""

import sys
import warnings

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from _tarnwick import Kernel, Traversal
from conftest import make_graph

TRUE = pl.lit(True)


def states(graph, kernel, starts=(0,), **kwargs):
    result = graph.search(Traversal(kernel, list(starts), max_depth=1, strategy="bfs", parallel=False, **kwargs))
    return {tuple(p.nodes): p.state for p in result.paths}


# ---------------------------------------------------------------------------
# Exact integers


@pytest.fixture(scope="module")
def near_2_60():
    """Node 0 pointing at three nodes whose ids differ only below the double's precision."""
    ids = [0, 2**60, 2**60 + 1, 2**60 + 2]
    return make_graph(ids, [(0, i) for i in ids[1:]],
                      edge_columns={"w": pa.array([2**60, 2**60 + 1, 2**60 + 2], pa.int64()),
                                    "l": pa.array([[2**53, 2**53 + 1]] * 3, pa.list_(pa.int64()))})


@pytest.mark.parametrize("stop", [
    pl.col("dest.id") == 2**60 + 1,                 # id column, compiled program
    pl.col("edge.w") == 2**60 + 1,                  # payload column against a literal, read in place
    pl.lit(2**60 + 1) == pl.col("edge.w"),
    (pl.col("edge.w") >= 2**60 + 1) & (pl.col("edge.w") <= 2**60 + 1),
    pl.col("dest.id") + 1 == 2**60 + 2,                  # computed first
], ids=["dest_id", "column_literal", "literal_column", "range", "computed"])
def test_large_integer_comparisons_are_exact(near_2_60, stop):
    found = states(near_2_60, Kernel(TRUE, {}, stop, {}))
    assert list(found) == [(0, 2**60 + 1)]


@pytest.mark.parametrize("expr, expected", [
    (pl.col("edge.l").list.max(), 2**53 + 1),
    (pl.col("edge.l").list.arg_max(), 1),
    (pl.col("edge.l").list.n_unique(), 2),
    (pl.col("edge.l").list.unique(), [2**53, 2**53 + 1]),
    (pl.col("edge.l").list.sort(descending=True), [2**53 + 1, 2**53]),
    (pl.col("edge.l").list.contains(2**53 + 2), False),
    (pl.col("edge.l").list.count_matches(2**53 + 1), 1),
    (pl.col("edge.l").list.set_difference(pl.lit([2**53])), [2**53 + 1]),
    # integer against float still goes through the float
    (pl.col("edge.l").list.get(1) == float(2**53), True),
], ids=["max", "arg_max", "n_unique", "unique", "sort", "contains", "count_matches", "set_difference",
        "float"])
def test_list_operations_tell_large_integers_apart(near_2_60, expr, expected):
    found = states(near_2_60, Kernel(TRUE, {"v": expr}, TRUE, {}))
    assert {s["v"] == expected for s in found.values()} == {True}


# ---------------------------------------------------------------------------
# list.slice without a length


@pytest.mark.parametrize("expr, expected", [
    (pl.col("edge.l").list.slice(1), [2, 3]),
    (pl.col("edge.l").list.slice(-1), [3]),
    (pl.col("edge.l").list.slice(5), []),
    (pl.col("edge.l").list.slice(0, None), [1, 2, 3]),
    (pl.col("edge.l").list.tail(2), [2, 3]),
])
def test_slice_without_length_runs_to_the_end(expr, expected):
    g = make_graph([0, 1], [(0, 1)], edge_columns={"l": pa.array([[1, 2, 3]], pa.list_(pa.int64()))})
    assert states(g, Kernel(TRUE, {"v": expr}, TRUE, {}))[(0, 1)]["v"] == expected


def test_slice_length_that_evaluates_to_null_still_fails():
    g = make_graph([0, 1], [(0, 1)], edge_columns={"l": pa.array([[1, 2, 3]], pa.list_(pa.int64())),
                                                   "n": pa.array([None], pa.int64())})
    with pytest.raises(RuntimeError) as exc:
        states(g, Kernel(TRUE, {"v": pl.col("edge.l").list.slice(1, pl.col("edge.n"))}, TRUE, {}))
    assert str(exc.value) == "expected integer"


# ---------------------------------------------------------------------------
# str.contains patterns


@pytest.mark.parametrize("pattern", [".", "^a", "a$", "a*", "a+", "a?", "(a)", "[a]", "a{2}", "a|b", "\\d"])
def test_regex_pattern_is_refused_when_the_kernel_is_built(pattern):
    with pytest.raises(ValueError) as exc:
        Kernel(pl.col("edge.name").str.contains(pattern), {}, TRUE, {})
    assert str(exc.value).startswith("invalid visit expression: str.contains pattern ")
    assert "literal=True" in str(exc.value)


def test_regex_refusal_message():
    with pytest.raises(ValueError) as exc:
        Kernel(TRUE, {"m": pl.col("edge.name").str.contains("^a")}, TRUE, {})
    assert str(exc.value) == (
        'invalid next_state expression: str.contains pattern "^a" is read by Polars as a regular expression, '
        "which kernels do not support; pass literal=True for a literal match")


def test_patterns_that_mean_the_same_either_way_are_accepted():
    g = make_graph([0, 1, 2], [(0, 1), (0, 2)], edge_columns={"name": pa.array(["a.b", "ab"])})
    literal = Kernel(TRUE, {}, pl.col("edge.name").str.contains(".", literal=True), {})
    plain = Kernel(TRUE, {}, pl.col("edge.name").str.contains("a"), {})
    from_column = Kernel(TRUE, {}, pl.col("edge.name").str.contains(pl.col("edge.name")), {})
    assert list(states(g, literal)) == [(0, 1)]
    assert list(states(g, plain)) == [(0, 1), (0, 2)]
    assert list(states(g, from_column)) == [(0, 1), (0, 2)]


# ---------------------------------------------------------------------------
# State slots that nothing defines


def test_misspelt_state_slot_warns_and_reads_null():
    with pytest.warns(UserWarning) as record:
        k = Kernel(pl.col("state.totl") < 5, {"total": pl.col("state.total") + 1}, pl.col("state.totl").is_null(),
                   {"total": 0, "hops": 0})
    assert len(record) == 1  # one warning per slot, however often it is read
    message = str(record[0].message)
    assert '"totl"' in message and '"hops", "total"' in message
    g = make_graph([0, 1], [(0, 1)])
    assert list(states(g, k)) == []  # visit reads Null: no edge passes


def test_defined_slots_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Kernel(pl.col("state.a") < 5, {"b": pl.col("state.b") + 1}, pl.col("state.b") > 0, {"a": 0})


def test_warnings_as_errors_refuse_the_kernel():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="defines no state slots"):
            Kernel(pl.col("state.x").is_null(), {}, TRUE, {})


# ---------------------------------------------------------------------------
# NumPy scalars in initial_state


@pytest.mark.parametrize("value, expected", [
    (np.bool_(True), "Bool(true)"),
    (np.bool_(False), "Bool(false)"),
    (np.int8(-3), "I64(-3)"),
    (np.int64(5), "I64(5)"),
    (np.uint8(7), "U64(7)"),
    (np.uint64(2**64 - 1), "U64(18446744073709551615)"),
    (np.float32(0.5), "F64(0.5)"),
    (np.float64(-2.5), "F64(-2.5)"),
    ([np.int32(1), np.bool_(False)], "List([I64(1), Bool(false)])"),
])
def test_numpy_scalars_convert_by_kind(value, expected):
    g = make_graph([0, 1], [(0, 1)])
    k = Kernel(pl.col("state.x"), {}, TRUE, {"x": value})
    if expected.startswith("Bool"):
        assert bool(states(g, k)) == (expected == "Bool(true)")
    else:
        with pytest.raises(RuntimeError) as exc:
            states(g, k)
        assert str(exc.value) == f"expected boolean expression, got {expected}"


def test_numpy_complex_is_refused():
    with pytest.raises(TypeError, match="cannot convert complex64 to DSL value"):
        Kernel(TRUE, {}, TRUE, {"x": np.complex64(1)})


# ---------------------------------------------------------------------------
# Errors say where they happened


@pytest.fixture(scope="module")
def three_edges():
    return make_graph([5, 6, 7], [(5, 6), (6, 7), (5, 7)], edge_ids=[50, 60, 70],
                      edge_columns={"l": pa.array([[1], [2], None], pa.list_(pa.int64())),
                                    "n": pa.array([0, None, 1], pa.int64())})


@pytest.mark.parametrize("kernel, message, where", [
    (Kernel(pl.col("edge.n") % 2 == 0, {}, TRUE, {}), "expected integer",
     'in the visit expression: ((col("edge.n") % 2) == 0)'),
    (Kernel(TRUE, {"x": pl.col("edge.l").list.get(pl.col("edge.n"))}, TRUE, {}), "expected integer",
     'in the next_state expression for slot "x": col("edge.l").list.get(col("edge.n"))'),
    (Kernel(TRUE, {}, pl.col("edge.n"), {}), "expected boolean expression, got I64(0)",
     'in the stop expression: col("edge.n")'),
], ids=["visit", "next_state", "stop"])
@pytest.mark.parametrize("strategy, parallel", [("dfs", False), ("bfs", True)])
def test_evaluation_errors_carry_notes(three_edges, kernel, message, where, strategy, parallel):
    with pytest.raises(RuntimeError) as exc:
        three_edges.search(Traversal(kernel, [5, 6], strategy=strategy, parallel=parallel))
    assert str(exc.value) == message  # the text is unchanged
    assert type(exc.value) is RuntimeError
    notes = exc.value.__notes__
    assert notes[0] == where
    assert notes[1] in ("at edge 50 from node 5 to node 6", "at edge 60 from node 6 to node 7",
                        "at edge 70 from node 5 to node 7")


def test_notes_name_string_ids_and_show_in_tracebacks():
    g = make_graph(["a", "b"], [("a", "b")], edge_columns={"n": pa.array([None], pa.int64())})
    with pytest.raises(RuntimeError) as exc:
        g.search(Traversal(Kernel(pl.col("edge.n") % 2 == 0, {}, TRUE, {}), ["a"]))
    assert exc.value.__notes__[1] == 'at edge "e0" from node "a" to node "b"'
    import traceback
    text = "".join(traceback.format_exception(exc.value))
    assert 'at edge "e0" from node "a" to node "b"' in text


def test_long_expressions_are_cut_in_notes():
    g = make_graph([0, 1], [(0, 1)], edge_columns={"n": pa.array([None], pa.int64())})
    long_expr = pl.col("edge.n")
    for k in range(60):
        long_expr = long_expr + k
    with pytest.raises(RuntimeError) as exc:
        g.search(Traversal(Kernel(TRUE, {"x": long_expr % 3}, TRUE, {}), [0]))
    note = exc.value.__notes__[0]
    assert note.endswith("...") and len(note) < 260


def test_binding_errors_have_no_notes():
    g = make_graph([0, 1], [(0, 1)])
    with pytest.raises(RuntimeError) as exc:
        g.search(Traversal(Kernel(pl.col("edge.w") > 0, {}, TRUE, {}), [0]))
    assert str(exc.value) == 'column "w" is missing'
    assert not hasattr(exc.value, "__notes__")
