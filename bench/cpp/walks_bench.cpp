// Micro-benchmarks of the classic walks on a seeded random graph, without
// the Python conversion around them.
#include <benchmark/benchmark.h>

#include <random>

#include "graph/graph.h"

namespace tarnwick {
namespace {

// Built once on first use and never freed: 1,000,000 nodes and 10,000,000 edges with random
// endpoints, about ten out-edges per node, from seed 42.
const Graph& random_graph() {
  static Graph* graph = [] {
    const uint64_t n = 1'000'000, m = 10'000'000;
    std::mt19937_64 rng(42);
    arrow::UInt64Builder ids, edge_ids, src, dst;
    for (uint64_t i = 0; i < n; ++i) (void)ids.Append(i);
    for (uint64_t i = 0; i < m; ++i) {
      (void)edge_ids.Append(i);
      (void)src.Append(rng() % n);
      (void)dst.Append(rng() % n);
    }
    auto u64 = arrow::uint64();
    auto nodes = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", u64)}), n,
                                          {ids.Finish().ValueOrDie()});
    auto edges = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("id", u64), arrow::field("src", u64), arrow::field("dest", u64)}), m,
        {edge_ids.Finish().ValueOrDie(), src.Finish().ValueOrDie(), dst.Finish().ValueOrDie()});
    return new Graph(std::move(*Graph::from_tables(nodes, edges)));
  }();
  return *graph;
}

void BM_BreadthFirst(benchmark::State& state) {
  const Graph& g = random_graph();
  // Every walk starts from node 0, so each iteration repeats identical work.
  for (auto _ : state) benchmark::DoNotOptimize(g.walk_breadth_first(0, std::nullopt));
}
BENCHMARK(BM_BreadthFirst)->Unit(benchmark::kMillisecond);

void BM_DepthFirst(benchmark::State& state) {
  const Graph& g = random_graph();
  for (auto _ : state) benchmark::DoNotOptimize(g.walk_depth_first(0, std::nullopt));
}
BENCHMARK(BM_DepthFirst)->Unit(benchmark::kMillisecond);

void BM_Components(benchmark::State& state) {
  const Graph& g = random_graph();
  // Called before the timing loop, so whatever this first call costs stays out of the measured
  // time for components().
  g.repo().incoming();
  for (auto _ : state) benchmark::DoNotOptimize(g.components());
}
BENCHMARK(BM_Components)->Unit(benchmark::kMillisecond);

void BM_BuildIncoming(benchmark::State& state) {
  const Graph& g = random_graph();
  // Builds the incoming CSR afresh from the outgoing one on every iteration.
  for (auto _ : state) benchmark::DoNotOptimize(build_incoming_csr(g.repo().csr()));
}
BENCHMARK(BM_BuildIncoming)->Unit(benchmark::kMillisecond);

void BM_ShortestPath(benchmark::State& state) {
  const Graph& g = random_graph();
  NodeIndex t = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.shortest_path_nodes(0, t));
    // Steps the target through node indices modulo 1,000,000. Starting from 1, the next targets
    // are 7,932 and then 813,521.
    t = (t * 7919 + 13) % 1'000'000;
  }
}
BENCHMARK(BM_ShortestPath)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
