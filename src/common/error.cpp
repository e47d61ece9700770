/*
 * Renders an Error as its context strings, outermost first, each followed by ": ", then the
 * innermost message.
 */
#include "common/error.h"

namespace tarnwick {

std::string Error::to_string() const {
  std::string out;
  for (auto it = data_->context.rbegin(); it != data_->context.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += data_->message;
  return out;
}

void invariant_failed(const char* message) { throw InternalError(message); }

}  // namespace tarnwick
