#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/flat_buffer.h"
#include "dsl/value.h"

namespace tarnwick {

// A state as the kernel shows it: (slot name, value) pairs in slot order.
using StateRow = std::vector<std::pair<std::string, dsl::Value>>;

// The states of a search's results, one column of values per slot, the
// slot names held once. A result of a hundred thousand paths would
// otherwise hold a hundred thousand copies of the names, each row its own
// allocation.
//
// The first row appended fixes the names. A kernel may show rows under
// other names (or one name twice); such a row is kept whole, beside the
// columns, which hold nulls in its place, so that every row reads back
// exactly as it was appended.
class StateColumns {
 public:
  size_t rows() const { return rows_; }
  const std::vector<std::string>& names() const { return names_; }
  const FlatBuffer<dsl::Value>& column(size_t slot) const { return columns_[slot]; }

  // The row kept whole at `row`, or null when the row is in the columns.
  const StateRow* irregular(size_t row) const;
  bool has_irregular() const { return !irregular_.empty(); }
  // The rows kept whole, by increasing row.
  const std::vector<std::pair<size_t, StateRow>>& irregular_rows() const { return irregular_; }

  StateRow row(size_t row) const;

  void append(StateRow row);

  // Appends one row of `count` slots named `names`, slot k's value being
  // `value_at(k)`. `names` must stay alive and unchanged while rows are
  // appended from it: its address alone tells, after the first row, that
  // the names match, so a row costs one value copy per slot.
  template <class ValueAt>
  void append_slots(const std::vector<std::string>& names, ValueAt&& value_at) {
    if (&names != names_source_ && !accepts(names)) {
      StateRow row;
      row.reserve(names.size());
      for (size_t k = 0; k < names.size(); ++k) row.emplace_back(names[k], value_at(k));
      append(std::move(row));
      return;
    }
    names_source_ = &names;
    for (size_t k = 0; k < names.size(); ++k) columns_[k].push_back(value_at(k));
    ++rows_;
  }

  // Moves `other`'s rows after these.
  void append(StateColumns&& other);
  // Keeps the first `n` rows.
  void truncate(size_t n);
  void reserve(size_t rows);

 private:
  // Whether rows named `names` go into the columns; fixes the names with
  // the first row.
  bool accepts(const std::vector<std::string>& names);
  template <class Names>
  bool accepts_names(const Names& names);

  std::vector<std::string> names_;
  std::vector<FlatBuffer<dsl::Value>> columns_;  // one per name, `rows_` values each
  std::vector<std::pair<size_t, StateRow>> irregular_;
  size_t rows_ = 0;
  bool fixed_ = false;  // names_ was fixed by the first row
  const std::vector<std::string>* names_source_ = nullptr;
};

// Appends `state` through the kernel: directly into the columns when the
// kernel offers `append_state`, else through its state row.
template <class K, class S>
void append_state(const K& kernel, const S& state, StateColumns& out) {
  if constexpr (requires { kernel.append_state(state, out); }) {
    kernel.append_state(state, out);
  } else {
    out.append(kernel.state_row(state));
  }
}

}  // namespace tarnwick
