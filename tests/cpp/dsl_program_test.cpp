/*
 * Checks the compiled Program and TypedProgram against the tree-walking eval on random expressions
 * over small fixture graphs, with dense ids, sparse ids and sliced payload columns. RandomExprs
 * builds trees from literals, state slots, edge and node columns and ids. Each compiled program is
 * run on every edge of the CSR with fresh state, and where it answers its value must match the
 * tree walk's bit for bit. Batched decisions are compared edge by edge with single decide calls.
 * The typed tests run once interpreted and once as machine code, through a parameter that sets a
 * global switch and restores it afterwards, and a few targeted tests cover remainders, footprints
 * and refusals.
 */
#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsl/bind.h"
#include "dsl/eval.h"
#include "dsl/machine_code.h"
#include "dsl/program.h"
#include "dsl/typed_program.h"
#include "dsl/value.h"
#include "graph/repo.h"
#include "test_tables.h"

// The compiled program against the tree walk: wherever the program answers,
// it must give exactly the tree walk's value, and wherever the tree walk
// fails, the program must decline.

namespace tarnwick::dsl {
namespace {

using E = BoundExpr;
using Op = ScalarOp;

// Extreme integers used in the value pool, fixture columns and dividends to exercise overflow and
// sign edges.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  // ValueOrDie aborts on malformed JSON, so a typo in a test column stops the run at once.
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

// Same kind and the same bits (NaN equal to NaN, -0.0 apart from 0.0).
bool identical(const Value& a, const Value& b) {
  // Unlike a value comparison, float results must match in sign of zero as well, while NaNs of any
  // payload still match.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::F64:
      return std::bit_cast<uint64_t>(a.as_f64()) == std::bit_cast<uint64_t>(b.as_f64()) ||
             (std::isnan(a.as_f64()) && std::isnan(b.as_f64()));
    // The remaining kinds are compared through as_u64.
    default: return a.as_u64() == b.as_u64();
  }
}

// Six edges over four nodes with one payload column of every scalar type
// (nulls and extreme values included), two integer columns without nulls, a
// string column the program must refuse, and a node column read through src
// and dest.
struct Fixture {
  Repo repo;

  // With `sliced`, every payload column is a slice starting 3 rows into its
  // buffers (its rows rotated by three), as a caller's sliced table gives:
  // reads must add the column's offset, in bits for bitmaps.
  static Repo make(bool dense, bool sliced = false) {
    // Dense ids equal node indices; the sparse ids 10, 7, 2, 99 are out of order, so id and index
    // lookups can't coincide by accident.
    std::vector<std::optional<uint64_t>> node_ids = dense ? std::vector<std::optional<uint64_t>>{0, 1, 2, 3}
                                                         : std::vector<std::optional<uint64_t>>{10, 7, 2, 99};
    auto nodes = testing::batch({"id", "rank"}, {testing::u64_array(node_ids),
                                                 from_json(arrow::int32(), "[3, null, -7, 0]")});
    std::vector<std::optional<uint64_t>> ids = {0, 1, 2, 3, 4, 5};
    // The sparse edge ids include the largest uint64, so id reads must keep all 64 bits.
    if (!dense) ids = {50, 51, 9, 8, kU64Max, 3};
    auto& n = node_ids;
    // By node position the edges are 0→1, 1→2, 2→3, 3→0, 0→2 and 2→0, so every node has at least
    // one in-edge and one out-edge.
    std::vector<std::optional<uint64_t>> src = {n[0], n[1], n[2], n[3], n[0], n[2]};
    std::vector<std::optional<uint64_t>> dst = {n[1], n[2], n[3], n[0], n[2], n[0]};
    // Concatenating the column with itself and slicing 6 rows from row 3 gives rows 3,4,5,0,1,2 of
    // the original: "b" becomes [true, false, true, true, false, null] with offset 3.
    auto payload = [&](const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
      auto column = from_json(type, json);
      if (!sliced) return column;
      auto twice = arrow::Concatenate({column, column}).ValueOrDie();
      return twice->Slice(3, column->length());
    };
    auto edges = testing::batch(
        {"id", "src", "dest", "b", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64", "s", "full",
         "whole"},
        {testing::u64_array(ids), testing::u64_array(src), testing::u64_array(dst),
         payload(arrow::boolean(), "[true, false, null, true, false, true]"),
         payload(arrow::int8(), "[-1, 2, null, 0, 127, -128]"),
         payload(arrow::int16(), "[5, -300, 0, null, 32767, -1]"),
         payload(arrow::int32(), "[2, -5, null, 7, 0, 1]"),
         payload(arrow::int64(), "[2, -1, null, 9007199254740993, -9223372036854775808, 9223372036854775807]"),
         payload(arrow::uint8(), "[0, 2, null, 255, 1, 3]"),
         payload(arrow::uint16(), "[0, 65535, 3, null, 1, 2]"),
         payload(arrow::uint32(), "[4294967295, 0, 1, 2, null, 97]"),
         payload(arrow::uint64(), "[2, 0, null, 18446744073709551615, 9223372036854775808, 1]"),
         payload(arrow::float32(), "[2.0, -0.5, null, NaN, Inf, 2.5]"),
         payload(arrow::float64(), "[2.0, 2.5, null, NaN, -Inf, -0.0]"),
         payload(arrow::utf8(), R"(["a", "b", null, "", "c", "d"])"),
         // without nulls
         payload(arrow::int64(), "[3, -2, 0, 9223372036854775807, -9223372036854775808, 1]"),
         payload(arrow::uint64(), "[0, 18446744073709551615, 5, 9223372036854775808, 1, 97]")});
    auto repo = Repo::from_tables(nodes, edges);
    if (!repo) throw std::runtime_error(repo.error().to_string());
    // Confirms the sliced column reached the repo with its offset, so the offset-handling paths
    // are really tested.
    if (sliced && repo->edge_payload()->GetColumnByName("b")->offset() != 3) {
      throw std::runtime_error("the graph did not keep the sliced column");
    }
    return std::move(*repo);
  }

  // Binds a column reference or throws; slots are only needed for State references, which resolve
  // against them by name.
  E column(ColumnRef::Kind scope, const std::string& name, std::span<const std::string> slots = {}) const {
    auto bound = BoundColumn::bind(ColumnRef{scope, name}, repo, slots);
    if (!bound) throw std::runtime_error(bound.error().to_string());
    return E::column(std::move(*bound));
  }
};

// The three state slot names; expressions and state vectors alike use exactly this many slots.
const std::vector<std::string> kSlots = {"a", "b", "c"};

class RandomExprs {
 public:
  RandomExprs(const Fixture& f, uint64_t seed) : f_(f), rng_(seed) {}

  Value scalar() {
    // Value() is Null; the pool mixes kinds and edge values (signed and unsigned extremes, 2^63,
    // -0.0, NaN, -inf) so mixed-kind arithmetic and comparisons get hit.
    static const std::vector<Value> pool = {
        Value(),          Value::boolean(true), Value::boolean(false), Value::i64(0),
        Value::i64(-1),   Value::i64(2),        Value::i64(97),        Value::i64(kI64Min),
        Value::i64(kI64Max), Value::u64(0),     Value::u64(3),         Value::u64(kU64Max),
        Value::u64(uint64_t{1} << 63), Value::f64(0.5), Value::f64(-0.0), Value::f64(2.0),
        Value::f64(std::nan("")), Value::f64(-std::numeric_limits<double>::infinity()),
        // beyond 2^53: exact against integers, through the float against floats
        Value::i64(9007199254740993), Value::u64(9007199254740993), Value::f64(9007199254740992.0),
        Value::u64(9223372036854775807)};
    return pool[pick(pool.size())];
  }

  // A scalar of slot type `type`; with `exact` false, now and then of
  // another type (or Null), which a typed program must decline.
  Scalar scalar_of(SlotType type, bool exact) {
    // Up to 50 draws from the pool; if none fits, a null scalar is returned even when exact is
    // true.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Dereferences without a check, so every pool value must convert to a scalar.
      auto s = *to_scalar(scalar());
      if (slot_type_of(s) == type || (!exact && pick(5) == 0)) return s;
    }
    return null_scalar();
  }

  // A state value: usually a scalar, sometimes a string or list the
  // program must decline.
  Value state_value() {
    // One time in ten a string, one in ten a one-element list, otherwise a pool scalar.
    switch (pick(10)) {
      case 0: return Value::str("x");
      case 1: return Value::list({Value::i64(1)});
      default: return scalar();
    }
  }

  E leaf() {
    using R = ColumnRef::Kind;
    static const char* const kEdgeColumns[] = {"b",   "i8",  "i16", "i32", "i64", "u8",   "u16",
                                                "u32", "u64", "f32", "f64", "s",   "full", "whole"};
    // Out of seven: literal 2, state slot 1, edge column 2, node "rank" through src or dest 1, and
    // one of the three ids 1.
    switch (pick(7)) {
      case 0:
      case 1: return E::literal(scalar());
      // A quarter of state reads name "missing", which is not among kSlots.
      case 2: return f_.column(R::State, pick(4) == 0 ? "missing" : kSlots[pick(kSlots.size())], kSlots);
      case 3:
      case 4: return f_.column(R::Edge, kEdgeColumns[pick(std::size(kEdgeColumns))]);
      case 5: return f_.column(pick(2) ? R::Src : R::Dest, "rank");
      default: {
        static const R kIds[] = {R::SrcId, R::DestId, R::EdgeId};
        return f_.column(kIds[pick(3)], "");
      }
    }
  }

  E expr(int depth) {
    // Height is bounded by depth, and a one-in-four early leaf keeps many trees small.
    if (depth == 0 || pick(4) == 0) return leaf();
    switch (pick(12)) {
      case 0: return E::alias("x", expr(depth - 1));
      case 1: return E::ternary(expr(depth - 1), expr(depth - 1), expr(depth - 1));
      default: break;
    }
    // Draws any op up to IsNotNull, relying on ScalarOp's order: ops up to CastString and from Not
    // on take one argument, MaskIfAny three, the rest two.
    auto op = static_cast<Op>(pick(static_cast<size_t>(Op::IsNotNull) + 1));
    size_t arity = 2;
    if (op <= Op::CastString || op >= Op::Not) arity = 1;
    if (op == Op::MaskIfAny) arity = 3;
    // One time in 25 the arity is 0 to 3 regardless of the op, so malformed nodes reach both
    // compile and the tree walk.
    if (pick(25) == 0) arity = pick(4);  // malformed now and then
    std::vector<E> args;
    for (size_t i = 0; i < arity; ++i) args.push_back(expr(depth - 1));
    return E::scalar(op, std::move(args));
  }

  // Uniform in [0, n-1]; n must be at least 1. It is public, so RandomBatch and the checks draw
  // from the same seeded stream.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  const Fixture& f_;
  std::mt19937_64 rng_;
};

// Up to a batch of random edges from one random source.
struct RandomBatch {
  // The source node index shared by the whole batch.
  NodeIndex src;
  std::vector<NodeIndex> dests;
  std::vector<EdgeRow> rows;

  RandomBatch(RandomExprs& gen, const Repo& repo) {
    const auto& csr = repo.csr();
    // offsets has one more entry than there are nodes, so this picks any node index.
    src = static_cast<NodeIndex>(gen.pick(csr.offsets.size() - 1));
    // Between 1 and Program::kBatch edges, so got arrays of kBatch always fit.
    const size_t n = 1 + gen.pick(Program::kBatch);
    for (size_t k = 0; k < n; ++k) {
      // Destinations and edge rows are drawn independently of the graph, so a pair need not be a
      // real edge of src; decide and decide_batch see the same pairs.
      dests.push_back(static_cast<NodeIndex>(gen.pick(csr.offsets.size() - 1)));
      // targets has one entry per edge, so this is any valid edge row.
      rows.push_back(static_cast<EdgeRow>(gen.pick(csr.targets.size())));
    }
  }
  size_t size() const { return dests.size(); }
};

void check_against_tree_walk(bool dense, uint64_t seed) {
  Fixture f{Fixture::make(dense)};
  RandomExprs gen(f, seed);
  const auto& csr = f.repo.csr();
  size_t compiled = 0, answered = 0, runs = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    E expr = gen.expr(4);
    // Expressions the program refuses are skipped; the counters below guard against refusing too
    // many.
    auto program = Program::compile(expr, f.repo.identity());
    if (!program) continue;
    ++compiled;
    // Walks every real edge: slots offsets[src] to offsets[src+1] are src's out-edges, with
    // targets giving the destination and edge_rows the payload row.
    for (NodeIndex src = 0; src + 1 < csr.offsets.size(); ++src) {
      for (uint32_t slot = csr.offsets[src]; slot < csr.offsets[src + 1]; ++slot) {
        std::vector<StateValue> state;
        // Fresh random state for each edge, sometimes strings or lists the program must decline.
        for (size_t i = 0; i < kSlots.size(); ++i) state.emplace_back(gen.state_value());
        EvalCtx ctx{&f.repo.identity(), state, nullptr, src, csr.targets[slot], csr.edge_rows[slot], {}};
        auto want = eval(expr, ctx);
        Value got;
        ++runs;
        const bool ok = program->run(ctx, got);
        const auto truth = program->decide(ctx);
        // Declining is always allowed, but then decide must decline too.
        if (!ok) {
          EXPECT_EQ(truth, Program::Truth::Decline);
          continue;
        }
        ++answered;
        ASSERT_TRUE(want.has_value()) << "the program answered " << got.debug() << " where the tree walk fails with "
                                      << want.error().to_string() << " (seed " << seed << ", trial " << trial << ")";
        ASSERT_TRUE(identical(got, *want)) << got.debug() << " vs " << want->debug() << " (seed " << seed
                                           << ", trial " << trial << ")";
        // truthy gives no value for a result that has no truth, and there decide must decline;
        // otherwise decide must give that truth.
        auto t = truthy(*want);
        if (!t) {
          EXPECT_EQ(truth, Program::Truth::Decline);
        } else {
          EXPECT_EQ(truth, *t ? Program::Truth::True : Program::Truth::False);
        }
      }
    }
  }
  // The generator must actually exercise the program.
  EXPECT_GT(compiled, 500u);
  // More than a fifth of the runs must be answered, so declining everything can't pass.
  EXPECT_GT(answered, runs / 5);
}

// A batch must give, edge for edge, what decide gives: the edges of one
// batch take different branches and decline at different instructions.
void check_batch_against_decide(bool dense, uint64_t seed) {
  Fixture f{Fixture::make(dense)};
  RandomExprs gen(f, seed);
  size_t mixed = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    E expr = gen.expr(4);
    auto program = Program::compile(expr, f.repo.identity());
    if (!program) continue;
    std::vector<StateValue> state;
    for (size_t i = 0; i < kSlots.size(); ++i) state.emplace_back(gen.state_value());
    const RandomBatch batch(gen, f.repo);
    const size_t n = batch.size();
    Program::Truth got[Program::kBatch];
    // Destination and row are 0 here because decide_batch takes them per edge from the two arrays.
    const EvalCtx base{&f.repo.identity(), state, nullptr, batch.src, 0, 0, {}};
    program->decide_batch(base, batch.dests.data(), batch.rows.data(), n, got);
    bool seen[3] = {false, false, false};
    for (size_t k = 0; k < n; ++k) {
      const EvalCtx ctx{&f.repo.identity(), state, nullptr, batch.src, batch.dests[k], batch.rows[k], {}};
      ASSERT_EQ(got[k], program->decide(ctx)) << "seed " << seed << ", trial " << trial << ", edge " << k << " of " << n;
      // Uses the Truth value as an index, so Truth is taken to have exactly three values, 0 to 2.
      seen[static_cast<int>(got[k])] = true;
    }
    // Counts batches whose edges got more than one distinct answer.
    mixed += (seen[0] + seen[1] + seen[2]) > 1;
  }
  // Batches whose edges get different answers must be common.
  EXPECT_GT(mixed, 100u);
}

// Fixed seeds make any failure reproducible from the seed and trial it prints.
TEST(ProgramTest, BatchesAgreeWithSingleEdgesOverDenseIds) { check_batch_against_decide(true, 3); }
TEST(ProgramTest, BatchesAgreeWithSingleEdgesOverIntegerIds) { check_batch_against_decide(false, 4); }

TEST(ProgramTest, AgreesWithTheTreeWalkOnRandomExpressionsOverDenseIds) { check_against_tree_walk(true, 1); }
TEST(ProgramTest, AgreesWithTheTreeWalkOnRandomExpressionsOverIntegerIds) { check_against_tree_walk(false, 2); }

// The typed program against the tree walk, with slots assumed to hold a
// type and usually (not always) holding it. Wherever it answers, it must
// give the tree walk's value, kind included; a batch must give what
// decide gives edge by edge.
void check_typed_against_tree_walk(bool dense, uint64_t seed, bool sliced = false) {
  Fixture f{Fixture::make(dense, sliced)};
  RandomExprs gen(f, seed);
  const auto& csr = f.repo.csr();
  const auto nodes = static_cast<NodeIndex>(csr.offsets.size() - 1);
  size_t compiled = 0, answered = 0, runs = 0, values = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    E expr = gen.expr(4);
    std::vector<SlotType> types(kSlots.size());
    // One slot in eight gets type 0, the rest types 1 to 3.
    for (auto& t : types) t = static_cast<SlotType>(gen.pick(8) == 0 ? 0 : 1 + gen.pick(3));
    auto typed = TypedProgram::compile(expr, f.repo.identity(), types);
    if (!typed) continue;
    // Whether machine code was produced must follow the global switch set by the test parameter.
    ASSERT_EQ(typed->has_machine_code(), machine_code_enabled());
    ++compiled;
    // Redraws each slot's scalar, now and then of the wrong type, and mirrors it into the state
    // values, so the typed program and the tree walk see the same inputs.
    auto context = [&](std::vector<Scalar>& scalars, std::vector<StateValue>& state) {
      scalars.clear();
      state.clear();
      for (SlotType t : types) {
        scalars.push_back(gen.scalar_of(t, false));
        state.emplace_back(to_value(scalars.back()));
      }
    };
    std::vector<Scalar> scalars;
    std::vector<StateValue> state;
    for (NodeIndex src = 0; src < nodes; ++src) {
      for (uint32_t slot = csr.offsets[src]; slot < csr.offsets[src + 1]; ++slot) {
        context(scalars, state);
        const EvalCtx ctx{&f.repo.identity(), state, nullptr, src, csr.targets[slot], csr.edge_rows[slot], scalars};
        auto want = eval(expr, ctx);
        ++runs;
        Scalar got;
        const auto truth = typed->decide(ctx);
        // run_scalar may answer or decline independently of decide; when it answers, the program
        // must claim to give values and the result kind must equal its declared type.
        if (typed->run_scalar(ctx, got)) {
          ++values;
          ASSERT_TRUE(typed->gives_values());
          ASSERT_TRUE(want.has_value()) << "the typed program answered " << to_value(got).debug()
                                        << " where the tree walk fails with " << want.error().to_string()
                                        << " (seed " << seed << ", trial " << trial << ")";
          ASSERT_TRUE(identical(to_value(got), *want))
              << to_value(got).debug() << " vs " << want->debug() << " (seed " << seed << ", trial " << trial << ")";
          EXPECT_EQ(slot_type_of(got), typed->result_type());
        }
        if (truth == Program::Truth::Decline) continue;
        ++answered;
        ASSERT_TRUE(want.has_value()) << "seed " << seed << ", trial " << trial << ": " << want.error().to_string();
        auto t = truthy(*want);
        // Wherever decide answers, the tree walk's value must have a truth.
        ASSERT_TRUE(t.has_value());
        ASSERT_EQ(truth, *t ? Program::Truth::True : Program::Truth::False) << "seed " << seed << ", trial " << trial;
      }
    }
    // A batch of random edges from one source, sharing one state.
    context(scalars, state);
    const RandomBatch batch(gen, f.repo);
    Program::Truth got[Program::kBatch];
    typed->decide_batch(EvalCtx{&f.repo.identity(), state, nullptr, batch.src, 0, 0, scalars}, batch.dests.data(),
                        batch.rows.data(), batch.size(), got);
    for (size_t k = 0; k < batch.size(); ++k) {
      const EvalCtx ctx{&f.repo.identity(), state, nullptr, batch.src, batch.dests[k], batch.rows[k], scalars};
      ASSERT_EQ(got[k], typed->decide(ctx)) << "seed " << seed << ", trial " << trial << ", edge " << k;
    }
  }
  // The generator must actually exercise the typed program.
  EXPECT_GT(compiled, 300u);
  // Both truth answers and scalar values must each cover more than a tenth of the runs.
  EXPECT_GT(answered, runs / 10);
  EXPECT_GT(values, runs / 10);
}

// Every typed test runs twice: interpreted, and as machine code where the
// platform has it.
class TypedProgramTest : public ::testing::TestWithParam<bool> {
 protected:
  // Saves the current switch and applies the parameter; TearDown restores it so later tests see
  // the earlier setting.
  void SetUp() override {
    before_ = machine_code_enabled();
    set_machine_code_enabled(GetParam());
    // The machine-code run is skipped where setting the switch has no effect.
    if (GetParam() && !machine_code_enabled()) GTEST_SKIP() << "no machine code on this platform";
  }
  void TearDown() override { set_machine_code_enabled(before_); }

 private:
  bool before_ = false;
};

// Names the two runs Interpreted and MachineCode.
INSTANTIATE_TEST_SUITE_P(Runs, TypedProgramTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MachineCode" : "Interpreted"; });

TEST_P(TypedProgramTest, AgreesWithTheTreeWalkOverDenseIds) { check_typed_against_tree_walk(true, 5); }
TEST_P(TypedProgramTest, AgreesWithTheTreeWalkOverIntegerIds) { check_typed_against_tree_walk(false, 6); }
TEST_P(TypedProgramTest, AgreesWithTheTreeWalkOverSlicedColumns) { check_typed_against_tree_walk(true, 10, true); }

// An accept program against the tree walk asked in the engine's order:
// each update on the parent state, then stop on the new state. Wherever
// the program answers, every value must be the tree walk's.
void check_accept_program_against_tree_walk(bool dense, uint64_t seed, bool sliced = false) {
  Fixture f{Fixture::make(dense, sliced)};
  RandomExprs gen(f, seed);
  const auto& csr = f.repo.csr();
  const auto nodes = static_cast<NodeIndex>(csr.offsets.size() - 1);
  size_t compiled = 0, answered = 0, stops = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<SlotType> types(kSlots.size());
    // Types 1 to 3 only, with no type 0 slots, unlike the typed check.
    for (auto& t : types) t = static_cast<SlotType>(1 + gen.pick(3));
    // Expressions that compile on their own, so that most programs do.
    auto typed = [&](bool truth) {
      for (int attempt = 0;; ++attempt) {
        E e = gen.expr(3);
        auto p = TypedProgram::compile(e, f.repo.identity(), types);
        if (attempt == 100 || (p && (truth ? p->result_type() == SlotType::Bool : p->gives_values()))) return e;
      }
    };
    E stop = typed(true);
    std::vector<E> update_exprs;
    std::vector<TypedProgram::Update> updates;
    // Zero to three updates; update k writes slot k, so the three-element values array always
    // fits.
    const size_t count = gen.pick(4);
    for (size_t k = 0; k < count; ++k) update_exprs.push_back(typed(false));
    // Pointers are taken only after every update_exprs push, so no reallocation can leave them
    // dangling.
    for (size_t k = 0; k < count; ++k) updates.push_back({k, &update_exprs[k]});
    auto program = TypedProgram::compile_accept(updates, stop, f.repo.identity(), types);
    if (!program) continue;
    ++compiled;
    std::vector<Scalar> scalars;
    std::vector<StateValue> parent;
    for (SlotType t : types) {
      // Exact types, so the parent state holds the declared types; the fallback can still give a
      // null scalar.
      scalars.push_back(gen.scalar_of(t, true));
      parent.emplace_back(to_value(scalars.back()));
    }
    for (NodeIndex src = 0; src < nodes; ++src) {
      for (uint32_t slot = csr.offsets[src]; slot < csr.offsets[src + 1]; ++slot) {
        const std::string where = "seed " + std::to_string(seed) + ", trial " + std::to_string(trial);
        const EvalCtx before{&f.repo.identity(), parent, nullptr, src, csr.targets[slot], csr.edge_rows[slot], scalars};
        Scalar values[3];
        bool ends = false;
        // Edges the accept program declines are skipped; only answered ones are checked.
        if (!program->run_accept(before, values, ends)) continue;
        ++answered;
        // Every update is evaluated on the parent state and the results are written into a copy,
        // so later updates don't see earlier ones.
        std::vector<StateValue> next = parent;
        for (size_t k = 0; k < count; ++k) {
          auto value = eval(update_exprs[k], before);
          ASSERT_TRUE(value.has_value()) << where << ": " << value.error().to_string();
          ASSERT_TRUE(identical(to_value(values[k]), *value)) << where << ", update " << k;
          next[k] = StateValue(std::move(*value));
        }
        // Stop is evaluated on the updated state with no typed scalars, as the engine asks it
        // after the updates.
        auto want = eval(stop, EvalCtx{&f.repo.identity(), next, nullptr, src, csr.targets[slot],
                                       csr.edge_rows[slot], {}});
        ASSERT_TRUE(want.has_value()) << where << ": " << want.error().to_string();
        auto t = truthy(*want);
        ASSERT_TRUE(t.has_value()) << where;
        ASSERT_EQ(*t, ends) << where;
        stops += ends;
      }
    }
  }
  // Most trials must compile and many edges must be answered, and stop must be true more than 300
  // times.
  EXPECT_GT(compiled, 1500u);
  EXPECT_GT(answered, 3000u);
  EXPECT_GT(stops, 300u);
}

TEST_P(TypedProgramTest, AcceptProgramsAgreeWithTheTreeWalkOverDenseIds) {
  check_accept_program_against_tree_walk(true, 7);
}
TEST_P(TypedProgramTest, AcceptProgramsAgreeWithTheTreeWalkOverIntegerIds) {
  check_accept_program_against_tree_walk(false, 8);
}
TEST_P(TypedProgramTest, AcceptProgramsAgreeWithTheTreeWalkOverSlicedColumns) {
  check_accept_program_against_tree_walk(false, 11, true);
}

// A remainder by a constant is a multiplication for 32-bit dividends and
// a division otherwise; both must give the tree walk's value.
TEST_P(TypedProgramTest, RemaindersByConstantsAgreeWithTheTreeWalk) {
  Fixture f{Fixture::make(true)};
  const std::vector<SlotType> types = {SlotType::Int};
  const std::vector<std::string> slots = {"a"};
  std::mt19937_64 rng(9);
  // Dividends around 2^31 and 2^32, negatives and the extremes, plus 200 random values below 2^32
  // from the top half of each draw.
  std::vector<int64_t> dividends = {0, 1, 2, 96, 97, 98, int64_t{1} << 31, (int64_t{1} << 32) - 2,
                                    (int64_t{1} << 32) - 1, int64_t{1} << 32, (int64_t{1} << 33) + 5, -1, -97,
                                    kI64Min, kI64Max};
  for (int i = 0; i < 200; ++i) dividends.push_back(static_cast<int64_t>(rng() >> 32));
  // Divisors include 1, 2, large primes and values at 2^31 and 2^32, on both sides of the 32-bit
  // boundary.
  for (int64_t d : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, int64_t{97}, int64_t{1000000007},
                    (int64_t{1} << 31) - 1, int64_t{1} << 31, (int64_t{1} << 32) - 1, int64_t{1} << 32}) {
    std::vector<E> args;
    args.push_back(f.column(ColumnRef::Kind::State, "a", slots));
    args.push_back(E::literal(Value::i64(d)));
    const E expr = E::scalar(Op::Modulus, std::move(args));
    auto program = TypedProgram::compile(expr, f.repo.identity(), types);
    ASSERT_TRUE(program.has_value());
    for (int64_t x : dividends) {
      const std::vector<Scalar> scalars = {i64_scalar(x)};
      const std::vector<StateValue> state = {StateValue(Value::i64(x))};
      const EvalCtx ctx{&f.repo.identity(), state, nullptr, 0, 1, 0, scalars};
      auto want = eval(expr, ctx);
      ASSERT_TRUE(want.has_value());
      Scalar got;
      // A modulus of an Int slot by a constant must always answer, never decline.
      ASSERT_TRUE(program->run_scalar(ctx, got));
      EXPECT_TRUE(identical(to_value(got), *want)) << x << " % " << d << ": " << to_value(got).debug() << " vs "
                                                   << want->debug();
    }
  }
}

// The footprint decides whether a search asks whole edges or batches: each
// column read counts once, at its width (and a bit per row for nulls).
TEST(TypedProgramFootprintTest, CountsEachColumnReadOnce) {
  Fixture f{Fixture::make(true)};
  const std::vector<SlotType> types = {SlotType::Int};
  auto footprint = [&](const E& expr) {
    auto program = TypedProgram::compile(expr, f.repo.identity(), types);
    EXPECT_TRUE(program.has_value());
    // The arguments are 10 nodes and 1000 edges, and the result is in bytes.
    return program ? program->footprint(10, 1000) : 0;
  };
  auto args = [](auto... exprs) {
    // The fold pushes each argument in order; full and whole are copied in, so they stay usable.
    std::vector<E> out;
    (out.push_back(std::move(exprs)), ...);
    return out;
  };
  const E full = f.column(ColumnRef::Kind::Edge, "full");
  const E whole = f.column(ColumnRef::Kind::Edge, "whole");
  // Reads full twice and whole once, yet each column is counted once.
  const E sum = E::scalar(Op::Plus, args(full, E::scalar(Op::Multiply, args(full, whole))));
  // Two int64 edge columns without nulls: 8 bytes per edge each.
  EXPECT_EQ(footprint(sum), 1000u * 8 + 1000u * 8);
  // An int32 node column with nulls, read through src and dest: one column.
  const E ranks =
      E::scalar(Op::Lt, args(f.column(ColumnRef::Kind::Src, "rank"), f.column(ColumnRef::Kind::Dest, "rank")));
  // Ten nodes at 32 bits plus a null bit each: 10 × 33 / 8 = 41 bytes with integer division, for
  // src and dest together.
  EXPECT_EQ(footprint(ranks), 10u * 33 / 8);
  // A literal reads no columns, so its footprint is 0.
  EXPECT_EQ(footprint(E::literal(Value::i64(1))), 0u);
}

TEST(ProgramTest, RefusesWhatItDoesNotHandle) {
  Fixture f{Fixture::make(true)};
  using R = ColumnRef::Kind;
  const auto& identity = f.repo.identity();
  // A string column, a string literal, an element reference and a cast to string are all refused.
  EXPECT_FALSE(Program::compile(f.column(R::Edge, "s"), identity));
  EXPECT_FALSE(Program::compile(E::literal(Value::str("x")), identity));
  EXPECT_FALSE(Program::compile(E::element(), identity));
  EXPECT_FALSE(Program::compile(E::scalar(Op::CastString, [&] {
                                  std::vector<E> a;
                                  a.push_back(f.column(R::Edge, "u64"));
                                  return a;
                                }()),
                                identity));
  // A plain u64 column compiles, so the refusals above are not a blanket failure.
  EXPECT_TRUE(Program::compile(f.column(R::Edge, "u64"), identity));
}

TEST(ProgramTest, StringIdsAreLeftToTheTreeWalk) {
  // String node and edge ids: a destination id read can only go to the tree walk.
  auto nodes = testing::batch({"id"}, {testing::str_array({"a", "b"})});
  auto edges = testing::batch({"id", "src", "dest"}, {testing::str_array({"e"}), testing::str_array({"a"}),
                                                      testing::str_array({"b"})});
  auto repo = Repo::from_tables(nodes, edges);
  ASSERT_TRUE(repo.has_value());
  auto id = BoundColumn::bind(ColumnRef{ColumnRef::Kind::DestId, ""}, *repo, {});
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(Program::compile(E::column(std::move(*id)), repo->identity()));
}

// Deep trees beyond the register file are left to the tree walk rather
// than overflowing it.
TEST(ProgramTest, LargeTreesAreRefused) {
  // A left-deep chain of 100 additions, deeper than the program's registers.
  Fixture f{Fixture::make(true)};
  E sum = E::literal(Value::i64(0));
  for (int i = 0; i < 100; ++i) {
    std::vector<E> args;
    args.push_back(std::move(sum));
    args.push_back(f.column(ColumnRef::Kind::Edge, "u8"));
    sum = E::scalar(Op::Plus, std::move(args));
  }
  EXPECT_FALSE(Program::compile(sum, f.repo.identity()));
}

}  // namespace
}  // namespace tarnwick::dsl
