"""Turning whatever tabular object a user holds into the single-batch Arrow
tables with UInt64 or string ids that the native graph takes."""

from __future__ import annotations

from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

_ACCEPTS = (
    "a pyarrow Table, RecordBatch or RecordBatchReader, a Polars or pandas DataFrame, "
    "or an object with __arrow_c_stream__"
)

_ID_COLUMNS = {"nodes": ("id",), "edges": ("id", "src", "dest")}


def to_table(obj: Any, argument: str) -> pa.Table:
    """Any tabular object as a pyarrow Table; a TypeError names the argument otherwise."""
    if isinstance(obj, pa.Table):
        return obj
    if isinstance(obj, pa.RecordBatch):
        return pa.Table.from_batches([obj])
    if isinstance(obj, pa.RecordBatchReader):
        return obj.read_all()
    if hasattr(obj, "__arrow_c_stream__"):
        return pa.table(obj)
    # pandas (and anything else pyarrow knows how to convert) without the
    # stream interface; pyarrow raises TypeError or ArrowInvalid otherwise.
    module = type(obj).__module__.split(".")[0]
    if module == "pandas":
        return pa.Table.from_pandas(obj, preserve_index=False)
    raise TypeError(f"argument '{argument}': expected {_ACCEPTS}, got {type(obj).__name__!r}")


def _first_bad_row(mask: pa.ChunkedArray | pa.Array) -> int:
    return int(pc.index(mask, True).as_py())


def _check_ids(column: pa.ChunkedArray, table: str, name: str) -> pa.ChunkedArray:
    """The id column as UInt64 or a string type, or a ValueError naming the column
    and the first row that is in the way."""
    where = f"{table} column {name!r}"
    kind = column.type
    if pa.types.is_dictionary(kind):
        column = column.cast(kind.value_type)
        kind = column.type
    if column.null_count:
        row = _first_bad_row(pc.is_null(column))
        raise ValueError(f"{where}: ids must not be null (first null at row {row})")
    if pa.types.is_uint64(kind) or pa.types.is_string(kind) or pa.types.is_large_string(kind) \
            or pa.types.is_string_view(kind):
        return column
    if pa.types.is_unsigned_integer(kind):
        return column.cast(pa.uint64())
    if pa.types.is_signed_integer(kind):
        if len(column) and pc.min(column).as_py() < 0:
            row = _first_bad_row(pc.less(column, 0))
            value = column[row].as_py()
            raise ValueError(f"{where}: ids must not be negative (row {row} holds {value})")
        return column.cast(pa.uint64())
    raise ValueError(
        f"{where}: ids must be integers or strings, got {kind}" + (" (first bad row: 0)" if len(column) else ""))


def prepare(obj: Any, argument: str) -> pa.Table:
    """The table with its id columns checked and cast, combined into one chunk.

    Columns that already fit are passed through untouched, and a table that is
    already one chunk is not copied."""
    table = to_table(obj, argument)
    for name in _ID_COLUMNS[argument]:
        index = table.schema.get_field_index(name)
        if index < 0:
            continue  # the native graph reports missing columns itself
        column = table.column(index)
        checked = _check_ids(column, argument, name)
        if checked is not column:
            table = table.set_column(index, pa.field(name, checked.type), checked)
    if any(column.num_chunks > 1 for column in table.columns):
        table = table.combine_chunks()
    return table


def as_stream(table: pa.Table) -> pa.RecordBatchReader:
    """One record batch, even for an empty table (pyarrow exports an empty
    Table as a stream without batches)."""
    batches = table.to_batches()
    if not batches:
        batches = [pa.RecordBatch.from_arrays(
            [pa.array([], f.type) for f in table.schema], schema=table.schema)]
    elif len(batches) > 1:  # columns chunked differently
        table = table.combine_chunks()
        batches = table.to_batches()
    return pa.RecordBatchReader.from_batches(table.schema, batches)
