#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "graph/ids.h"

namespace tarnwick {

enum class Strategy { Dfs, Bfs };

struct ProgressOutput;

// Exactly "dfs" or "bfs"; else
// "unknown traversal strategy {:?}; expected 'dfs' or 'bfs'".
Result<Strategy> parse_strategy(std::string_view text);

// The most revisits the engine counts: a node then occurs at most 255
// times on a path, which a byte per node holds.
inline constexpr size_t kMaxRevisits = 254;

// The options of one search, as callers hand them in and as the engine
// holds them.
struct RunOptions {
  // An entry is expanded only while its depth is below this; absent: no limit.
  std::optional<size_t> max_depth;
  // The search ends once this many result paths exist.
  std::optional<size_t> max_paths;
  std::vector<OwnedGraphId> start_nodes;  // in the caller's order
  // How often an edge's destination may already occur on the path for the
  // edge to be evaluated; every entry point passes 0 (simple paths). At
  // most kMaxRevisits.
  size_t max_revisits = 0;
  Strategy strategy = Strategy::Dfs;
  bool parallel = true;
  bool intermediate_states = false;
  bool progress = false;
  // Both owned by the caller and outliving the search. Without an
  // interrupt a search runs to its end; without an output, progress lines
  // go to standard error.
  Interrupt* interrupt = nullptr;
  const ProgressOutput* progress_output = nullptr;
};

}  // namespace tarnwick
