// libFuzzer target: arbitrary bytes as a Parquet file, through every way a
// graph is loaded from one (eager and topology-only) and through the
// payload file's chosen-row reads. Every input must end as a graph, a
// batch or an error with a message; a batch must be valid Arrow data of the
// requested shape.
//
// The seeds are files whose columns serve as both a node and an edge table
// (`id`, `src`, `dest`, payloads), so the same bytes are tried in both roles
// and against the fixed valid files that TW_FUZZ_VALID_NODES and
// TW_FUZZ_VALID_EDGES name (written by build.sh).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "arrow/parquet.h"
#include "arrow/parquet_file.h"
#include "graph/graph.h"

namespace {

using namespace tarnwick;

// Footers may announce any number of rows, and run-length encoding makes
// such files legitimately small; reading them would only measure memory.
constexpr uint64_t kMaxRows = 1 << 16;

const std::string& scratch_path() {
  static const std::string path = "/tmp/tw_parquet_fuzz_" + std::to_string(::getpid()) + ".parquet";
  return path;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    __builtin_trap();
  }
}

template <class T>
void expect_message(const Result<T>& result) {
  if (!result) check(!result.error().to_string().empty(), "an error has a message");
}

void check_batch(const Result<std::shared_ptr<arrow::RecordBatch>>& batch, int64_t rows) {
  expect_message(batch);
  if (!batch) return;
  check((*batch)->num_rows() == rows, "one output row per requested row");
  check((*batch)->ValidateFull().ok(), "the reader returns valid Arrow data");
}

void load_graphs(const std::string& nodes, const std::string& edges) {
  auto eager = Graph::from_parquet(nodes, edges);
  expect_message(eager);
  auto lazy = Graph::from_parquet_topology(nodes, edges);
  expect_message(lazy);
  if (eager && lazy) {
    check(eager->repo().node_count() == lazy->repo().node_count(), "eager and lazy agree on nodes");
    check(eager->repo().edge_count() == lazy->repo().edge_count(), "eager and lazy agree on edges");
  }
  if (eager && eager->repo().node_count() > 0) {
    // Walks touch every array the loader built.
    (void)eager->walk_breadth_first(0, std::nullopt);
    (void)eager->weakly_connected_components();
  }
}

void read_rows(const std::string& path) {
  auto file = ParquetPayloadFile::open(path);
  expect_message(file);
  if (!file) return;
  ParquetPayloadFile& f = **file;
  const auto& offsets = f.row_group_offsets();
  check(!offsets.empty() && offsets.front() == 0, "offsets start at 0");
  for (size_t i = 1; i < offsets.size(); ++i) check(offsets[i - 1] <= offsets[i], "offsets ascend");
  const uint64_t n = f.row_count();

  auto schema = parquet_schema(path);
  if (!schema) return;
  std::vector<PayloadField> every;
  for (const auto& field : (*schema)->fields()) {
    every.push_back(PayloadField::aliased(field->name(), "a_" + field->name()));
  }

  std::vector<std::vector<uint64_t>> selections{{}, {n}};
  if (n > 0) {
    selections.push_back({0});
    selections.push_back({n - 1});
    selections.push_back({0, n / 2, n - 1});
    std::vector<uint64_t> all(n);
    for (uint64_t i = 0; i < n; ++i) all[i] = i;
    selections.push_back(std::move(all));
  }
  for (auto& rows : selections) {
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const bool in_range = rows.empty() || rows.back() < n;
    auto out = f.read_selected(every, rows);
    if (!in_range) {
      check(!out, "rows past the end are refused");
      continue;
    }
    check_batch(out, static_cast<int64_t>(rows.size()));
    if (!every.empty()) check_batch(f.read_selected({every.back()}, rows), static_cast<int64_t>(rows.size()));
  }
  check_batch(f.read_selected({}, std::vector<uint64_t>{0}), 1);
  auto whole = read_projected_parquet(path, every);
  check_batch(whole, whole ? (*whole)->num_rows() : 0);
  if (whole) check(static_cast<uint64_t>((*whole)->num_rows()) == n, "a whole read has every row");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_path();
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return 0;
    if (size > 0) std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  {
    auto probe = ParquetPayloadFile::open(path);
    if (probe && (*probe)->row_count() > kMaxRows) return 0;
  }
  load_graphs(path, path);
  static const std::string valid_nodes = env_or_empty("TW_FUZZ_VALID_NODES");
  static const std::string valid_edges = env_or_empty("TW_FUZZ_VALID_EDGES");
  if (!valid_nodes.empty()) load_graphs(valid_nodes, path);
  if (!valid_edges.empty()) load_graphs(path, valid_edges);
  read_rows(path);
  return 0;
}
