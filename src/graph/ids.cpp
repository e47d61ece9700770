/*
 * Renders a GraphId as text for messages by dispatching on the alternative it holds.
 */
#include "graph/ids.h"

#include "common/text.h"

namespace tarnwick {

std::string GraphId::display() const {
  if (is_u64()) return std::to_string(u64());
  return debug_quote(str());
}

}  // namespace tarnwick
