/*
 * Unit tests for the traversal layer: summing `SearchStats` with `merge`, parsing the strategy
 * name and the `RunOptions` defaults, and the `as_u64` conversion rules. `TraceKernel` logs each
 * call so the tests can check the order in which `eval_edge` calls visit, next_state and stop, and
 * what state each of them sees. The final test reads edge payload columns through
 * `EdgeCtx::edge_u64` and checks that a `PayloadCache` keeps the reader it first bound even after
 * the payload table is replaced.
 */
#include "traversal/kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_tables.h"
#include "traversal/config.h"

namespace tarnwick {
namespace {

using dsl::Value;
using namespace tarnwick::testing;

// Counters are summed (2 + 5 = 7 row groups), but `max_depth` stays 7 instead of becoming 7 + 3 =
// 10.
TEST(SearchStatsTest, MergeAddsAllButMaxDepth) {
  SearchStats a, b;
  a.start_nodes = 1;
  a.max_depth = 7;
  a.lazy_payload_row_groups = 2;
  b.start_nodes = 2;
  b.max_depth = 3;
  b.lazy_payload_row_groups = 5;
  b.evaluated_edges = 9;
  a.merge(b);
  EXPECT_EQ(a.start_nodes, 3u);
  EXPECT_EQ(a.max_depth, 7u);
  EXPECT_EQ(a.evaluated_edges, 9u);
  EXPECT_EQ(a.lazy_payload_row_groups, 7u);
}

TEST(ConfigTest, ParseStrategy) {
  EXPECT_EQ(*parse_strategy("dfs"), Strategy::Dfs);
  EXPECT_EQ(*parse_strategy("bfs"), Strategy::Bfs);
  // Parsing is case-sensitive, so "BFS" is rejected even though "bfs" is accepted.
  EXPECT_EQ(parse_strategy("BFS").error().to_string(), "unknown traversal strategy \"BFS\"; expected 'dfs' or 'bfs'");
  RunOptions defaults;
  // By default neither a depth limit nor a path limit is set.
  EXPECT_FALSE(defaults.max_depth || defaults.max_paths);
  EXPECT_TRUE(defaults.parallel);
  EXPECT_EQ(defaults.strategy, Strategy::Dfs);
  EXPECT_EQ(defaults.max_revisits, 0u);
}

TEST(AsU64Test, ConversionTable) {
  struct Case {
    Value in;
    std::string want;  // the number, "absent", or the exact error
  };
  // This is 2^64, one past the u64 maximum, yet it maps to the maximum while 1e20 is rejected.
  const double two64 = 18446744073709551616.0;
  std::vector<Case> cases = {
      {Value(), "absent"},
      {Value::i64(5), "5"},
      {Value::i64(-1), "cannot read negative value -1 as u64"},
      {Value::u64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value::f64(3.0), "3"},
      {Value::f64(-0.0), "0"},
      {Value::f64(two64), "18446744073709551615"},
      {Value::f64(2.5), "cannot read f64 2.5 as u64 without loss"},
      {Value::f64(-1.0), "cannot read f64 -1 as u64 without loss"},
      {Value::f64(1e20), "cannot read f64 100000000000000000000 as u64 without loss"},
      {Value::f64(NAN), "cannot read f64 NaN as u64 without loss"},
      {Value::f64(INFINITY), "cannot read f64 inf as u64 without loss"},
      {Value::boolean(true), "expected an integer value, got Bool(true)"},
      {Value::str("7"), "expected an integer value, got Str(\"7\")"},
  };
  for (const auto& c : cases) {
    auto r = as_u64(c.in);
    // The nested result is turned into a single string: the error text, "absent" for an empty
    // optional, or the number.
    std::string got = !r ? r.error().to_string() : !*r ? "absent" : std::to_string(**r);
    EXPECT_EQ(got, c.want) << c.in.debug();
  }
}

// A kernel that records the order of its calls and the state each sees.
struct TraceKernel {
  using State = uint64_t;
  // Held through a pointer so the const kernel methods can still append to the log.
  mutable std::vector<std::string>* calls;
  // Value returned by `visit`, which lets a test make the kernel reject the edge.
  bool admit = true;

  Result<State> initial_state() const { return State{0}; }
  Result<bool> visit(const EdgeCtx<State>& ctx) const {
    calls->push_back("visit " + std::to_string(ctx.state));
    return admit;
  }
  Result<State> next_state(const EdgeCtx<State>& ctx) const {
    calls->push_back("next " + std::to_string(ctx.state));
    // Adds 10 to the state, so a start state of 5 becomes 15 before `stop` runs.
    return ctx.state + 10;
  }
  Result<bool> stop(const EdgeCtx<State>& ctx) const {
    calls->push_back("stop " + std::to_string(ctx.state));
    // This raises an error once the state passes 100, which is how a failing kernel call is
    // tested.
    if (ctx.state > 100) return fail("too far");
    return ctx.dest == 1;
  }
  StateRow state_row(const State& s) const { return {{"spent", Value::u64(s)}}; }
};
// Checks at compile time that `TraceKernel` meets the `Kernel` requirements.
static_assert(Kernel<TraceKernel>);

TEST(EvalEdgeTest, CallsVisitNextStop) {
  auto repo = Repo::from_tables(dense_nodes(2), dense_edges({{0, 1}}));
  ASSERT_TRUE(repo);
  PayloadCache cache;
  std::vector<std::string> calls;
  TraceKernel kernel{&calls};
  auto r = eval_edge(kernel, *repo, 0, 0, 1, uint64_t{5}, cache);
  // The result holds an optional pair of the next state and the stop flag.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->first, 15u);
  EXPECT_TRUE((*r)->second);
  EXPECT_EQ(calls, (std::vector<std::string>{"visit 5", "next 5", "stop 15"}));

  calls.clear();
  kernel.admit = false;
  r = eval_edge(kernel, *repo, 0, 0, 1, uint64_t{5}, cache);
  ASSERT_TRUE(r);
  // When `visit` rejects the edge, the result is empty and neither `next_state` nor `stop` is
  // called.
  EXPECT_FALSE(*r);
  EXPECT_EQ(calls, (std::vector<std::string>{"visit 5"}));

  kernel.admit = true;
  // Start state 95 becomes 105 after `next_state`, so `stop` fails and the error comes back from
  // `eval_edge`.
  r = eval_edge(kernel, *repo, 0, 0, 1, uint64_t{95}, cache);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "too far");
}

TEST(EdgeCtxTest, EdgeU64ReadsThroughTheCache) {
  // Column `w` has a null at row 1, and `s` holds strings, so the reads below hit the absent and
  // wrong-type cases.
  auto edges = batch({"id", "src", "dest", "w", "s"},
                     {u64_array({0, 1, 2}), u64_array({0, 0, 1}), u64_array({1, 1, 0}), u64_array({7, std::nullopt, 9}),
                      str_array({"a", "b", "c"})});
  auto repo = Repo::from_tables(dense_nodes(2), edges);
  ASSERT_TRUE(repo);
  PayloadCache cache;
  uint64_t state = 0;
  // A new `EdgeCtx` is made on each call, but all of them share one cache.
  auto read = [&](EdgeRow edge, const char* column) {
    EdgeCtx<uint64_t> ctx{*repo, state, cache, 0, 1, edge};
    auto r = ctx.edge_u64(column);
    return !r ? r.error().to_string() : !*r ? std::string("absent") : std::to_string(**r);
  };
  EXPECT_EQ(read(0, "w"), "7");
  EXPECT_EQ(read(1, "w"), "absent");
  EXPECT_EQ(read(2, "w"), "9");
  EXPECT_EQ(read(0, "s"), "expected an integer value, got Str(\"a\")");
  EXPECT_EQ(read(0, "nope"), "column \"nope\" is missing");
  // A reader is bound once per cache: replacing the payload table does not
  // reach a cache that already holds the column.
  ASSERT_TRUE(repo->set_payloads(*dense_nodes(2), *batch({"w"}, {u64_array({1, 2, 3})})));
  // Still 7, because the cache already holds a reader bound to the old `w` column.
  EXPECT_EQ(read(0, "w"), "7");
  PayloadCache fresh;
  EdgeCtx<uint64_t> ctx{*repo, state, fresh, 0, 1, 0};
  // A new cache binds to the replaced table and reads 1 for row 0.
  EXPECT_EQ(**ctx.edge_u64("w"), 1u);
}

}  // namespace
}  // namespace tarnwick
