/*
 * Stores rows of named values column-wise, with the names held once. The first append fixes the
 * names through accepts_names. Each later row whose names match in order adds one value per
 * column. Any other row is kept whole in irregular_, sorted by row index, and every column gets a
 * default filler so that all columns stay rows_ long. Lookup, merging and truncation rely on that
 * order and that length.
 */
#include "traversal/state_columns.h"

#include <algorithm>

namespace tarnwick {

template <class Names>
bool StateColumns::accepts_names(const Names& names) {
  if (!fixed_ && rows_ == 0) {
    fixed_ = true;
    // A name twice would make two columns of one dict key: such rows are
    // kept whole, all of them, since no row can then match.
    std::vector<std::string> sorted;
    for (const auto& name : names) sorted.emplace_back(name);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
    names_.clear();
    for (const auto& name : names) names_.emplace_back(name);
    columns_.assign(names_.size(), {});
    return true;
  }
  if (!fixed_ || names.size() != names_.size()) return false;
  for (size_t k = 0; k < names_.size(); ++k) {
    // Names must match in order, not just as a set: a row named b,a against fixed names a,b is
    // kept whole.
    if (std::string_view(names[k]) != names_[k]) return false;
  }
  return true;
}

bool StateColumns::accepts(const std::vector<std::string>& names) { return accepts_names(names); }

const StateRow* StateColumns::irregular(size_t row) const {
  if (irregular_.empty()) return nullptr;
  // The binary search needs irregular_ sorted by row. That holds because whole rows are numbered
  // by rows_, which only grows.
  auto it = std::lower_bound(irregular_.begin(), irregular_.end(), row,
                             [](const auto& entry, size_t r) { return entry.first < r; });
  if (it == irregular_.end() || it->first != row) return nullptr;
  return &it->second;
}

StateRow StateColumns::row(size_t row) const {
  if (const StateRow* whole = irregular(row)) return *whole;
  StateRow out;
  out.reserve(names_.size());
  for (size_t k = 0; k < names_.size(); ++k) out.emplace_back(names_[k], columns_[k][row]);
  return out;
}

void StateColumns::append(StateRow row) {
  struct Names {
    const StateRow& row;
    size_t size() const { return row.size(); }
    const std::string& operator[](size_t k) const { return row[k].first; }
    auto begin() const { return Iter{row.begin()}; }
    auto end() const { return Iter{row.end()}; }
    struct Iter {
      StateRow::const_iterator it;
      const std::string& operator*() const { return it->first; }
      Iter& operator++() {
        ++it;
        return *this;
      }
      bool operator!=(const Iter& o) const { return it != o.it; }
    };
  };
  if (accepts_names(Names{row})) {
    for (size_t k = 0; k < row.size(); ++k) columns_[k].push_back(std::move(row[k].second));
  } else {
    // The fillers keep every column rows_ long, so a column index is still a row index after a
    // whole row.
    for (auto& column : columns_) column.emplace_back();
    irregular_.emplace_back(rows_, std::move(row));
  }
  ++rows_;
}

void StateColumns::append(StateColumns&& other) {
  if (other.rows_ == 0) return;
  if (rows_ == 0 && !fixed_) {
    *this = std::move(other);
    return;
  }
  if (!other.fixed_ || other.names_ != names_ || !fixed_) {
    // When the names differ or either side is unfixed, rows are re-appended one by one so that
    // each is checked against these names.
    for (size_t r = 0; r < other.rows_; ++r) append(other.row(r));
    return;
  }
  for (size_t k = 0; k < columns_.size(); ++k) {
    columns_[k].append(std::move(other.columns_[k]));
  }
  // Other's row indices shift by rows_, so its row 2 becomes row 7 after 5 rows here, and
  // irregular_ stays sorted.
  for (auto& [r, row] : other.irregular_) irregular_.emplace_back(rows_ + r, std::move(row));
  rows_ += other.rows_;
  other = StateColumns();
}

void StateColumns::truncate(size_t n) {
  if (n >= rows_) return;
  for (auto& column : columns_) column.truncate(n);
  while (!irregular_.empty() && irregular_.back().first >= n) irregular_.pop_back();
  rows_ = n;
}

void StateColumns::reserve(size_t rows) {
  for (auto& column : columns_) column.reserve(rows);
}

}  // namespace tarnwick
