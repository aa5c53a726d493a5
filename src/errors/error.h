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
// Thread-safety: an `Error` may be copied and read from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace errors {

class Failure {
 public:
  virtual ~Failure() = default;
  // The failure's text, as logs and clients read it.
  virtual std::string Text() const = 0;
};

class Error {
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

// A value and the error that stands beside it; `value` is meaningful only
// when `err` is empty.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace errors
