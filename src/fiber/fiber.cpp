#include "fiber/fiber.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fiber/internal/stack.h"
#include "worker/worker.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace fiber {
namespace {

namespace asio = boost::asio;
namespace ctx = boost::context;

enum class State { kRunning, kWaiting, kFinished };

struct Fiber {
  Fiber(asio::any_io_executor loop, std::function<void()> body, std::function<void()> done)
      : loop(loop),
        work(asio::prefer(std::move(loop), asio::execution::outstanding_work.tracked)),
        body(std::move(body)),
        done(std::move(done)) {}

  asio::any_io_executor loop;
  asio::any_io_executor work;  // counts the fiber as outstanding work of its loop
  std::function<void()> body;
  std::function<void()> done;
  ctx::stack_context stack;
  ctx::fiber self;  // the fiber while it is suspended
  ctx::fiber back;  // while it runs: the context that resumed it
  State state = State::kRunning;
#if defined(__SANITIZE_ADDRESS__)
  void* fakeStack = nullptr;
  const void* backBottom = nullptr;
  size_t backSize = 0;
#endif
#if defined(__SANITIZE_THREAD__)
  void* tsanFiber = nullptr;
  void* tsanBack = nullptr;
#endif
};

// The fiber that runs on this thread, if any.
thread_local Fiber* current = nullptr;

// The sanitizers' half of a switch from the fiber back to its thread.
void LeavingFiber(Fiber* f) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(f->state == State::kFinished ? nullptr : &f->fakeStack,
                                 f->backBottom, f->backSize);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(f->tsanBack, 0);
#endif
  (void)f;
}

// Switches from the fiber back to the thread that resumed it; returns when
// the fiber is resumed again.
void SwitchOut(Fiber* f) {
  LeavingFiber(f);
  f->back = std::move(f->back).resume();
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(f->fakeStack, &f->backBottom, &f->backSize);
#endif
}

// Runs `f` on this thread until it waits or finishes.
void Resume(Fiber* f) {
  detail::WatchOverflows();
  f->state = State::kRunning;
  Fiber* const outer = std::exchange(current, f);
  detail::SetRunning(&f->stack);
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, static_cast<char*>(f->stack.sp) - f->stack.size,
                                 f->stack.size);
#endif
#if defined(__SANITIZE_THREAD__)
  f->tsanBack = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsanFiber, 0);
#endif
  f->self = std::move(f->self).resume();
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  detail::SetRunning(nullptr);
  current = outer;
  if (f->state != State::kFinished) return;  // a handler of the loop resumes it
  f->done();
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(f->tsanFiber);
#endif
  delete f;
}

// A call that may block, on a pool thread; its fiber is woken when done.
class BlockingJob final : public worker::Job {
 public:
  BlockingJob(const std::function<void()>& fn, errors::Error& failure, Waker<> wake)
      : fn_(fn), failure_(failure), wake_(wake) {}
  void Execute() override {
    fn_();
    wake_();
  }
  void Abandon(errors::Error failure) override {
    failure_ = std::move(failure);
    wake_();
  }

 private:
  const std::function<void()>& fn_;
  errors::Error& failure_;
  Waker<> wake_;
};

// Resumes a fiber suspended in `Suspend`.
class ToFiber final : public detail::Wake<> {
 public:
  explicit ToFiber(Fiber* f) : Wake(f->loop), fiber_(f) {}

 private:
  void Resume() override { fiber::Resume(fiber_); }
  Fiber* const fiber_;
};

}  // namespace

bool OnLoop() { return current != nullptr; }

void Suspend(const std::function<void(Waker<>)>& start) {
  Fiber* f = current;
  f->state = State::kWaiting;
  // The waker posts to this thread's loop, which runs no handler before the
  // fiber has switched out.
  start(Waker<>(std::make_shared<ToFiber>(f)));
  SwitchOut(f);
}

errors::Error Blocking(const std::function<void()>& fn) {
  if (!OnLoop()) {
    fn();
    return {};
  }
  errors::Error failure;
  Suspend([&fn, &failure](Waker<> wake) {
    worker::Submit(std::make_unique<BlockingJob>(fn, failure, wake));
  });
  return failure;
}

errors::Error detail::Start(asio::any_io_executor loop, std::function<void()> body,
                            std::function<void()> done) {
  auto* f = new Fiber(std::move(loop), std::move(body), std::move(done));
#if defined(__SANITIZE_THREAD__)
  // Making the fiber runs its first lines on its own stack: they belong to it.
  f->tsanFiber = __tsan_create_fiber(0);
  void* const here = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsanFiber, 0);
#endif
  try {
    Stacks stacks;
    f->stack = stacks.allocate();
    f->self =
        ctx::fiber(std::allocator_arg, ctx::preallocated(f->stack.sp, f->stack.size, f->stack),
                   stacks, [f](ctx::fiber&& back) {
                     f->back = std::move(back);
#if defined(__SANITIZE_ADDRESS__)
                     __sanitizer_finish_switch_fiber(nullptr, &f->backBottom, &f->backSize);
#endif
                     f->body();  // catches what it throws
                     f->state = State::kFinished;
                     LeavingFiber(f);
                     return std::move(f->back);
                   });
  } catch (const std::bad_alloc&) {
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(here, 0);
    __tsan_destroy_fiber(f->tsanFiber);
#endif
    delete f;
    return errors::Error::New("cannot map a stack for the call");
  }
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(here, 0);
#endif
  Resume(f);
  return {};
}

Channel::~Channel() { Detach(); }

void Channel::Detach() {
  timer_.reset();
  // The descriptor stays open: it is the owner's to close.
  if (descriptor_) descriptor_->release();
  descriptor_.reset();
}

namespace {

// Waits in poll(2) for `fd`; false with errno set when the deadline passes
// (ETIMEDOUT) or poll fails.
bool PollFor(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = poll(&p, 1, deadline.PollTimeout());
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

bool Again(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

Channel::Result FromSyscall(ssize_t n) {
  return n >= 0 ? Channel::Result{n, 0} : Channel::Result{-1, errno};
}

}  // namespace

// Each operation waits on the loop when it runs on a fiber and its deadline
// is ahead; otherwise (and once its deadline has passed, without waiting) in
// poll(2).

Channel::Result Channel::ReadSome(void* data, size_t size, Deadline deadline) {
  if (OnLoop() && !deadline.Passed()) {
    // Asio reads at once when the socket may hold data and otherwise waits
    // for the reactor, without a read that is sure to fail.
    return OnLoopOp(deadline, [this, data, size](auto handler) {
      descriptor_->async_read_some(asio::buffer(data, size), std::move(handler));
    });
  }
  while (true) {
    const ssize_t n = recv(fd_, data, size, MSG_DONTWAIT);
    if (n >= 0 || !Again(errno)) return FromSyscall(n);
    if (!PollFor(fd_, POLLIN, deadline)) return {-1, errno};
  }
}

Channel::Result Channel::WriteSome(const iovec* parts, size_t count, Deadline deadline) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  while (true) {
    // Writes seldom wait: the first attempt is made here on any thread.
    const ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || !Again(errno)) return FromSyscall(n);
    if (OnLoop() && !deadline.Passed()) {
      std::vector<asio::const_buffer> buffers;
      for (size_t i = 0; i < count; ++i) buffers.emplace_back(parts[i].iov_base, parts[i].iov_len);
      return OnLoopOp(deadline, [this, &buffers](auto handler) {
        descriptor_->async_write_some(buffers, std::move(handler));
      });
    }
    if (!PollFor(fd_, POLLOUT, deadline)) return {-1, errno};
  }
}

Channel::Result Channel::WaitWritable(Deadline deadline) {
  if (OnLoop() && !deadline.Passed()) {
    return OnLoopOp(deadline, [this](auto handler) {
      descriptor_->async_wait(
          asio::posix::stream_descriptor::wait_write,
          [handler = std::move(handler)](const boost::system::error_code& ec) { handler(ec, 0); });
    });
  }
  if (!PollFor(fd_, POLLOUT, deadline)) return {-1, errno};
  return {0, 0};
}

template <class StartOp>
Channel::Result Channel::OnLoopOp(Deadline deadline, StartOp startOp) {
  Fiber* f = current;
  if (!descriptor_ || descriptor_->get_executor() != f->loop) {
    Detach();
    boost::system::error_code ec;
    descriptor_.emplace(f->loop);
    descriptor_->assign(fd_, ec);
    if (ec) {
      descriptor_.reset();
      return {-1, ec.value()};
    }
    timer_.emplace(f->loop);
  }
  std::optional<Result> outcome;
  int pending = 1;
  const auto settle = [this, f, &outcome, &pending](Result result) {
    if (!outcome) {
      outcome = result;
      if (timer_) timer_->cancel();
      descriptor_->cancel();
    }
    if (--pending == 0) Resume(f);
  };
  startOp([&settle](const boost::system::error_code& ec, size_t bytes) {
    if (!ec) {
      settle({static_cast<ssize_t>(bytes), 0});
    } else if (ec == asio::error::eof) {
      settle({0, 0});
    } else {
      // Cancelled only once the time-out has settled the outcome.
      settle({-1, ec.category() == boost::system::system_category() ? ec.value() : EIO});
    }
  });
  if (!deadline.never()) {
    ++pending;
    timer_->expires_at(deadline.when());
    // Cancelled: the operation settled first.
    timer_->async_wait([&settle](const boost::system::error_code& ec) {
      settle({-1, ec ? ECANCELED : ETIMEDOUT});
    });
  }
  f->state = State::kWaiting;
  SwitchOut(f);
  return *outcome;
}

}  // namespace fiber
