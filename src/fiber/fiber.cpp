#include "fiber/fiber.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fiber/context.h"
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

// A fiber's stack: the driver's deepest path (a login with its hashing, name
// resolution) stays well inside it. Pages are only committed when touched.
constexpr size_t kStackSize = 256 << 10;
// Stacks of finished fibers kept for the next ones.
constexpr size_t kSpareStacks = 64;

// An mmap'd stack with a guard page below it.
class Stack {
 public:
  static std::optional<Stack> Make() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* base = mmap(nullptr, kStackSize + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return std::nullopt;
    char* usable = static_cast<char*>(base) + page;
    if (mprotect(usable, kStackSize, PROT_READ | PROT_WRITE) != 0) {
      munmap(base, kStackSize + page);
      return std::nullopt;
    }
    return Stack(static_cast<char*>(base), page);
  }
  Stack(Stack&& other) noexcept : base_(std::exchange(other.base_, nullptr)), page_(other.page_) {}
  Stack& operator=(Stack&& other) noexcept {
    std::swap(base_, other.base_);
    page_ = other.page_;
    return *this;
  }
  ~Stack() {
    if (base_ != nullptr) munmap(base_, kStackSize + page_);
  }
  char* bottom() const { return base_ + page_; }
  size_t size() const { return kStackSize; }

 private:
  Stack(char* base, size_t page) : base_(base), page_(page) {}
  char* base_;
  size_t page_;
};

// Stacks of finished fibers, shared by every thread.
class SpareStacks {
 public:
  std::optional<Stack> Take() {
    {
      std::lock_guard lock(mu_);
      if (!stacks_.empty()) {
        Stack stack = std::move(stacks_.back());
        stacks_.pop_back();
        return stack;
      }
    }
    return Stack::Make();
  }
  void Give(Stack stack) {
    std::lock_guard lock(mu_);
    if (stacks_.size() < kSpareStacks) stacks_.push_back(std::move(stack));
  }

 private:
  std::mutex mu_;
  std::vector<Stack> stacks_;
};

SpareStacks& Spares() {
  static auto* spares = new SpareStacks;  // never destroyed: fibers may end during exit
  return *spares;
}

enum class State { kRunning, kWaiting, kLeaving, kFinished };

struct Fiber {
  Fiber(asio::any_io_executor loop, std::function<void()> body, std::function<void()> done,
        Stack stack)
      : loop(loop),
        work(asio::prefer(std::move(loop), asio::execution::outstanding_work.tracked)),
        body(std::move(body)),
        done(std::move(done)),
        stack(std::move(stack)) {}

  asio::any_io_executor loop;
  asio::any_io_executor work;  // counts the fiber as outstanding work of its loop
  std::function<void()> body;
  std::function<void()> done;
  Stack stack;
  detail::Context context;
  detail::Context* back = nullptr;  // where the fiber's thread resumed it
  State state = State::kRunning;
  bool onLoop = true;
  std::exception_ptr leaveFailure;  // why the pool could not take it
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

// Switches from the fiber back to the thread that resumed it; returns when
// the fiber is resumed again (unless it has finished).
void SwitchOut(Fiber* f) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(f->state == State::kFinished ? nullptr : &f->fakeStack,
                                 f->backBottom, f->backSize);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(f->tsanBack, 0);
#endif
  detail::Switch(f->context, *f->back);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(f->fakeStack, &f->backBottom, &f->backSize);
#endif
}

void Entry() {
  Fiber* f = current;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &f->backBottom, &f->backSize);
#endif
  f->body();  // catches what it throws
  f->state = State::kFinished;
  SwitchOut(f);
}

void Resume(Fiber* f);

// Runs a fiber that is leaving its loop on a pool thread. When no thread can
// take it, the fiber goes on on its loop with the pool's failure.
class LeaveJob final : public worker::Job {
 public:
  explicit LeaveJob(Fiber* f) : f_(f) {}
  void Execute() override {
    f_->onLoop = false;
    Resume(f_);
  }
  void Abandon(std::exception_ptr failure) override {
    f_->leaveFailure = failure;
    Resume(f_);
  }

 private:
  Fiber* f_;
};

// A call that got no fiber (no memory for a stack) runs on a pool thread; when
// none can take it either, on the calling thread.
class PlainJob final : public worker::Job {
 public:
  PlainJob(std::function<void()> body, std::function<void()> done)
      : body_(std::move(body)), done_(std::move(done)) {}
  void Execute() override {
    body_();
    done_();
  }
  void Abandon(std::exception_ptr) override { Execute(); }

 private:
  std::function<void()> body_;
  std::function<void()> done_;
};

// Runs `f` on this thread until it waits, leaves or finishes, then does what
// that asks of the thread.
void Resume(Fiber* f) {
  detail::Context here;
  f->back = &here;
  f->state = State::kRunning;
  Fiber* const outer = std::exchange(current, f);
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack.bottom(), f->stack.size());
#endif
#if defined(__SANITIZE_THREAD__)
  f->tsanBack = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsanFiber, 0);
#endif
  detail::Switch(here, f->context);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  current = outer;
  switch (f->state) {
    case State::kRunning:
    case State::kWaiting:
      return;  // a handler of the loop resumes it
    case State::kLeaving:
      // From here the fiber belongs to the pool thread, which may already run it.
      worker::Submit(std::make_unique<LeaveJob>(f));
      return;
    case State::kFinished: {
      f->done();
#if defined(__SANITIZE_THREAD__)
      __tsan_destroy_fiber(f->tsanFiber);
#endif
      Spares().Give(std::move(f->stack));
      delete f;
      return;
    }
  }
}

}  // namespace

bool OnLoop() { return current != nullptr && current->onLoop; }

errors::Error LeaveLoop() {
  Fiber* f = current;
  if (f == nullptr || !f->onLoop) return {};
  f->state = State::kLeaving;
  SwitchOut(f);
  if (!f->leaveFailure) return {};
  try {
    std::rethrow_exception(std::exchange(f->leaveFailure, nullptr));
  } catch (const std::exception& e) {
    return errors::Error::New(e.what());
  } catch (...) {
    return errors::Error::New("no thread to leave the event loop for");
  }
}

void detail::Start(asio::any_io_executor loop, std::function<void()> body,
                   std::function<void()> done) {
  std::optional<Stack> stack = Spares().Take();
  if (!stack) {
    worker::Submit(std::make_unique<PlainJob>(std::move(body), std::move(done)));
    return;
  }
  auto* f = new Fiber(std::move(loop), std::move(body), std::move(done), std::move(*stack));
  detail::Prepare(f->context, f->stack.bottom(), f->stack.size(), Entry);
#if defined(__SANITIZE_THREAD__)
  f->tsanFiber = __tsan_create_fiber(0);
#endif
  Resume(f);
}

Channel::~Channel() { Detach(); }

void Channel::Detach() {
  timer_.reset();
  // The descriptor stays open: it is the owner's to close.
  if (descriptor_) descriptor_->release();
  descriptor_.reset();
}

namespace {

// Waits in poll(2) for `fd`; false with errno set when the time-out passes
// (ETIMEDOUT) or poll fails.
bool PollFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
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

Channel::Result Channel::ReadSome(void* data, size_t size, int timeoutMs) {
  if (OnLoop() && timeoutMs != 0) {
    // Asio reads at once when the socket may hold data and otherwise waits
    // for the reactor, without a read that is sure to fail.
    return OnLoopOp(timeoutMs, [this, data, size](auto handler) {
      descriptor_->async_read_some(asio::buffer(data, size), std::move(handler));
    });
  }
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    const ssize_t n = recv(fd_, data, size, MSG_DONTWAIT);
    if (n >= 0 || !Again(errno)) return FromSyscall(n);
    if (!PollFor(fd_, POLLIN, Left(timeoutMs, start))) return {-1, timeoutMs == 0 ? EAGAIN : errno};
  }
}

Channel::Result Channel::WriteSome(const iovec* parts, size_t count, int timeoutMs) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // Writes seldom wait: the first attempt is made here on any thread.
    const ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || !Again(errno)) return FromSyscall(n);
    if (timeoutMs == 0) return {-1, EAGAIN};
    if (OnLoop()) {
      std::vector<asio::const_buffer> buffers;
      for (size_t i = 0; i < count; ++i) buffers.emplace_back(parts[i].iov_base, parts[i].iov_len);
      return OnLoopOp(Left(timeoutMs, start), [this, &buffers](auto handler) {
        descriptor_->async_write_some(buffers, std::move(handler));
      });
    }
    if (!PollFor(fd_, POLLOUT, Left(timeoutMs, start))) return {-1, errno};
  }
}

int Channel::Left(int timeoutMs, std::chrono::steady_clock::time_point start) {
  if (timeoutMs < 0) return -1;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

template <class StartOp>
Channel::Result Channel::OnLoopOp(int timeoutMs, StartOp startOp) {
  if (timeoutMs == 0) return {-1, ETIMEDOUT};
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
  if (timeoutMs > 0) {
    ++pending;
    timer_->expires_after(std::chrono::milliseconds(timeoutMs));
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
