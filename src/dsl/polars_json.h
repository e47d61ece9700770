#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "common/error.h"
#include "dsl/expr.h"

namespace tarnwick::dsl {

// Parses one serialized Polars expression (JSON text) into an unbound
// expression tree. Unsupported constructs fail with a message naming the
// fragment, so they fail when a kernel is built, never during a search.
Result<Expr<ColumnRef>> parse_polars_json(std::string_view text);

// The recursive core, over an already parsed JSON value.
Result<Expr<ColumnRef>> parse_expr(const nlohmann::json& value);

}  // namespace tarnwick::dsl
