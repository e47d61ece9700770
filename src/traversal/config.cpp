/*
 * Turns a traversal strategy name into a Strategy by exact, case-sensitive match against "dfs" and
 * "bfs".
 */
#include "traversal/config.h"

#include "common/text.h"

namespace tarnwick {

Result<Strategy> parse_strategy(std::string_view text) {
  if (text == "dfs") return Strategy::Dfs;
  if (text == "bfs") return Strategy::Bfs;
  // Any other text fails, and the message quotes the input.
  return fail("unknown traversal strategy " + debug_quote(text) + "; expected 'dfs' or 'bfs'");
}

}  // namespace tarnwick
