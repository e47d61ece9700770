#pragma once

#include <cstddef>
#include <string>

#include "dsl/expr.h"

namespace tarnwick::dsl {

// A parsed expression written back the way a Polars user writes it,
// col("edge.w") < 5 or col("edge.l").list.slice(1, None), for messages that
// must say which expression they are about. Longer texts are cut at about
// `limit` bytes (on a UTF-8 character boundary) and end with "...".
std::string short_form(const Expr<ColumnRef>& expr, size_t limit = 160);

// The column's name as written in an expression: "edge.w", "src.id".
std::string column_name(const ColumnRef& column);

}  // namespace tarnwick::dsl
