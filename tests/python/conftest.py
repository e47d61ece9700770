"""Shared helpers for the Python tests of ``_tarnwick``.

Tables are handed to the module as single-batch ``pa.RecordBatchReader``
streams, so that empty tables reach it as one empty batch (a ``pa.Table``
without rows exports a stream with no batch at all, which takes another path).
"""

import pyarrow as pa

import _tarnwick


def id_array(values, type=None):
    """An id column: UInt64 unless a value is a str (then Utf8), or `type`."""
    if type is None:
        type = pa.string() if any(isinstance(v, str) for v in values) else pa.uint64()
    return pa.array(values, type)


def one_batch(columns=None, num_rows=None):
    """A stream holding exactly one record batch built from `columns`.

    `columns` maps names to pa.Array values (or plain lists, typed by pyarrow).
    With no columns, `num_rows` gives the row count of the column-less batch.
    """
    if columns:
        batch = pa.record_batch(columns)
    else:
        n = num_rows or 0
        if n:
            batch = pa.table({"_": pa.nulls(n)}).drop_columns(["_"]).to_batches()[0]
        else:
            batch = pa.RecordBatch.from_pydict({})
    assert num_rows is None or batch.num_rows == num_rows
    return pa.RecordBatchReader.from_batches(batch.schema, [batch])


def graph_tables(node_ids, edges, *, edge_ids=None, id_type=None,
                 node_columns=None, edge_columns=None):
    """(nodes, edges) streams for a graph.

    `edges` is a list of (src, dest) pairs. Edge ids default to 0..m-1 for an
    integer graph and "e0".."e{m-1}" for a string graph. Extra payload columns
    are given as dicts of name -> array.
    """
    node_col = id_array(list(node_ids), id_type)
    string_ids = pa.types.is_string(node_col.type) or pa.types.is_large_string(
        node_col.type) or pa.types.is_string_view(node_col.type)
    if edge_ids is None:
        edge_ids = [f"e{k}" for k in range(len(edges))] if string_ids else list(range(len(edges)))
    nodes = {"id": node_col, **(node_columns or {})}
    edge_table = {
        "id": pa.array(list(edge_ids), node_col.type),
        "src": pa.array([s for s, _ in edges], node_col.type),
        "dest": pa.array([d for _, d in edges], node_col.type),
        **(edge_columns or {}),
    }
    return one_batch(nodes), one_batch(edge_table)


def make_graph(node_ids, edges, **kwargs):
    """A `_tarnwick.Graph` built by `graph_tables`."""
    return _tarnwick.Graph(*graph_tables(node_ids, edges, **kwargs))
