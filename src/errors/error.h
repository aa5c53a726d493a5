// Errors as values: an `Error` is empty on success or shares one immutable
// `Failure`; a `Result<T>` holds a `T` or a failure, never both. Both are
// must-use: a call whose `Error` or `Result` is dropped does not compile.
//
// Thread-safety: an `Error` may be copied and read from any thread; a
// `Result` is a plain value.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace errors {

// What went wrong. Subclasses carry structured detail (an HTTP status, a
// storage code); callers reach it with `Error::As<T>()`.
class Failure {
 public:
  virtual ~Failure() = default;
  // The failure's text, as logs and clients read it.
  virtual std::string Text() const = 0;
};

// A handle of a failure, or none. Passing an error on copies the handle, so
// every layer hands up the very failure made where things went wrong; ==
// compares identity.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Failure> failure) : failure_(std::move(failure)) {}

  // A failure that is nothing but its text.
  static Error New(std::string text);

  explicit operator bool() const { return failure_ != nullptr; }
  // The failure's text; empty when there is no failure.
  std::string Text() const { return failure_ ? failure_->Text() : std::string(); }

  // The failure as a `T`, or nullptr when it is of another kind or absent.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(failure_.get());
  }

  friend bool operator==(const Error& a, const Error& b) { return a.failure_ == b.failure_; }

 private:
  std::shared_ptr<const Failure> failure_;
};

// The system's text for the errno value `err` ("Broken pipe"); safe to call
// from any thread.
std::string ErrnoText(int err);

// A `T` or the failure that stands in its place, made implicitly from either,
// so a function returns `value` or `err` alike:
//
//   errors::Result<int> ParsePort(std::string_view text);
//   const auto port = ParsePort(text);
//   if (!port.ok()) return port.error();
//   Use(*port);
//
// or `ASSIGN_OR_RETURN(const int port, ParsePort(text));` (below).
template <class T>
class [[nodiscard]] Result {
 public:
  // No value yet: a failure that says so (a result to be assigned later).
  // Explicit, so `return {};` cannot pass for a failure by accident.
  explicit Result() : state_(Error::New("errors::Result holds no value")) {}
  // A failure. An empty `err` is a mistake of the caller's; it becomes a
  // failure that says so rather than a result without a value.
  Result(Error err)  // NOLINT: implicit, as returning an error is
      : state_(err ? std::move(err) : Error::New("errors::Result made from an empty error")) {}
  // A value; anything a `T` can be made from.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
           !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& value)  // NOLINT: implicit, as returning a value is
      : state_(std::in_place_index<1>, std::forward<U>(value)) {}

  bool ok() const { return state_.index() == 1; }
  // The failure; empty when `ok()`.
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<0>(state_);
  }

  // The value; only when `ok()`.
  T& operator*() & { return std::get<1>(state_); }
  const T& operator*() const& { return std::get<1>(state_); }
  T&& operator*() && { return std::get<1>(std::move(state_)); }
  T* operator->() { return &std::get<1>(state_); }
  const T* operator->() const { return &std::get<1>(state_); }

 private:
  std::variant<Error, T> state_;
};

namespace internal {

// What ASSIGN_OR_RETURN returns on failure: the error itself, or what
// `onError` makes of it.
inline Error OnFailure(const Error& err) { return err; }
template <class F>
auto OnFailure(const Error& err, F&& onError) {
  return std::forward<F>(onError)(err);
}

}  // namespace internal

}  // namespace errors

// ASSIGN_OR_RETURN(lhs, expr): takes the `Result` that `expr` yields; on
// failure returns its error from the enclosing function, otherwise moves the
// value into `lhs`, a declaration (`auto port`) or a variable in scope. With a
// third argument, a callable taking the `Error`, returns what it makes of the
// failure instead (for functions that return something other than an error):
//
//   ASSIGN_OR_RETURN(const int port, ParsePort(text));
//   ASSIGN_OR_RETURN(auto names, LoadNames(), [](const errors::Error& err) { return Exit(err); });
//
// A statement of its own (it declares a hidden temporary, so not the body of
// an unbraced `if`), not for coroutines (it uses `return`); `lhs` must not
// contain an unparenthesised comma.
#define ASSIGN_OR_RETURN(lhs, expr, ...) \
  ERRORS_ASSIGN_OR_RETURN_(ERRORS_CONCAT_(assign_or_return_, __LINE__), lhs, expr, __VA_ARGS__)

#define ERRORS_ASSIGN_OR_RETURN_(result, lhs, expr, ...)                             \
  auto result = (expr);                                                              \
  if (!result.ok())                                                                  \
    return ::errors::internal::OnFailure(result.error() __VA_OPT__(, ) __VA_ARGS__); \
  lhs = *std::move(result)
#define ERRORS_CONCAT_(a, b) ERRORS_CONCAT_INNER_(a, b)
#define ERRORS_CONCAT_INNER_(a, b) a##b
