/*
 * Tests for reading Parquet files. It covers selective row reads through ParquetPayloadFile,
 * whole-file projected reads, node and edge table loading for graphs, and the batch helpers. The
 * fixture writes a batch into a per-test temporary directory, with the row-group sizes each test
 * chooses. Each test then reads the file back and compares column names, values and read counters.
 * Counters on one ParquetPayloadFile add up across its read_selected calls, so a later expectation
 * includes the earlier calls.
 */
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "arrow/parquet.h"
#include "arrow/parquet_file.h"
#include "graph/graph.h"
#include "graph/parquet_tables.h"
#include "test_tables.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
namespace fs = std::filesystem;

// A directory of its own per test, removed afterwards.
class ParquetTest : public ::testing::Test {
 protected:
  // The directory name combines the process id and the test name, so parallel test processes and
  // different tests never share a directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw_parquet_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // remove_all deletes the directory together with every file the test wrote into it.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Writes the batch with one row group per entry of `groups` (their row
  // counts, in order).
  std::string write(const std::string& name, const std::shared_ptr<arrow::RecordBatch>& batch,
                    const std::vector<int64_t>& groups) {
    auto table = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
    auto sink = arrow::io::FileOutputStream::Open(path(name)).ValueOrDie();
    // The writer takes the table's schema, so each slice written below must match it.
    auto writer = parquet::arrow::FileWriter::Open(*table->schema(), arrow::default_memory_pool(), sink)
                      .ValueOrDie();
    int64_t at = 0;
    for (int64_t rows : groups) {
      // The second argument caps rows per row group. Passing rows + 1 keeps each slice in a single
      // row group, and it stays positive when a slice has zero rows.
      EXPECT_TRUE(writer->WriteTable(*table->Slice(at, rows), rows + 1).ok());
      at += rows;
    }
    // Fails the test if the group sizes do not add up to the batch, instead of silently leaving
    // rows unwritten.
    EXPECT_EQ(at, table->num_rows());
    EXPECT_TRUE(writer->Close().ok());
    EXPECT_TRUE(sink->Close().ok());
    return path(name);
  }

  fs::path dir_;
};

// Value i is i * factor; for example, int64s(4, 10) gives 0, 10, 20, 30.
std::shared_ptr<arrow::Array> int64s(int64_t n, int64_t factor) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append(i * factor).ok());
  return b.Finish().ValueOrDie();
}

// Row i: v = 10 i, s = "r{i}", l = [i, i + 1], st = {a: i}.
std::shared_ptr<arrow::RecordBatch> payload_rows(int64_t n) {
  arrow::StringBuilder s;
  auto l = std::make_shared<arrow::ListBuilder>(arrow::default_memory_pool(), std::make_shared<arrow::Int32Builder>());
  // This is a borrowed pointer into l's value builder. Values appended through it land in
  // whichever list l->Append last opened.
  auto* items = static_cast<arrow::Int32Builder*>(l->value_builder());
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(s.Append(std::string("r").append(std::to_string(i))).ok());
    // Opens row i's list; the AppendValues call below fills it with two items.
    EXPECT_TRUE(l->Append().ok());
    EXPECT_TRUE(items->AppendValues({static_cast<int32_t>(i), static_cast<int32_t>(i + 1)}).ok());
  }
  auto a = int64s(n, 1);
  // The struct's single field "a" reuses array a, holding 0..n-1.
  auto st = arrow::StructArray::Make({a}, std::vector<std::string>{"a"}).ValueOrDie();
  return batch({"v", "s", "l", "st"}, {int64s(n, 10), s.Finish().ValueOrDie(), l->Finish().ValueOrDie(), st});
}

std::vector<int64_t> int64_values(const arrow::Array& array) {
  // The column must really be Int64, because the cast is unchecked and null slots are read as raw
  // values.
  const auto& typed = static_cast<const arrow::Int64Array&>(array);
  return {typed.raw_values(), typed.raw_values() + typed.length()};
}

std::vector<std::string> names(const arrow::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f->name());
  return out;
}

// ---------------------------------------------------------------------------
// ParquetPayloadFile

TEST_F(ParquetTest, ReadSelectedReadsOnlyTheRowGroupsHoldingTheRows) {
  // Row groups [0, 4), [4, 7), [7, 12).
  auto file_path = write("p.parquet", payload_rows(12), {4, 3, 5});
  auto file = ParquetPayloadFile::open(file_path);
  ASSERT_TRUE(file) << file.error().to_string();
  auto& f = **file;
  EXPECT_EQ(f.path(), file_path);
  // The offsets are each group's first row followed by the total: groups of 4, 3 and 5 give 0, 4,
  // 7, 12.
  EXPECT_EQ(f.row_group_offsets(), (std::vector<uint64_t>{0, 4, 7, 12}));
  EXPECT_EQ(f.row_count(), 12u);

  // Rows 1, 2 in group 0 (4 rows) and 8, 11 in group 2 (5 rows).
  std::vector<uint64_t> rows{1, 2, 8, 11};
  // The output column is named by the alias, "value", not by the file's "v".
  auto first = f.read_selected({PayloadField::aliased("v", "value")}, rows);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(names(**first), std::vector<std::string>{"value"});
  EXPECT_EQ(int64_values(*(*first)->column(0)), (std::vector<int64_t>{10, 20, 80, 110}));
  auto c = f.counters();
  // selected_rows counts every row of each row group read, not just the requested ones. Rows 1, 2
  // and 8, 11 touch group 0 (4 rows) and group 2 (5 rows), giving 9 rows over 2 groups for 4
  // requested.
  EXPECT_EQ((std::array{c.read_calls, c.requested_rows, c.selected_rows, c.row_groups}),
            (std::array<uint64_t, 4>{1, 4, 9, 2}));

  // All of group 1, nested columns included.
  std::vector<uint64_t> middle{4, 5, 6};
  // Output columns follow the order of the field list, not the file's column order.
  auto second = f.read_selected(
      {PayloadField::plain("st"), PayloadField::plain("l"), PayloadField::aliased("s", "name")}, middle);
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ((*second)->num_rows(), 3);
  EXPECT_EQ(names(**second), (std::vector<std::string>{"st", "l", "name"}));
  auto s = std::static_pointer_cast<arrow::StringArray>((*second)->GetColumnByName("name"));
  EXPECT_EQ(s->GetString(0), "r4");
  EXPECT_EQ(s->GetString(2), "r6");
  auto l = std::static_pointer_cast<arrow::ListArray>((*second)->GetColumnByName("l"));
  // Output row 1 is file row 5, so its list is [5, 6].
  auto cell = std::static_pointer_cast<arrow::Int32Array>(l->value_slice(1));
  ASSERT_EQ(cell->length(), 2);
  EXPECT_EQ(cell->Value(0), 5);
  EXPECT_EQ(cell->Value(1), 6);
  auto st = std::static_pointer_cast<arrow::StructArray>((*second)->GetColumnByName("st"));
  EXPECT_EQ(int64_values(*st->field(0)), (std::vector<int64_t>{4, 5, 6}));
  c = f.counters();
  // These are running totals: 1+1 calls, 4+3 requested rows, 9+3 selected rows, 2+1 row groups.
  EXPECT_EQ((std::array{c.read_calls, c.requested_rows, c.selected_rows, c.row_groups}),
            (std::array<uint64_t, 4>{2, 7, 12, 3}));

  // No fields: a column-less batch of the requested size, nothing counted.
  auto bare = f.read_selected({}, rows);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->num_columns(), 0);
  EXPECT_EQ((*bare)->num_rows(), 4);
  EXPECT_EQ(f.counters().read_calls, 2u);
}

TEST_F(ParquetTest, ReadSelectedTakesScatteredRunsAcrossBatches) {
  // Larger than the reader's batches, so the selected group arrives in
  // several batches and the runs cross batch borders.
  const int64_t n = 200000;
  // 200000 rows are split into two groups of 100000. Every requested row lies in the first group.
  auto file_path = write("big.parquet", batch({"v"}, {int64s(n, 3)}), {n / 2, n / 2});
  auto file = ParquetPayloadFile::open(file_path);
  ASSERT_TRUE(file);
  std::vector<uint64_t> rows;
  // Sparse rows every 997 rows starting at 5, spread across the whole first group.
  for (uint64_t r = 5; r < n / 2; r += 997) rows.push_back(r);
  // A contiguous run of ten rows across row 65536, placed inside the range of the sparse rows.
  for (uint64_t r = 65530; r < 65540; ++r) rows.push_back(r);
  // read_selected requires ascending, distinct rows. The run falls between sparse rows, so sorting
  // is needed, and unique guards against any overlap.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  auto out = (*file)->read_selected({PayloadField::plain("v")}, rows);
  ASSERT_TRUE(out) << out.error().to_string();
  auto values = int64_values(*(*out)->column(0));
  ASSERT_EQ(values.size(), rows.size());
  // Row r holds r * 3, because the column was built with int64s(n, 3).
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(values[i], static_cast<int64_t>(rows[i] * 3));
  auto c = (*file)->counters();
  EXPECT_EQ(c.row_groups, 1u);
  // Only group 0 is decoded, so every one of its 100000 rows is counted as selected.
  EXPECT_EQ(c.selected_rows, static_cast<uint64_t>(n / 2));
}

TEST_F(ParquetTest, ReadSelectedRefusesBadRowLists) {
  auto file_path = write("p.parquet", payload_rows(12), {4, 3, 5});
  auto file = ParquetPayloadFile::open(file_path);
  ASSERT_TRUE(file);
  auto& f = **file;
  const std::vector<PayloadField> v{PayloadField::plain("v")};
  struct Case {
    std::vector<uint64_t> rows;
    std::string message;
  };
  // Row 12 equals row_count and so is past the last valid row, 11. 1 << 63 is printed as an
  // unsigned decimal. Descending rows and repeated rows are both rejected, and the message names
  // the first offending pair.
  for (const auto& [rows, message] : std::vector<Case>{
           {{3, 12}, "row 12 is out of range for " + file_path},
           {{uint64_t{1} << 63}, "row 9223372036854775808 is out of range for " + file_path},
           {{5, 2}, "rows to read from " + file_path + " must be ascending and distinct, got 5 before 2"},
           {{2, 2}, "rows to read from " + file_path + " must be ascending and distinct, got 2 before 2"},
       }) {
    auto out = f.read_selected(v, rows);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), message);
  }
  // Every bad list is rejected before any read, so no read is counted.
  EXPECT_EQ(f.counters().read_calls, 0u);

  auto missing = f.read_selected({PayloadField::plain("nope")}, std::vector<uint64_t>{1});
  ASSERT_FALSE(missing);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the library's detail
  // after the colon is not pinned.
  EXPECT_EQ(missing.error().to_string().rfind("missing parquet column \"nope\": ", 0), 0u)
      << missing.error().to_string();

  // No rows: the fields' columns without rows.
  auto none = f.read_selected({PayloadField::aliased("l", "list")}, {});
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_EQ(names(**none), std::vector<std::string>{"list"});
  EXPECT_EQ((*none)->column(0)->type_id(), arrow::Type::LIST);
}

TEST_F(ParquetTest, OpenFailsWithThePath) {
  auto missing = ParquetPayloadFile::open(path("absent.parquet"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string().rfind("failed to open " + path("absent.parquet") + ": ", 0), 0u);
  // The text is long enough for a footer read to be attempted, so the failure is reported as bad
  // metadata rather than as a failed open.
  std::ofstream(path("text.parquet")) << "not a parquet file, but long enough to have a footer";
  auto text = ParquetPayloadFile::open(path("text.parquet"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string().rfind("failed to read parquet metadata from " + path("text.parquet") + ": ", 0),
            0u);
}

TEST_F(ParquetTest, CorruptDataIsAnErrorNotACrash) {
  // A single row group holding 1000 values, each i * 7.
  auto file_path = write("p.parquet", batch({"v"}, {int64s(1000, 7)}), {1000});
  // Overwrite the column chunk, keep the footer.
  {
    std::fstream io(file_path, std::ios::in | std::ios::out | std::ios::binary);
    // Skips the 4-byte PAR1 magic at the start of the file, so the junk lands in the column data
    // while the footer at the end stays intact.
    io.seekp(4);
    std::string junk(300, '\xA5');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto file = ParquetPayloadFile::open(file_path);
  // Open succeeds because it reads only the footer. The damage shows up only when the data is
  // decoded.
  ASSERT_TRUE(file) << file.error().to_string();
  auto out = (*file)->read_selected({PayloadField::plain("v")}, std::vector<uint64_t>{0, 999});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string().rfind("failed to read parquet data from " + file_path + ": ", 0), 0u)
      << out.error().to_string();
  // The whole-file reader must also return an error on the same damaged data.
  auto whole = read_projected_parquet(file_path, {PayloadField::plain("v")});
  ASSERT_FALSE(whole);
}

// ---------------------------------------------------------------------------
// Whole-file reads

TEST_F(ParquetTest, ReadProjectedConcatenatesRowGroupsAndAliases) {
  // Groups of 5, 5 and 2 rows must come back as one batch of 12 rows.
  auto file_path = write("p.parquet", payload_rows(12), {5, 5, 2});
  auto out = read_projected_parquet(file_path, {PayloadField::aliased("v", "value"), PayloadField::plain("l")});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(names(**out), (std::vector<std::string>{"value", "l"}));
  EXPECT_EQ(int64_values(*(*out)->column(0)), int64_values(*int64s(12, 10)));
  // The list column is compared against a freshly built copy of the same column.
  EXPECT_TRUE((*out)->column(1)->Equals(*payload_rows(12)->column(2)));

  // With no fields, the result is the row count alone: 12 rows and no columns.
  auto rows_only = read_projected_parquet(file_path, {});
  ASSERT_TRUE(rows_only);
  EXPECT_EQ((*rows_only)->num_columns(), 0);
  EXPECT_EQ((*rows_only)->num_rows(), 12);

  auto missing = read_projected_parquet(file_path, {PayloadField::plain("v"), PayloadField::plain("w")});
  ASSERT_FALSE(missing);
  // The missing column named in the error is "w"; "v" exists.
  EXPECT_EQ(missing.error().to_string().rfind("missing parquet column \"w\": ", 0), 0u);
}

TEST_F(ParquetTest, ZeroRowFileKeepsItsColumns) {
  // A zero-row batch written as a single empty row group.
  auto file_path = write("empty.parquet", payload_rows(0), {0});
  auto out = read_projected_parquet(file_path, {PayloadField::plain("s"), PayloadField::aliased("st", "x")});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ((*out)->num_rows(), 0);
  EXPECT_EQ(names(**out), (std::vector<std::string>{"s", "x"}));
  // The column aliased as "x" keeps its struct type even with no rows.
  EXPECT_EQ((*out)->column(1)->type_id(), arrow::Type::STRUCT);
}

TEST_F(ParquetTest, EdgeTablesChooseTheIdEndpointColumns) {
  // Each endpoint has both a plain column and an _id column, and the columns are in scattered
  // order. src_id and dest_id hold the values the test expects as endpoints.
  auto edges = batch({"dest", "dest_id", "w", "src", "id", "src_id"},
                     {u64_array({0, 0}), u64_array({1, 2}), int64s(2, 5), u64_array({2, 1}), u64_array({10, 11}),
                      u64_array({0, 1})});
  // The node file is one group of ids 0, 1, 2. The edge file splits its two rows into two groups.
  ParquetPaths paths{write("n.parquet", u64_nodes({0, 1, 2}), {3}), write("e.parquet", edges, {1, 1})};

  auto tables = read_parquet_tables(paths);
  ASSERT_TRUE(tables) << tables.error().to_string();
  EXPECT_EQ(names(*tables->first), std::vector<std::string>{"id"});
  // The _id columns are dropped as separate columns. Their values appear under the plain names,
  // which keep their original positions.
  EXPECT_EQ(names(*tables->second), (std::vector<std::string>{"dest", "w", "id", "src"}));
  EXPECT_TRUE(tables->second->GetColumnByName("src")->Equals(*u64_array({0, 1})));
  EXPECT_TRUE(tables->second->GetColumnByName("dest")->Equals(*u64_array({1, 2})));

  auto topology = read_parquet_topology(paths);
  ASSERT_TRUE(topology) << topology.error().to_string();
  // Topology keeps only id, src and dest, in that order.
  EXPECT_EQ(names(*topology->second), (std::vector<std::string>{"id", "src", "dest"}));
  EXPECT_TRUE(topology->second->GetColumnByName("dest")->Equals(*u64_array({1, 2})));

  auto eager = Graph::from_parquet(paths.nodes, paths.edges);
  ASSERT_TRUE(eager) << eager.error().to_string();
  // The eager load leaves w as the only edge payload column once id and the endpoints are taken
  // out.
  EXPECT_EQ(names(*eager->repo().edge_payload()), std::vector<std::string>{"w"});
  auto lazy = Graph::from_parquet_topology(paths.nodes, paths.edges);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  EXPECT_EQ(lazy->repo().edge_payload()->num_columns(), 0);
  // The topology-only load keeps the edge row count (2) with no payload columns, and its CSR must
  // match the eager one.
  EXPECT_EQ(lazy->repo().edge_payload()->num_rows(), 2);
  EXPECT_EQ(lazy->repo().csr().targets, eager->repo().csr().targets);
}

// ---------------------------------------------------------------------------
// Batch helpers

TEST(ParquetBatchTest, ConcatEmptyAndAlias) {
  auto a = batch({"x"}, {int64s(2, 1)});
  auto b = batch({"x"}, {int64s(3, 2)});
  // Joining a, b, a gives 0, 1 | 0, 2, 4 | 0, 1.
  auto joined = concat_batches({a, b, a});
  ASSERT_TRUE(joined);
  EXPECT_EQ(int64_values(*(*joined)->column(0)), (std::vector<int64_t>{0, 1, 0, 2, 4, 0, 1}));
  // A single input batch is returned as the same object, which is checked by pointer equality.
  EXPECT_EQ(concat_batches({a})->get(), a.get());  // shared, not copied
  EXPECT_EQ((*concat_batches({}))->num_rows(), 0);

  // A batch with an extra column cannot be joined; neither can a batch with the same name but
  // uint64 instead of int64.
  auto mismatch = concat_batches({a, batch({"x", "y"}, {int64s(1, 1), int64s(1, 1)})});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string().rfind("failed to concatenate batches: ", 0), 0u);
  auto wrong_type = concat_batches({a, batch({"x"}, {u64_array({1})})});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().to_string().rfind("failed to concatenate batches: ", 0), 0u);

  EXPECT_EQ((*empty_batch(5))->num_rows(), 5);
  // A negative row count is an error.
  EXPECT_FALSE(empty_batch(-1));

  // Only the listed field is renamed. The others keep their names and order, and the renamed
  // column keeps its type.
  auto renamed = alias_batch(batch({"p", "q"}, {int64s(1, 1), u64_array({1})}), {PayloadField::aliased("q", "r")});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(names(**renamed), (std::vector<std::string>{"p", "r"}));
  EXPECT_EQ((*renamed)->column(1)->type_id(), arrow::Type::UINT64);
}

}  // namespace
}  // namespace tarnwick
