// The one way to say how long a wait may last: a point of the steady clock
// after which it gives up, or none. Sockets on fibers and off them and a
// lookup's wait for a server all take a `Deadline`; a time-out in another
// convention (the driver's milliseconds, where 0 means "do not wait") is
// turned into one where it comes in.
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <climits>

namespace fiber {

// A wait whose deadline has passed does not wait: what can be done at once
// is done, and what cannot times out.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No limit.
  static constexpr Deadline Never() { return Deadline(Clock::time_point::max()); }
  static constexpr Deadline At(Clock::time_point when) { return Deadline(when); }
  // `wait` from now; now itself, passed already, for a wait of 0.
  static Deadline In(Clock::duration wait) { return Deadline(Clock::now() + wait); }

  bool never() const { return when_ == Clock::time_point::max(); }
  // The point; Clock::time_point::max() for none (a timer set to it never
  // fires).
  Clock::time_point when() const { return when_; }
  bool Passed() const { return !never() && Clock::now() >= when_; }

  // As poll(2) takes it: the milliseconds left, rounded up so that a poll
  // does not end before the deadline; -1 for none, 0 once passed.
  int PollTimeout() const {
    if (never()) return -1;
    const auto left = when_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

 private:
  explicit constexpr Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

}  // namespace fiber
