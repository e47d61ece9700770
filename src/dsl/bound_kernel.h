#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "dsl/bind.h"
#include "dsl/dsl_kernel.h"
#include "dsl/eval.h"
#include "dsl/machine_code.h"
#include "dsl/program.h"
#include "dsl/typed_program.h"
#include "dsl/value.h"
#include "graph/repo.h"
#include "traversal/kernel.h"

namespace tarnwick::dsl {

// A DslKernel bound to one graph: every column reference resolved to a
// reader or a state slot, the state layout fixed. Read by all workers of a
// search at once and never changed; must not outlive the graph.
class BoundKernel {
 public:
  // Every accepted edge copies its parent's state, so typical states (up to
  // four slots) stay inline rather than on the heap; a breadth-first arena
  // holds one per accepted edge, so the inline room is kept small.
  using State = absl::InlinedVector<StateValue, 4>;

  // Consumes the kernel. A binding error is returned as the binder gave it.
  static Result<BoundKernel> bind(const Repo& graph, DslKernel kernel);

  Result<State> initial_state() const { return initial_; }
  // Parent state in ctx.
  Result<bool> visit(const EdgeCtx<State>& ctx) const { return decide(visit_, ctx); }
  // Parent state in ctx; every update reads the parent, never a sibling's
  // new value, so the order of updates does not matter.
  Result<State> next_state(const EdgeCtx<State>& ctx) const;
  // New state in ctx.
  Result<bool> stop(const EdgeCtx<State>& ctx) const { return decide(stop_, ctx); }
  StateRow state_row(const State& state) const;
  // The state straight into result columns, without a row of names.
  void append_state(const State& state, StateColumns& out) const {
    if (state.size() != slot_names_.size()) return out.append(state_row(state));
    out.append_slots(slot_names_, [&](size_t k) -> const Value& { return state[k].value(); });
  }

  // Starts the loads `visit` will make for this edge (see Program::prefetch).
  void prefetch_edge(NodeIndex src, EdgeRow edge, NodeIndex dest) const {
    if (visit_.program) visit_.program->prefetch(src, dest, edge);
  }

  // Batched visit (see BatchVisitKernel): the program answers, the tree
  // walk is left for the edge's turn.
  static constexpr size_t kVisitBatch = Program::kBatch;
  bool batches_visit() const { return visit_.program.has_value(); }
  void visit_batch(const Repo& graph, const State& parent, NodeIndex src, const NodeIndex* dests,
                   const EdgeRow* edges, size_t n, Visit* out) const {
    static_assert(static_cast<int>(Program::Truth::False) == static_cast<int>(Visit::No) &&
                  static_cast<int>(Program::Truth::True) == static_cast<int>(Visit::Yes) &&
                  static_cast<int>(Program::Truth::Decline) == static_cast<int>(Visit::Ask));
    Program::Truth truth[Program::kBatch];
    const EvalCtx ctx{&graph.identity(), std::span<const StateValue>(parent.data(), parent.size()), nullptr, src, 0,
                      0, {}};
    visit_.program->decide_batch(ctx, dests, edges, n, truth);
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<Visit>(truth[k]);
  }

  // Sorted byte-wise; slot i of a state is named slot_names()[i].
  const std::vector<std::string>& slot_names() const { return slot_names_; }

 private:
  // Shares the compiled expressions, keeping states as scalars.
  template <size_t N>
  friend class ScalarKernel;

  // The tree, and its compiled program when it has one: the program
  // answers the common cases, the tree everything else.
  struct Compiled {
    BoundExpr expr;
    std::optional<Program> program;
    // The typed form, for states kept as scalars (see type_programs).
    std::optional<TypedProgram> typed;
    // Which kernel expression this is, and its short form, for the notes
    // of its evaluation errors.
    std::string where;

    Compiled(BoundExpr e, const Identity& identity, std::string where_)
        : expr(std::move(e)), program(Program::compile(expr, identity)), where(std::move(where_)) {}
    Result<Value> evaluate(const EvalCtx& ctx) const;
    // Adds the expression and the edge to an evaluation error.
    Error annotate(Error error, const EvalCtx& ctx) const;
  };

  struct Update {
    size_t slot;
    Compiled expr;
  };

  BoundKernel(std::vector<std::string> slot_names, State initial, Compiled visit, Compiled stop,
              std::vector<Update> updates)
      : slot_names_(std::move(slot_names)),
        initial_(std::move(initial)),
        visit_(std::move(visit)),
        stop_(std::move(stop)),
        updates_(std::move(updates)) {}

  static EvalCtx eval_ctx(const EdgeCtx<State>& ctx) {
    return EvalCtx{&ctx.graph.identity(), std::span<const StateValue>(ctx.state.data(), ctx.state.size()),
                   nullptr, ctx.src, ctx.dest, ctx.edge, {}};
  }

  // Inline so that the engine's edge loop calls the program directly.
  static Result<bool> decide(const Compiled& expr, const EdgeCtx<State>& ctx) {
    const EvalCtx eval = eval_ctx(ctx);
    if (expr.program) {
      auto truth = expr.program->decide(eval);
      if (truth != Program::Truth::Decline) return truth == Program::Truth::True;
    }
    return decide_slow(expr, eval);
  }
  static Result<bool> decide_slow(const Compiled& expr, const EvalCtx& ctx);
  // Compiles the typed programs, each slot assumed to keep the type of its
  // initial value wherever its update gives that type.
  void type_programs(const Identity& identity);

  std::vector<std::string> slot_names_;
  State initial_;
  Compiled visit_;
  Compiled stop_;
  std::vector<Update> updates_;
  // The updates and stop as one typed program (see
  // TypedProgram::compile_accept), for states kept as scalars.
  std::optional<TypedProgram> accept_;
  // visit, then accept_, as one program (see TypedProgram::compile_edge),
  // kept for the columns its machine code reads.
  std::optional<TypedProgram> edge_;
  // edge_ as one piece of machine code (see MachineCode::compile_edge),
  // and accept_ alone; each function is null without its code.
  std::shared_ptr<const MachineCode> edge_code_;
  MachineCode::EdgeFn edge_fn_ = nullptr;
  // edge_code_ over a batch of sibling edges (see MachineCode::batch_function),
  // storing the Visit of each edge's outcome (kVisitCodes).
  MachineCode::BatchFn edge_batch_fn_ = nullptr;
  static constexpr MachineCode::BatchCodes kVisitCodes = {
      static_cast<uint8_t>(Visit::No), static_cast<uint8_t>(Visit::Open), static_cast<uint8_t>(Visit::Stop),
      static_cast<uint8_t>(Visit::Ask), static_cast<uint8_t>(Visit::Yes)};
  std::shared_ptr<const MachineCode> accept_code_;
  MachineCode::EdgeFn accept_fn_ = nullptr;
  // Whether what an edge's visit reads (its columns and the path marks)
  // fits a core's share of the cache. Then whole edges asked one at a time
  // cost least; otherwise their loads miss, and answering visit ahead for
  // a batch of edges overlaps the misses, where a branch on each edge's
  // answer would wait for each in turn.
  bool visit_reads_cached_ = true;
  static constexpr uint64_t kCachedBytes = uint64_t{4} << 20;
};

static_assert(BatchVisitKernel<BoundKernel>);

}  // namespace tarnwick::dsl
