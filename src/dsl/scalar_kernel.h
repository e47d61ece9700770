#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "dsl/bound_kernel.h"
#include "dsl/scalar.h"
#include "traversal/kernel.h"

namespace tarnwick::dsl {

// A state of up to N slots that only ever hold scalars: trivially copied
// and destroyed, 16 bytes a slot, so that a path entry is a few words and
// the accept path copies no reference-counted values.
template <size_t N>
struct ScalarState {
  std::array<Scalar, N> slots;
};

static_assert(sizeof(PathEntry<ScalarState<1>>) == 40);
static_assert(static_cast<int>(MachineCode::EdgeOutcome::Reject) == static_cast<int>(Verdict::Reject) &&
              static_cast<int>(MachineCode::EdgeOutcome::Open) == static_cast<int>(Verdict::Open) &&
              static_cast<int>(MachineCode::EdgeOutcome::Stop) == static_cast<int>(Verdict::Stop));

// A BoundKernel whose states are ScalarStates: usable when every
// expression compiled to a program and every initial value is a scalar
// (ScalarKernel::fits), so that no slot can ever take a string, list or
// struct. Answers exactly as the bound kernel does, errors included: the
// programs run on the scalars directly, the typed one first where there is
// one, and wherever they decline the state is rebuilt as values for the
// bound kernel's tree walk. Borrows the bound kernel, which must outlive it.
template <size_t N>
class ScalarKernel {
 public:
  using State = ScalarState<N>;

  // Whether `kernel`'s states always fit N scalars.
  static bool fits(const BoundKernel& kernel) {
    if (kernel.slot_names_.size() > N || !kernel.visit_.program || !kernel.stop_.program) return false;
    for (const auto& update : kernel.updates_) {
      if (!update.expr.program) return false;
    }
    for (const auto& slot : kernel.initial_) {
      if (!to_scalar(slot.value())) return false;
    }
    return true;
  }

  // How the engine asks for edges where the kernel has machine code for
  // whole edges: Auto picks by whether visit's reads stay in the cache
  // (BoundKernel::visit_reads_cached_); the others are for tests. Whole
  // edges are worked out ahead in batches (edge_batch), visit alone
  // otherwise (visit_batch).
  enum class Edges { Auto, Whole, Batched };

  // `kernel` must fit.
  explicit ScalarKernel(const BoundKernel& kernel, Edges edges = Edges::Auto)
      : kernel_(kernel),
        slots_(kernel.slot_names_.size()),
        whole_edges_(kernel.edge_batch_fn_ != nullptr &&
                     (edges == Edges::Whole || (edges == Edges::Auto && kernel.visit_reads_cached_))) {
    if (!fits(kernel)) invariant_failed("scalar kernel over a kernel whose states do not fit");
    initial_.slots.fill(null_scalar());
    for (size_t k = 0; k < std::min(slots_, N); ++k) initial_.slots[k] = *to_scalar(kernel.initial_[k].value());
  }

  Result<State> initial_state() const { return initial_; }

  Result<bool> visit(const EdgeCtx<State>& ctx) const { return decide(kernel_.visit_, ctx); }

  // Every update reads the parent, as in BoundKernel::next_state.
  Result<State> next_state(const EdgeCtx<State>& ctx) const {
    State next;
    TW_RETURN_IF_ERROR(next_state_into(ctx, next));
    return next;
  }
  // The new state straight into `out`, which must not be ctx's state.
  Status next_state_into(const EdgeCtx<State>& ctx, State& out) const {
    const EvalCtx parent = eval_ctx(ctx);
    out = ctx.state;
    for (const auto& update : kernel_.updates_) {
      if (update.expr.typed && update.expr.typed->run_scalar(parent, out.slots[update.slot])) continue;
      if (update.expr.program->run_scalar(parent, out.slots[update.slot])) continue;
      TW_ASSIGN_OR_RETURN(out.slots[update.slot], evaluate_slow(update.expr, ctx));
    }
    return ok();
  }

  Result<bool> stop(const EdgeCtx<State>& ctx) const { return decide(kernel_.stop_, ctx); }

  // next_state into `out`, then stop on it, as one typed program where
  // there is one (as machine code where there is some): what follows visit
  // admitting an edge. Inline up to the program, which runs once per
  // admitted edge.
  [[gnu::always_inline]] Result<bool> accept_into(const EdgeCtx<State>& ctx, State& out) const {
    using Outcome = MachineCode::EdgeOutcome;
    if (kernel_.accept_fn_ != nullptr) {
      const Outcome outcome = run_code(kernel_.accept_fn_, ctx, out);
      if (outcome == Outcome::Open || outcome == Outcome::Stop) return outcome == Outcome::Stop;
      return accept_slow(ctx, out);
    }
    if (kernel_.accept_) {
      Scalar values[N];
      bool ends = false;
      if (kernel_.accept_->run_accept(eval_ctx(ctx), values, ends)) {
        out = ctx.state;
        const auto& updates = kernel_.updates_;
        for (size_t k = 0; k < updates.size(); ++k) out.slots[updates[k].slot] = values[k];
        return ends;
      }
    }
    return accept_slow(ctx, out);
  }
  // The whole edge, visit first, as the kernel's machine code where it has
  // some: what the engine asks of an edge whose visit is not yet known.
  [[gnu::always_inline]] Result<Verdict> edge_into(const EdgeCtx<State>& ctx, State& out) const {
    using Outcome = MachineCode::EdgeOutcome;
    if (kernel_.edge_fn_ != nullptr) {
      const Outcome outcome = run_code(kernel_.edge_fn_, ctx, out);
      if (outcome <= Outcome::Stop) return static_cast<Verdict>(outcome);
      return edge_slow(ctx, out, outcome == Outcome::AcceptDeclined);
    }
    return edge_slow(ctx, out, false);
  }
  // `admitted`: visit is known to admit the edge.
  [[gnu::noinline]] Result<Verdict> edge_slow(const EdgeCtx<State>& ctx, State& out, bool admitted) const {
    if (!admitted) {
      TW_ASSIGN_OR_RETURN(bool visits, visit(ctx));
      if (!visits) return Verdict::Reject;
    }
    TW_ASSIGN_OR_RETURN(bool stops, admitted ? accept_slow(ctx, out) : accept_into(ctx, out));
    return stops ? Verdict::Stop : Verdict::Open;
  }
  [[gnu::noinline]] Result<bool> accept_slow(const EdgeCtx<State>& ctx, State& out) const {
    TW_RETURN_IF_ERROR(next_state_into(ctx, out));
    return stop(EdgeCtx<State>{ctx.graph, out, ctx.cache, ctx.src, ctx.dest, ctx.edge});
  }

  StateRow state_row(const State& state) const {
    StateRow row;
    row.reserve(slots_);
    for (size_t k = 0; k < std::min(slots_, N); ++k) row.emplace_back(kernel_.slot_names_[k], to_value(state.slots[k]));
    return row;
  }

  void append_state(const State& state, StateColumns& out) const {
    out.append_slots(kernel_.slot_names_, [&](size_t k) { return to_value(state.slots[k]); });
  }

  void prefetch_edge(NodeIndex src, EdgeRow edge, NodeIndex dest) const { kernel_.prefetch_edge(src, edge, dest); }

  static constexpr size_t kVisitBatch = Program::kBatch;
  // Not when whole edges are (see Edges).
  bool batches_visit() const { return !whole_edges_; }

  // Whole edges a batch at a time, in a loop in the machine code itself
  // (see MachineCode::batch_function), which writes each edge's Visit.
  static constexpr size_t kEdgeBatch = 16;
  bool batches_edges() const { return whole_edges_; }
  [[gnu::always_inline]] void edge_batch(const Repo&, const State& parent, NodeIndex src, const NodeIndex* dests,
                                         const EdgeRow* edges, size_t n, Visit* out, State* states) const {
    static_assert(std::is_same_v<NodeIndex, uint32_t> && std::is_same_v<EdgeRow, uint32_t>);
    static_assert(std::is_standard_layout_v<State> && offsetof(State, slots) == 0 && sizeof(State) % 16 == 0);
    static_assert(sizeof(Visit) == 1);
    const TypedProgram::MachineArgs args{parent.slots.data(), slots_, src, 0, 0, 1};
    int64_t regs[TypedProgram::kMaxRegisters];
    const MachineCode::BatchArgs batch{dests, edges, n, reinterpret_cast<uint8_t*>(out), states[0].slots.data(),
                                       sizeof(State)};
    // Nonzero where every edge's visit would decline.
    if (kernel_.edge_batch_fn_(&args, regs, &batch) != 0) std::fill_n(out, n, Visit::Ask);
  }
  void visit_batch(const Repo& graph, const State& parent, NodeIndex src, const NodeIndex* dests,
                   const EdgeRow* edges, size_t n, Visit* out) const {
    Program::Truth truth[Program::kBatch];
    const EvalCtx ctx{&graph.identity(), {}, nullptr, src, 0, 0, std::span<const Scalar>(parent.slots.data(), slots_)};
    const auto& visit = kernel_.visit_;
    if (!visit.typed) {
      visit.program->decide_batch(ctx, dests, edges, n, truth);
    } else {
      visit.typed->decide_batch(ctx, dests, edges, n, truth);
      // The untyped program answers what the typed one declined (a null
      // cell, an overflow), for the whole batch at once.
      if (std::find(truth, truth + n, Program::Truth::Decline) != truth + n) {
        Program::Truth untyped[Program::kBatch];
        visit.program->decide_batch(ctx, dests, edges, n, untyped);
        for (size_t k = 0; k < n; ++k) {
          if (truth[k] == Program::Truth::Decline) truth[k] = untyped[k];
        }
      }
    }
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<Visit>(truth[k]);
  }

  const std::vector<std::string>& slot_names() const { return kernel_.slot_names_; }

 private:
  EvalCtx eval_ctx(const EdgeCtx<State>& ctx) const {
    return EvalCtx{&ctx.graph.identity(), {},       nullptr, ctx.src, ctx.dest, ctx.edge,
                   std::span<const Scalar>(ctx.state.slots.data(), slots_)};
  }

  // Runs the kernel's machine code `fn` for the edge, the new state into
  // `out`.
  [[gnu::always_inline]] MachineCode::EdgeOutcome run_code(MachineCode::EdgeFn fn, const EdgeCtx<State>& ctx,
                                                           State& out) const {
    const TypedProgram::MachineArgs args{ctx.state.slots.data(), slots_, ctx.src, ctx.dest, ctx.edge, 1};
    int64_t regs[TypedProgram::kMaxRegisters];
    out = ctx.state;
    return static_cast<MachineCode::EdgeOutcome>(fn(&args, regs, out.slots.data()));
  }

  // The state as values, for the tree walk.
  std::array<StateValue, N> values_of(const State& state) const {
    std::array<StateValue, N> values;
    for (size_t k = 0; k < std::min(slots_, N); ++k) values[k] = StateValue(to_value(state.slots[k]));
    return values;
  }

  Result<bool> decide(const BoundKernel::Compiled& expr, const EdgeCtx<State>& ctx) const {
    const EvalCtx eval = eval_ctx(ctx);
    if (expr.typed) {
      const auto truth = expr.typed->decide(eval);
      if (truth != Program::Truth::Decline) return truth == Program::Truth::True;
    }
    const auto truth = expr.program->decide(eval);
    if (truth != Program::Truth::Decline) return truth == Program::Truth::True;
    const auto values = values_of(ctx.state);
    return BoundKernel::decide_slow(
        expr, EvalCtx{&ctx.graph.identity(), std::span<const StateValue>(values.data(), slots_), nullptr, ctx.src,
                      ctx.dest, ctx.edge, {}});
  }

  Result<Scalar> evaluate_slow(const BoundKernel::Compiled& expr, const EdgeCtx<State>& ctx) const {
    const auto values = values_of(ctx.state);
    const EvalCtx walk{&ctx.graph.identity(), std::span<const StateValue>(values.data(), slots_), nullptr, ctx.src,
                       ctx.dest, ctx.edge, {}};
    auto value = eval(expr.expr, walk);
    if (!value) return std::unexpected(expr.annotate(std::move(value).error(), walk));
    // A compiled expression over scalars gives a scalar or an error.
    auto scalar = to_scalar(*value);
    if (!scalar) return fail("a compiled state update gave a " + value->debug() + ", not a scalar");
    return *scalar;
  }

  const BoundKernel& kernel_;
  size_t slots_;
  bool whole_edges_;
  State initial_;
};

}  // namespace tarnwick::dsl
