#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace tarnwick::dsl {

// A kernel of four Polars expressions, parsed and not yet bound to a graph.
struct DslKernel {
  Expr<ColumnRef> visit;
  Expr<ColumnRef> stop;
  std::vector<std::pair<std::string, Expr<ColumnRef>>> next_state;  // caller's order
  std::vector<std::pair<std::string, Value>> initial_state;         // sorted by name, stable

  // Parse failures carry the context "invalid visit expression",
  // "invalid next_state expression" or "invalid stop expression".
  // The state layout: initial_state and next_state names, sorted, once each.
  std::vector<std::string> slot_names() const;
  // Slots that some expression reads (state.<name>) but neither
  // initial_state nor next_state defines, in order of first reading; they
  // read as Null.
  std::vector<std::string> undefined_state_reads() const;

  static Result<DslKernel> from_polars_json(std::string_view visit,
                                            const std::vector<std::pair<std::string, std::string>>& next_state,
                                            std::string_view stop,
                                            std::vector<std::pair<std::string, Value>> initial_state);
};

}  // namespace tarnwick::dsl
