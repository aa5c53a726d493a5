// The lookup context: request-scoped keyed values and a cancellation signal,
// handed from the endpoint down to the service and the repository.
//
// A `Context` is an immutable value. `WithValue` derives a new context that
// sees every value of its parent plus one more; the cancellation signal is
// shared with the parent. A default-constructed context has no values and a
// signal that never fires.
//
// Thread-safety: contexts may be copied and read from any thread; a `Signal`
// implementation must make `Fired` safe to call concurrently with firing.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace lookup {

// The cancellation signal of one request.
class Signal {
 public:
  virtual ~Signal() = default;
  // True once the signal has fired. Never waits.
  virtual bool Fired() const = 0;
};

class Context {
 public:
  Context() = default;
  explicit Context(std::shared_ptr<const Signal> signal) : signal_(std::move(signal)) {}

  // A child context that also holds `value` under `key`.
  Context WithValue(std::string key, std::any value) const;

  // The value under `key` (the nearest one when a key was set more than
  // once), or nullptr when no context in the chain holds it.
  const std::any* Value(std::string_view key) const;

  // Tests the cancellation signal without waiting.
  bool Cancelled() const { return signal_ && signal_->Fired(); }

 private:
  struct Node {
    std::string key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Signal> signal_;
  std::shared_ptr<const Node> values_;
};

}  // namespace lookup
