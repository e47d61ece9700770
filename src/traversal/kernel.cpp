/*
 * Binds payload column readers by name, keeping one per column and table so that later lookups
 * skip the binding. Also converts dsl values to optional unsigned integers, failing rather than
 * losing sign or fraction.
 */
#include "traversal/kernel.h"

#include <cmath>

#include "common/text.h"
#include "dsl/ops/scalar.h"

namespace tarnwick {

Result<dsl::ColumnReader> PayloadCache::reader(Table which, const arrow::RecordBatch& table,
                                               std::string_view column) {
  Map& map = which == Table::Node ? nodes_ : edges_;
  // A count of -1 marks an insert still under way, so landing here means the cache was called from
  // inside its own fill.
  if (map.borrows < 0) invariant_failed("payload cache re-entered while being filled");
  {
    ++map.borrows;
    auto it = map.readers.find(absl::string_view(column.data(), column.size()));
    --map.borrows;
    if (it != map.readers.end()) return it->second;
  }
  TW_ASSIGN_OR_RETURN(auto reader, dsl::ColumnReader::bind(table, column));
  // A binding error has already returned above, so a failed column leaves the map unchanged.
  if (map.borrows != 0) invariant_failed("payload cache re-entered while being read");
  // Held at -1 while emplacing, since that may rehash and move entries.
  map.borrows = -1;
  map.readers.emplace(std::string(column), reader);
  map.borrows = 0;
  return reader;
}

Result<std::optional<uint64_t>> as_u64(dsl::Value value) {
  using K = dsl::Value::Kind;
  switch (value.kind()) {
    case K::Null: return std::optional<uint64_t>();
    case K::U64: return std::optional<uint64_t>(value.as_u64());
    case K::I64:
      if (value.as_i64() < 0) return fail(cat("cannot read negative value ", value.as_i64(), " as u64"));
      return std::optional<uint64_t>(static_cast<uint64_t>(value.as_i64()));
    case K::F64: {
      const double x = value.as_f64();
      constexpr double kTwo64 = 18446744073709551616.0;
      // A double holds 2^64 exactly, so 2^64 passes the bound. Negatives, fractions such as 2.5,
      // NaN and infinities fail below.
      if (std::isfinite(x) && x >= 0 && x <= kTwo64 && std::trunc(x) == x) {
        // Only 2^64 itself lies beyond the range; it saturates.
        if (x == kTwo64) return std::optional<uint64_t>(std::numeric_limits<uint64_t>::max());
        return std::optional<uint64_t>(static_cast<uint64_t>(x));
      }
      return fail("cannot read f64 " + dsl::cast_to_string(value) + " as u64 without loss");
    }
    default:
      return fail("expected an integer value, got " + value.debug());
  }
}

}  // namespace tarnwick
