// The quicker routes of a DSL kernel against the same kernel asked one edge
// at a time through the same engine: visit answered ahead for batches of
// sibling edges, and states kept as scalars. Paths, their order, every
// counter and the error raised must all agree.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dsl/bound_kernel.h"
#include "dsl/dsl_kernel.h"
#include "dsl/machine_code.h"
#include "dsl/scalar_kernel.h"
#include "graph/repo.h"
#include "test_tables.h"
#include "traversal/graph_adapter.h"

namespace tarnwick::dsl {
namespace {

using State = BoundKernel::State;

// The kernel without its batched visit: the engine asks visit edge by edge.
struct OneByOne {
  using State = BoundKernel::State;
  const BoundKernel& kernel;

  Result<State> initial_state() const { return kernel.initial_state(); }
  Result<bool> visit(const EdgeCtx<State>& ctx) const { return kernel.visit(ctx); }
  Result<State> next_state(const EdgeCtx<State>& ctx) const { return kernel.next_state(ctx); }
  Result<bool> stop(const EdgeCtx<State>& ctx) const { return kernel.stop(ctx); }
  StateRow state_row(const State& state) const { return kernel.state_row(state); }
};
static_assert(Kernel<OneByOne> && !BatchVisitKernel<OneByOne>);

std::string col(const std::string& name) { return R"({"Column":")" + name + R"("})"; }
std::string lit(int64_t i) { return R"({"Literal":{"Dyn":{"Int":)" + std::to_string(i) + "}}}"; }
std::string bin(const std::string& left, const std::string& op, const std::string& right) {
  return R"({"BinaryExpr":{"left":)" + left + R"(,"op":")" + op + R"(","right":)" + right + "}}";
}
std::string flit(double f) { return R"({"Literal":{"Dyn":{"Float":)" + std::to_string(f) + "}}}"; }
std::string when(const std::string& p, const std::string& yes, const std::string& no) {
  return R"({"Ternary":{"predicate":)" + p + R"(,"truthy":)" + yes + R"(,"falsy":)" + no + "}}";
}
std::string is_null(const std::string& input) {
  return R"({"Function":{"input":[)" + input + R"(],"function":{"Boolean":"IsNull"}}})";
}

struct KernelCase {
  const char* name;
  std::string visit;
  std::vector<std::pair<std::string, std::string>> next_state;
  std::string stop;
  std::vector<std::pair<std::string, Value>> initial;
};

// Nulls in `w`; zeros in `z`, `y` and `x` make modulus fail in the tree
// walk (the program declines there), in visit, next_state and stop.
std::vector<KernelCase> kernel_cases() {
  const std::string s = col("state.s"), s_plus_1 = bin(col("state.s"), "Plus", lit(1));
  const std::string deep = bin(col("state.s"), "GtEq", lit(3));
  return {
      {"budget", bin(bin(s, "Plus", col("edge.w")), "LtEq", lit(14)), {{"s", bin(s, "Plus", col("edge.w"))}},
       bin(bin(col("dest.id"), "Modulus", lit(3)), "Eq", lit(0)), {{"s", Value::i64(0)}}},
      {"branches",
       when(bin(col("edge.w"), "Gt", lit(4)), bin(s, "Lt", lit(2)),
            bin(bin(bin(col("edge.w"), "Modulus", lit(2)), "Eq", lit(0)), "Or",
                bin(col("src.rank"), "Gt", col("dest.rank")))),
       {{"s", s_plus_1}}, deep, {{"s", Value::i64(0)}}},
      // A string slot: the program declines wherever it has to read it.
      {"declines", bin(bin(col("edge.w"), "Lt", lit(6)), "Or", is_null(col("state.t"))), {{"s", s_plus_1}}, deep,
       {{"s", Value::i64(0)}, {"t", Value::str("x")}}},
      {"visit_errors", bin(bin(col("edge.w"), "Modulus", col("edge.z")), "GtEq", lit(-100)), {{"s", s_plus_1}}, deep,
       {{"s", Value::i64(0)}}},
      // inf * 0 is NaN, which orders nowhere in a program: visit and stop
      // decline there and the tree walk answers.
      {"nan", bin(bin(col("state.f"), "Gt", lit(3)), "Or", bin(col("edge.w"), "Lt", lit(8))),
       {{"s", s_plus_1}, {"f", bin(col("state.f"), "Multiply", col("edge.w"))}},
       bin(deep, "Or", bin(col("state.f"), "Lt", lit(0))), {{"s", Value::i64(0)}, {"f", Value::f64(INFINITY)}}},
      {"every_errors", bin(bin(col("edge.w"), "Modulus", col("edge.z")), "GtEq", lit(-100)),
       {{"s", s_plus_1}, {"u", bin(col("edge.w"), "Modulus", col("edge.y"))}},
       bin(deep, "Or", bin(bin(col("edge.id"), "Modulus", col("edge.x")), "Eq", lit(0))), {{"s", Value::i64(0)}}},
      // Visit ends in a comparison that the machine code branches on
      // directly, as floats here and as integers in "order", whose operand
      // b is the value just computed.
      {"float_visit", bin(bin(col("edge.w"), "Multiply", flit(0.5)), "Lt", col("state.f")),
       {{"s", s_plus_1}, {"f", bin(col("state.f"), "Minus", flit(1.0))}}, deep,
       {{"s", Value::i64(0)}, {"f", Value::f64(4.0)}}},
      {"order", bin(lit(6), "GtEq", bin(s, "Minus", col("edge.w"))), {{"s", bin(s, "Plus", col("edge.w"))}},
       bin(lit(-3), "Gt", s), {{"s", Value::i64(0)}}},
      // Three slots; stop reads two updated ones.
      {"three_slots", bin(bin(s, "Plus", col("edge.w")), "LtEq", lit(14)),
       {{"s", bin(s, "Plus", col("edge.w"))}, {"d", bin(col("state.d"), "Plus", lit(1))},
        {"m", bin(col("state.m"), "Multiply", lit(2))}},
       bin(bin(col("state.d"), "GtEq", lit(3)), "Or", bin(col("state.m"), "Gt", col("state.s"))),
       {{"s", Value::i64(0)}, {"d", Value::i64(0)}, {"m", Value::i64(1)}}},
  };
}

Result<BoundKernel> bind_case(const Repo& graph, const KernelCase& c) {
  TW_ASSIGN_OR_RETURN(auto parsed, DslKernel::from_polars_json(c.visit, c.next_state, c.stop, c.initial));
  return BoundKernel::bind(graph, std::move(parsed));
}

// Degrees on both sides of the batch size (and of twice it), parallel
// edges and loops; `zero_odds` sets how rare the failing cells are.
Repo random_graph(std::mt19937_64& rng, uint64_t zero_odds) {
  static const uint64_t kDegrees[] = {0, 1, 2, 3, 15, 16, 17, 33};
  const uint64_t n = 8;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t src = 0; src < n; ++src) {
    const uint64_t degree = kDegrees[rng() % std::size(kDegrees)];
    for (uint64_t k = 0; k < degree; ++k) pairs.emplace_back(src, rng() % n);
  }
  // Rows in random order, so that a node's edges are not contiguous rows.
  std::shuffle(pairs.begin(), pairs.end(), rng);
  arrow::Int64Builder w, z, y, x, rank;
  for (size_t e = 0; e < pairs.size(); ++e) {
    (void)(rng() % 8 == 0 ? w.AppendNull() : w.Append(static_cast<int64_t>(rng() % 12) - 2));
    for (auto* b : {&z, &y, &x}) (void)b->Append(rng() % zero_odds == 0 ? 0 : 1 + static_cast<int64_t>(rng() % 5));
  }
  for (uint64_t i = 0; i < n; ++i) (void)rank.Append(static_cast<int64_t>(rng() % 4));
  auto edges = testing::dense_edges(pairs);
  auto columns = edges->columns();
  std::vector<std::string> names = {"id", "src", "dest", "w", "z", "y", "x"};
  for (auto* b : {&w, &z, &y, &x}) columns.push_back(b->Finish().ValueOrDie());
  auto nodes = testing::dense_nodes(n);
  auto repo = Repo::from_tables(
      testing::batch({"id", "rank"}, {nodes->column(0), rank.Finish().ValueOrDie()}), testing::batch(names, columns));
  if (!repo) throw std::runtime_error(repo.error().to_string());
  return std::move(*repo);
}

std::string outcome(const Result<SearchOutput<PathSet>>& out) {
  if (!out) {
    std::string text = "error " + out.error().to_string();
    for (const auto& note : out.error().notes()) text += " / " + note;
    return text;
  }
  std::ostringstream o;
  for (size_t i = 0; i < out->paths.size(); ++i) {
    const GraphPath path = out->paths[i];
    for (const auto& node : path.nodes) o << node.display() << '-';
    o << ':';
    for (const auto& edge : path.edges) o << edge.display() << ',';
    for (const auto& [name, value] : path.state) o << ' ' << name << '=' << value.debug();
    o << '\n';
  }
  const SearchStats& s = out->stats;
  o << s.start_nodes << ' ' << s.path_entries << ' ' << s.evaluated_edges << ' ' << s.accepted_edges << ' '
    << s.rejected_edges << ' ' << s.skipped_revisits << ' ' << s.stopped_paths << ' ' << s.max_depth << ' '
    << s.materialized_node_payloads << ' ' << s.materialized_edge_payloads << ' ' << s.lazy_payload_read_calls << ' '
    << s.lazy_payload_requested_rows << ' ' << s.lazy_payload_selected_rows << ' ' << s.lazy_payload_row_groups;
  return o.str();
}

struct SearchRun {
  Strategy strategy;
  bool parallel;
  std::optional<size_t> max_paths;
  size_t max_revisits;
};

// Runs each of `runs` from nodes 0-3 (max depth 3) with `want` and `got`
// and compares the outcomes, counting the runs that failed and succeeded.
// Parallel workers race to report the first error: only that one fails.
// With `steps_on_revisits`, runs allowing revisits keep every state along
// the paths.
template <class Want, class Got>
void expect_same_searches(const Repo& graph, const Want& want, const Got& got, const std::vector<SearchRun>& runs,
                          bool steps_on_revisits, const std::string& where, size_t& failed, size_t& succeeded) {
  for (const SearchRun& run : runs) {
    RunOptions o;
    for (uint64_t start : {0, 1, 2, 3}) o.start_nodes.emplace_back(start);
    o.strategy = run.strategy;
    o.parallel = run.parallel;
    o.max_paths = run.max_paths;
    o.max_revisits = run.max_revisits;
    o.max_depth = 3;
    o.intermediate_states = steps_on_revisits && run.max_revisits == 1;
    const std::string expected = outcome(search_with(graph, want, o));
    const std::string actual = outcome(search_with(graph, got, o));
    const bool error = expected.starts_with("error");
    (error ? failed : succeeded) += 1;
    if (run.parallel && error) {
      EXPECT_TRUE(actual.starts_with("error")) << where;
    } else {
      ASSERT_EQ(actual, expected) << where << " run " << (&run - runs.data());
    }
  }
}

TEST(BatchVisitTest, AgreesWithOneEdgeAtATimeOnRandomGraphs) {
  std::mt19937_64 rng(11);
  const std::vector<SearchRun> runs = {
      {Strategy::Dfs, false, std::nullopt, 0}, {Strategy::Dfs, false, std::nullopt, 1},
      {Strategy::Dfs, false, 1, 0},            {Strategy::Dfs, false, 5, 1},
      {Strategy::Dfs, false, 40, 0},           {Strategy::Bfs, false, std::nullopt, 1},
      {Strategy::Bfs, false, 5, 0},            {Strategy::Bfs, true, std::nullopt, 0},
      {Strategy::Dfs, true, std::nullopt, 1},
  };
  size_t failed = 0, succeeded = 0;
  for (int trial = 0; trial < 24; ++trial) {
    Repo graph = random_graph(rng, trial % 2 == 0 ? 25 : 400);
    for (const auto& c : kernel_cases()) {
      auto kernel = bind_case(graph, c);
      ASSERT_TRUE(kernel.has_value()) << c.name << ": " << kernel.error().to_string();
      ASSERT_TRUE(kernel->batches_visit()) << c.name;
      const OneByOne one{*kernel};
      ASSERT_NO_FATAL_FAILURE(expect_same_searches(graph, one, *kernel, runs, false,
                                                   std::string(c.name) + " trial " + std::to_string(trial), failed,
                                                   succeeded));
    }
  }
  // Both outcomes must be exercised.
  EXPECT_GT(failed, 50u);
  EXPECT_GT(succeeded, 200u);
}

// Run interpreted, and with machine code where the platform has it: whole
// edges worked out ahead a batch at a time, and visit answered ahead in
// batches with the rest of each admitted edge as machine code.
enum class Run { Interpreted, WholeEdges, Batches };

class ScalarKernelTest : public ::testing::TestWithParam<Run> {
 protected:
  void SetUp() override {
    before_ = machine_code_enabled();
    set_machine_code_enabled(GetParam() != Run::Interpreted);
    if (GetParam() != Run::Interpreted && !machine_code_enabled()) GTEST_SKIP() << "no machine code here";
  }
  void TearDown() override { set_machine_code_enabled(before_); }

  template <size_t N>
  ScalarKernel<N> scalar_kernel(const BoundKernel& kernel) const {
    using Edges = typename ScalarKernel<N>::Edges;
    return ScalarKernel<N>(kernel, GetParam() == Run::Batches ? Edges::Batched : Edges::Whole);
  }

 private:
  bool before_ = false;
};

INSTANTIATE_TEST_SUITE_P(Runs, ScalarKernelTest, ::testing::Values(Run::Interpreted, Run::WholeEdges, Run::Batches),
                         [](const auto& info) {
                           return info.param == Run::Interpreted ? "Interpreted"
                                  : info.param == Run::WholeEdges ? "WholeEdges"
                                                                  : "Batches";
                         });

TEST_P(ScalarKernelTest, AgreesWithTheBoundKernelOnRandomGraphs) {
  std::mt19937_64 rng(13);
  const std::vector<SearchRun> runs = {
      {Strategy::Dfs, false, std::nullopt, 0}, {Strategy::Dfs, false, 5, 1}, {Strategy::Dfs, false, 1, 0},
      {Strategy::Dfs, false, 40, 1},           {Strategy::Bfs, false, std::nullopt, 1}, {Strategy::Bfs, false, 5, 0},
      {Strategy::Bfs, true, std::nullopt, 0},  {Strategy::Dfs, true, std::nullopt, 1},
  };
  size_t failed = 0, succeeded = 0;
  for (int trial = 0; trial < 16; ++trial) {
    Repo graph = random_graph(rng, trial % 2 == 0 ? 25 : 400);
    for (const auto& c : kernel_cases()) {
      auto kernel = bind_case(graph, c);
      ASSERT_TRUE(kernel.has_value()) << c.name << ": " << kernel.error().to_string();
      // A string slot never fits.
      const std::string_view name = c.name;
      ASSERT_EQ(ScalarKernel<4>::fits(*kernel), name != "declines") << c.name;
      ASSERT_EQ(ScalarKernel<2>::fits(*kernel), name != "declines" && name != "three_slots") << c.name;
      if (!ScalarKernel<4>::fits(*kernel)) continue;
      // Every edge of these is one piece of machine code, worked out ahead.
      if (name == "budget" || name == "three_slots") {
        ASSERT_EQ(scalar_kernel<4>(*kernel).batches_visit(), GetParam() != Run::WholeEdges) << c.name;
        ASSERT_EQ(scalar_kernel<4>(*kernel).batches_edges(), GetParam() == Run::WholeEdges) << c.name;
      }
      const OneByOne one{*kernel};
      const std::string where = std::string(c.name) + " trial " + std::to_string(trial);
      ASSERT_NO_FATAL_FAILURE(
          expect_same_searches(graph, one, scalar_kernel<4>(*kernel), runs, true, where, failed, succeeded));
      if (!ScalarKernel<2>::fits(*kernel)) continue;
      ASSERT_NO_FATAL_FAILURE(
          expect_same_searches(graph, one, scalar_kernel<2>(*kernel), runs, true, where, failed, succeeded));
    }
  }
  EXPECT_GT(failed, 30u);
  EXPECT_GT(succeeded, 100u);
}

TEST(ScalarKernelFitTest, FitsOnlyCompiledKernelsWithScalarStatesOfAtMostNSlots) {
  Repo graph = [] {
    std::mt19937_64 rng(1);
    return random_graph(rng, 400);
  }();
  auto fits = [&](const std::string& visit, std::vector<std::pair<std::string, Value>> initial) {
    auto parsed = DslKernel::from_polars_json(visit, {}, lit(1), std::move(initial));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
    auto kernel = BoundKernel::bind(graph, std::move(*parsed));
    EXPECT_TRUE(kernel.has_value());
    return std::pair{ScalarKernel<1>::fits(*kernel), ScalarKernel<2>::fits(*kernel)};
  };
  const auto one = std::pair{true, true}, two = std::pair{false, true}, none = std::pair{false, false};
  EXPECT_EQ(fits(bin(col("edge.w"), "Lt", lit(3)), {}), one);
  EXPECT_EQ(fits(bin(col("state.a"), "Lt", lit(3)), {{"a", Value::u64(1)}}), one);
  EXPECT_EQ(fits(bin(col("state.a"), "Lt", lit(3)), {{"a", Value::i64(1)}, {"b", Value::boolean(true)}}), two);
  EXPECT_EQ(fits(bin(col("state.a"), "Lt", lit(3)), {{"a", Value::i64(1)}, {"b", Value::str("x")}}), none);
  EXPECT_EQ(fits(bin(col("state.a"), "Lt", lit(3)), {{"a", Value::list({Value::i64(1)})}}), none);
  // Strings in an expression: no program, so no scalar kernel.
  EXPECT_EQ(fits(R"({"BinaryExpr":{"left":)" + col("edge.w") + R"(,"op":"Eq","right":{"Literal":{"Scalar":{"String":"x"}}}}})",
                 {}),
            none);
}

}  // namespace
}  // namespace tarnwick::dsl
