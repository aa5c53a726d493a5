// Errors as values.
//
// An `Error` is empty on success; otherwise it shares one immutable `Failure`
// that describes what went wrong. Passing an error on copies the handle, not
// the failure, so every layer hands up the very failure that was made where
// things went wrong (compare with ==, which compares identity).
//
// Subclasses of `Failure` carry structured detail (an HTTP status, a storage
// code); callers reach it with `As<T>()`.
//
// A `Result<T>` holds either a `T` or a failure, never both: it is made
// implicitly from either, so a function returns `value` or `err` alike.
//
// Both are must-use: a call whose `Error` or `Result` is dropped does not
// compile (the build treats unused results as errors).
//
//   errors::Result<int> ParsePort(std::string_view text);
//   const auto port = ParsePort(text);
//   if (!port.ok()) return port.error();
//   Use(*port);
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

class Failure {
 public:
  virtual ~Failure() = default;
  // The failure's text, as logs and clients read it.
  virtual std::string Text() const = 0;
};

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

// A `T` or the failure that stands in its place.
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

}  // namespace errors
