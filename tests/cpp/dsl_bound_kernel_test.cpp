/*
 * Tests how a DSL traversal kernel binds to a small weighted graph and then evaluates one edge at
 * a time. A kernel has a visit predicate, update expressions for named state slots, a stop
 * predicate and initial slot values. The helpers below build Polars expression JSON and parse it
 * with DslKernel::from_polars_json. BoundKernel::bind then resolves the parsed kernel against the
 * graph. The Fixture's step feeds one edge and a parent state through eval_edge, using a
 * PayloadCache shared within the test. The cases cover slot order and carry-over, how visit and
 * stop treat booleans, nulls and errors, the order in which the binder reports errors, and heap
 * allocation counts for the generic BoundKernel and the typed ScalarKernel<2>.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsl/bound_kernel.h"
#include "dsl/dsl_kernel.h"
#include "dsl/scalar_kernel.h"
#include "dsl/value.h"
#include "graph/repo.h"
#include "test_tables.h"
#include "traversal/kernel.h"
#include "allocation_counter.h"

namespace tarnwick::dsl {
namespace {

using State = BoundKernel::State;
using Updates = std::vector<std::pair<std::string, std::string>>;
using Initial = std::vector<std::pair<std::string, Value>>;

// Polars expression JSON, written the way the pinned Polars serialises it.
std::string col(const std::string& name) { return R"({"Column":")" + name + R"("})"; }
// Literals are written as dynamic (untyped) Int values; std::to_string keeps the minus sign of a
// negative number.
std::string int_lit(int64_t i) { return R"({"Literal":{"Dyn":{"Int":)" + std::to_string(i) + "}}}"; }
std::string bool_lit(bool b) { return std::string(R"({"Literal":{"Dyn":{"Boolean":)") + (b ? "true" : "false") + "}}}"; }
std::string null_lit() { return R"({"Literal":{"Dyn":{"Null":null}}})"; }
// The operator name, such as "Plus" or "GtEq", is pasted into the JSON unescaped, so it must be
// one of the plain operator names.
std::string bin(const std::string& left, const std::string& op, const std::string& right) {
  return R"({"BinaryExpr":{"left":)" + left + R"(,"op":")" + op + R"(","right":)" + right + "}}";
}
// Wraps a single input in the Function form that applies the IsNull boolean function.
std::string is_null(const std::string& input) {
  return R"({"Function":{"input":[)" + input + R"(],"function":{"Boolean":"IsNull"}}})";
}
// pl.element() outside a list evaluation: parses, binds, and fails when evaluated.
std::string poison() { return col(""); }
// Every case that plants poison() expects exactly this text back, whether it sits in visit, stop
// or an update.
const char* kPoisonError = "pl.element() is only valid inside list.eval/list.filter";

// Slot name s<i>; appended rather than concatenated, which trips a false
// -Wrestrict in GCC 12.
std::string slot(int i) {
  std::string name = "s";
  name += std::to_string(i);
  return name;
}

// Nodes 0, 1, 2; edges 0: 0->1 (w 3), 1: 1->2 (w 7), 2: 2->0 (w null).
Repo weighted_graph() {
  using namespace tarnwick::testing;
  // Edge ids equal their row numbers, and src/dest make a 0 -> 1 -> 2 -> 0 cycle; only edge 2 has
  // a null weight, which the null cases below rely on.
  auto edges = batch({"id", "src", "dest", "w"}, {u64_array({0, 1, 2}), u64_array({0, 1, 2}), u64_array({1, 2, 0}),
                                                  u64_array({3, 7, std::nullopt})});
  return Repo::from_tables(dense_nodes(3), edges).value();
}

// Any parse error returns early through TW_ASSIGN_OR_RETURN, so a bind error is seen only once the
// JSON has parsed.
Result<BoundKernel> bind_json(const Repo& graph, const std::string& visit, const Updates& updates,
                              const std::string& stop, Initial initial = {}) {
  TW_ASSIGN_OR_RETURN(auto parsed, DslKernel::from_polars_json(visit, updates, stop, std::move(initial)));
  return BoundKernel::bind(graph, std::move(parsed));
}

// Records a non-fatal failure carrying the error text and still takes value(); tests that expect a
// bind to fail call bind_json instead.
BoundKernel must_bind(const Repo& graph, const std::string& visit, const Updates& updates, const std::string& stop,
                      Initial initial = {}) {
  auto kernel = bind_json(graph, visit, updates, stop, std::move(initial));
  if (!kernel) ADD_FAILURE() << kernel.error().to_string();
  return std::move(kernel).value();
}

// Each test gets a freshly built graph and an empty cache.
struct Fixture : ::testing::Test {
  Repo graph = weighted_graph();
  PayloadCache cache;

  // The engine's per-edge sequence over edge `edge` of the graph above.
  Result<std::optional<std::pair<State, bool>>> step(const BoundKernel& kernel, EdgeRow edge, const State& parent) {
    // In weighted_graph edge i runs from node i to node (i + 1) % 3, so the edge index doubles as
    // its source; edge 2 gives dest 0.
    NodeIndex src = edge, dest = (edge + 1) % 3;
    // The result is an error, nullopt when visit rejects the edge, or the new state paired with
    // the stop flag.
    return eval_edge(kernel, graph, src, edge, dest, parent, cache);
  }
};

// Each slot is written as name=debug text followed by a space, so expected strings end with a
// trailing space and list slots in state-row order.
std::string render(const StateRow& row) {
  std::string out;
  for (const auto& [name, value] : row) out += name + "=" + value.debug() + " ";
  return out;
}

using BoundKernelTest = Fixture;

// Byte order puts "B" before "a" and "b". Slot a has no initial value and starts Null. Slot b
// keeps its initial 1 because updates run only when an edge is evaluated.
TEST_F(BoundKernelTest, SlotsAreTheSortedUnionOfInitialAndUpdatedNames) {
  Initial initial = {{"b", Value::i64(1)}, {"B", Value::list({Value::i64(2)})}};
  auto kernel = must_bind(graph, bool_lit(true), {{"a", int_lit(0)}, {"b", int_lit(5)}}, bool_lit(false),
                          std::move(initial));
  EXPECT_EQ(kernel.slot_names(), (std::vector<std::string>{"B", "a", "b"}));
  auto start = kernel.initial_state().value();
  EXPECT_EQ(render(kernel.state_row(start)), "B=List([I64(2)]) a=Null b=I64(1) ");
}

TEST_F(BoundKernelTest, EmptyKernelHasAnEmptyState) {
  auto kernel = must_bind(graph, bool_lit(true), {}, bool_lit(true));
  auto start = kernel.initial_state().value();
  EXPECT_TRUE(kernel.slot_names().empty());
  EXPECT_TRUE(kernel.state_row(start).empty());
  // With no slots the state is empty, and the literal true stop marks the accepted edge as
  // stopped.
  auto out = step(kernel, 0, start).value();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->first.empty());
  EXPECT_TRUE(out->second);
}

// Both swap updates read the parent, so a and b really exchange values instead of ending equal. n
// is 10 + w(3) = 13 and comes back as U64. keep has no update and carries 9 over.
TEST_F(BoundKernelTest, UpdatesReadTheParentStateAndUntouchedSlotsCarryOver) {
  auto kernel = must_bind(graph, bool_lit(true),
                          {{"a", col("state.b")}, {"b", col("state.a")}, {"n", bin(col("state.n"), "Plus", col("edge.w"))}},
                          bool_lit(false), {{"a", Value::i64(1)}, {"b", Value::str("x")}, {"keep", Value::i64(9)},
                                            {"n", Value::i64(10)}});
  auto start = kernel.initial_state().value();
  auto out = step(kernel, 0, start).value();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(render(kernel.state_row(out->first)), R"(a=Str("x") b=I64(1) keep=I64(9) n=U64(13) )");
  EXPECT_FALSE(out->second);
  // The parent is left as it was.
  EXPECT_EQ(render(kernel.state_row(start)), R"(a=I64(1) b=Str("x") keep=I64(9) n=I64(10) )");
}

// Ten slots go beyond the inline capacity. Each s_i takes s_(i+1) mod 10, so s9 wraps around and
// takes s0's 0.
TEST_F(BoundKernelTest, StatesLongerThanTheInlineCapacityUpdateTheSameWay) {
  Initial initial;
  Updates rotate;
  for (int i = 0; i < 10; ++i) {
    initial.emplace_back(slot(i), Value::i64(i));
    rotate.emplace_back(slot(i), col("state." + slot((i + 1) % 10)));
  }
  auto kernel = must_bind(graph, bool_lit(true), rotate, bool_lit(false), std::move(initial));
  auto out = step(kernel, 0, kernel.initial_state().value()).value();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(render(kernel.state_row(out->first)),
            "s0=I64(1) s1=I64(2) s2=I64(3) s3=I64(4) s4=I64(5) s5=I64(6) s6=I64(7) s7=I64(8) s8=I64(9) s9=I64(0) ");
}

TEST_F(BoundKernelTest, StopSeesTheNewState) {
  // Parent n = 0: only the new n = 3 on edge 0 reaches the threshold.
  auto kernel = must_bind(graph, bool_lit(true), {{"n", bin(col("state.n"), "Plus", col("edge.w"))}},
                          bin(col("state.n"), "GtEq", int_lit(3)), {{"n", Value::i64(0)}});
  // If stop read the parent, 0 >= 3 would be false and the edge would stay open.
  auto out = step(kernel, 0, kernel.initial_state().value()).value();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->second);
}

// ghost is neither initialised nor updated, so it gets no slot and reads Null everywhere. IsNull
// therefore admits and stops the edge, and copy is overwritten with Null despite its initial 1.
TEST_F(BoundKernelTest, UnknownStateColumnsReadNull) {
  auto kernel = must_bind(graph, is_null(col("state.ghost")), {{"copy", col("state.ghost")}},
                          is_null(col("state.ghost")), {{"copy", Value::i64(1)}});
  EXPECT_EQ(kernel.slot_names(), std::vector<std::string>{"copy"});
  auto out = step(kernel, 0, kernel.initial_state().value()).value();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(render(kernel.state_row(out->first)), "copy=Null ");
  EXPECT_TRUE(out->second);
}

// How one edge evaluation ends: rejected, accepted with a stop flag, or an
// exact error.
struct Decision {
  const char* name;
  std::string visit;
  std::string stop;
  // The edge index handed to step; edge 2 is the one whose weight is null.
  EdgeRow edge;
  std::string want;  // "rejected", "open", "stopped" or the error message
};

// Maps an edge result onto Decision::want's vocabulary; errors go through to_string, so messages
// are compared in full.
std::string outcome(const Result<std::optional<std::pair<State, bool>>>& r) {
  if (!r) return r.error().to_string();
  if (!r->has_value()) return "rejected";
  return (*r)->second ? "stopped" : "open";
}

class DecisionTest : public Fixture, public ::testing::WithParamInterface<Decision> {};

TEST_P(DecisionTest, ReadsBooleansNullAsFalseAndRejectsOtherValues) {
  const auto& c = GetParam();
  // No updates, so only visit and stop decide the outcome, over an empty state.
  auto kernel = must_bind(graph, c.visit, {}, c.stop);
  EXPECT_EQ(outcome(step(kernel, c.edge, kernel.initial_state().value())), c.want);
}

// Edge 0 (w 3) gives true, edge 1 (w 7) gives false, and edge 2 (w null) gives null.
const std::string kLightEdge = bin(col("edge.w"), "Lt", int_lit(5));

// A null visit, whether from a cell or a literal, rejects like false; a null stop leaves the edge
// open. Integers of either sign fail with their debug text. The last case has a poisoned stop and
// still reads "rejected", so stop is never evaluated after a rejection.
INSTANTIATE_TEST_SUITE_P(
    BoundKernel, DecisionTest,
    ::testing::Values(Decision{"visit_true", kLightEdge, bool_lit(false), 0, "open"},
                      Decision{"visit_false", kLightEdge, bool_lit(true), 1, "rejected"},
                      Decision{"visit_null_cell", kLightEdge, bool_lit(true), 2, "rejected"},
                      Decision{"visit_null_literal", null_lit(), bool_lit(true), 0, "rejected"},
                      Decision{"visit_integer", int_lit(1), bool_lit(true), 0,
                               "expected boolean expression, got I64(1)"},
                      Decision{"visit_unsigned", col("edge.id"), bool_lit(true), 0,
                               "expected boolean expression, got U64(0)"},
                      Decision{"stop_true", bool_lit(true), kLightEdge, 0, "stopped"},
                      Decision{"stop_null", bool_lit(true), kLightEdge, 2, "open"},
                      Decision{"stop_integer", bool_lit(true), int_lit(1), 0,
                               "expected boolean expression, got I64(1)"},
                      Decision{"visit_eval_error", poison(), bool_lit(true), 0, kPoisonError},
                      Decision{"stop_eval_error", bool_lit(true), poison(), 0, kPoisonError},
                      // A rejected edge never reaches stop.
                      Decision{"rejected_skips_stop", bool_lit(false), poison(), 0, "rejected"}),
    [](const auto& info) { return std::string(info.param.name); });

// Slot a's update succeeds but b's fails, and the edge result is b's error alone, with no state
// returned.
TEST_F(BoundKernelTest, NextStateErrorsEndTheEdgeUnchanged) {
  auto kernel = must_bind(graph, bool_lit(true), {{"a", int_lit(1)}, {"b", poison()}}, bool_lit(true));
  EXPECT_EQ(outcome(step(kernel, 0, kernel.initial_state().value())), kPoisonError);
}

struct BindFailure {
  const char* name;
  std::string visit;
  Updates updates;
  std::string stop;
  std::string want;
};

class BindFailureTest : public Fixture, public ::testing::WithParamInterface<BindFailure> {};

// The binder's message is returned bare, with no context chain attached; to_string is streamed
// only to explain a failure.
TEST_P(BindFailureTest, ReportsTheFirstBinderErrorWithoutContext) {
  const auto& c = GetParam();
  auto kernel = bind_json(graph, c.visit, c.updates, c.stop);
  ASSERT_FALSE(kernel.has_value());
  EXPECT_EQ(kernel.error().message(), c.want);
  EXPECT_TRUE(kernel.error().context().empty()) << kernel.error().to_string();
}

// Several expressions name missing columns, and the one reported follows the order visit, then
// updates in the given order, then stop. node_column shows that a missing src.v node column is
// reported in the same way as an edge column.
INSTANTIATE_TEST_SUITE_P(
    BoundKernel, BindFailureTest,
    ::testing::Values(BindFailure{"visit", col("edge.x"), {{"a", col("edge.y")}}, col("edge.z"), R"(column "x" is missing)"},
                      BindFailure{"first_update", bool_lit(true), {{"a", col("edge.y")}, {"b", col("src.v")}},
                                  col("edge.z"), R"(column "y" is missing)"},
                      BindFailure{"node_column", bool_lit(true), {{"a", int_lit(1)}, {"b", col("src.v")}},
                                  col("edge.z"), R"(column "v" is missing)"},
                      BindFailure{"stop", bool_lit(true), {}, col("edge.z"), R"(column "z" is missing)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A compact-state kernel answers edges through its typed programs without
// allocating: the batched visit (a null cell left to the untyped program),
// the accept step after an admitted edge, and a whole edge.
TEST_F(BoundKernelTest, CompactStateEdgesAllocateNothing) {
  // Used both by the visit predicate and by s0's update, so the cutoff tracks the would-be new s0.
  const std::string s0_plus_w = bin(col("state.s0"), "Plus", col("edge.w"));
  // From parent (0, 0) on edge 0 (w 3, dest 1), s0 becomes 3 and s1 becomes 1. The stop is then 1
  // >= 2 or 1 % 3 == 0, which is false, so the expected verdict is Open.
  auto kernel = must_bind(graph, bin(s0_plus_w, "LtEq", int_lit(20)),
                          {{"s0", s0_plus_w}, {"s1", bin(col("state.s1"), "Plus", int_lit(1))}},
                          bin(bin(col("state.s1"), "GtEq", int_lit(2)), "Or",
                              bin(bin(col("dest.id"), "Modulus", int_lit(3)), "Eq", int_lit(0))),
                          {{"s0", Value::i64(0)}, {"s1", Value::i64(0)}});
  // The typed kernel is built from the bound one for exactly two slots.
  const ScalarKernel<2> scalars(kernel);
  const ScalarState<2> parent = scalars.initial_state().value();
  const NodeIndex dests[] = {1, 2, 0};
  const EdgeRow edges[] = {0, 1, 2};
  Visit visit[3];
  ScalarState<2> next{};
  // The values 0, 1, 0 describe edge 0 from node 0 to node 1, evaluated over the parent state.
  EdgeCtx<ScalarState<2>> ctx{graph, parent, cache, 0, 1, 0};

  // A separate output lets the whole-edge path be compared with accept_into's result.
  ScalarState<2> whole{};
  // Counted after every buffer and context exists, so only the three kernel calls are measured.
  const uint64_t before = tarnwick::testing::allocation_count();
  // All three edges are batched from source 0 with parent s0 = 0: 0 + 3 and 0 + 7 stay within 20,
  // while edge 2's null weight does not.
  scalars.visit_batch(graph, parent, 0, dests, edges, 3, visit);
  auto stop = scalars.accept_into(ctx, next);
  auto verdict = scalars.edge_into(ctx, whole);  // the whole edge at once
  // The count is read before any other check can run, so only the kernel calls are included.
  EXPECT_EQ(tarnwick::testing::allocation_count() - before, 0u);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, Verdict::Open);
  EXPECT_EQ(render(scalars.state_row(whole)), "s0=U64(3) s1=U64(1) ");

  EXPECT_EQ(visit[0], Visit::Yes);
  EXPECT_EQ(visit[1], Visit::Yes);
  EXPECT_EQ(visit[2], Visit::No);  // null weight: the sum is null, which rejects
  ASSERT_TRUE(stop.has_value());
  EXPECT_FALSE(*stop);
  EXPECT_EQ(render(scalars.state_row(next)), "s0=U64(3) s1=U64(1) ");
}

// Up to four scalar slots live inline: an accepted edge allocates nothing.
// Larger states allocate exactly once, for the copy of the new state.
TEST_F(BoundKernelTest, ScalarEvaluationAllocatesAtMostTheStateCopy) {
  // Four slots still fit inline; eight do not, which shows the one allocation for copying the
  // state.
  for (int slots : {4, 8}) {
    Initial initial;
    for (int i = 0; i < slots; ++i) initial.emplace_back(slot(i), Value::i64(i));
    // Names the highest slot, s3 or s7; its update copies s1 (value 1) so that a slot far from s0
    // also changes.
    const std::string last = std::string("s").append(std::to_string(slots - 1));
    auto kernel = must_bind(graph, kLightEdge,
                            {{"s0", bin(col("state.s0"), "Plus", col("edge.w"))}, {last, col("state.s1")}},
                            bin(col("state.s0"), "GtEq", int_lit(3)), std::move(initial));
    State parent = kernel.initial_state().value();
    // The parent context for edge 0 (w 3): visit w < 5 admits it, s0 becomes 0 + 3, and stop s0 >=
    // 3 holds on the new state.
    EdgeCtx<State> ctx{graph, parent, cache, 0, 1, 0};

    uint64_t before = tarnwick::testing::allocation_count();
    auto admitted = kernel.visit(ctx);
    uint64_t after_visit = tarnwick::testing::allocation_count();
    auto next = kernel.next_state(ctx);
    ASSERT_TRUE(next.has_value());
    uint64_t after_next = tarnwick::testing::allocation_count();
    // Stop is asked on a context over the new state, matching the order eval_edge uses.
    EdgeCtx<State> after{graph, *next, cache, 0, 1, 0};
    auto stop = kernel.stop(after);

    EXPECT_EQ(after_visit - before, 0u) << slots;
    // With eight slots the new state lives outside the inline buffer, so exactly one allocation is
    // expected; four slots expect none.
    EXPECT_EQ(after_next - after_visit, slots <= 4 ? 0u : 1u) << slots;
    EXPECT_EQ(tarnwick::testing::allocation_count() - after_next, 0u) << slots;
    EXPECT_EQ(admitted.value(), true);
    EXPECT_EQ(stop.value(), true);
    if (slots == 8) {
      EXPECT_EQ(render(kernel.state_row(*next)),
                "s0=U64(3) s1=I64(1) s2=I64(2) s3=I64(3) s4=I64(4) s5=I64(5) s6=I64(6) s7=I64(1) ");
    }
  }
}

}  // namespace
}  // namespace tarnwick::dsl
