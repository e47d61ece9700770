"""Random expressions evaluated by a kernel and by Polars must agree, or
differ only as a rule of polars_oracle.RULES says; docs/expressions.md shows
the same table."""

import collections
import pathlib
import warnings

import pyarrow as pa
import pytest

from _tarnwick import Graph, Kernel, Traversal
from conftest import one_batch
import polars_oracle as oracle

EXPRESSIONS = 2000
SEED = 20261213
TRUE = '{"Literal":{"Scalar":{"Boolean":true}}}'
DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "expressions.md"


@pytest.fixture(scope="module")
def star():
    """Node 0 with one edge per table row: edge k goes to node k + 1."""
    n = oracle.ROWS
    nodes = one_batch({"id": pa.array(range(n + 1), pa.uint64())})
    edges = one_batch({"id": pa.array(range(n), pa.uint64()), "src": pa.array([0] * n, pa.uint64()),
                       "dest": pa.array(range(1, n + 1), pa.uint64()), **oracle.arrow_columns()})
    return Graph(nodes, edges)


def row_visit(k):
    return f'{{"BinaryExpr":{{"left":{{"Column":"edge.id"}},"op":"Eq","right":{{"Literal":{{"Dyn":{{"Int":{k}}}}}}}}}}}'


def kernel_answers(graph, text):
    """The kernel's value of the expression (JSON text) for every row; a
    kernel refused when it is built fails on every row."""
    try:
        Kernel(TRUE, {"v": text}, TRUE, {})
    except ValueError as exc:
        return [oracle.Err(str(exc))] * oracle.ROWS

    def run(visit):
        t = Traversal(Kernel(visit, {"v": text}, TRUE, {}), [0],
                      max_depth=1, strategy="bfs", parallel=False)
        return {p.edges[0]: p.state["v"] for p in graph.search(t).paths}
    try:
        found = run(TRUE)
        return [found[k] for k in range(oracle.ROWS)]
    except RuntimeError:
        pass
    answers = []
    for k in range(oracle.ROWS):  # one row failed: find which
        try:
            answers.append(run(row_visit(k))[k])
        except RuntimeError as exc:
            answers.append(oracle.Err(str(exc)))
    return answers


def polars_answers(frame, expr):
    try:
        values = frame.select(expr.alias("v"))["v"].to_list()
        return values * oracle.ROWS if len(values) == 1 else values  # an expression of literals only
    except Exception as exc:  # whatever Polars refuses, it refuses for the whole column
        return [oracle.Err(f"{type(exc).__name__}: {exc}")] * oracle.ROWS


def test_kernel_agrees_with_polars_up_to_the_rules(star):
    frame = oracle.polars_frame()
    gen = oracle.Gen(SEED)
    unexplained = []
    used = collections.Counter()
    compared = 0
    for _ in range(EXPRESSIONS):
        expr, features = gen.expr()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # Polars' advice on comparisons with None
            text = expr.meta.serialize(format="json")
        ours = kernel_answers(star, text)
        theirs = polars_answers(frame, expr)
        for row, (a, b) in enumerate(zip(ours, theirs)):
            compared += 1
            if oracle.same(a, b):
                continue
            rule = oracle.explain(features, a, b)
            if rule is None:
                unexplained.append(f"{expr} row {row}: kernel {a!r}, Polars {b!r}")
            else:
                used[rule] += 1
    assert compared == EXPRESSIONS * oracle.ROWS
    assert not unexplained, f"{len(unexplained)} unexplained differences:\n" + "\n".join(unexplained[:30])


def test_documentation_shows_the_rules():
    assert oracle.markdown() in DOC.read_text()
