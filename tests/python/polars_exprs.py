"""Every construct of the expression language as real Polars writes it.

Each entry pairs a Polars expression, built the way a user would build it,
with the payload and state values it is evaluated against and the result the
expression language must give. The results are written by hand from the
language's own rules (integer kinds follow the sign of the result, list
literals keep their element type, ...), never computed by Polars: the point
is to catch where the two disagree in shape, not to copy Polars' answers.

Evaluation context, shared by every entry: nodes with ids 10 and 20, one
edge with id 7 from 10 to 20. `edge` columns have one value, `nodes`
columns two (source row, destination row), `state` slots are typed values.

Run with ``--write`` to refresh tests/data/polars_exprs.json from the
installed (pinned) Polars; test_kernel.py checks that the stored JSON still
matches, and the C++ fixture test parses, binds and evaluates each entry.
"""

import json
import math
import pathlib
import sys
import warnings
from dataclasses import dataclass, field

import polars as pl

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "data" / "polars_exprs.json"

c = pl.col
el = pl.element


# ---------------------------------------------------------------------------
# Typed values: the kind is part of the expectation (U64(5) is not I64(5)).


def Null():
    return {"kind": "Null"}


def Bool(v):
    return {"kind": "Bool", "value": v}


def I64(v):
    return {"kind": "I64", "value": v}


def U64(v):
    return {"kind": "U64", "value": v}


def F64(v):
    if math.isnan(v):
        v = "NaN"
    elif math.isinf(v):
        v = "inf" if v > 0 else "-inf"
    return {"kind": "F64", "value": v}


def Str(v):
    return {"kind": "Str", "value": v}


def List(*items):
    return {"kind": "List", "value": list(items)}


def Struct(*fields):
    return {"kind": "Struct", "value": [[name, value] for name, value in fields]}


def EvalError(message):
    """Parses and binds, then fails when evaluated."""
    return {"error": message, "stage": "eval"}


def ParseError(message):
    """Rejected when the kernel is built; `message` is the parser's own text."""
    return {"error": message, "stage": "parse"}


# Payload columns: (Arrow type, value). Types are written as
# bool, int32, int64, uint64, float64, utf8, list<T>, struct<name:T,...>.
def col(type_, value):
    return {"type": type_, "value": value}


def node_col(type_, src_value, dest_value):
    return {"type": type_, "values": [src_value, dest_value]}


@dataclass
class Entry:
    name: str
    expr: object  # a Polars expression
    expect: dict
    edge: dict = field(default_factory=dict)
    nodes: dict = field(default_factory=dict)
    state: dict = field(default_factory=dict)
    note: str = ""  # why an expectation may surprise a Polars user

    def context(self):
        return {"edge": self.edge, "nodes": self.nodes, "state": self.state}


L64 = "list<int64>"
ST = "struct<a:int64,b:utf8>"
ST_VALUE = {"a": 1, "b": "q"}

ENTRIES = [
    # --- columns, ids and literals
    Entry("lt_literal", c("edge.w") < 5, Bool(True), edge={"w": col("int64", 3)}),
    Entry("edge_id", c("edge.id"), U64(7)),
    Entry("edge_src_is_source_id", c("edge.src") == 10, Bool(True)),
    Entry("dest_id", c("dest.id"), U64(20)),
    Entry("state_slot", c("state.n") + 1, U64(3), state={"n": U64(2)}),
    Entry("state_missing_reads_null", c("state.zz").is_null(), Bool(True)),
    Entry("state_path_append", c("state.path").list.concat(c("dest.id")), List(U64(10), U64(20)),
          state={"path": List(U64(10))}),
    Entry("int32_column_reads_i64", c("edge.w"), I64(-5), edge={"w": col("int32", -5)}),
    Entry("lit_str", pl.lit("x"), Str("x")),
    Entry("lit_int", pl.lit(5), I64(5)),
    Entry("lit_neg", pl.lit(-3), I64(-3)),
    Entry("lit_float", pl.lit(2.5), F64(2.5)),
    Entry("lit_true", pl.lit(True), Bool(True)),
    Entry("lit_none", pl.lit(None), Null()),
    Entry("lit_list", pl.lit([1, 2]), List(I64(1), I64(2))),
    Entry("lit_list_str", pl.lit(["a", None]), List(Str("a"), Null())),
    Entry("lit_list_nested", pl.lit([[1], [2, 3]]), List(List(I64(1)), List(I64(2), I64(3)))),
    Entry("lit_list_empty", pl.lit([]), List()),
    Entry("lit_2_pow_63", pl.lit(2**63), U64(2**63),
          note="Polars writes every Python int as a dynamic Int, even above the i64 range"),
    Entry("lit_2_pow_64_minus_1", pl.lit(2**64 - 1), U64(2**64 - 1)),
    Entry("lit_uint64_dtype", pl.lit(5, dtype=pl.UInt64), U64(5),
          note="the only way to write an unsigned literal; Polars names the dtype (UInt64), not UInt"),
    Entry("lit_nan", pl.lit(float("nan")), ParseError("Float literal must be f64"),
          note="Polars writes NaN and the infinities as a JSON null: the value is lost"),
    Entry("element_outside_list", el(), EvalError("pl.element() is only valid inside list.eval/list.filter")),
    Entry("alias", c("edge.w").alias("z"), I64(3), edge={"w": col("int64", 3)}),

    # --- conditionals, casts, null tests, boolean logic
    Entry("when_then_otherwise", pl.when(c("edge.w") > 1).then(pl.lit("big")).otherwise(pl.lit("small")),
          Str("big"), edge={"w": col("int64", 3)}),
    Entry("when_null_predicate", pl.when(c("edge.w") > 1).then(pl.lit("big")).otherwise(pl.lit("small")),
          Str("small"), edge={"w": col("int64", None)}),
    Entry("cast_int64", c("edge.w").cast(pl.Int64), I64(-(2**63)), edge={"w": col("uint64", 2**63)}),
    Entry("cast_uint64", c("edge.w").cast(pl.UInt64), U64(5), edge={"w": col("int64", 5)}),
    Entry("cast_uint64_negative", c("edge.w").cast(pl.UInt64), EvalError("expected unsigned integer"),
          edge={"w": col("int64", -1)}),
    Entry("cast_float64", c("edge.w").cast(pl.Float64), F64(3.0), edge={"w": col("int64", 3)}),
    Entry("cast_boolean", c("edge.b").cast(pl.Boolean), Bool(True), edge={"b": col("bool", True)}),
    Entry("cast_boolean_from_int", c("edge.w").cast(pl.Boolean),
          EvalError("expected boolean expression, got I64(1)"), edge={"w": col("int64", 1)}),
    Entry("cast_string", c("edge.f").cast(pl.String), Str("1"), edge={"f": col("float64", 1.0)}),
    Entry("is_null", c("edge.w").is_null(), Bool(True), edge={"w": col("int64", None)}),
    Entry("is_not_null", c("edge.w").is_not_null(), Bool(True), edge={"w": col("int64", 3)}),
    Entry("not", ~c("edge.a"), Bool(True), edge={"a": col("bool", False)}),
    Entry("and_null_right_is_false", c("edge.a") & c("edge.b"), Bool(False),
          edge={"a": col("bool", True), "b": col("bool", None)}),
    Entry("or_null_left", c("edge.a") | c("edge.b"), Bool(True),
          edge={"a": col("bool", None), "b": col("bool", True)}),

    # --- comparisons and arithmetic
    Entry("eq_null_cell", c("edge.w") == 1, Bool(False), edge={"w": col("int64", None)}),
    Entry("ne_str", c("edge.t") != "x", Bool(True), edge={"t": col("utf8", "y")}),
    Entry("le_node_columns", c("src.x") <= c("dest.x"), Bool(True), nodes={"x": node_col("int64", 2, 2)}),
    Entry("ge_float_literal", c("edge.w") >= 2.5, Bool(False), edge={"w": col("int64", 2)}),
    Entry("plus_i64_gives_u64", c("edge.w") + 2, U64(5), edge={"w": col("int64", 3)}),
    Entry("minus_u64_gives_i64", c("edge.w") - 5, I64(-2), edge={"w": col("uint64", 3)}),
    Entry("multiply_float", c("edge.w") * 2.5, F64(5.0), edge={"w": col("int64", 2)}),
    Entry("divide", c("edge.w") / 2, F64(3.5), edge={"w": col("int64", 7)},
          note="Polars writes / as TrueDivide"),
    Entry("modulus_sign_of_dividend", c("edge.w") % 3, I64(-1), edge={"w": col("int64", -7)}),
    Entry("bitand_unsigned", c("edge.u") & 6, EvalError("expected boolean expression, got U64(5)"),
          edge={"u": col("uint64", 5)},
          note="Polars writes & as And for integers too, and And is the logical operator"),
    Entry("bitor_unsigned", c("edge.u") | 6, EvalError("expected boolean expression, got U64(5)"),
          edge={"u": col("uint64", 5)},
          note="Polars writes | as Or for integers too, and Or is the logical operator"),
    Entry("bitxor_unsigned", c("edge.u") ^ 6, U64(3), edge={"u": col("uint64", 5)},
          note="Polars writes ^ as Xor"),

    # --- list functions
    Entry("list_len", c("edge.l").list.len(), U64(3), edge={"l": col(L64, [1, None, 3])}),
    Entry("list_sum", c("edge.l").list.sum(), I64(-2), edge={"l": col(L64, [1, -3])}),
    Entry("list_min", c("edge.l").list.min(), I64(1), edge={"l": col(L64, [3, None, 1])}),
    Entry("list_max", c("edge.l").list.max(), I64(3), edge={"l": col(L64, [3, None, 1])}),
    Entry("list_mean", c("edge.l").list.mean(), F64(1.5), edge={"l": col(L64, [1, None, 2])}),
    Entry("list_median_even", c("edge.l").list.median(), F64(2.5), edge={"l": col(L64, [4, 1, 3, 2])}),
    Entry("list_median_odd_keeps_kind", c("edge.l").list.median(), I64(2), edge={"l": col(L64, [3, 1, 2])}),
    Entry("list_arg_min", c("edge.l").list.arg_min(), U64(2), edge={"l": col(L64, [3, None, 1, 1])}),
    Entry("list_arg_max", c("edge.l").list.arg_max(), U64(1), edge={"l": col(L64, [None, 5, 5])}),
    Entry("list_get", c("edge.l").list.get(0), I64(10), edge={"l": col(L64, [10, 20, 30])}),
    Entry("list_get_negative", c("edge.l").list.get(-1), I64(30), edge={"l": col(L64, [10, 20, 30])}),
    Entry("list_get_out_of_bounds", c("edge.l").list.get(5),
          EvalError("list index 5 is out of bounds for length 3"), edge={"l": col(L64, [10, 20, 30])}),
    Entry("list_get_null_on_oob", c("edge.l").list.get(5, null_on_oob=True), Null(),
          edge={"l": col(L64, [10, 20, 30])}),
    Entry("list_first", c("edge.l").list.first(), I64(10), edge={"l": col(L64, [10, 20])}),
    Entry("list_slice", c("edge.l").list.slice(1, 2), List(I64(1), I64(2)), edge={"l": col(L64, [0, 1, 2, 3])}),
    Entry("list_slice_to_end", c("edge.l").list.slice(1), List(I64(1), I64(2), I64(3)),
          edge={"l": col(L64, [0, 1, 2, 3])}, note="Polars writes the absent length as a Null literal"),
    Entry("eq_beyond_2_pow_53", c("edge.w") == 2**53 + 1, Bool(False), edge={"w": col("int64", 2**53)},
          note="integers compare exactly, not through doubles"),
    Entry("list_reverse", c("edge.l").list.reverse(), List(I64(3), I64(2), I64(1)),
          edge={"l": col(L64, [1, 2, 3])}, note="Polars wraps reverse in a list evaluation"),
    Entry("list_sort", c("edge.l").list.sort(), List(Null(), I64(1), I64(3)), edge={"l": col(L64, [3, None, 1])}),
    Entry("list_sort_descending_nulls_last", c("edge.l").list.sort(descending=True, nulls_last=True),
          List(I64(3), I64(1), Null()), edge={"l": col(L64, [3, None, 1])}),
    Entry("list_unique", c("edge.l").list.unique(), List(I64(1), I64(2), I64(3)),
          edge={"l": col(L64, [1, 2, 1, 3])}, note="Polars wraps unique in a list evaluation"),
    Entry("list_n_unique", c("edge.l").list.n_unique(), U64(3), edge={"l": col(L64, [1, 2, 1, None])},
          note="Polars writes n_unique as an aggregation over the element"),
    Entry("list_drop_nulls", c("edge.l").list.drop_nulls(), List(I64(1), I64(2)),
          edge={"l": col(L64, [1, None, 2])}),
    Entry("list_contains", c("edge.l").list.contains(2), Bool(True), edge={"l": col(L64, [1, 2])}),
    Entry("list_count_matches", c("edge.l").list.count_matches(1), U64(2), edge={"l": col(L64, [1, 2, 1])}),
    Entry("list_join", c("edge.s").list.join("-"), Str("a-b"), edge={"s": col("list<utf8>", ["a", None, "b"])}),
    Entry("list_join_keep_nulls", c("edge.s").list.join("-", ignore_nulls=False), Null(),
          edge={"s": col("list<utf8>", ["a", None, "b"])}),
    Entry("list_shift", c("edge.l").list.shift(1), List(Null(), I64(1), I64(2)), edge={"l": col(L64, [1, 2, 3])}),
    Entry("list_gather_every", c("edge.l").list.gather_every(2, 1), List(I64(1), I64(3)),
          edge={"l": col(L64, [0, 1, 2, 3, 4])}),
    Entry("list_concat", c("edge.l").list.concat(c("edge.m")), List(I64(1), I64(2), I64(3)),
          edge={"l": col(L64, [1, 2]), "m": col(L64, [3])}),
    Entry("list_eval", c("edge.l").list.eval(el() * 2), List(U64(2), I64(-4)), edge={"l": col(L64, [1, -2])}),
    Entry("list_filter", c("edge.l").list.filter(el() > 1), List(I64(2), I64(3)),
          edge={"l": col(L64, [1, 2, 3])}),
    Entry("list_eval_filter", c("edge.l").list.eval(el().filter(el() > 1)), List(I64(2), I64(3)),
          edge={"l": col(L64, [1, 2, 3])}),
    Entry("list_any", c("edge.bl").list.any(), Bool(False), edge={"bl": col("list<bool>", [None, False])}),
    Entry("list_all", c("edge.bl").list.all(), Bool(True), edge={"bl": col("list<bool>", [True, None])}),
    Entry("set_union", c("edge.l").list.set_union(c("edge.m")), List(I64(1), I64(2), I64(3)),
          edge={"l": col(L64, [1, 2, 2]), "m": col(L64, [2, 3])}),
    Entry("set_intersection", c("edge.l").list.set_intersection(c("edge.m")), List(I64(2)),
          edge={"l": col(L64, [1, 2, 2]), "m": col(L64, [2, 3])}),
    Entry("set_difference", c("edge.l").list.set_difference(c("edge.m")), List(I64(1)),
          edge={"l": col(L64, [1, 2, 2]), "m": col(L64, [2, 3])}),
    Entry("set_symmetric_difference", c("edge.l").list.set_symmetric_difference(c("edge.m")),
          List(I64(1), I64(3)), edge={"l": col(L64, [1, 2]), "m": col(L64, [2, 3])}),
    Entry("list_to_struct", c("edge.l").list.to_struct(fields=["a", "b"]), Struct(("a", I64(1)), ("b", Null())),
          edge={"l": col(L64, [1])}),
    Entry("explode", c("edge.l").explode(empty_as_null=True, keep_nulls=True),
          List(I64(1), I64(2), Null(), Null(), I64(3)),
          edge={"l": col("list<list<int64>>", [[1, 2], [], None, [3]])}),
    Entry("explode_drop_empty_and_nulls", c("edge.l").explode(empty_as_null=False, keep_nulls=False),
          List(I64(1), I64(2), I64(3)), edge={"l": col("list<list<int64>>", [[1, 2], [], None, [3]])}),

    # --- strings and structs
    Entry("str_contains_literal", c("edge.t").str.contains("x", literal=True), Bool(True),
          edge={"t": col("utf8", "axb")}),
    Entry("str_contains_regex_refused", c("edge.t").str.contains("a.c"),
          ParseError('str.contains pattern "a.c" is read by Polars as a regular expression, which kernels do not '
                     'support; pass literal=True for a literal match'),
          edge={"t": col("utf8", "abc")}, note="patterns are never regular expressions here"),
    Entry("str_contains_plain_pattern", c("edge.t").str.contains("b"), Bool(True), edge={"t": col("utf8", "abc")},
          note="without metacharacters a pattern means the same literally"),
    Entry("str_starts_with", c("edge.t").str.starts_with("x"), Bool(True), edge={"t": col("utf8", "xyz")}),
    Entry("str_ends_with", c("edge.t").str.ends_with("yz"), Bool(True), edge={"t": col("utf8", "xyz")}),
    Entry("str_on_null", c("edge.t").str.starts_with("x"), Null(), edge={"t": col("utf8", None)}),
    Entry("struct_field", c("edge.st").struct.field("a"), I64(1), edge={"st": col(ST, ST_VALUE)}),
    Entry("struct_rename_fields", c("edge.st").struct.rename_fields(["x"]),
          Struct(("x", I64(1)), ("field_1", Str("q"))), edge={"st": col(ST, ST_VALUE)}),
    Entry("struct_with_fields", c("edge.st").struct.with_fields(pl.lit(2).alias("a"), pl.lit("n").alias("c")),
          Struct(("a", I64(2)), ("b", Str("q")), ("c", Str("n"))), edge={"st": col(ST, ST_VALUE)}),
    Entry("struct_json_encode", c("edge.st").struct.json_encode(), Str('{"a":1,"b":"q"}'),
          edge={"st": col(ST, ST_VALUE)}),
]


def serialize(expr):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return expr.meta.serialize(format="json")


def fixture_entries():
    out = []
    for e in ENTRIES:
        item = {"name": e.name, "json": serialize(e.expr), "context": e.context(), "expect": e.expect}
        if e.note:
            item["note"] = e.note
        out.append(item)
    return out


def write_fixture(path=FIXTURE):
    names = [e.name for e in ENTRIES]
    assert len(names) == len(set(names)), "entry names must be unique"
    assert all(n.isidentifier() for n in names), "entry names become test names"
    path.parent.mkdir(parents=True, exist_ok=True)
    # One entry per line, so that a Polars upgrade shows as a readable diff.
    lines = [json.dumps(e, ensure_ascii=False) for e in fixture_entries()]
    path.write_text(f'{{"polars_version": {json.dumps(pl.__version__)}, "entries": [\n'
                    + ",\n".join(lines) + "\n]}\n")


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit("usage: polars_exprs.py --write")
    write_fixture()
    print(f"wrote {len(ENTRIES)} entries to {FIXTURE}")
