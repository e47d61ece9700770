#include "traversal/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "test_tables.h"
#include "traversal/graph_adapter.h"

namespace tarnwick {
namespace {

using dsl::Value;
using namespace tarnwick::testing;

// Accepts every edge, counts depth in its state and stops at `stop_depth`.
// An edge into `fail_at` fails the evaluation.
struct DepthKernel {
  using State = uint64_t;
  uint64_t stop_depth = 2;
  std::optional<NodeIndex> reject_into{};
  std::optional<NodeIndex> fail_at{};

  Result<State> initial_state() const { return State{0}; }
  Result<bool> visit(const EdgeCtx<State>& ctx) const {
    if (fail_at && ctx.dest == *fail_at) return fail("kernel failed");
    return !(reject_into && ctx.dest == *reject_into);
  }
  Result<State> next_state(const EdgeCtx<State>& ctx) const { return ctx.state + 1; }
  Result<bool> stop(const EdgeCtx<State>& ctx) const { return ctx.state >= stop_depth; }
  StateRow state_row(const State& s) const { return {{"depth", Value::u64(s)}}; }
};
static_assert(Kernel<DepthKernel>);

// Budgeted routes: accepts an edge while spent + w stays within the budget
// and stops at the target node.
struct BudgetKernel {
  using State = uint64_t;
  uint64_t budget;
  NodeIndex target;

  Result<State> initial_state() const { return State{0}; }
  Result<bool> visit(const EdgeCtx<State>& ctx) const {
    TW_ASSIGN_OR_RETURN(auto w, ctx.edge_u64("w"));
    return ctx.state + w.value_or(0) <= budget;
  }
  Result<State> next_state(const EdgeCtx<State>& ctx) const {
    TW_ASSIGN_OR_RETURN(auto w, ctx.edge_u64("w"));
    return ctx.state + w.value_or(0);
  }
  Result<bool> stop(const EdgeCtx<State>& ctx) const { return ctx.dest == target; }
  StateRow state_row(const State& s) const { return {{"spent", Value::u64(s)}}; }
};
static_assert(Kernel<BudgetKernel>);

std::string render(const PathSet& paths) {
  std::ostringstream out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out << " | ";
    const GraphPath path = paths[i];
    for (size_t k = 0; k < path.nodes.size(); ++k) out << (k ? "-" : "") << path.nodes[k].display();
  }
  return out.str();
}

Repo dense(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& edges) {
  auto repo = Repo::from_tables(dense_nodes(n), dense_edges(edges));
  if (!repo) throw std::runtime_error(repo.error().to_string());
  return std::move(*repo);
}

RunOptions options(std::vector<uint64_t> starts, Strategy strategy = Strategy::Dfs) {
  RunOptions o;
  for (auto s : starts) o.start_nodes.emplace_back(s);
  o.strategy = strategy;
  return o;
}

// 0 -> 1, 0 -> 2, 1 -> 3, 2 -> 3, 3 -> 0 (a cycle back to the start)
Repo diamond() { return dense(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 0}}); }

TEST(EngineTest, DepthFirstOrderAndCounters) {
  Repo g = diamond();
  DepthKernel k{.stop_depth = 2};
  auto out = search_with(g, k, options({0}));
  ASSERT_TRUE(out) << out.error().to_string();
  // children of 0 are pushed 1 then 2; 2 is expanded first
  EXPECT_EQ(render(out->paths), "0-2-3 | 0-1-3");
  const SearchStats& s = out->stats;
  EXPECT_EQ(s.start_nodes, 1u);
  EXPECT_EQ(s.evaluated_edges, 4u);
  EXPECT_EQ(s.accepted_edges, 4u);
  EXPECT_EQ(s.path_entries, 5u);
  EXPECT_EQ(s.stopped_paths, 2u);
  EXPECT_EQ(s.skipped_revisits, 0u);
  EXPECT_EQ(s.max_depth, 2u);
  ASSERT_EQ(out->paths[0].state.size(), 1u);
  EXPECT_EQ(out->paths[0].state[0].first, "depth");
  EXPECT_EQ(out->paths[0].state[0].second.debug(), "U64(2)");
  EXPECT_EQ(out->paths[0].edges.size(), 2u);
  EXPECT_EQ(out->paths[0].edges[0].display(), "1");
}

TEST(EngineTest, BreadthFirstOrderIsLevelByLevel) {
  Repo g = diamond();
  DepthKernel k{.stop_depth = 2};
  auto out = search_with(g, k, options({0}, Strategy::Bfs));
  ASSERT_TRUE(out);
  EXPECT_EQ(render(out->paths), "0-1-3 | 0-2-3");
}

// A level is evaluated whole before any of it is appended: once max_paths
// is reached, the rest of the level still counts as evaluated, and an
// error in it still ends the search, even in a later parent. Serially the
// evaluations are taken parent by parent; the parallel search lists small
// levels whole first, so both must agree.
TEST(EngineTest, BreadthFirstMaxPathsMidLevel) {
  // Level 1: 0 -> 1 and 0 -> 2 from the first start, 3 -> 4 and 3 -> 5 from the second.
  Repo g = dense(6, {{0, 1}, {0, 2}, {3, 4}, {3, 5}});
  for (bool parallel : {false, true}) {
    RunOptions o = options({0, 3}, Strategy::Bfs);
    o.parallel = parallel;
    o.max_paths = 1;
    auto capped = search_with(g, DepthKernel{.stop_depth = 1}, o);
    ASSERT_TRUE(capped) << capped.error().to_string();
    EXPECT_EQ(render(capped->paths), "0-1");
    EXPECT_EQ(capped->stats.evaluated_edges, 4u);
    EXPECT_EQ(capped->stats.accepted_edges, 1u);
    EXPECT_EQ(capped->stats.stopped_paths, 1u);

    auto failed = search_with(g, DepthKernel{.stop_depth = 1, .fail_at = NodeIndex{5}}, o);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "kernel failed");
  }
}

TEST(EngineTest, CyclesAreCutByTheRevisitRule) {
  Repo g = diamond();
  DepthKernel k{.stop_depth = 100};  // never stops
  for (auto strategy : {Strategy::Dfs, Strategy::Bfs}) {
    auto out = search_with(g, k, options({0}, strategy));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->paths.empty());
    EXPECT_EQ(out->stats.skipped_revisits, 2u);  // 3 -> 0 on both paths
    EXPECT_EQ(out->stats.max_depth, 2u);
  }
}

TEST(EngineTest, StartOrderDuplicatesAndUnknownStarts) {
  Repo g = dense(3, {{0, 2}, {1, 2}});
  DepthKernel k{.stop_depth = 1};
  auto dfs = search_with(g, k, options({0, 1, 0}));
  ASSERT_TRUE(dfs);
  EXPECT_EQ(render(dfs->paths), "0-2 | 1-2 | 0-2");  // last start expanded first
  EXPECT_EQ(dfs->stats.start_nodes, 3u);
  auto bfs = search_with(g, k, options({0, 1, 0}, Strategy::Bfs));
  EXPECT_EQ(render(bfs->paths), "0-2 | 1-2 | 0-2");

  auto unknown = search_with(g, k, options({0, 7}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown start node 7");
  auto empty = search_with(g, k, options({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->paths.empty());
  EXPECT_EQ(empty->stats, SearchStats{});
}

// A self-loop revisits its node once per step: counts reach the most a
// byte holds and no further, and a wider revisit limit is refused.
TEST(EngineTest, RevisitCountsUpToTheLimit) {
  Repo g = dense(1, {{0, 0}});
  DepthKernel k{.stop_depth = 1000};  // never stops
  for (auto strategy : {Strategy::Dfs, Strategy::Bfs}) {
    for (bool parallel : {false, true}) {
      RunOptions o = options({0}, strategy);
      o.parallel = parallel;
      o.max_revisits = kMaxRevisits;
      auto out = search_with(g, k, o);
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(out->stats.max_depth, kMaxRevisits);  // the start and kMaxRevisits revisits
      EXPECT_EQ(out->stats.skipped_revisits, 1u);
      o.max_revisits = kMaxRevisits + 1;
      auto refused = search_with(g, k, o);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(), "max_revisits above 254 is not supported");
    }
  }
}

TEST(EngineTest, Limits) {
  Repo g = diamond();
  DepthKernel k{.stop_depth = 2};
  for (auto strategy : {Strategy::Dfs, Strategy::Bfs}) {
    auto o = options({0}, strategy);
    o.max_depth = 0;
    auto none = search_with(g, k, o);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->paths.empty());
    EXPECT_EQ(none->stats.evaluated_edges, 0u);
    EXPECT_EQ(none->stats.path_entries, 1u);

    o = options({0}, strategy);
    o.max_depth = 1;  // depth-1 paths stay open and are dropped
    auto shallow = search_with(g, k, o);
    ASSERT_TRUE(shallow);
    EXPECT_TRUE(shallow->paths.empty());
    EXPECT_EQ(shallow->stats.accepted_edges, 2u);

    o = options({0}, strategy);
    o.max_paths = 1;
    auto one = search_with(g, k, o);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->paths.size(), 1u);
    EXPECT_EQ(one->stats.stopped_paths, 1u);

    o.max_paths = 0;
    auto zero = search_with(g, k, o);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->paths.empty());
  }
}

TEST(EngineTest, RejectionsAndErrors) {
  Repo g = diamond();
  DepthKernel rejecting{.stop_depth = 2, .reject_into = NodeIndex{2}};
  auto out = search_with(g, rejecting, options({0}));
  ASSERT_TRUE(out);
  EXPECT_EQ(render(out->paths), "0-1-3");
  EXPECT_EQ(out->stats.rejected_edges, 1u);
  DepthKernel failing{.stop_depth = 2, .fail_at = NodeIndex{3}};
  for (auto strategy : {Strategy::Dfs, Strategy::Bfs}) {
    auto r = search_with(g, failing, options({0}, strategy));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "kernel failed");
  }
}

TEST(EngineTest, IntermediateStatesAndPayloadReads) {
  // 0 -> 1 (w 2), 1 -> 2 (w 3), 0 -> 2 (w 9)
  auto edges = batch({"id", "src", "dest", "w"}, {u64_array({0, 1, 2}), u64_array({0, 1, 0}),
                                                  u64_array({1, 2, 2}), u64_array({2, 3, 9})});
  auto repo = Repo::from_tables(dense_nodes(3), edges);
  ASSERT_TRUE(repo);
  BudgetKernel k{.budget = 6, .target = 2};
  auto o = options({0});
  o.intermediate_states = true;
  auto out = search_with(*repo, k, o);
  ASSERT_TRUE(out);
  EXPECT_EQ(render(out->paths), "0-1-2");
  const GraphPath first = out->paths[0];
  ASSERT_TRUE(first.intermediate_states);
  const auto& rows = *first.intermediate_states;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].second.as_u64(), 0u);
  EXPECT_EQ(rows[1][0].second.as_u64(), 2u);
  EXPECT_EQ(rows[2][0].second.as_u64(), 5u);
  EXPECT_EQ(out->stats.rejected_edges, 1u);  // the direct edge costs 9
  o.intermediate_states = false;
  auto plain = search_with(*repo, k, o);
  EXPECT_FALSE(plain->paths[0].intermediate_states);
}

TEST(EngineTest, ParallelEdgesGiveSeparatePaths) {
  Repo g = dense(2, {{0, 1}, {0, 1}});
  DepthKernel k{.stop_depth = 1};
  auto out = search_with(g, k, options({0}, Strategy::Bfs));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->paths.size(), 2u);
  EXPECT_EQ(out->paths[0].edges[0].display(), "0");
  EXPECT_EQ(out->paths[1].edges[0].display(), "1");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

std::string render_one(const GraphPath& p) {
  std::string out;
  for (size_t k = 0; k < p.nodes.size(); ++k) out.append(k ? "-" : "").append(p.nodes[k].display());
  out += "/";
  for (size_t k = 0; k < p.edges.size(); ++k) out.append(k ? "-" : "").append(p.edges[k].display());
  return out;
}

std::vector<std::string> rendered(const PathSet& paths) {
  std::vector<std::string> out;
  for (size_t i = 0; i < paths.size(); ++i) out.push_back(render_one(paths[i]));
  return out;
}

// A graph wide enough that levels and seeds cross the parallel thresholds.
Repo wide_graph() {
  std::vector<std::pair<uint64_t, uint64_t>> edges;
  uint64_t x = 12345;
  for (int i = 0; i < 12000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    edges.emplace_back((x >> 33) % 1500, (x >> 13) % 1500);
  }
  return dense(1500, edges);
}

RunOptions many_starts(Strategy strategy, bool parallel) {
  RunOptions o;
  for (uint64_t s = 0; s < 700; ++s) o.start_nodes.emplace_back(s);
  o.strategy = strategy;
  o.parallel = parallel;
  return o;
}

TEST(ParallelEngineTest, BreadthFirstMatchesSerialExactly) {
  ASSERT_GE(worker_thread_count(), 1);
  Repo g = wide_graph();
  DepthKernel k{.stop_depth = 2};
  auto serial = search_with(g, k, many_starts(Strategy::Bfs, false));
  auto parallel = search_with(g, k, many_starts(Strategy::Bfs, true));
  ASSERT_TRUE(serial && parallel);
  EXPECT_GT(serial->paths.size(), 5000u);
  EXPECT_EQ(rendered(parallel->paths), rendered(serial->paths));
  EXPECT_EQ(parallel->stats, serial->stats);
}

TEST(ParallelEngineTest, DepthFirstFindsTheSamePaths) {
  Repo g = wide_graph();
  DepthKernel k{.stop_depth = 2};
  auto serial = search_with(g, k, many_starts(Strategy::Dfs, false));
  auto parallel = search_with(g, k, many_starts(Strategy::Dfs, true));
  ASSERT_TRUE(serial && parallel);
  auto a = rendered(serial->paths), b = rendered(parallel->paths);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(parallel->stats.stopped_paths, serial->stats.stopped_paths);
  EXPECT_EQ(parallel->stats.evaluated_edges, serial->stats.evaluated_edges);
  EXPECT_EQ(parallel->stats.path_entries, serial->stats.path_entries);
}

TEST(ParallelEngineTest, MaxPathsAndErrors) {
  Repo g = wide_graph();
  DepthKernel k{.stop_depth = 3};
  auto o = many_starts(Strategy::Dfs, true);
  o.max_paths = 100;
  auto capped = search_with(g, k, o);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->paths.size(), 100u);
  EXPECT_GE(capped->stats.stopped_paths, 100u);

  // A failure deep in the tree ends every strategy with that error.
  DepthKernel failing{.stop_depth = 3, .fail_at = NodeIndex{1499}};
  for (auto strategy : {Strategy::Dfs, Strategy::Bfs}) {
    auto r = search_with(g, failing, many_starts(strategy, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "kernel failed");
  }
}

// A search that would run for hours ends at the first check that says
// stop, in every strategy, with the interrupt error and no paths; the pool
// is free again afterwards.
TEST(ParallelEngineTest, InterruptStopsEveryStrategy) {
  Repo g = wide_graph();
  DepthKernel endless{.stop_depth = 1000};
  struct Case {
    Strategy strategy;
    bool parallel;
    size_t starts;
  };
  for (auto c : {Case{Strategy::Dfs, false, 700}, Case{Strategy::Dfs, true, 700}, Case{Strategy::Bfs, false, 20},
                 Case{Strategy::Bfs, true, 20}}) {
    int checks = 0;
    Interrupt interrupt([&] { return ++checks >= 2; });
    auto o = many_starts(c.strategy, c.parallel);
    o.start_nodes.erase(o.start_nodes.begin() + static_cast<std::ptrdiff_t>(c.starts), o.start_nodes.end());
    o.interrupt = &interrupt;
    auto r = search_with(g, endless, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "interrupted");
    EXPECT_EQ(checks, 2);  // the check runs on this thread only, and not after it said stop
  }
  DepthKernel k{.stop_depth = 2};
  auto after = search_with(g, k, many_starts(Strategy::Dfs, true));
  ASSERT_TRUE(after);
  EXPECT_GT(after->paths.size(), 5000u);
}

// A stop requested from another thread is seen by the workers and by the
// waiting caller alike.
TEST(ParallelEngineTest, StopRequestedFromAnotherThread) {
  Repo g = wide_graph();
  DepthKernel endless{.stop_depth = 1000};
  Interrupt interrupt;
  auto o = many_starts(Strategy::Dfs, true);
  o.interrupt = &interrupt;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    interrupt.request_stop();
  });
  auto r = search_with(g, endless, o);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "interrupted");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Every path a DepthKernel finds, enumerated the obvious way: a node may be
// entered while it occurs on the path at most `max_revisits` times.
struct Enumeration {
  std::multiset<std::string> paths;
  uint64_t evaluated = 0, skipped = 0, accepted = 0;
};

void enumerate(const Csr& csr, uint64_t stop_depth, size_t max_revisits, std::vector<NodeIndex>& nodes,
               std::vector<EdgeRow>& edges, std::map<NodeIndex, size_t>& on_path, Enumeration& out) {
  const NodeIndex node = nodes.back();
  for (uint32_t slot = csr.offsets[node]; slot < csr.offsets[node + 1]; ++slot) {
    const NodeIndex d = csr.targets[slot];
    if (on_path[d] > max_revisits) {
      ++out.skipped;
      continue;
    }
    ++out.evaluated;
    ++out.accepted;
    nodes.push_back(d);
    edges.push_back(csr.edge_rows[slot]);
    if (edges.size() >= stop_depth) {
      std::string text;
      for (size_t k = 0; k < nodes.size(); ++k) text.append(k ? "-" : "").append(std::to_string(nodes[k]));
      text += "/";
      for (size_t k = 0; k < edges.size(); ++k) text.append(k ? "-" : "").append(std::to_string(edges[k]));
      out.paths.insert(text);
    } else {
      ++on_path[d];
      enumerate(csr, stop_depth, max_revisits, nodes, edges, on_path, out);
      --on_path[d];
    }
    nodes.pop_back();
    edges.pop_back();
  }
}

// Random small multigraphs with cycles, self-loops and parallel edges:
// every strategy, serial and parallel, finds exactly the enumerated paths
// with the enumerated counters, for several revisit allowances.
TEST(EngineTest, RevisitRuleMatchesAnEnumerationOnRandomGraphs) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    const uint64_t n = 3 + rng() % 6;
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (uint64_t e = 0, m = n + rng() % (3 * n); e < m; ++e) pairs.emplace_back(rng() % n, rng() % n);
    Repo g = dense(n, pairs);
    for (size_t max_revisits : {0, 1, 2}) {
      const uint64_t stop_depth = 2 + rng() % 4;
      Enumeration want;
      std::vector<uint64_t> starts;
      for (uint64_t s = 0; s < n; ++s) {
        starts.push_back(s);
        std::vector<NodeIndex> nodes{static_cast<NodeIndex>(s)};
        std::vector<EdgeRow> edges;
        std::map<NodeIndex, size_t> on_path{{static_cast<NodeIndex>(s), 1}};
        enumerate(g.csr(), stop_depth, max_revisits, nodes, edges, on_path, want);
      }
      DepthKernel k{.stop_depth = stop_depth};
      for (auto strategy : {Strategy::Dfs, Strategy::Bfs}) {
        for (bool parallel : {false, true}) {
          auto o = options(starts, strategy);
          o.max_revisits = max_revisits;
          o.parallel = parallel;
          auto out = search_with(g, k, o);
          ASSERT_TRUE(out) << out.error().to_string();
          auto got = rendered(out->paths);
          EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want.paths)
              << "trial " << trial << " revisits " << max_revisits << " parallel " << parallel;
          EXPECT_EQ(out->stats.evaluated_edges, want.evaluated);
          EXPECT_EQ(out->stats.skipped_revisits, want.skipped);
          EXPECT_EQ(out->stats.accepted_edges, want.accepted);
          EXPECT_EQ(out->stats.stopped_paths, want.paths.size());
        }
      }
    }
  }
}

// Sees every arena the engine hands to append_path.
template <class K>
struct ArenaWatcher : GraphSearchAdapter<K> {
  using GraphSearchAdapter<K>::GraphSearchAdapter;
  mutable size_t largest = 0;
  Status append_path(PathSet& out, const Arena<typename K::State>& arena, size_t parent, EdgeRow edge, NodeIndex node,
                     const typename K::State& state, bool states) const {
    largest = std::max(largest, arena.size());
    return GraphSearchAdapter<K>::append_path(out, arena, parent, edge, node, state, states);
  }
};

// A depth-first search keeps only the open paths: on a complete binary tree
// the arena stays within two entries per level instead of one per node, and
// the finished paths at the leaves are never stored.
TEST(EngineTest, DepthFirstArenaHoldsOnlyOpenPaths) {
  constexpr uint64_t kDepth = 10;
  const uint64_t n = (uint64_t{1} << (kDepth + 1)) - 1;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t v = 0; 2 * v + 2 < n; ++v) {
    pairs.emplace_back(v, 2 * v + 1);
    pairs.emplace_back(v, 2 * v + 2);
  }
  Repo g = dense(n, pairs);
  DepthKernel k{.stop_depth = kDepth};
  ArenaWatcher<DepthKernel> adapter(g, k);
  auto out = search_serial(adapter, options({0}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->paths.size(), uint64_t{1} << kDepth);
  EXPECT_EQ(out->stats.path_entries, n);
  EXPECT_LE(adapter.largest, 2 * kDepth - 1);
}

std::vector<NodeIndex> path_nodes(const Arena<uint64_t>& arena, size_t index) {
  std::vector<NodeIndex> nodes;
  for (size_t at = index; at != PathEntry<uint64_t>::kNoParent; at = arena[at].parent) nodes.push_back(arena[at].node);
  return nodes;
}

// Prefixes whose extensions all ended are dropped from the breadth-first
// arena (finished paths never enter it); the open paths keep their entries,
// renumbered.
TEST(EngineTest, BreadthFirstArenaDropsWhatNoOpenPathReaches) {
  Arena<uint64_t> start;
  start.emplace_back(PathEntry<uint64_t>::kNoParent, PathEntry<uint64_t>::kNoEdge, 0, 0, 0);
  start.emplace_back(PathEntry<uint64_t>::kNoParent, PathEntry<uint64_t>::kNoEdge, 0, 0, 1);
  detail::BfsArena<uint64_t> tree(std::move(start), /*min_compact=*/1);
  auto child = [](NodeIndex node) { return EdgeEval<uint64_t>{1, 0, node, false}; };
  // level 1: start 0 gets a child 2; start 1 gets none
  const size_t a = tree.push(0, child(2));
  std::vector<size_t> frontier{0, 1};
  tree.expanded(frontier);
  frontier = {a};
  // level 2: 2 -> 4, 2 -> 5, 2 -> 6; then 4 and 6 are expanded without children
  const size_t b = tree.push(a, child(4));
  const size_t c = tree.push(a, child(5));
  const size_t d = tree.push(a, child(6));
  tree.expanded(frontier);
  frontier = {b, c, d};
  tree.expanded(std::vector<size_t>{b, d});
  frontier = {c};
  const auto before = path_nodes(tree.entries(), c);
  bool told = false;
  tree.maybe_compact(frontier, [&](const Arena<uint64_t>& arena) { told = arena.size() == 6; });
  EXPECT_TRUE(told);
  // left: start 0, 2, 5 (start 1, 4 and 6 are dead)
  ASSERT_EQ(tree.entries().size(), 3u);
  EXPECT_EQ(frontier, std::vector<size_t>{2});
  EXPECT_EQ(path_nodes(tree.entries(), frontier[0]), before);
  for (size_t i = 1; i < tree.entries().size(); ++i) EXPECT_LT(tree.entries()[i].parent, i);
}

// Stops at even nodes and rejects edges beyond depth 7: half of the
// entries finish at once and the rest die out in dead ends.
struct EvenStopKernel {
  using State = uint64_t;
  Result<State> initial_state() const { return State{0}; }
  Result<bool> visit(const EdgeCtx<State>& ctx) const { return ctx.state < 7; }
  Result<State> next_state(const EdgeCtx<State>& ctx) const { return ctx.state + 1; }
  Result<bool> stop(const EdgeCtx<State>& ctx) const { return ctx.dest % 2 == 0; }
  StateRow state_row(const State& s) const { return {{"depth", Value::u64(s)}}; }
};

// Enough finished and dead-ended paths to compact the arena in the middle
// of the search: breadth-first, serial and parallel, still finds what
// depth-first finds, with the same counters, with and without a depth
// limit (entries at the limit that cannot stop are counted but not kept).
TEST(EngineTest, BreadthFirstWithCompactionMatchesDepthFirst) {
  std::mt19937_64 rng(5);
  const uint64_t n = 200;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t e = 0; e < 5 * n; ++e) pairs.emplace_back(rng() % n, rng() % n);
  Repo g = dense(n, pairs);
  std::vector<uint64_t> starts;
  for (uint64_t s = 1; s < n; s += 4) starts.push_back(s);
  EvenStopKernel k;
  for (std::optional<size_t> limit : {std::optional<size_t>(), std::optional<size_t>(6)}) {
    auto o = options(starts);
    o.max_depth = limit;
    o.parallel = false;
    auto dfs = search_with(g, k, o);
    ASSERT_TRUE(dfs);
    ASSERT_GT(dfs->stats.path_entries, 12000u);
    auto want = rendered(dfs->paths);
    for (bool parallel : {false, true}) {
      o.strategy = Strategy::Bfs;
      o.parallel = parallel;
      auto bfs = search_with(g, k, o);
      ASSERT_TRUE(bfs);
      auto got = rendered(bfs->paths);
      EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
                std::multiset<std::string>(want.begin(), want.end()));
      EXPECT_EQ(bfs->stats, dfs->stats) << "parallel " << parallel;
    }
  }
}

// A long chain: one open path whose marks move one entry per level.
TEST(EngineTest, BreadthFirstAlongAChain) {
  const uint64_t n = 50000;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t v = 0; v + 1 < n; ++v) pairs.emplace_back(v, v + 1);
  Repo g = dense(n, pairs);
  DepthKernel k{.stop_depth = n - 1};
  auto out = search_with(g, k, options({0}, Strategy::Bfs));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->paths.size(), 1u);
  EXPECT_EQ(out->paths[0].nodes.size(), n);
  EXPECT_EQ(out->stats.evaluated_edges, n - 1);
}

}  // namespace
}  // namespace tarnwick
