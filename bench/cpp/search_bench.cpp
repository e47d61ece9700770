// The budget-constrained route search of bench/search.py, three ways on one
// seeded graph (4,000 nodes, 24,000 edges, UInt64 `w` in 1..10, budget 24,
// stop when dest.id % 97 == 0, 64 start nodes):
//
//   Dsl     the Polars-expression kernel bound to the graph, through the engine
//           (its state kept as scalars, and as values)
//   Native  the same rules as a C++ kernel reading the Arrow column, through
//           the engine
//   Bare    a recursive depth-first search over the CSR arrays and the raw
//           weight array: no engine, no kernel, no results but a count
//
// Each reports ns per evaluated edge (counter ns_per_edge, wall time), so that the
// engine's and the expression language's shares can be told apart, and the
// bare loop shows the floor for this query on this machine.
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dsl/bound_kernel.h"
#include "dsl/dsl_kernel.h"
#include "dsl/scalar_kernel.h"
#include "graph/repo.h"
#include "traversal/graph_adapter.h"

namespace tarnwick {
namespace {

constexpr uint64_t kNodes = 4000;
constexpr uint64_t kEdges = 24000;
constexpr uint64_t kBudget = 24;
constexpr uint64_t kModulus = 97;
constexpr uint64_t kStarts = 64;

struct Fixture {
  std::shared_ptr<Repo> repo;
  std::shared_ptr<arrow::UInt64Array> w;
  std::vector<uint64_t> starts;

  static const Fixture& get() {
    static const Fixture* fixture = new Fixture(make(kNodes, kEdges));
    return *fixture;
  }
  // 30,000 nodes and 240,000 edges: out-degree 8, as bench/search.py's
  // large graph, for results that outgrow the cache.
  static const Fixture& large() {
    static const Fixture* fixture = new Fixture(make(30000, 240000));
    return *fixture;
  }

  static Fixture make(uint64_t node_count, uint64_t edge_count) {
    std::mt19937_64 rng(7);
    arrow::UInt64Builder node_ids, edge_ids, src, dst, w;
    for (uint64_t i = 0; i < node_count; ++i) (void)node_ids.Append(i);
    for (uint64_t e = 0; e < edge_count; ++e) {
      (void)edge_ids.Append(e);
      (void)src.Append(rng() % node_count);
      (void)dst.Append(rng() % node_count);
      (void)w.Append(1 + rng() % 10);
    }
    auto u64 = arrow::uint64();
    Fixture f;
    f.w = std::static_pointer_cast<arrow::UInt64Array>(w.Finish().ValueOrDie());
    auto nodes = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", u64)}), node_count,
                                          {node_ids.Finish().ValueOrDie()});
    auto edges = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("id", u64), arrow::field("src", u64), arrow::field("dest", u64),
                       arrow::field("w", u64)}),
        edge_count, {edge_ids.Finish().ValueOrDie(), src.Finish().ValueOrDie(), dst.Finish().ValueOrDie(), f.w});
    auto repo = Repo::from_tables(nodes, edges);
    if (!repo) {
      std::fprintf(stderr, "%s\n", repo.error().to_string().c_str());
      std::abort();
    }
    f.repo = std::make_shared<Repo>(std::move(*repo));
    for (uint64_t s = 0; s < kStarts; ++s) f.starts.push_back(rng() % node_count);
    return f;
  }

  RunOptions options(bool parallel = false, bool bfs = false) const {
    RunOptions o;
    o.parallel = parallel;
    for (auto s : starts) o.start_nodes.emplace_back(s);
    o.strategy = bfs ? Strategy::Bfs : Strategy::Dfs;
    return o;
  }
};

// The rules written by hand against the Arrow column.
struct NativeBudget {
  using State = uint64_t;
  const uint64_t* w;

  Result<State> initial_state() const { return State{0}; }
  Result<bool> visit(const EdgeCtx<State>& ctx) const { return ctx.state + w[ctx.edge] <= kBudget; }
  Result<State> next_state(const EdgeCtx<State>& ctx) const { return ctx.state + w[ctx.edge]; }
  Result<bool> stop(const EdgeCtx<State>& ctx) const { return ctx.dest % kModulus == 0; }
  StateRow state_row(const State& s) const { return {{"spent", dsl::Value::u64(s)}}; }
};
static_assert(Kernel<NativeBudget>);

std::string col(const std::string& name) { return R"({"Column":")" + name + R"("})"; }
std::string int_lit(int64_t i) { return R"({"Literal":{"Dyn":{"Int":)" + std::to_string(i) + "}}}"; }
std::string bin(const std::string& left, const std::string& op, const std::string& right) {
  return R"({"BinaryExpr":{"left":)" + left + R"(,"op":")" + op + R"(","right":)" + right + "}}";
}

// Seconds over evaluated edges, in nanoseconds.
void set_ns_per_edge(benchmark::State& state, uint64_t evaluated) {
  state.counters["ns_per_edge"] = benchmark::Counter(static_cast<double>(evaluated) / 1e9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs the search in the timing loop, reporting ns per evaluated edge and,
// with `per_path`, per result path.
template <class K>
void run_search(benchmark::State& state, const Repo& repo, const K& kernel, const RunOptions& options,
                bool per_path = false) {
  uint64_t paths = 0, evaluated = 0;
  for (auto _ : state) {
    auto out = search_with(repo, kernel, options);
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    evaluated += out->stats.evaluated_edges;
    paths += out->paths.size();
  }
  set_ns_per_edge(state, evaluated);
  if (per_path && paths) {
    state.counters["ns_per_path"] = benchmark::Counter(static_cast<double>(paths) / 1e9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

template <class K>
void run_engine(benchmark::State& state, const K& kernel, bool parallel = false, bool bfs = false) {
  const Fixture& f = Fixture::get();
  run_search(state, *f.repo, kernel, f.options(parallel, bfs));
}

// Argument: 0 serial, 1 parallel; 2 and 3 the same with the state kept as
// values rather than scalars; 4 and 5 breadth-first, serial and parallel.
void BM_Search_Dsl(benchmark::State& state) {
  const bool parallel = state.range(0) % 2 != 0;
  const bool values = state.range(0) == 2 || state.range(0) == 3;
  const bool bfs = state.range(0) >= 4;
  const Fixture& f = Fixture::get();
  auto spent_plus_w = bin(col("state.spent"), "Plus", col("edge.w"));
  auto parsed = dsl::DslKernel::from_polars_json(bin(spent_plus_w, "LtEq", int_lit(kBudget)),
                                                 {{"spent", spent_plus_w}},
                                                 bin(bin(col("dest.id"), "Modulus", int_lit(kModulus)), "Eq",
                                                     int_lit(0)),
                                                 {{"spent", dsl::Value::i64(0)}});
  if (!parsed) {
    state.SkipWithError(parsed.error().to_string().c_str());
    return;
  }
  auto kernel = dsl::BoundKernel::bind(*f.repo, std::move(*parsed));
  if (!kernel) {
    state.SkipWithError(kernel.error().to_string().c_str());
    return;
  }
  if (values || !dsl::ScalarKernel<1>::fits(*kernel)) {
    run_engine(state, *kernel, parallel, bfs);
  } else {
    run_engine(state, dsl::ScalarKernel<1>(*kernel), parallel, bfs);
  }
}

// The kernel bound to `repo`, if its states fit N scalar slots; else
// nothing, and the benchmark is skipped.
template <size_t N>
std::optional<dsl::BoundKernel> bind_scalar(benchmark::State& state, const Repo& repo, Result<dsl::DslKernel> parsed) {
  if (!parsed) {
    state.SkipWithError(parsed.error().to_string().c_str());
    return std::nullopt;
  }
  auto kernel = dsl::BoundKernel::bind(repo, std::move(*parsed));
  if (!kernel || !dsl::ScalarKernel<N>::fits(*kernel)) {
    state.SkipWithError("the kernel does not bind to scalar states");
    return std::nullopt;
  }
  return std::move(*kernel);
}

// Many results: a path stops once its weight reaches kBudget - 4, so most
// accepted edges end a path and the cost of building results shows. Also
// reports nanoseconds per result path.
void BM_Search_DslManyPaths(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  auto spent_plus_w = bin(col("state.spent"), "Plus", col("edge.w"));
  auto parsed = dsl::DslKernel::from_polars_json(
      bin(spent_plus_w, "LtEq", int_lit(kBudget)), {{"spent", spent_plus_w}},
      bin(col("state.spent"), "GtEq", int_lit(static_cast<int64_t>(kBudget) - 4)), {{"spent", dsl::Value::i64(0)}});
  auto kernel = bind_scalar<1>(state, *f.repo, std::move(parsed));
  if (!kernel) return;
  run_search(state, *f.repo, dsl::ScalarKernel<1>(*kernel), f.options(), /*per_path=*/true);
}

// What results cost: a search to depth kResultDepth with a `depth` slot
// whose stop is `state.depth >= kResultDepth` (argument 1: every path
// reaching that depth is a result) or one more (argument 0: none is, yet
// the search does exactly the same work, since no path goes deeper).
// The difference of the two, over argument 1's paths, is what producing a
// result path costs; ns_per_path reports it for argument 1 alone. On the
// larger graph: 163,000 paths, whose buffers outgrow the cache.
constexpr int64_t kResultDepth = 4;
void BM_Search_DslResults(benchmark::State& state) {
  const Fixture& f = Fixture::large();
  auto spent_plus_w = bin(col("state.spent"), "Plus", col("edge.w"));
  const int64_t stop_depth = kResultDepth + (state.range(0) != 0 ? 0 : 1);
  auto parsed = dsl::DslKernel::from_polars_json(
      bin(spent_plus_w, "LtEq", int_lit(kBudget)),
      {{"spent", spent_plus_w}, {"depth", bin(col("state.depth"), "Plus", int_lit(1))}},
      bin(col("state.depth"), "GtEq", int_lit(stop_depth)), {{"spent", dsl::Value::i64(0)}, {"depth", dsl::Value::i64(0)}});
  auto kernel = bind_scalar<2>(state, *f.repo, std::move(parsed));
  if (!kernel) return;
  RunOptions options = f.options();
  options.max_depth = kResultDepth;
  run_search(state, *f.repo, dsl::ScalarKernel<2>(*kernel), options, /*per_path=*/true);
}

void BM_Search_Native(benchmark::State& state) {
  run_engine(state, NativeBudget{Fixture::get().w->raw_values()}, state.range(0) != 0);
}

// Plain recursion: on-path flags, the weight array, a found counter.
struct Bare {
  const Csr& csr;
  const uint64_t* w;
  std::vector<uint8_t> on_path;
  uint64_t evaluated = 0;
  uint64_t found = 0;

  void walk(NodeIndex node, uint64_t spent) {
    for (uint32_t slot = csr.offsets[node]; slot < csr.offsets[node + 1]; ++slot) {
      const NodeIndex d = csr.targets[slot];
      if (on_path[d]) continue;
      ++evaluated;
      const uint64_t s = spent + w[csr.edge_rows[slot]];
      if (s > kBudget) continue;
      if (d % kModulus == 0) {
        ++found;
        continue;
      }
      on_path[d] = 1;
      walk(d, s);
      on_path[d] = 0;
    }
  }
};

void BM_Search_Bare(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  uint64_t evaluated = 0;
  for (auto _ : state) {
    Bare bare{f.repo->csr(), f.w->raw_values(), std::vector<uint8_t>(kNodes, 0)};
    for (auto s : f.starts) {
      bare.on_path[s] = 1;
      bare.walk(static_cast<NodeIndex>(s), 0);
      bare.on_path[s] = 0;
    }
    evaluated += bare.evaluated;
    benchmark::DoNotOptimize(bare.found);
  }
  set_ns_per_edge(state, evaluated);
}

// Argument: 0 serial, 1 parallel (wall time is the figure to compare).
BENCHMARK(BM_Search_Dsl)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_DslManyPaths)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_DslResults)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_Native)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_Bare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
