"""The `Kernel` class: argument conversion, the order of its checks, value
conversion of initial states, and every construct of the expression language
as the pinned Polars serializes it."""

import json
import os
import subprocess
import sys
import threading
import warnings

import polars as pl
import pytest

import _tarnwick
from _tarnwick import Kernel
from conftest import make_graph
import polars_exprs

TRUE = '{"Literal":{"Scalar":{"Boolean":true}}}'
FALSE = '{"Literal":{"Scalar":{"Boolean":false}}}'


class FakeExpr:
    """Quacks like a Polars expression: `meta.serialize(format=...)`."""

    def __init__(self, result=TRUE, log=None, name=None, on_serialize=None):
        self.meta = self
        self._result = result
        self._log = log
        self._name = name
        self._on_serialize = on_serialize

    def serialize(self, **kwargs):
        if self._log is not None:
            self._log.append((self._name, kwargs))
        if self._on_serialize:
            self._on_serialize()
        return self._result


def kernel(visit=TRUE, next_state=None, stop=TRUE, initial_state=None):
    return Kernel(visit, {} if next_state is None else next_state, stop,
                  {} if initial_state is None else initial_state)


# ---------------------------------------------------------------------------
# Surface


def test_signature_and_no_members():
    assert Kernel.__text_signature__ == "(visit, next_state, stop, initial_state)"
    assert not Kernel.__doc__  # the signature only, no prose
    assert [n for n in dir(Kernel) if not n.startswith("_")] == []


def test_accepts_keywords_and_real_polars_expressions():
    k = Kernel(initial_state={"n": 0}, stop=pl.col("state.n") >= 3,
               next_state={"n": pl.col("state.n") + 1}, visit=pl.col("edge.w") < 5)
    assert isinstance(k, Kernel)
    with pytest.raises(TypeError):
        Kernel(TRUE, {}, TRUE)  # initial_state missing


def test_str_visit_needs_no_polars():
    code = ("import sys, _tarnwick\n"
            f"_tarnwick.Kernel({TRUE!r}, {{'a': {FALSE!r}}}, {TRUE!r}, {{'a': 1}})\n"
            "assert 'polars' not in sys.modules, 'polars was imported'\n")
    env = dict(os.environ)
    module_dir = os.path.dirname(_tarnwick.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    subprocess.run([sys.executable, "-c", code], env=env, check=True, timeout=120)


def test_kernel_is_bound_to_its_creating_thread():
    traversal = getattr(_tarnwick, "Traversal", None)
    if traversal is None:
        pytest.skip("Traversal is not built yet")
    made = {}
    thread = threading.Thread(target=lambda: made.update(k=kernel()))
    thread.start()
    thread.join()
    with pytest.raises(Exception) as exc:
        traversal(made["k"], [0])
    assert str(exc.value).endswith("unsendable, but sent to another thread")


# ---------------------------------------------------------------------------
# Argument checks, in the order the constructor makes them


class Meta:
    def __init__(self, exc):
        self._exc = exc

    @property
    def meta(self):
        raise self._exc


NOT_EXPR = "expected a Polars Expr or serialized Polars expression JSON"


@pytest.mark.parametrize("args, message", [
    # dict checks come first, next_state before initial_state, before anything else
    ((5, [], 5, []), "argument 'next_state'"),
    ((5, {}, 5, []), "argument 'initial_state'"),
    ((5, {1: TRUE}, 5, {2: 0}), "next_state keys must be strings"),
    ((5, {"a": TRUE}, 5, {2: 0}), "initial_state keys must be strings"),
    ((5, {"a": 5}, TRUE, {}), NOT_EXPR),  # a next_state value before visit
    ((TRUE, {}, TRUE, {"a": (1,)}), "cannot convert tuple to DSL value"),
    ((5, {}, TRUE, {"a": (1,)}), "cannot convert tuple to DSL value"),  # initial_state before visit
    ((5, {}, TRUE, {}), NOT_EXPR),
    ((TRUE, {}, None, {}), NOT_EXPR),
    ((Meta(AttributeError("no")), {}, TRUE, {}), NOT_EXPR),
    ((Meta(RuntimeError("broken property")), {}, TRUE, {}), NOT_EXPR),
    ((FakeExpr(result=b"{}"), {}, TRUE, {}), "'bytes' object cannot be converted to 'str'"),
    ((FakeExpr(result=None), {}, TRUE, {}), "'NoneType' object cannot be converted to 'str'"),
], ids=["next_state_not_dict", "initial_state_not_dict", "next_state_key", "initial_state_key",
        "next_state_value", "initial_value", "initial_value_before_visit", "visit_int", "stop_none",
        "meta_missing", "meta_raises", "serialize_bytes", "serialize_none"])
def test_argument_errors(args, message):
    with pytest.raises(TypeError) as exc:
        Kernel(*args)
    assert str(exc.value).startswith(message)


def test_serialize_is_called_with_format_json_in_argument_order():
    log = []
    Kernel(FakeExpr(log=log, name="visit"),
           {"b": FakeExpr(log=log, name="b"), "a": FakeExpr(log=log, name="a")},
           FakeExpr(log=log, name="stop"), {})
    assert log == [("b", {"format": "json"}), ("a", {"format": "json"}),
                   ("visit", {"format": "json"}), ("stop", {"format": "json"})]


def test_serialize_exception_propagates_unchanged():
    class Boom(Exception):
        pass

    def boom():
        raise Boom("from serialize")

    with pytest.raises(Boom, match="from serialize"):
        kernel(visit=FakeExpr(on_serialize=boom))


def test_dict_changed_during_conversion_is_refused():
    next_state = {}
    next_state["a"] = FakeExpr(on_serialize=lambda: next_state.update(b=TRUE))
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        kernel(next_state=next_state)


# ---------------------------------------------------------------------------
# Expression JSON errors: which expression failed, over the parser's message


@pytest.mark.parametrize("visit, next_state, stop, message", [
    ('{"Column": "node.x"}', {"a": "[1"}, "nope",
     'invalid visit expression: unknown column scope "node" in "node.x"'),
    (TRUE, {"a": TRUE, "b": '"element"'}, "nope",
     "invalid next_state expression: expected expression object"),
    (TRUE, {"a": TRUE}, '{"Column": "x"}', 'invalid stop expression: column "x" must use scope.field'),
], ids=["visit_first", "next_state_before_stop", "stop"])
def test_expression_errors_name_the_expression(visit, next_state, stop, message):
    with pytest.raises(ValueError) as exc:
        Kernel(visit, next_state, stop, {})
    assert str(exc.value) == message


def test_json_syntax_error_is_a_value_error():
    with pytest.raises(ValueError, match="^invalid visit expression: .+"):
        kernel(visit='{"Column": ')


# ---------------------------------------------------------------------------
# Initial state values. The kind of a converted value shows in the message of
# a search whose visit expression reads the slot and is not boolean.


class IntLike:
    def __index__(self):
        return 7


class StrKeyDict(dict):
    pass


class ItemList(list):
    pass


@pytest.mark.parametrize("value, debug", [
    (5, "U64(5)"),
    (0, "U64(0)"),
    (2**64 - 1, "U64(18446744073709551615)"),
    (-5, "I64(-5)"),
    (-(2**63), "I64(-9223372036854775808)"),
    (2**64, "F64("),  # too large for both integer kinds; the digits are the renderer's
    (-(2**63) - 1, "F64("),
    (5.0, "F64(5.0)"),
    (float("nan"), "F64(NaN)"),
    (float("-inf"), "F64(-inf)"),
    (IntLike(), "U64(7)"),
    ("a\"b", 'Str("a\\"b")'),
    ([1, None, -1, "x"], 'List([U64(1), Null, I64(-1), Str("x")])'),
    (ItemList([True]), "List([Bool(true)])"),
    ({"b": 1, "a": {"z": [], "y": 2.5}},
     'Struct([("b", U64(1)), ("a", Struct([("z", List([])), ("y", F64(2.5))]))])'),
    (StrKeyDict(k=False), 'Struct([("k", Bool(false))])'),
], ids=lambda v: type(v).__name__)
def test_initial_values_convert_by_kind(value, debug):
    traversal = getattr(_tarnwick, "Traversal", None)
    if traversal is None:
        pytest.skip("Traversal is not built yet")
    g = make_graph([0, 1], [(0, 1)])
    k = Kernel(pl.col("state.x"), {}, pl.lit(True), {"x": value})
    with pytest.raises(RuntimeError) as exc:
        g.search(traversal(k, [0]))
    message = f"expected boolean expression, got {debug}"
    if debug.endswith("("):
        assert str(exc.value).startswith(message)
    else:
        assert str(exc.value) == message


@pytest.mark.parametrize("value, found", [(None, True), (True, False)], ids=["None", "True"])
def test_initial_none_and_bool(value, found):
    traversal = getattr(_tarnwick, "Traversal", None)
    if traversal is None:
        pytest.skip("Traversal is not built yet")
    g = make_graph([0, 1], [(0, 1)])
    visit = pl.col("state.x").is_null() if value is None else ~pl.col("state.x")
    k = Kernel(visit, {}, pl.lit(True), {"x": value})
    assert (len(g.search(traversal(k, [0])).paths) == 1) == found


@pytest.mark.parametrize("value, error, message", [
    ((1, 2), TypeError, "cannot convert tuple to DSL value"),
    ([1, (2,)], TypeError, "cannot convert tuple to DSL value"),
    ({1, 2}, TypeError, "cannot convert set to DSL value"),
    (b"x", TypeError, "cannot convert bytes to DSL value"),
    (10**400, TypeError, "cannot convert int to DSL value"),
    ({"a": {1: 2}}, TypeError, "struct keys must be strings"),
    ([{"ok": [object()]}], TypeError, "cannot convert object to DSL value"),
    (1j, TypeError, "cannot convert complex to DSL value"),
    (FakeExpr(), TypeError, "cannot convert FakeExpr to DSL value"),
], ids=["tuple", "nested_tuple", "set", "bytes", "int_beyond_double", "nested_key", "deep_object",
        "complex", "user_class"])
def test_unconvertible_initial_values(value, error, message):
    with pytest.raises(error) as exc:
        kernel(initial_state={"x": value})
    assert str(exc.value) == message


def nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def test_nesting_is_bounded_whatever_the_recursion_limit():
    cyclic = []
    cyclic.append(cyclic)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        for value in (cyclic, {"a": cyclic}, nested(100_000), nested(257)):
            with pytest.raises(RecursionError, match="nested more than 256 levels"):
                kernel(initial_state={"x": value})
    finally:
        sys.setrecursionlimit(limit)
    assert isinstance(kernel(initial_state={"x": nested(256)}), Kernel)


# ---------------------------------------------------------------------------
# Real Polars: every construct of the language, as the pinned Polars writes it


def _stored():
    return json.loads(polars_exprs.FIXTURE.read_text())


ENTRY_IDS = [e.name for e in polars_exprs.ENTRIES]


def test_fixture_is_current():
    stored = _stored()
    assert stored["polars_version"] == pl.__version__
    assert [e["name"] for e in stored["entries"]] == ENTRY_IDS
    assert stored["entries"] == json.loads(json.dumps(polars_exprs.fixture_entries()))


@pytest.mark.parametrize("entry", polars_exprs.ENTRIES, ids=ENTRY_IDS)
def test_kernel_accepts_polars_expression(entry):
    expect = entry.expect
    if expect.get("stage") == "parse":
        with pytest.raises(ValueError) as exc:
            kernel(next_state={"out": entry.expr})
        assert str(exc.value) == f"invalid next_state expression: {expect['error']}"
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # entries read state slots this kernel does not define
            assert isinstance(kernel(next_state={"out": entry.expr}), Kernel)
