#include "errors/error.h"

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

}  // namespace errors
