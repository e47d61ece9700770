#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick {

// Internal node id: the node's row in the node table.
using NodeIndex = uint32_t;
// Internal edge id: the edge's row in the edge table.
using EdgeRow = uint32_t;

inline constexpr NodeIndex kNoNode = std::numeric_limits<NodeIndex>::max();

// A borrowed external node id: an unsigned integer or a view of a string
// (into the graph's identity or into a caller's string).
class GraphId {
 public:
  GraphId(uint64_t id) : value_(id) {}  // NOLINT: ids convert implicitly
  GraphId(std::string_view id) : value_(id) {}  // NOLINT

  bool is_u64() const { return std::holds_alternative<uint64_t>(value_); }
  uint64_t u64() const { return std::get<uint64_t>(value_); }
  std::string_view str() const { return std::get<std::string_view>(value_); }

  // Integers in decimal, strings in double quotes with backslash escapes.
  std::string display() const;

  bool operator==(const GraphId&) const = default;

 private:
  std::variant<uint64_t, std::string_view> value_;
};

// An external node id that owns its string.
class OwnedGraphId {
 public:
  OwnedGraphId(uint64_t id) : value_(id) {}  // NOLINT
  OwnedGraphId(std::string id) : value_(std::move(id)) {}  // NOLINT

  bool is_u64() const { return std::holds_alternative<uint64_t>(value_); }
  uint64_t u64() const { return std::get<uint64_t>(value_); }
  const std::string& str() const { return std::get<std::string>(value_); }

  GraphId view() const {
    if (is_u64()) return GraphId(u64());
    return GraphId(std::string_view(str()));
  }
  std::string display() const { return view().display(); }

  bool operator==(const OwnedGraphId&) const = default;

 private:
  std::variant<uint64_t, std::string> value_;
};

}  // namespace tarnwick
