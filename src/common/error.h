#pragma once

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

// One error type for the whole library: the innermost message plus the
// context each outer layer added on the way up. Rendered outermost first,
// joined by ": ", which is what Python callers see.
class Error {
 public:
  explicit Error(std::string message) : data_(std::make_unique<Data>(Data{std::move(message), {}, {}})) {}
  Error(const Error& other) : data_(std::make_unique<Data>(*other.data_)) {}
  Error& operator=(const Error& other) {
    data_ = std::make_unique<Data>(*other.data_);
    return *this;
  }
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  const std::string& message() const { return data_->message; }
  // Outermost context last.
  const std::vector<std::string>& context() const { return data_->context; }

  Error& add_context(std::string context) & {
    data_->context.push_back(std::move(context));
    return *this;
  }
  Error&& add_context(std::string context) && {
    data_->context.push_back(std::move(context));
    return std::move(*this);
  }

  // Where the error happened (which expression, which edge), for readers
  // of a traceback; kept apart from the message and context, which are the
  // error's text.
  const std::vector<std::string>& notes() const { return data_->notes; }
  Error& add_note(std::string note) & {
    data_->notes.push_back(std::move(note));
    return *this;
  }

  std::string to_string() const;

 private:
  struct Data {
    std::string message;
    std::vector<std::string> context;
    std::vector<std::string> notes;
  };
  // One pointer: a Result<T> is then barely larger than its T, which
  // matters on the per-edge evaluation path where errors are rare.
  std::unique_ptr<Data> data_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline Status ok() { return {}; }

// Adds `context` over the error of a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string context) {
  if (!result) result.error().add_context(std::move(context));
  return result;
}

// A broken internal invariant. Not an error value: it aborts the current
// call and the binding layer reports it as an exception of its own.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void invariant_failed(const char* message);

}  // namespace tarnwick

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

// Evaluates a Status expression and returns its error from the enclosing
// function if it failed.
#define TW_RETURN_IF_ERROR(expr)                                   \
  do {                                                             \
    auto _tw_status = (expr);                                      \
    if (!_tw_status) return std::unexpected(std::move(_tw_status).error()); \
  } while (0)

#define TW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)             \
  auto tmp = (expr);                                         \
  if (!tmp) return std::unexpected(std::move(tmp).error());  \
  lhs = std::move(*tmp)

// `lhs` may be a declaration: TW_ASSIGN_OR_RETURN(auto x, compute());
#define TW_ASSIGN_OR_RETURN(lhs, expr) \
  TW_ASSIGN_OR_RETURN_IMPL(TW_CONCAT(_tw_result_, __LINE__), lhs, expr)
