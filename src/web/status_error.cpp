/*
 * Builds a status error's text, ending with that of its inner error, and wraps new status errors
 * as shared, immutable errors::Error values.
 */
#include "web/status_error.h"

#include <memory>

namespace web {

std::string StatusError::Text() const {
  std::string text = "code=" + std::to_string(code_) + ", message=" + message_;
  if (inner_) text += ", internal=" + inner_.Text();
  return text;
}

errors::Error NewStatusError(int code, std::string message, errors::Error inner) {
  return errors::Error(
      std::make_shared<const StatusError>(code, std::move(message), std::move(inner)));
}

}  // namespace web
