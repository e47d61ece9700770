#include "common/error.h"

namespace tarnwick {

std::string Error::to_string() const {
  std::string out;
  for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += message_;
  return out;
}

void invariant_failed(const char* message) { throw InternalError(message); }

}  // namespace tarnwick
