#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "dsl/bind.h"
#include "dsl/dsl_kernel.h"
#include "dsl/eval.h"
#include "dsl/value.h"
#include "graph/repo.h"
#include "traversal/kernel.h"

namespace tarnwick::dsl {

// A DslKernel bound to one graph: every column reference resolved to a
// reader or a state slot, the state layout fixed. Read by all workers of a
// search at once and never changed; must not outlive the graph.
class BoundKernel {
 public:
  // Every accepted edge copies its parent's state, so typical states stay
  // inline rather than on the heap.
  using State = absl::InlinedVector<StateValue, 8>;

  // Consumes the kernel. A binding error is returned as the binder gave it.
  static Result<BoundKernel> bind(const Repo& graph, DslKernel kernel);

  Result<State> initial_state() const { return initial_; }
  // Parent state in ctx.
  Result<bool> visit(const EdgeCtx<State>& ctx) const;
  // Parent state in ctx; every update reads the parent, never a sibling's
  // new value, so the order of updates does not matter.
  Result<State> next_state(const EdgeCtx<State>& ctx) const;
  // New state in ctx.
  Result<bool> stop(const EdgeCtx<State>& ctx) const;
  StateRow state_row(const State& state) const;

  // Sorted byte-wise; slot i of a state is named slot_names()[i].
  const std::vector<std::string>& slot_names() const { return slot_names_; }

 private:
  struct Update {
    size_t slot;
    BoundExpr expr;
  };

  BoundKernel(std::vector<std::string> slot_names, State initial, BoundExpr visit, BoundExpr stop,
              std::vector<Update> updates)
      : slot_names_(std::move(slot_names)),
        initial_(std::move(initial)),
        visit_(std::move(visit)),
        stop_(std::move(stop)),
        updates_(std::move(updates)) {}

  Result<bool> decide(const BoundExpr& expr, const EdgeCtx<State>& ctx) const;

  std::vector<std::string> slot_names_;
  State initial_;
  BoundExpr visit_;
  BoundExpr stop_;
  std::vector<Update> updates_;
};

static_assert(Kernel<BoundKernel>);

}  // namespace tarnwick::dsl
