// The status error: an error that carries an HTTP status code, a message and
// an optional inner error. Its text is "code=<code>, message=<message>" with
// ", internal=<inner text>" appended when there is an inner error.
//
// Thread-safety: a status error is immutable once made; read it from any thread.
#pragma once

#include <string>

#include "errors/error.h"

namespace web {

class StatusError final : public errors::Failure {
 public:
  StatusError(int code, std::string message, errors::Error inner)
      : code_(code), message_(std::move(message)), inner_(std::move(inner)) {}

  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const errors::Error& inner() const { return inner_; }
  std::string Text() const override;

 private:
  int code_;
  std::string message_;
  errors::Error inner_;
};

errors::Error NewStatusError(int code, std::string message, errors::Error inner = {});

}  // namespace web
