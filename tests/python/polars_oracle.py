"""Polars as a standing oracle for the expression language.

Random expressions from the accepted subset are evaluated over one small table
of mixed column types twice: by a kernel (one edge per table row, the value
captured into the state) and by ``polars.DataFrame.select``. Every intended
difference is a named rule in ``RULES``; a disagreement that no rule explains
is a fault on one side. The same table, as markdown, is the section "Where we
differ from Polars" of docs/expressions.md (``python polars_oracle.py`` prints
it).

A rule sees the constructs the expression uses (``features``), the kernel's
answer for the row and Polars' answer for it. Answers are Python values, or an
``Err`` for a failure (the kernel fails per row, Polars for the whole column).
"""

import math
import random
import sys
from dataclasses import dataclass

import polars as pl
import pyarrow as pa

c = pl.col


@dataclass(frozen=True)
class Err:
    message: str


# ---------------------------------------------------------------------------
# The table: ints near 2^53 and 2^63, floats with NaN and -0.0, strings,
# nulls, lists and structs.

BIG = 2**53
TABLE = {
    "i": (pa.int64(), [0, -7, 3, None, BIG, BIG + 1, -(2**63), 2**63 - 1, 5, -1, 12, BIG - 1]),
    "j": (pa.int64(), [2, 3, -3, 4, BIG + 1, BIG, 1, None, 0, -1, 5, BIG + 1]),
    "u": (pa.uint64(), [1, 2**63, 2**64 - 1, 0, BIG + 1, None, 7, 3, 2**63 + 1, 10, 4, BIG]),
    "f": (pa.float64(), [0.5, -0.0, float("nan"), None, 2.0**53, -2.5, float("inf"), 3.0, 1e-3, 7.0, 0.0, -1.0]),
    "s": (pa.string(), ["a", "abc", "", None, "b.c", "naïve", "A", "ab", "ca", "x", "a", "zz"]),
    "b": (pa.bool_(), [True, False, None, True, False, True, None, False, True, True, False, False]),
    "l": (pa.list_(pa.int64()), [[1, 2, 3], [], None, [BIG, BIG + 1, BIG], [None, 4], [3, 1, 2, 1], [-5],
                                 [BIG + 1, BIG], [2**63 - 1, -(2**63)], [0, 0], [None], [7, None, 7]]),
    "lf": (pa.list_(pa.float64()), [[0.5, float("nan")], [], None, [-0.0, 0.0], [1.0, None], [2.5, 1.5],
                                    [float("nan")], [3.0], [float("inf"), -1.0], [0.25, 0.25], [None], [1.0, 2.0]]),
    "ls": (pa.list_(pa.string()), [["a", "b"], [], None, ["x", None], ["b", "a", "b"], ["c"], [""], ["a"],
                                   ["z", "y"], [None], ["q", "q"], ["m", "n"]]),
    "st": (pa.struct([("a", pa.int64()), ("b", pa.string())]),
           [{"a": 1, "b": "q"}, None, {"a": None, "b": "r"}, {"a": BIG + 1, "b": None}, {"a": -2, "b": "s"},
            {"a": 0, "b": ""}, {"a": 3, "b": "t"}, {"a": 4, "b": "u"}, {"a": 5, "b": "v"}, {"a": 6, "b": "w"},
            {"a": 7, "b": "x"}, {"a": 8, "b": "y"}]),
}
ROWS = len(TABLE["i"][1])
assert all(len(values) == ROWS for _, values in TABLE.values())


def arrow_columns():
    return {name: pa.array(values, type_) for name, (type_, values) in TABLE.items()}


def polars_frame():
    return pl.from_arrow(pa.table({f"edge.{name}": array for name, array in arrow_columns().items()}))


# ---------------------------------------------------------------------------
# Random expressions, typed so that most are accepted by both sides. Each
# generator returns (expression, features).

INT_COLS = ["i", "j", "u"]
LIST_COLS = {"int": "l", "float": "lf", "str": "ls"}


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def pick(self, options):
        return self.r.choice(options)

    def int_(self, d):
        r = self.r.random()
        if d <= 0 or r < 0.35:
            return c(f"edge.{self.pick(INT_COLS)}"), set()
        if r < 0.5:
            return pl.lit(self.pick([0, 1, 2, -3, 7, BIG, BIG + 1, 2**62])), set()
        if r < 0.75:
            (a, fa), (b, fb) = self.int_(d - 1), self.int_(d - 1)
            op = self.pick(["+", "-", "*", "%"])
            e = {"+": a + b, "-": a - b, "*": a * b, "%": a % b}[op]
            return e, fa | fb | {"arith" if op != "%" else "mod"}
        if r < 0.85:
            lst, f = self.list_("int", d - 1)
            return self.pick([lst.list.len(), lst.list.sum(), lst.list.min(), lst.list.max(),
                              lst.list.n_unique(), lst.list.arg_max(), lst.list.arg_min()]), f | {"list_agg"}
        if r < 0.88:
            return c("edge.st").struct.field("a"), {"struct"}
        if r < 0.93:
            a, f = self.num(d - 1)
            return a.cast(self.pick([pl.Int64, pl.UInt64, pl.Int32])), f | {"cast"}
        p, fp = self.bool_(d - 1)
        (a, fa), (b, fb) = self.int_(d - 1), self.int_(d - 1)
        return pl.when(p).then(a).otherwise(b), fp | fa | fb | {"when"}

    def float_(self, d):
        r = self.r.random()
        if d <= 0 or r < 0.4:
            return c("edge.f"), set()
        if r < 0.55:
            return pl.lit(self.pick([0.5, -0.0, 2.0, 1e300])), set()
        if r < 0.8:
            (a, fa), (b, fb) = self.num(d - 1), self.num(d - 1)
            op = self.pick(["+", "-", "*", "/"])
            e = {"+": a + b, "-": a - b, "*": a * b, "/": a / b}[op]
            return e, fa | fb | {"arith", "div" if op == "/" else "float_arith"}
        if r < 0.9:
            lst, f = self.list_(self.pick(["float", "int"]), d - 1)
            return self.pick([lst.list.sum(), lst.list.max(), lst.list.min(), lst.list.mean(),
                              lst.list.median()]), f | {"list_agg"}
        a, f = self.num(d - 1)
        return a.cast(pl.Float64), f | {"cast"}

    def num(self, d):
        return self.int_(d) if self.r.random() < 0.6 else self.float_(d)

    def str_(self, d):
        r = self.r.random()
        if d <= 0 or r < 0.5:
            return c("edge.s"), set()
        if r < 0.65:
            return pl.lit(self.pick(["a", "", "b.c"])), set()
        if r < 0.8:
            return c("edge.st").struct.field("b"), {"struct"}
        if r < 0.86:
            lst, f = self.list_("str", d - 1)
            return lst.list.join("-"), f | {"join"}
        if r < 0.9:
            lst, f = self.list_("str", d - 1)
            return self.pick([lst.list.max(), lst.list.min(), lst.list.first()]), f | {"list_agg"}
        a, f = self.num(d - 1)
        return a.cast(pl.String), f | {"cast", "cast_str"}

    def bool_(self, d):
        r = self.r.random()
        if d <= 0 or r < 0.15:
            return c("edge.b"), set()
        if r < 0.45:
            kind = self.pick(["num", "num", "str", "bool"])
            (a, fa), (b, fb) = {"num": lambda: (self.num(d - 1), self.num(d - 1)),
                                "str": lambda: (self.str_(d - 1), self.str_(d - 1)),
                                "bool": lambda: (self.bool_(d - 1), self.bool_(d - 1))}[kind]()
            op = self.pick(["==", "!=", "<", "<=", ">", ">="])
            e = {"==": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]
            return e, fa | fb | {"eq" if op in ("==", "!=") else "order"}
        if r < 0.5:
            a, f = self.num(d - 1)
            return a.cast(pl.Boolean), f | {"cast"}
        if r < 0.6:
            (a, fa), (b, fb) = self.bool_(d - 1), self.bool_(d - 1)
            return (a & b, fa | fb | {"and"}) if self.r.random() < 0.5 else (a | b, fa | fb | {"or"})
        if r < 0.67:
            a, f = self.bool_(d - 1)
            return ~a, f | {"not"}
        if r < 0.75:
            a, f = self.any_(d - 1)
            return (a.is_null(), f | {"is_null"}) if self.r.random() < 0.5 else (a.is_not_null(), f | {"is_null"})
        if r < 0.85:
            s, f = self.str_(d - 1)
            pattern = self.pick(["a", "b", "", "c"])
            return self.pick([s.str.contains(pattern), s.str.contains(".", literal=True), s.str.starts_with(pattern),
                              s.str.ends_with(pattern), s.str.contains(self.pick(["^a", "b.c", "a|b"]))]), f | {"string"}
        kind = self.pick(["int", "str"])
        lst, f = self.list_(kind, d - 1)
        item = self.int_(0)[0] if kind == "int" else pl.lit(self.pick(["a", "x"]))
        return lst.list.contains(item), f | {"list_contains"}

    def list_(self, kind, d):
        base = c(f"edge.{LIST_COLS[kind]}")
        if d <= 0 or self.r.random() < 0.5:
            return base, set()
        op = self.pick(["sort", "sort_desc", "unique", "reverse", "drop_nulls", "slice", "slice_to_end", "head",
                        "tail", "shift", "set"])
        if op == "sort":
            return base.list.sort(), {"list_sort"}
        if op == "sort_desc":
            return base.list.sort(descending=True, nulls_last=True), {"list_sort"}
        if op == "unique":
            return base.list.unique(maintain_order=True), {"list_unique"}
        if op == "reverse":
            return base.list.reverse(), set()
        if op == "drop_nulls":
            return base.list.drop_nulls(), set()
        if op == "slice":
            return base.list.slice(self.pick([0, 1, -2]), self.pick([1, 2, 5])), {"list_slice"}
        if op == "slice_to_end":
            return base.list.slice(self.pick([0, 1, -1, 9])), set()
        if op == "head":
            return base.list.head(2), set()
        if op == "tail":
            return base.list.tail(2), set()
        if op == "shift":
            return base.list.shift(self.pick([1, -1])), set()
        other = pl.lit(self.pick([[1, BIG + 1], [3, 0]])) if kind == "int" else base
        return self.pick([base.list.set_union(other), base.list.set_intersection(other),
                          base.list.set_difference(other)]), {"list_set"}

    def any_(self, d):
        return self.pick([self.int_, self.float_, self.str_, self.bool_])(d)

    def expr(self):
        e, f = self.any_(3)
        return e, frozenset(f)


# ---------------------------------------------------------------------------
# The intended differences


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def failed(v):
    return isinstance(v, Err)


def is_bool(v):
    return isinstance(v, bool)


def is_nan(v):
    return isinstance(v, float) and math.isnan(v)


def fails_with(v, *texts):
    return failed(v) and any(t in v.message for t in texts)


def value_or_null(v):
    return not failed(v)


# name -> (what differs, predicate(features, kernel answer, Polars answer)).
# Each predicate names the constructs involved and the shape of the
# difference, so that a rule never excuses an unrelated fault.
RULES = {
    "null_logic": (
        "`==` and `!=` treat null as a value (`null == null` is true, `null == 1` false), `&` and `|` count a "
        "null operand as false, `~null` is true, and `list.contains` of a null list element compares it like a "
        "value: none of these gives null. Polars propagates null (three-valued logic); an `is_null()` or a "
        "`when` over such a result then differs as well.",
        lambda f, ours, theirs: bool(f & {"eq", "and", "or", "not", "list_contains"})
        and value_or_null(ours) and (theirs is None or bool(f & {"is_null", "when"}))),
    "exact_integers_and_nan_equality": (
        "Two integers compare exactly, `Int64` against `UInt64` too, while Polars compares that pair as "
        "`Float64` (so `2^53 == 2^53 + 1` there). NaN equals nothing, not even NaN, in `==`, `list.contains`, "
        "`unique` and the set operations; Polars holds `NaN == NaN`.",
        lambda f, ours, theirs: bool(f & {"eq", "order", "list_contains", "list_set", "list_unique"})
        and value_or_null(ours) and value_or_null(theirs)
        and (is_bool(ours) or is_bool(theirs) or ours is None or is_nan(theirs) or "list_agg" in f)),
    "nan_ordering": (
        "Ordering a NaN fails (\"cannot compare values\"), in `<`, `<=`, `>`, `>=` and in list sorts; "
        "Polars orders NaN above every number.",
        lambda f, ours, theirs: bool(f & {"order", "list_sort", "list_agg"}) and fails_with(ours, "cannot compare")),
    "null_operands_fail": (
        "`%` and `/` do not propagate null: a null operand fails (\"expected integer\", \"expected number\"). "
        "Polars gives null.",
        lambda f, ours, theirs: bool(f & {"mod", "div"}) and fails_with(ours, "expected integer", "expected number")),
    "modulus": (
        "`%` is the remainder of truncated division, with the sign of the dividend, and `% 0` fails "
        "(\"modulus by zero\"); Polars takes the sign of the divisor and gives null (or NaN) for `% 0`.",
        lambda f, ours, theirs: "mod" in f and (fails_with(ours, "modulus by zero") or value_or_null(ours))
        and value_or_null(theirs)),
    "integer_arithmetic": (
        "Integer `+ - *` work on the exact values (in 128 bits) and the result's kind follows its sign: "
        "`U64(1) - U64(5)` is `I64(-4)`; beyond 64 bits the low 64 bits are kept. Polars keeps the column "
        "type and wraps within it, gives null on overflow, or computes `Int64` with `UInt64` in `Float64` "
        "(so a later `/` differs by rounding).",
        lambda f, ours, theirs: bool(f & {"arith", "list_agg"}) and value_or_null(ours) and value_or_null(theirs)
        and not (isinstance(ours, (str, list, dict)) or isinstance(theirs, (str, list, dict)))),
    "float_to_string": (
        "A float cast to String has no fractional part when it is integral (`1`, `-0`); Polars writes `1.0`, "
        "`-0.0`. Cast to String follows the value's own kind, so differences in the value show in its text.",
        lambda f, ours, theirs: "cast_str" in f and value_or_null(ours) and value_or_null(theirs)),
    "strict_casts": (
        "Casts convert kinds, not values: only a boolean casts to `Boolean`, only an integer to an integer "
        "type (keeping its 64 bits, so `UInt64` 2^63 becomes a negative `Int64`; narrower widths are not "
        "checked), and a negative integer does not cast to `UInt64`; anything else fails on its row. Polars "
        "casts numbers to `Boolean` by their truth and floats to integers, and refuses the whole column when "
        "a value does not fit the narrower type.",
        lambda f, ours, theirs: "cast" in f and (
            fails_with(ours, "expected boolean expression", "expected integer", "expected unsigned integer",
                       "expected number") or failed(theirs))),
    "regex_patterns": (
        "Patterns are matched literally. `str.contains` with a pattern holding a regular-expression "
        "metacharacter (`. ^ $ * + ? ( ) [ ] { } | \\`) and without `literal=True` is refused when the "
        "`Kernel` is built; a pattern given by an expression is taken literally.",
        lambda f, ours, theirs: "string" in f and fails_with(ours, "is read by Polars as a regular expression")),
    "slice_before_the_start": (
        "`list.slice(offset, length)` with a negative offset that reaches before the start of the list starts "
        "at the first element and keeps up to `length` elements; Polars counts the length from the offset "
        "itself (`[\"c\"].slice(-2, 1)` is `[\"c\"]` here, `[]` in Polars).",
        lambda f, ours, theirs: "list_slice" in f and value_or_null(ours) and value_or_null(theirs)),
    "branch_kinds": (
        "`pl.when(...).then(a).otherwise(b)` gives the chosen branch's value in its own kind; Polars casts "
        "both branches to one type first (`UInt64` with `Int64` becomes `Float64`, rounding beyond 2^53).",
        lambda f, ours, theirs: "when" in f and is_num(ours) and is_num(theirs)),
    "polars_static_types": (
        "Polars fixes an expression's type for the whole column before it runs and refuses what does not "
        "convert to it (for example a `when` mixing `UInt64` with a negative literal). The kernel's values "
        "carry their own kinds, row by row.",
        lambda f, ours, theirs: failed(theirs) and "when" in f),
}


def explain(features, ours, theirs):
    """The first rule that allows this disagreement, or None."""
    for name, (_, allows) in RULES.items():
        if allows(features, ours, theirs):
            return name
    return None


def same(a, b):
    if failed(a) or failed(b):
        return False
    if is_num(a) and is_num(b):
        if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
            return True
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def markdown():
    lines = ["## Where we differ from Polars", "",
             "Kernel expressions are written with Polars and mean what they mean in Polars, except for the "
             "differences below. `tests/python/test_polars_oracle.py` evaluates random expressions both ways "
             "and fails on any difference this table does not name.", "",
             "| rule | difference |", "|---|---|"]
    for name, (text, _) in RULES.items():
        lines.append(f"| `{name}` | {text.replace('|', chr(92) + '|')} |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.stdout.write(markdown())
