#!/usr/bin/env bash
# Builds the libFuzzer targets (parser_fuzz, ipc_literal_fuzz, parquet_fuzz)
# with ASan and UBSan, and writes seed corpora captured from the pinned Polars
# and small Parquet files written by pyarrow.
#
#   fuzz/build.sh [OUT_DIR]        (default: build/fuzz under the project root)
#
# EXTRA_CXXFLAGS adds compiler flags (e.g. -fno-sanitize=alignment to look
# past a known misalignment report); use a separate OUT_DIR for such builds.
#
# Needs clang 16 with its runtime (apt-get install clang-16 libclang-rt-16-dev)
# and the project's .venv (pyarrow headers and libraries, polars for seeds);
# PY names another interpreter with those packages.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build/fuzz}"
CXX="${CXX:-clang++-16}"
PY="${PY:-$ROOT/.venv/bin/python}"
JOBS="${JOBS:-1}"

PA_INCLUDE="$("$PY" -c 'import pyarrow; print(pyarrow.get_include())')"
PA_LIBDIR="$("$PY" -c 'import pyarrow; print(pyarrow.get_library_dirs()[0])')"

# libstdc++ 12 only offers <expected> when __cpp_concepts reports C++20
# concepts in full; clang 16 implements what <expected> uses but still
# reports the older value.
EXPECTED_FIX=(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
SAN=(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
CXXFLAGS=(-std=c++2b -O1 -g "${EXPECTED_FIX[@]}" "${SAN[@]}" -I"$ROOT/src" -isystem "$PA_INCLUDE" -DNDEBUG
          ${EXTRA_CXXFLAGS:-})

SOURCES=(
  src/common/error.cpp
  src/common/text.cpp
  src/arrow/columns.cpp
  src/dsl/value.cpp
  src/dsl/arrow_value.cpp
  src/dsl/ops/scalar.cpp
  src/dsl/polars_json.cpp
)

# The Parquet target loads whole graphs: the graph store and the Parquet
# layer on top of the sources above.
PARQUET_SOURCES=(
  src/common/error.cpp
  src/common/text.cpp
  src/arrow/columns.cpp
  src/arrow/parquet_source.cpp
  src/arrow/parquet.cpp
  src/arrow/parquet_file.cpp
  src/graph/ids.cpp
  src/graph/identity.cpp
  src/graph/csr.cpp
  src/graph/repo.cpp
  src/graph/graph.cpp
  src/graph/parquet_tables.cpp
)

mkdir -p "$OUT/obj"
# Compiles each listed source once (again only when it is newer than its
# object) and prints the object paths.
compile() {
  for src in "$@"; do
    obj="$OUT/obj/$(echo "$src" | tr / _).o"
    if [[ ! -f "$obj" || "$ROOT/$src" -nt "$obj" ]]; then
      echo "compiling $src" >&2
      nice "$CXX" "${CXXFLAGS[@]}" -fsanitize=fuzzer-no-link -c "$ROOT/$src" -o "$obj"
    fi
    echo "$obj"
  done
}
mapfile -t objects < <(compile "${SOURCES[@]}")
mapfile -t parquet_objects < <(compile "${PARQUET_SOURCES[@]}")

LIBS=(-L"$PA_LIBDIR" -l:libarrow.so.2500 -Wl,-rpath,"$PA_LIBDIR"
      -labsl_hash -labsl_city -labsl_low_level_hash -labsl_raw_hash_set)
for target in parser_fuzz ipc_literal_fuzz; do
  echo "linking $target"
  nice "$CXX" "${CXXFLAGS[@]}" -fsanitize=fuzzer "$ROOT/fuzz/$target.cpp" "${objects[@]}" "${LIBS[@]}" \
    -o "$OUT/$target"
done
echo "linking parquet_fuzz"
nice "$CXX" "${CXXFLAGS[@]}" -fsanitize=fuzzer "$ROOT/fuzz/parquet_fuzz.cpp" "${parquet_objects[@]}" \
  "${LIBS[@]}" -l:libparquet.so.2500 -o "$OUT/parquet_fuzz"

# Parquet seeds: files whose columns make both a node and an edge table, in
# several codecs, encodings and row group sizes, plus the fixed valid pair
# the target loads the fuzzed bytes against.
mkdir -p "$OUT/seeds/parquet" "$OUT/valid"
"$PY" - "$OUT" <<'PYEOF'
import sys
import pyarrow as pa
import pyarrow.parquet as pq
out = sys.argv[1]
def both_roles(n, string_ids=False, endpoint="src"):
    ids = [f"n{i}" for i in range(n)] if string_ids else list(range(n))
    t = pa.uint64() if not string_ids else pa.string()
    return pa.table({
        "id": pa.array(ids, t),
        endpoint: pa.array([ids[(i * 3) % n] for i in range(n)], t),
        endpoint.replace("src", "dest"): pa.array([ids[(i + 1) % n] for i in range(n)], t),
        "w": pa.array([i % 7 if i % 5 else None for i in range(n)], pa.int64()),
        "name": pa.array([f"x{i % 4}" for i in range(n)]),
        "tags": pa.array([[i, i + 1] if i % 3 else [] for i in range(n)], pa.list_(pa.int32())),
        "pt": pa.array([{"a": i, "b": float(i)} for i in range(n)],
                       pa.struct([("a", pa.int64()), ("b", pa.float64())])),
    })
seeds = [
    (both_roles(12), dict(row_group_size=5, compression="none")),
    (both_roles(12, True), dict(row_group_size=4, compression="snappy")),
    (both_roles(9, endpoint="src_id"), dict(compression="zstd", use_dictionary=False)),
    (both_roles(20), dict(row_group_size=7, compression="gzip", data_page_version="2.0")),
    (both_roles(6, True), dict(compression="lz4", write_statistics=False)),
    (both_roles(6), dict(compression="brotli", data_page_size=64)),
    (both_roles(1).slice(0, 0), dict()),
    (pa.table({"id": pa.array([0, 1, 2], pa.uint64())}), dict(compression="none")),
]
for k, (table, options) in enumerate(seeds):
    pq.write_table(table, f"{out}/seeds/parquet/seed{k}.parquet", **options)
pq.write_table(both_roles(12).select(["id", "w"]), f"{out}/valid/nodes.parquet", row_group_size=5)
pq.write_table(both_roles(12), f"{out}/valid/edges.parquet", row_group_size=5)
PYEOF

# Seeds: what Polars itself writes, as JSON documents and as the IPC bytes
# of list literals.
mkdir -p "$OUT/seeds/parser" "$OUT/seeds/ipc"
"$PY" - "$OUT/seeds" <<'PYEOF'
import json, sys, hashlib, warnings
import polars as pl
warnings.simplefilter("ignore")
out = sys.argv[1]
c, l, s = pl.col("edge.c"), pl.col("edge.l"), pl.col("edge.s")
exprs = [
    c < 5, pl.lit("a"), pl.lit(True), pl.lit(-5), pl.lit(2**63), pl.lit(2.5), pl.lit(None),
    pl.lit(5, dtype=pl.UInt8), pl.lit([1, 2]), pl.lit(["a", None]), pl.lit([[1], [2, 3]]),
    pl.when(c > 1).then(1).when(c > 0).then(2).otherwise(3), c.cast(pl.Int32), c.is_null(), ~c,
    (c > 1) & (pl.col("src.x") < 2), c / 2, c % 3, pl.col("state.n") + 1,
    s.str.contains("x", literal=True), s.str.starts_with("x"), s.str.ends_with("y"),
    l.list.eval(pl.element() * 2), l.list.filter(pl.element() > 2), l.list.any(), l.list.all(),
    l.list.contains(3), l.list.get(0), l.list.slice(0, 2), l.list.reverse(), l.list.sort(descending=True),
    l.list.unique(), l.list.n_unique(), l.list.join(","), l.list.set_union(pl.col("edge.m")),
    l.list.to_struct(fields=["a", "b"]), l.list.len(), l.list.sum(), l.list.gather_every(2),
    s.struct.field("a"), s.struct.rename_fields(["x"]), s.struct.with_fields(pl.lit(1).alias("z")),
    s.struct.json_encode(), l.explode(), c.alias("x"), pl.element(),
]
for e in exprs:
    text = e.meta.serialize(format="json")
    name = hashlib.sha1(text.encode()).hexdigest()[:16]
    open(f"{out}/parser/{name}.json", "w").write(text)
    def lists(node):
        if isinstance(node, dict):
            for k, v in node.items():
                if k == "List" and isinstance(v, list) and v and all(isinstance(b, int) for b in v):
                    yield bytes(v)
                else:
                    yield from lists(v)
        elif isinstance(node, list):
            for v in node:
                yield from lists(v)
    for blob in lists(json.loads(text)):
        open(f"{out}/ipc/{hashlib.sha1(blob).hexdigest()[:16]}.arrows", "wb").write(blob)
for value in [[1, 2], [], ["a", None, "bc"], [[1], None, [2, 3]], [{"a": 1, "b": "x"}, None],
              [1.5, None], [True, False], [2**64 - 1]]:
    text = pl.lit(value).meta.serialize(format="json")
    blob = bytes(json.loads(text)["Literal"]["Scalar"]["List"])
    open(f"{out}/ipc/{hashlib.sha1(blob).hexdigest()[:16]}.arrows", "wb").write(blob)
PYEOF
# Tokens of the expression format, for -dict=
: > "$OUT/parser.dict"
for tok in Column Literal Value Scalar Dyn String Boolean Null Int UInt Float List Int32 UInt64 Float32 \
           BinaryExpr op left right Cast dtype expr Alias Ternary predicate truthy falsy Tw MaskIfAny \
           value mask then then_value Function input function ListExpr StructExpr StringExpr Contains \
           StartsWith EndsWith Not IsNull IsNotNull Eval evaluation variant ListAgg Filter by StructEval \
           Explode options empty_as_null keep_nulls Element Agg NUnique Unique Reverse Get Sort \
           SetOperation Join ToStruct FieldByName RenameFields JsonEncode nulls_equal ignore_nulls All Any \
           src.id edge.a state.x TrueDivide Plus Lt; do
  echo "\"\\\"$tok\\\"\"" >> "$OUT/parser.dict"
done
echo "built $OUT/parser_fuzz, $OUT/ipc_literal_fuzz and $OUT/parquet_fuzz; seeds in $OUT/seeds"
