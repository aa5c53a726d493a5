// How an import failed, for the exit status: a failure of the database or the
// network (status 2) is an `Unavailable`; any other failure is bad input
// (status 1). A `BadInput` knows whether its text already begins with a
// position ("12: ..." or "entry.csv:12: ..."), so that a source's name can be
// put in front of it as "SOURCE:12: ...".
//
// Thread-safety: errors are immutable values; use them from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace importer {

inline constexpr int kExitDone = 0;
inline constexpr int kExitBadInput = 1;
inline constexpr int kExitUnavailable = 2;

class Unavailable final : public errors::Failure {
 public:
  explicit Unavailable(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class BadInput final : public errors::Failure {
 public:
  BadInput(std::string text, bool positioned) : text_(std::move(text)), positioned_(positioned) {}
  std::string Text() const override { return text_; }
  bool positioned() const { return positioned_; }

 private:
  std::string text_;
  bool positioned_;
};

errors::Error UnavailableError(std::string text);

// "LINE: what".
errors::Error LineError(uint32_t line, std::string_view what);

// `err` under the name of where it arose: "LABEL:12: what" for a positioned
// failure, else "LABEL: what"; the kind of failure is kept.
errors::Error Located(std::string_view label, const errors::Error& err);

// kExitUnavailable for an `Unavailable`, else kExitBadInput; kExitDone for no error.
int ExitStatus(const errors::Error& err);

}  // namespace importer
