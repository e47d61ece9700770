#include "graph/graph.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/interrupt.h"
#include "test_tables.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

Graph dense_graph(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& edges) {
  auto g = Graph::from_tables(dense_nodes(n), dense_edges(edges));
  if (!g) throw std::runtime_error(g.error().to_string());
  return std::move(*g);
}

TEST(GraphTest, WalkOrders) {
  auto g = dense_graph(4, {{0, 2}, {0, 1}, {1, 3}, {2, 3}});
  EXPECT_EQ(g.walk_breadth_first(0, std::nullopt), (std::vector<NodeIndex>{0, 2, 1, 3}));
  EXPECT_EQ(g.walk_depth_first(0, std::nullopt), (std::vector<NodeIndex>{0, 2, 3, 1}));
  EXPECT_EQ(g.walk_breadth_first(0, 0), (std::vector<NodeIndex>{0}));
  auto limited = dense_graph(4, {{0, 1}, {1, 2}, {0, 2}, {2, 3}});
  EXPECT_EQ(limited.walk_depth_first(0, 2), (std::vector<NodeIndex>{0, 1, 2}));
}

// The classic queries look at the interrupt of the call they run in and
// end early once it says stop (the caller then discards what they return);
// without one, or once it is gone, they run to the end.
TEST(GraphTest, ClassicQueriesEndEarlyWhenInterrupted) {
  const uint64_t n = 100000;
  std::vector<std::pair<uint64_t, uint64_t>> chain;
  for (uint64_t i = 0; i + 1 < n; ++i) chain.emplace_back(i, i + 1);
  auto g = dense_graph(n, chain);
  {
    Interrupt interrupt;
    interrupt.request_stop();
    InterruptScope scope(interrupt);
    EXPECT_LT(g.walk_breadth_first(0, std::nullopt).size(), n);
    EXPECT_LT(g.walk_breadth_first(0, n).size(), n);
    EXPECT_LT(g.walk_depth_first(0, std::nullopt).size(), n);
    EXPECT_LT(g.walk_depth_first(0, n).size(), n);
    EXPECT_FALSE(g.shortest_path_nodes(0, n - 1));
    EXPECT_LT(g.components().members.size(), n);
  }
  EXPECT_EQ(current_interrupt, nullptr);
  EXPECT_EQ(g.walk_depth_first(0, std::nullopt).size(), n);
  EXPECT_EQ(g.shortest_path_nodes(0, n - 1)->size(), n);
  EXPECT_EQ(g.components().size(), 1u);
}

TEST(GraphTest, FastPathsAreInapplicableForUnknownIds) {
  auto g = dense_graph(2, {{0, 1}});
  auto r = g.bfs_u64(5, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto general = g.bfs(OwnedGraphId(uint64_t{5}), std::nullopt);
  ASSERT_FALSE(general);
  EXPECT_EQ(general.error().to_string(), "node id 5 is not present in the graph");
  auto path = g.shortest_path_u64(1, 0);
  ASSERT_TRUE(path && *path);
  EXPECT_FALSE(**path);  // no path from 1 to 0
}

// Concurrent first use of the lazy caches builds them once and every
// reader sees the same result.
TEST(GraphTest, ConcurrentFirstUseOfCaches) {
  std::vector<std::pair<uint64_t, uint64_t>> edges;
  for (uint64_t i = 0; i < 5000; ++i) edges.emplace_back((i * 7919) % 1000, (i * 104729) % 1000);
  auto g = dense_graph(1000, edges);
  std::vector<const std::vector<uint64_t>*> seen(4);
  std::vector<size_t> component_counts(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = &g.repo().degrees();
      component_counts[t] = g.components().size();
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 1; t < 4; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(component_counts[t], component_counts[0]);
  }
}

}  // namespace
}  // namespace tarnwick
