/*
 * Builds small four-node graphs from the dense test tables with an edge weight column `w`, then
 * checks several pieces of native search against them. It covers EagerGraphStore's payload length
 * checks and its per-node adjacency, and search_native driven through TypedKernelAdapter. It also
 * runs the eager runners with and without a TypedPayloadCache, the column helpers read_u64 and
 * project_batch, and the legacy and typed WeightedBudget kernels. CountingEdge's static counter is
 * shared by every test that decodes it. Tests that count decodings reset that counter first.
 */
#include "traversal/native.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "examples/kernels.h"
#include "test_tables.h"
#include "traversal/graph_adapter.h"
#include "traversal/typed.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// Each empty optional becomes a null slot, so tests can mix values and nulls in one column.
std::shared_ptr<arrow::Array> i64_array(const std::vector<std::optional<int64_t>>& values) {
  arrow::Int64Builder b;
  for (const auto& v : values) {
    auto st = v ? b.Append(*v) : b.AppendNull();
    (void)st;
  }
  return b.Finish().ValueOrDie();
}

// 0 -> 1 -> 2 -> 3 and 0 -> 2, dense ids, weight column `w`.
Repo weighted_graph(std::shared_ptr<arrow::Array> weights) {
  // Edge rows keep this order, so edge row 3 is 0 -> 2. Row numbers in later expectations depend
  // on it.
  auto edges = dense_edges({{0, 1}, {1, 2}, {2, 3}, {0, 2}});
  // The weights array must have one entry per edge row, four here.
  auto with_w = edges->AddColumn(3, "w", std::move(weights)).ValueOrDie();
  return Repo::from_tables(dense_nodes(4), with_w).value();
}

// All weights are 1, so hop-counting kernels see no difference in edge cost.
Repo plain_graph() { return weighted_graph(u64_array({1, 1, 1, 1})); }

// Counts decodings, to see the cache at work.
struct CountingEdge {
  uint64_t w = 0;
  // This counter is shared across instances and tests, and only the tests reset it.
  static inline int decoded_rows = 0;
  static Result<CountingEdge> from_row(const ArrowRow& row) {
    // The count goes up before any read, so a row that fails to decode still counts.
    ++decoded_rows;
    TW_ASSIGN_OR_RETURN(auto column, row.column("w"));
    TW_ASSIGN_OR_RETURN(auto w, read_u64(*column, row.row, "w"));
    // A null weight decodes as 0 rather than failing.
    return CountingEdge{w.value_or(0)};
  }
};

// Every path of exactly `hops` edges.
struct HopsTyped {
  using Node = NoPayload;
  using Edge = CountingEdge;
  using State = uint64_t;
  // This is the path length the search must reach; HopsTyped{3} overrides it.
  uint64_t hops = 2;
  std::vector<PayloadField> node_fields() const { return {}; }
  std::vector<PayloadField> edge_fields() const { return {PayloadField::plain("w")}; }
  State initial_state() const { return 0; }
  // An edge is taken only while fewer than hops edges have been walked, so no path grows past
  // hops.
  bool visit(const State& s, const CountingEdge&) const { return s < hops; }
  State next_state(const State& s, const CountingEdge&) const { return s + 1; }
  // The search stops once exactly hops edges have been walked, whatever the node. From node 0 with
  // hops 2 this gives 0-1-2 and 0-2-3. With hops 3 it gives only 0-1-2-3.
  bool stop(const State& s, std::optional<GraphId>) const { return s == hops; }
  StateRow state_row(const State& s) const { return {{"hops", dsl::Value::u64(s)}}; }
};
// Compilation fails if HopsTyped stops meeting the TypedKernel concept.
static_assert(TypedKernel<HopsTyped>);

// Only the start nodes are set; every other field keeps its RunOptions default.
RunOptions from(std::vector<OwnedGraphId> starts) {
  RunOptions options;
  options.start_nodes = std::move(starts);
  return options;
}

// make compares payload list lengths with the graph's four nodes and four edges. Lists that are
// too short and lists that are too long are both refused.
TEST(EagerGraphStore, RefusesPayloadListsOfTheWrongLength) {
  Repo g = plain_graph();
  std::vector<NoPayload> three(3), four(4);
  std::vector<BudgetEdge> four_edges(4), five_edges(5);
  auto short_nodes = EagerGraphStore<NoPayload, BudgetEdge>::make(g, three, four_edges);
  ASSERT_FALSE(short_nodes);
  EXPECT_EQ(short_nodes.error().to_string(), "native node payload length 3 does not match graph node count 4");
  auto long_edges = EagerGraphStore<NoPayload, BudgetEdge>::make(g, four, five_edges);
  ASSERT_FALSE(long_edges);
  EXPECT_EQ(long_edges.error().to_string(), "native edge payload length 5 does not match graph edge count 4");
}

TEST(EagerGraphStore, BuildsAdjacencyOnlyForNodesTheSearchReaches) {
  Repo g = plain_graph();
  std::vector<NoPayload> nodes(4);
  std::vector<BudgetEdge> edges(4);
  auto store = EagerGraphStore<NoPayload, BudgetEdge>::make(g, nodes, edges).value();
  // Each entry is the edge row, then the target node: edge 0 (0 -> 1) and edge 3 (0 -> 2).
  EXPECT_EQ(*store->outgoing(0).value(), (std::vector<OutgoingEdge>{{0, 1}, {3, 2}}));
  // Asking for node 0's edges builds only node 0's list.
  EXPECT_TRUE(store->outgoing_built(0));
  EXPECT_FALSE(store->outgoing_built(1));
  // Rows 0 to 3 are valid. Row 4 is one past the end and gives an error, while external_node gives
  // an empty optional instead.
  EXPECT_EQ(store->outgoing(4).error().to_string(), "node row 4 is out of range");
  EXPECT_EQ(store->node(4).error().to_string(), "node row 4 is out of range");
  EXPECT_EQ(store->edge(4).error().to_string(), "edge row 4 is out of range");
  EXPECT_FALSE(store->external_node(4).has_value());
  EXPECT_EQ(store->external_node(3)->u64(), 3u);
}

TEST(NativeSearch, IntermediateStatesOnEveryNodeOnlyWhenAsked) {
  Repo g = plain_graph();
  std::vector<NoPayload> nodes(4);
  std::vector<CountingEdge> edges(4);
  auto store = EagerGraphStore<NoPayload, CountingEdge>::make(g, nodes, edges).value();
  // The same search runs without and with per-node states, and every other result must match.
  for (bool states : {false, true}) {
    RunOptions options = from({OwnedGraphId(uint64_t{0})});
    options.intermediate_states = states;
    auto out = search_native(*store, TypedKernelAdapter<HopsTyped>(HopsTyped{}), options).value();
    ASSERT_EQ(out.paths.size(), 2u);  // 0-1-2 and 0-2-3
    std::vector<std::vector<uint64_t>> edge_ids;
    for (size_t p = 0; p < out.paths.size(); ++p) {
      const GraphPath path = out.paths[p];
      ASSERT_EQ(path.nodes.size(), 3u);
      ASSERT_EQ(path.edges.size(), 2u);
      ASSERT_EQ(path.intermediate_states.has_value(), states);
      if (states) {
        // The state at node i counts the edges walked to reach it, so the hops value at position i
        // equals i.
        for (size_t i = 0; i < path.nodes.size(); ++i) EXPECT_EQ((*path.intermediate_states)[i][0].second.as_u64(), i);
      }
      EXPECT_EQ(path.state[0].second.as_u64(), 2u);
      // The first edge id comes from the set's edges(p) view and the second from the path's own
      // GraphId, so both accessors must agree with the expected rows.
      edge_ids.push_back({out.paths.edges(p)[0], path.edges[1].u64()});
    }
    // Path order is not fixed here, so the pairs are sorted before comparing.
    std::sort(edge_ids.begin(), edge_ids.end());
    EXPECT_EQ(edge_ids, (std::vector<std::vector<uint64_t>>{{0, 1}, {3, 2}}));
  }
  EXPECT_FALSE(store->outgoing_built(3)) << "depth 2 paths never expand their last node";
}

TEST(NativeSearch, ParallelOptionChangesNothing) {
  Repo g = plain_graph();
  // run_typed_eager builds the store from g itself, so each call starts fresh.
  auto run = [&](bool parallel, Strategy strategy) {
    RunOptions options = from({OwnedGraphId(uint64_t{0}), OwnedGraphId(uint64_t{1})});
    options.parallel = parallel;
    options.strategy = strategy;
    return run_typed_eager(g, HopsTyped{}, options).value();
  };
  for (Strategy s : {Strategy::Dfs, Strategy::Bfs}) {
    auto a = run(false, s);
    auto b = run(true, s);
    ASSERT_EQ(a.paths.size(), b.paths.size());
    for (size_t i = 0; i < a.paths.size(); ++i) {
      // Node sequences are compared by index, so the parallel run must give the paths in the same
      // order as the sequential one.
      EXPECT_TRUE(std::ranges::equal(a.paths.nodes(i), b.paths.nodes(i)));
    }
    EXPECT_EQ(a.stats, b.stats);
  }
}

// An integer column reads as u64 and a null reads as an empty optional. A negative value is an
// error. A non-integer column is refused with its quoted name and type.
TEST(ReadU64, IntegerColumnsOnly) {
  auto ints = i64_array({5, std::nullopt, -3});
  EXPECT_EQ(read_u64(*ints, 0, "w").value(), 5u);
  EXPECT_FALSE(read_u64(*ints, 1, "w").value().has_value());
  EXPECT_EQ(read_u64(*ints, 2, "w").error().to_string(), "cannot read negative value -3 as u64");
  auto strs = str_array({"x"});
  EXPECT_EQ(read_u64(*strs, 0, "weight").error().to_string(), "\"weight\" must be an integer column, got Utf8");
  arrow::DoubleBuilder b;
  (void)b.Append(1.0);
  auto doubles = b.Finish().ValueOrDie();
  EXPECT_EQ(read_u64(*doubles, 0, "w").error().to_string(), "\"w\" must be an integer column, got Float64");
}

TEST(ProjectBatch, AliasesSharedColumnsAndKeepsRowCount) {
  Repo g = plain_graph();
  auto projected = project_batch(g.edge_payload(), {PayloadField::aliased("w", "weight")}).value();
  EXPECT_EQ(projected->schema()->field(0)->name(), "weight");
  // Buffer 1 holds a primitive array's values. Equal pointers show that the projection shares the
  // column's memory under the new name.
  EXPECT_EQ(projected->column(0)->data()->buffers[1], g.edge_payload()->GetColumnByName("w")->data()->buffers[1]);
  // An empty field list still keeps the batch's row count, 4 nodes.
  EXPECT_EQ(project_batch(g.node_payload(), {}).value()->num_rows(), 4);
  auto missing = project_batch(g.edge_payload(), {PayloadField::plain("nope")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no field named \"nope\" in the payload schema");
  // The error's own message names the field, and the missing column is added as the last context
  // entry.
  EXPECT_EQ(missing.error().context().back(), "missing payload column \"nope\"");
}

TEST(TypedPayloadCache, KeysSeparateFieldsAndTypes) {
  // The key holds the node fields, the edge fields and both payload types. A change to an alias or
  // to a type must make the keys differ.
  TypedCacheKey a{{}, {PayloadField::plain("w")}, typeid(NoPayload), typeid(CountingEdge)};
  TypedCacheKey b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(TypedCacheKeyHash()(a), TypedCacheKeyHash()(b));
  b.edge_fields[0].alias = "weight";
  EXPECT_NE(a, b);
  TypedCacheKey c = a;
  c.edge_type = typeid(BudgetEdge);
  EXPECT_NE(a, c);

  TypedPayloadCache cache;
  // Stores an entry under key a with a type tag that is not the one find expects, so find reports
  // an error instead of returning it.
  cache.insert_raw_for_test(a, typeid(int), std::make_shared<const int>(1));
  auto found = cache.find<NoPayload, CountingEdge>(a);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), "typed payload cache stored an unexpected payload type");
}

TEST(TypedPayloadCache, DecodesOncePerShape) {
  Repo g = plain_graph();
  TypedPayloadCache cache;
  CountingEdge::decoded_rows = 0;
  auto options = from({OwnedGraphId(uint64_t{0})});
  // The first run decodes each of the four edge rows once and fills the cache.
  auto first = run_typed_eager_cached(g, cache, HopsTyped{}, options).value();
  EXPECT_EQ(CountingEdge::decoded_rows, 4);
  // HopsTyped{3} asks for the same fields and types as HopsTyped{}, so this run reuses the decoded
  // edges. It finds only 0-1-2-3.
  auto second = run_typed_eager_cached(g, cache, HopsTyped{3}, options).value();
  EXPECT_EQ(CountingEdge::decoded_rows, 4) << "same fields and types: reused";
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(first.paths.size(), 2u);
  EXPECT_EQ(second.paths.size(), 1u);
  // Payloads are decoded before the search, so the search itself neither materializes edge
  // payloads nor makes lazy reads.
  EXPECT_EQ(first.stats.materialized_edge_payloads + first.stats.lazy_payload_read_calls, 0u);
}

TEST(TypedPayloadCache, DecodingErrorsCacheNothing) {
  // Edge row 1 (1 -> 2) has weight -3, so decoding fails partway through the column.
  Repo g = weighted_graph(i64_array({1, -3, 1, 1}));
  TypedPayloadCache cache;
  auto out = run_typed_eager_cached(g, cache, HopsTyped{}, from({OwnedGraphId(uint64_t{0})}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "cannot read negative value -3 as u64");
  // A failed decode stores nothing, so a later run decodes again.
  EXPECT_EQ(cache.size(), 0u);
}

// Whole-column decoding must give the same weight as row-by-row decoding, nulls included, for both
// signed and unsigned columns. It must also fail with the same errors.
TEST(BudgetEdge, WholeColumnDecodingMatchesRowDecoding) {
  for (auto weights : {i64_array({4, std::nullopt, 0, 7}), u64_array({1, 2, std::nullopt, 9})}) {
    auto batch = testing::batch({"weight"}, {weights});
    auto whole = BudgetEdge::from_batch(*batch).value();
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      EXPECT_EQ(whole[row].weight, BudgetEdge::from_row(ArrowRow{*batch, row}).value().weight);
    }
  }
  auto negative = testing::batch({"weight"}, {i64_array({1, -2})});
  EXPECT_EQ(BudgetEdge::from_batch(*negative).error().to_string(), "cannot read negative value -2 as u64");
  auto strings = testing::batch({"weight"}, {str_array({"a"})});
  EXPECT_EQ(BudgetEdge::from_batch(*strings).error().to_string(), "\"weight\" must be an integer column, got Utf8");
}

// Paths become lists of u64 node ids, so results from different runners can be compared directly.
std::vector<std::vector<OwnedGraphId>> node_ids(const PathSet& set) {
  std::vector<std::vector<OwnedGraphId>> paths;
  for (size_t i = 0; i < set.size(); ++i) {
    std::vector<OwnedGraphId> nodes;
    for (GraphId id : set[i].nodes) nodes.emplace_back(id.u64());
    paths.push_back(std::move(nodes));
  }
  return paths;
}

std::vector<std::vector<OwnedGraphId>> legacy_paths(const Repo& g, const KernelParams& params, RunOptions options) {
  return node_ids(search_with(g, WeightedBudget::from_params(params).value(), std::move(options)).value().paths);
}

std::vector<std::vector<OwnedGraphId>> typed_paths(const Repo& g, const KernelParams& params, RunOptions options) {
  return node_ids(run_typed_eager(g, WeightedBudgetTyped::from_params(params).value(), std::move(options)).value().paths);
}

TEST(WeightedBudget, BothFormsAgreeExceptOnNullWeights) {
  // Both forms read the weight from column w, with a budget of 3 and target node 3.
  auto params = KernelParams::parse(R"({"weight_col": "w", "budget": 3, "target": 3})");
  for (Strategy s : {Strategy::Dfs, Strategy::Bfs}) {
    RunOptions options = from({OwnedGraphId(uint64_t{0}), OwnedGraphId(uint64_t{1})});
    options.strategy = s;
    options.parallel = false;  // the legacy form may go parallel, which orders paths its own way
    // Edge costs are 0->1:1, 1->2:1, 2->3:1 and 0->2:2. From 0, paths 0-1-2-3 and 0-2-3 each cost
    // 3. From 1, path 1-2-3 costs 2. All three fit the budget.
    Repo g = weighted_graph(u64_array({1, 1, 1, 2}));
    auto typed = typed_paths(g, params, options);
    EXPECT_EQ(typed.size(), 3u);  // 0-1-2-3, 0-2-3, 1-2-3
    EXPECT_EQ(legacy_paths(g, params, options), typed);
  }
  // A null weight: the typed form decodes it as 0 and takes the edge, the
  // legacy form does not take it.
  Repo g = weighted_graph(u64_array({1, std::nullopt, 1, 5}));
  // The 0 -> 2 edge costs 5, which is over budget. The only candidate left is 0-1-2-3 through the
  // null-weight edge 1 -> 2.
  RunOptions options = from({OwnedGraphId(uint64_t{0})});
  using Ids = std::vector<std::vector<OwnedGraphId>>;
  // The typed form decodes the null as 0, so the path costs 1 + 0 + 1 = 2.
  EXPECT_EQ(typed_paths(g, params, options), (Ids{{uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}}}));
  EXPECT_EQ(legacy_paths(g, params, options), Ids{});
}

}  // namespace
}  // namespace tarnwick
