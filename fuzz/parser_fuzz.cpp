// Arbitrary bytes through the Polars expression JSON parser: every input
// must end as a tree or an error value, never a crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dsl/polars_json.h"

using tarnwick::dsl::ColumnRef;
using tarnwick::dsl::Expr;

namespace {

// Walks the tree the way binding does, so every node built is also read
// back and moved (a broken variant or ownership shows up under ASan).
size_t count_nodes(Expr<ColumnRef> expr) {
  size_t nodes = 0;
  auto mapped = std::move(expr).try_map_column([&](ColumnRef c) -> tarnwick::Result<ColumnRef> {
    ++nodes;
    return c;
  });
  if (!mapped) __builtin_trap();  // the identity map cannot fail
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tarnwick::dsl::parse_polars_json(text);
  if (parsed) {
    Expr<ColumnRef> copy = *parsed;
    (void)count_nodes(std::move(copy));
  } else if (parsed.error().to_string().empty()) {
    __builtin_trap();  // every failure says what went wrong
  }
  return 0;
}
