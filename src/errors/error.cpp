/*
 * Makes failures that carry only text, held behind a shared const pointer, and turns errno values
 * into strings.
 */
#include "errors/error.h"

#include <cstring>

namespace errors {
namespace {

class TextFailure final : public Failure {
 public:
  explicit TextFailure(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const TextFailure>(std::move(text)));
}

std::string ErrnoText(int err) {
  char buffer[256];
  // The GNU strerror_r may return a static string and leave `buffer` unused, so the result is
  // copied from the returned pointer.
  return strerror_r(err, buffer, sizeof buffer);
}

}  // namespace errors
