// Per-edge expression evaluation against one edge of an in-memory graph,
// each case beside a hand-written loop doing the same work on the same Arrow
// arrays. Every evaluation case also reports its heap allocations per
// evaluation (counter allocs_per_eval), counted by the replaced global
// operator new below.
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "dsl/bind.h"
#include "dsl/eval.h"
#include "dsl/program.h"
#include "graph/repo.h"
#include "allocation_counter.h"

namespace tarnwick::dsl {
namespace {

using E = BoundExpr;

// A power of two, so that next_row can wrap with a mask: 2^20 = 1,048,576 edge rows. Any other
// size breaks that wrap.
constexpr uint32_t kEdges = 1u << 20;
// Node ids run from 0 to 65,535. Sources and destinations are drawn as rng() % kNodes, so every
// endpoint names an existing node.
constexpr uint32_t kNodes = 1u << 16;
// Every list row gets exactly this many elements, so in BM_Hand_ListSum row r covers element
// offsets [4r, 4r + 4).
constexpr uint32_t kListLength = 4;

template <class T>
std::shared_ptr<T> finish(arrow::ArrayBuilder& b) {
  // Aborts through ValueOrDie if the builder fails. The cast assumes that the builder produced an
  // array of type T.
  return std::static_pointer_cast<T>(b.Finish().ValueOrDie());
}

// Edges with Int64 `w`, Float64 `x`, Struct `s` {a: Int64, b: Float64} and
// List<Int64> `l` of four elements; no nulls, seeded values.
struct Fixture {
  std::shared_ptr<Repo> repo;
  std::shared_ptr<arrow::Int64Array> w;
  std::shared_ptr<arrow::DoubleArray> x;
  std::shared_ptr<arrow::StructArray> s;
  std::shared_ptr<arrow::ListArray> l;

  static const Fixture& get() {
    // Built on the first call through a function-local static and never deleted, so the references
    // that benchmarks hold into it stay valid until the process exits.
    static const Fixture* fixture = new Fixture(make());
    return *fixture;
  }

  static Fixture make() {
    // The fixed seed gives the same values on every run. The order in which rng() is drawn below
    // also fixes which column gets which value.
    std::mt19937_64 rng(7);
    arrow::UInt64Builder node_ids, edge_ids, src, dst;
    for (uint32_t i = 0; i < kNodes; ++i) (void)node_ids.Append(i);
    arrow::Int64Builder w;
    arrow::DoubleBuilder x;
    auto s_type = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::float64())});
    // The child builders are listed in field order (a as Int64, then b as Double), which the casts
    // of field_builder(0) and field_builder(1) below depend on.
    arrow::StructBuilder s(s_type, arrow::default_memory_pool(),
                           {std::make_shared<arrow::Int64Builder>(), std::make_shared<arrow::DoubleBuilder>()});
    auto* sa = static_cast<arrow::Int64Builder*>(s.field_builder(0));
    auto* sb = static_cast<arrow::DoubleBuilder*>(s.field_builder(1));
    arrow::ListBuilder l(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
    auto* li = static_cast<arrow::Int64Builder*>(l.value_builder());
    // For each edge, s.Append() opens a struct slot before its two children each get one value.
    // l.Append() opens a list slot before its kListLength elements are appended. This
    // parent-then-children order keeps the child lengths consistent with the parent.
    for (uint32_t e = 0; e < kEdges; ++e) {
      (void)edge_ids.Append(e);
      (void)src.Append(rng() % kNodes);
      (void)dst.Append(rng() % kNodes);
      (void)w.Append(static_cast<int64_t>(rng() % 10));
      (void)x.Append(static_cast<double>(rng() % 1000) / 1000.0);
      (void)s.Append();
      (void)sa->Append(static_cast<int64_t>(rng() % 100));
      (void)sb->Append(0.5);
      (void)l.Append();
      for (uint32_t k = 0; k < kListLength; ++k) (void)li->Append(static_cast<int64_t>(rng() % 100));
    }
    auto u64 = arrow::uint64();
    auto nodes = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", u64)}), kNodes,
                                          {node_ids.Finish().ValueOrDie()});
    // The typed arrays are kept as fields so that the hand loops read the very arrays that the
    // Repo is built from.
    Fixture f;
    f.w = finish<arrow::Int64Array>(w);
    f.x = finish<arrow::DoubleArray>(x);
    f.s = finish<arrow::StructArray>(s);
    f.l = finish<arrow::ListArray>(l);
    auto edges = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("id", u64), arrow::field("src", u64), arrow::field("dest", u64),
                       arrow::field("w", arrow::int64()), arrow::field("x", arrow::float64()),
                       arrow::field("s", s_type), arrow::field("l", arrow::list(arrow::int64()))}),
        kEdges, {edge_ids.Finish().ValueOrDie(), src.Finish().ValueOrDie(), dst.Finish().ValueOrDie(), f.w, f.x, f.s, f.l});
    // Any failure aborts the process, since no benchmark can run without the graph.
    auto repo = Repo::from_tables(nodes, edges);
    if (!repo) {
      std::fprintf(stderr, "%s\n", repo.error().to_string().c_str());
      std::abort();
    }
    f.repo = std::make_shared<Repo>(std::move(*repo));
    return f;
  }

  // Binds an edge column by name against the repo. An unknown name aborts instead of yielding an
  // expression.
  E edge(const char* name) const {
    auto bound = BoundColumn::bind(ColumnRef{ColumnRef::Kind::Edge, name}, *repo, {});
    if (!bound) {
      std::fprintf(stderr, "%s\n", bound.error().to_string().c_str());
      std::abort();
    }
    return E::column(std::move(*bound));
  }
};

E lit(Value v) { return E::literal(std::move(v)); }
// The comma fold pushes the arguments in call order, so operands keep their left-to-right
// position.
template <class... A>
std::vector<E> args(A... a) {
  std::vector<E> out;
  (out.push_back(std::move(a)), ...);
  return out;
}
// Reads state slot 0, which run_eval and ProgramRun fill with 40.
E spent() { return E::column(BoundColumn::state_slot(0)); }

// w is drawn from 0..9, so w < 5 holds for the values 0 to 4.
E w_lt_5(const Fixture& f) { return E::scalar(ScalarOp::Lt, args(f.edge("w"), lit(Value::i64(5)))); }
// With spent at 40 this yields values from 40 to 49.
E spent_plus_w(const Fixture& f) { return E::scalar(ScalarOp::Plus, args(spent(), f.edge("w"))); }
E w_and_x(const Fixture& f) {
  // (w < 5) and (x > 0.5), where x is drawn from 0.000 to 0.999 in steps of 0.001.
  return E::scalar(ScalarOp::And, args(w_lt_5(f), E::scalar(ScalarOp::Gt, args(f.edge("x"), lit(Value::f64(0.5))))));
}
E struct_field(const Fixture& f) {
  // Selects field a of the struct column s, whose values are drawn from 0..99.
  return E::structure(StructOp{StructOp::Kind::FieldByName, "a", {}}, args(f.edge("s")));
}
// Sums the four elements of the list column l.
E list_sum(const Fixture& f) {
  ListOp sum{.kind = ListOp::Kind::Sum, .names = {}};
  return E::list(std::move(sum), args(f.edge("l")));
}

// Sequential edge rows, as a search scanning a node's out-edges sees them.
inline uint32_t next_row(uint32_t row) { return (row + 1) & (kEdges - 1); }

// One untimed eval first checks that the expression evaluates at all; on error the benchmark is
// skipped. A fixed untimed run then measures allocations, and the timed loop follows.
void run_eval(benchmark::State& state, E (*build)(const Fixture&)) {
  const Fixture& f = Fixture::get();
  E expr = build(f);
  // Slot 0 holds 40, the value spent() reads.
  std::vector<StateValue> slots = {StateValue(Value::i64(40))};
  EvalCtx ctx;
  ctx.identity = &f.repo->identity();
  // The context refers to these slots, so slots must stay alive and in place while ctx is used.
  ctx.state = slots;
  auto probe = eval(expr, ctx);
  if (!probe) {
    state.SkipWithError(probe.error().to_string().c_str());
    return;
  }
  // Counting over a fixed number of evaluations outside the timing loop keeps allocs_per_eval
  // independent of the iteration count. For example, 200,000 allocations over 100,000 evaluations
  // report 2.0.
  constexpr int kCount = 100000;
  uint64_t before = testing::allocation_count();
  for (int i = 0; i < kCount; ++i) {
    auto r = eval(expr, ctx);
    benchmark::DoNotOptimize(r);
    // Steps to the next edge row, wrapping from 1,048,575 back to 0.
    ctx.edge = next_row(ctx.edge);
  }
  double allocs = static_cast<double>(testing::allocation_count() - before) / kCount;
  for (auto _ : state) {
    auto r = eval(expr, ctx);
    benchmark::DoNotOptimize(r);
    ctx.edge = next_row(ctx.edge);
  }
  state.counters["allocs_per_eval"] = allocs;
}

// The compiled program of an expression and a context whose state is one
// slot holding 40, as the program benchmarks run them. Stays in place: the
// context points at the slots.
struct ProgramRun {
  // Empty when Program::compile yields no program, and then prepare skips the benchmark.
  std::optional<Program> program;
  std::vector<StateValue> slots = {StateValue(Value::i64(40))};
  EvalCtx ctx;

  // False, with the benchmark skipped, when the expression has no program.
  bool prepare(benchmark::State& state, E (*build)(const Fixture&)) {
    const Fixture& f = Fixture::get();
    program = Program::compile(build(f), f.repo->identity());
    if (!program) {
      state.SkipWithError("no program for this expression");
      return false;
    }
    ctx.identity = &f.repo->identity();
    // ctx now refers to this object's own slots, which is why copying is deleted below.
    ctx.state = slots;
    return true;
  }
  ProgramRun() = default;
  // A copy would keep a ctx that refers to the original's slots.
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
};

// The compiled program of the same expression, as the search runs it.
void run_program(benchmark::State& state, E (*build)(const Fixture&)) {
  ProgramRun prepared;
  if (!prepared.prepare(state, build)) return;
  const Program* program = &*prepared.program;
  EvalCtx& ctx = prepared.ctx;
  // Here allocations are counted across the timed loop itself and divided by the actual number of
  // runs. With zero runs the counter reports 0 instead of dividing by zero.
  uint64_t before = testing::allocation_count();
  uint64_t runs = 0;
  for (auto _ : state) {
    Value r;
    // The result is written into r. The success flag is only kept alive against optimization, not
    // checked.
    bool ok = program->run(ctx, r);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(r);
    ctx.edge = next_row(ctx.edge);
    ++runs;
  }
  state.counters["allocs_per_eval"] =
      runs ? static_cast<double>(testing::allocation_count() - before) / static_cast<double>(runs) : 0.0;
}

E visit_budget(const Fixture& f) {
  // With spent at 40 this holds when 40 + w <= 45, that is for w from 0 to 5.
  return E::scalar(ScalarOp::LtEq, args(spent_plus_w(f), lit(Value::i64(45))));
}

// A bare literal and a bare column set the floor cost of running a program.
E just_true(const Fixture&) { return lit(Value::boolean(true)); }
E just_w(const Fixture& f) { return f.edge("w"); }
void BM_Program_Literal(benchmark::State& state) { run_program(state, just_true); }
void BM_Program_Column(benchmark::State& state) { run_program(state, just_w); }
void BM_Program_ColumnLtLiteral(benchmark::State& state) { run_program(state, w_lt_5); }
void BM_Program_StatePlusColumn(benchmark::State& state) { run_program(state, spent_plus_w); }
void BM_Program_AndOfComparisons(benchmark::State& state) { run_program(state, w_and_x); }
void BM_Program_BudgetVisit(benchmark::State& state) { run_program(state, visit_budget); }
void BM_Eval_BudgetVisit(benchmark::State& state) { run_eval(state, visit_budget); }

void BM_Eval_ColumnLtLiteral(benchmark::State& state) { run_eval(state, w_lt_5); }
void BM_Eval_StatePlusColumn(benchmark::State& state) { run_eval(state, spent_plus_w); }
void BM_Eval_AndOfComparisons(benchmark::State& state) { run_eval(state, w_and_x); }
void BM_Eval_StructField(benchmark::State& state) { run_eval(state, struct_field); }
void BM_Eval_ListSum(benchmark::State& state) { run_eval(state, list_sum); }

// The hand loops read the same arrays with the same null checks and produce
// the same answer, minus the dynamic value.

void BM_Hand_ColumnLtLiteral(benchmark::State& state) {
  const auto& w = *Fixture::get().w;
  uint32_t row = 0;
  for (auto _ : state) {
    // -1 marks a null, otherwise the comparison gives 0 or 1. The fixture has no nulls, so the -1
    // path never runs.
    int r = w.IsNull(row) ? -1 : w.Value(row) < 5;
    benchmark::DoNotOptimize(r);
    row = next_row(row);
  }
}

void BM_Hand_StatePlusColumn(benchmark::State& state) {
  const auto& w = *Fixture::get().w;
  int64_t spent = 40;
  // Hides the constant 40 from the optimizer, so the addition is not folded into the loop.
  benchmark::DoNotOptimize(spent);
  uint32_t row = 0;
  for (auto _ : state) {
    int64_t r = w.IsNull(row) ? 0 : spent + w.Value(row);
    benchmark::DoNotOptimize(r);
    row = next_row(row);
  }
}

void BM_Hand_AndOfComparisons(benchmark::State& state) {
  const auto& w = *Fixture::get().w;
  const auto& x = *Fixture::get().x;
  uint32_t row = 0;
  for (auto _ : state) {
    // Short-circuits to false as soon as either column is null or either comparison fails.
    bool r = !w.IsNull(row) && w.Value(row) < 5 && !x.IsNull(row) && x.Value(row) > 0.5;
    benchmark::DoNotOptimize(r);
    row = next_row(row);
  }
}

void BM_Hand_StructField(benchmark::State& state) {
  const auto& s = *Fixture::get().s;
  // Child 0 is field a. It is indexed by the same row, since the struct array is built unsliced
  // alongside its children.
  const auto& a = static_cast<const arrow::Int64Array&>(*s.field(0));
  uint32_t row = 0;
  for (auto _ : state) {
    int64_t r = s.IsNull(row) || a.IsNull(row) ? 0 : a.Value(row);
    benchmark::DoNotOptimize(r);
    row = next_row(row);
  }
}

void BM_Hand_ListSum(benchmark::State& state) {
  const auto& l = *Fixture::get().l;
  // The flat child array holding every list element. value_offset indexes into it.
  const auto& items = static_cast<const arrow::Int64Array&>(*l.values());
  uint32_t row = 0;
  for (auto _ : state) {
    int64_t sum = 0;
    if (!l.IsNull(row)) {
      // Row r's elements lie between value_offset(r) and value_offset(r + 1). With four per row,
      // row 3 spans offsets 12 to 15.
      for (int32_t k = l.value_offset(row), end = l.value_offset(row + 1); k < end; ++k) {
        if (!items.IsNull(k)) sum += items.Value(k);
      }
    }
    benchmark::DoNotOptimize(sum);
    row = next_row(row);
  }
}

// Registration order sets report order, grouping the eval, program and hand versions of each
// expression together.
BENCHMARK(BM_Eval_ColumnLtLiteral);
BENCHMARK(BM_Program_Literal);
BENCHMARK(BM_Program_Column);
BENCHMARK(BM_Program_ColumnLtLiteral);
BENCHMARK(BM_Hand_ColumnLtLiteral);
BENCHMARK(BM_Eval_StatePlusColumn);
BENCHMARK(BM_Program_StatePlusColumn);
BENCHMARK(BM_Hand_StatePlusColumn);
BENCHMARK(BM_Eval_AndOfComparisons);
BENCHMARK(BM_Program_AndOfComparisons);
BENCHMARK(BM_Hand_AndOfComparisons);
BENCHMARK(BM_Eval_BudgetVisit);
BENCHMARK(BM_Program_BudgetVisit);
BENCHMARK(BM_Eval_StructField);
BENCHMARK(BM_Hand_StructField);
BENCHMARK(BM_Eval_ListSum);
BENCHMARK(BM_Hand_ListSum);

// The reader's in-place comparison alone: what the tree walk adds on top of
// it is the difference to BM_Eval_ColumnLtLiteral.
void BM_Reader_ColumnLtLiteral(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  E column = f.edge("w");
  // f.edge builds a column expression, so get_if on a ColumnNode finds it.
  const ColumnReader& reader = column.get_if<E::ColumnNode>()->column.reader();
  Value five = Value::i64(5);
  uint32_t row = 0;
  for (auto _ : state) {
    auto r = reader.eval_scalar_literal(row, ScalarOp::Lt, five, false);
    benchmark::DoNotOptimize(r);
    row = next_row(row);
  }
}
BENCHMARK(BM_Reader_ColumnLtLiteral);

// Decisions for the out-edges of one node sharing a state: 16 edges one at
// a time (arg 0), or a batch of arg edges (a node of that degree). The
// counter ns_per_edge is per edge.
void run_decide(benchmark::State& state, E (*build)(const Fixture&)) {
  ProgramRun prepared;
  if (!prepared.prepare(state, build)) return;
  const Program* program = &*prepared.program;
  EvalCtx& ctx = prepared.ctx;
  // An argument of 0 decides kBatch edges one call at a time. A positive argument decides a batch
  // of that many edges in one call. kFan must not exceed Program::kBatch, because the arrays below
  // hold exactly that many entries.
  const bool batched = state.range(0) > 0;
  const size_t kFan = batched ? static_cast<size_t>(state.range(0)) : Program::kBatch;
  NodeIndex dests[Program::kBatch];
  EdgeRow rows[Program::kBatch];
  Program::Truth out[Program::kBatch];
  uint32_t row = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < kFan; ++k) {
      rows[k] = row;
      // Every destination is node 0. Only the edge row varies.
      dests[k] = 0;
      row = next_row(row);
    }
    if (batched) {
      program->decide_batch(ctx, dests, rows, kFan, out);
    } else {
      for (size_t k = 0; k < kFan; ++k) {
        ctx.edge = rows[k];
        out[k] = program->decide(ctx);
      }
    }
    benchmark::DoNotOptimize(out);
  }
  // The value edges/1e9 is turned into a rate and then inverted, giving nanoseconds per edge. For
  // example, 16,000,000 edges in 0.032 s gives 0.032 × 1e9 / 16e6 = 2 ns.
  state.counters["ns_per_edge"] = benchmark::Counter(static_cast<double>(state.iterations() * kFan) / 1e9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_Decide_BudgetVisit(benchmark::State& state) { run_decide(state, visit_budget); }
void BM_Decide_AndOfComparisons(benchmark::State& state) { run_decide(state, w_and_x); }
// Each argument other than 0 must stay within Program::kBatch.
BENCHMARK(BM_Decide_BudgetVisit)->Arg(0)->Arg(1)->Arg(2)->Arg(6)->Arg(16);
BENCHMARK(BM_Decide_AndOfComparisons)->Arg(0)->Arg(1)->Arg(6)->Arg(16);

}  // namespace
}  // namespace tarnwick::dsl

BENCHMARK_MAIN();
