#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace tarnwick {

// Concatenates the plain text forms of its arguments (numbers in decimal).
template <class... Args>
std::string cat(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

// A string in double quotes with backslash escapes, as ids and string
// values appear in messages.
std::string debug_quote(std::string_view text);

}  // namespace tarnwick
