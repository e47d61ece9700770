"""Merging the result tables of independent partitions of one search.

Each partition's table is the columnar export of its own result, so a state
field is typed by that partition's values alone: a partition without paths has
Null fields, one whose values of a slot are all unsigned has UInt64 where
another has Int64, and a slot whose values have no common type in one
partition arrives there as JSON text. The merged table must be typed as if one
search had found every path, so fields are unified by the export's own rules:
Null gives way to anything, integers widen to Int64 when every value fits,
else UInt64 when none is negative, else Float64; integers and floats meet in
Float64; anything else that disagrees becomes JSON text.

Unifying integer fields needs each partition's extremes, not only its types:
``leaf_facts`` gathers them where the table is (on a worker) so that the
target schema is settled on the driver from schemas and a few numbers.
"""

from __future__ import annotations

import json
import math
from decimal import Decimal
from typing import Any, Iterable, Sequence

import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.compute as pc  # type: ignore[import-untyped]

ENCODING_KEY = b"tarnwick.encoding"
JSON_ENCODING = b"json"
_I64_MAX = (1 << 63) - 1

# (min, max) of the integer leaves of the state columns, by leaf path.
Facts = dict[str, tuple[int, int]]


def _is_json(field: pa.Field) -> bool:
    return bool(field.metadata) and field.metadata.get(ENCODING_KEY) == JSON_ENCODING


def _json_field(name: str) -> pa.Field:
    return pa.field(name, pa.utf8(), metadata={ENCODING_KEY: JSON_ENCODING})


def _int_leaves(array: pa.Array, path: str, out: Facts) -> None:
    t = array.type
    if pa.types.is_struct(t):
        for k in range(t.num_fields):
            _int_leaves(array.field(k), f"{path}.{t.field(k).name}", out)
    elif pa.types.is_list(t) or pa.types.is_large_list(t):
        _int_leaves(array.flatten(), f"{path}[]", out)
    elif pa.types.is_integer(t) and len(array) > array.null_count:
        mm = pc.min_max(array)
        lo, hi = mm["min"].as_py(), mm["max"].as_py()
        if path in out:
            lo, hi = min(lo, out[path][0]), max(hi, out[path][1])
        out[path] = (lo, hi)


def leaf_facts(table: pa.Table, columns: Iterable[str] = ("state", "intermediate_states")) -> Facts:
    """The extremes of every integer leaf under the state columns."""
    facts: Facts = {}
    for name in columns:
        if name in table.column_names:
            for chunk in table.column(name).chunks:
                _int_leaves(chunk, name, facts)
    return facts


def _kind(t: pa.DataType) -> str:
    if pa.types.is_null(t):
        return "null"
    if pa.types.is_integer(t):
        return "int"
    if pa.types.is_floating(t):
        return "float"
    if pa.types.is_boolean(t):
        return "bool"
    if pa.types.is_string(t):
        return "str"
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        return "list"
    if pa.types.is_struct(t):
        return "struct"
    return str(t)


def _unify_field(name: str, fields: Sequence[pa.Field], path: str, facts: Sequence[Facts]) -> pa.Field:
    """The field that holds the values of all `fields` (one per partition)."""
    if any(_is_json(f) for f in fields):
        return _json_field(name)
    live = [(f, fs) for f, fs in zip(fields, facts) if _kind(f.type) != "null"]
    if not live:
        return fields[0]
    kinds = {_kind(f.type) for f, _ in live}
    if kinds <= {"int", "float"} and len(kinds) == 2:
        return pa.field(name, pa.float64())
    if len(kinds) > 1:
        return _json_field(name)
    kind = kinds.pop()
    types = {f.type for f, _ in live}
    if len(types) == 1 and kind not in ("list", "struct"):
        return live[0][0]
    if kind == "int":
        extremes = [fs[path] for _, fs in live if path in fs]
        if all(hi <= _I64_MAX for _, hi in extremes):
            return pa.field(name, pa.int64())
        if all(lo >= 0 for lo, _ in extremes):
            return pa.field(name, pa.uint64())
        return pa.field(name, pa.float64())
    if kind == "list":
        items = [f.type.value_field for f, _ in live]
        item = _unify_field(items[0].name, items, f"{path}[]", [fs for _, fs in live])
        return pa.field(name, pa.list_(item))
    if kind == "struct":
        names: list[str] = []
        for f, _ in live:
            for k in range(f.type.num_fields):
                if f.type.field(k).name not in names:
                    names.append(f.type.field(k).name)
        children = []
        for child in names:
            present = [(f.type.field(child), fs) for f, fs in live if f.type.get_field_index(child) >= 0]
            children.append(_unify_field(child, [c for c, _ in present], f"{path}.{child}",
                                         [fs for _, fs in present]))
        return pa.field(name, pa.struct(children))
    return _json_field(name)  # two types of one kind the export never makes


def unify_schemas(schemas: Sequence[pa.Schema], facts: Sequence[Facts]) -> pa.Schema:
    """The schema the export gives one result holding all partitions' rows."""
    first = schemas[0]
    if all(s.equals(first, check_metadata=True) for s in schemas[1:]):
        return first
    fields = []
    for k, name in enumerate(first.names):
        fields.append(_unify_field(name, [s.field(k) for s in schemas], name, facts))
    return pa.schema(fields, metadata=first.metadata)


# Floats as the export writes them into JSON text: the shortest digits that
# read back, in fixed or scientific notation, whichever is shorter (fixed on a
# tie), ".0" added to an integral fixed form.
def _json_float(f: float) -> str:
    if math.isnan(f):
        return "NaN"
    if math.isinf(f):
        return "Infinity" if f > 0 else "-Infinity"
    sign = "-" if math.copysign(1.0, f) < 0 else ""
    if f == 0:
        return sign + "0.0"
    _, digit_tuple, exponent = Decimal(repr(abs(f))).as_tuple()
    digits = "".join(map(str, digit_tuple)).lstrip("0")
    stripped = digits.rstrip("0")
    exponent = int(exponent) + len(digits) - len(stripped)
    digits = stripped
    n = len(digits)
    point = n + exponent  # the value is 0.<digits> * 10**point
    if point >= n:
        fixed = str(int(abs(f)))  # integral: every digit exact, as the export writes it
    elif point > 0:
        fixed = digits[:point] + "." + digits[point:]
    else:
        fixed = "0." + "0" * (-point) + digits
    e = point - 1
    sci = digits[0] + ("." + digits[1:] if n > 1 else "") + ("e+" if e >= 0 else "e-") + f"{abs(e):02d}"
    text = fixed if len(fixed) <= len(sci) else sci
    if "." not in text and "e" not in text:
        text += ".0"
    return sign + text


def _json_text(value: Any) -> str:
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _json_float(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, dict):
        return "{" + ",".join(f"{json.dumps(k, ensure_ascii=False)}:{_json_text(v)}"
                              for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(_json_text(v) for v in value) + "]"
    raise TypeError(f"no JSON form for {type(value).__name__}")


def _conform(array: pa.Array, source: pa.Field, target: pa.Field) -> pa.Array:
    if source.equals(target, check_metadata=True):
        return array
    if _is_json(target):
        if _is_json(source):
            return array
        texts = [None if v is None else _json_text(v) for v in array.to_pylist()]
        return pa.array(texts, pa.utf8())
    if pa.types.is_null(source.type):
        return pa.nulls(len(array), target.type)
    t = target.type
    if pa.types.is_struct(t):
        children = []
        for k in range(t.num_fields):
            child = t.field(k)
            index = source.type.get_field_index(child.name)
            if index < 0:
                children.append(pa.nulls(len(array), child.type))
            else:
                children.append(_conform(array.field(index), source.type.field(index), child))
        return pa.StructArray.from_arrays(children, fields=list(t), mask=array.is_null())
    if pa.types.is_list(t):
        values = _conform(array.values, source.type.value_field, t.value_field)
        return pa.ListArray.from_arrays(array.offsets, values, type=t, mask=array.is_null())
    # Integers meeting floats or beyond both integer types become Float64 by
    # plain conversion, as the export converts them.
    return array.cast(t, safe=not pa.types.is_floating(t))


def conform(table: pa.Table, schema: pa.Schema) -> pa.Table:
    """`table`, retyped to `schema` (a unification of its own schema)."""
    if table.schema.equals(schema, check_metadata=True):
        return table
    columns = []
    for k, target in enumerate(schema):
        source = table.schema.field(k)
        chunks = [_conform(c, source, target) for c in table.column(k).chunks]
        columns.append(pa.chunked_array(chunks, type=target.type))
    return pa.Table.from_arrays(columns, schema=schema)


def merge_stats(parts: Sequence[dict[str, int]]) -> dict[str, int]:
    """Counters added, except ``max_depth``, which takes the largest."""
    merged: dict[str, int] = {}
    for part in parts:
        for name, value in part.items():
            if name == "max_depth":
                merged[name] = max(merged.get(name, 0), value)
            else:
                merged[name] = merged.get(name, 0) + value
    return merged
