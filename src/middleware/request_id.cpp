#include "middleware/request_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "model/model.h"

namespace middleware {
namespace {

// Random bytes for the IDs of the calling thread: one getrandom(2) serves
// sixteen requests.
class RandomBytes {
 public:
  void Take(uint8_t* out, size_t n) {
    if (used_ + n > sizeof pool_) {
      // Requests of at most 256 bytes are never cut short once the source is
      // ready, so anything but a full pool is a failure.
      if (getrandom(pool_, sizeof pool_, 0) != static_cast<ssize_t>(sizeof pool_)) {
        throw std::system_error(errno, std::generic_category(), "request ID: random source");
      }
      used_ = 0;
    }
    std::memcpy(out, pool_ + used_, n);
    // Bytes handed out are not kept.
    std::memset(pool_ + used_, 0, n);
    used_ += n;
  }

 private:
  uint8_t pool_[256];
  size_t used_ = sizeof pool_;
};

std::string NewRequestID() {
  thread_local RandomBytes random;
  uint8_t b[16];
  random.Take(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  size_t pos = 0;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[pos++] = '-';
    text[pos++] = kHex[b[i] >> 4];
    text[pos++] = kHex[b[i] & 0x0F];
  }
  return std::string(text, sizeof text);
}

}  // namespace

web::Handler GetCurrencyReqID(web::Handler next) {
  // The lambda lives in the request's handler chain until the request is
  // answered, so its coroutine may use `next` throughout.
  return [next = std::move(next)](web::RequestContext& c) -> boost::asio::awaitable<errors::Error> {
    c.Set(model::kRequestIDKey, NewRequestID());
    co_return co_await next(c);
  };
}

}  // namespace middleware
