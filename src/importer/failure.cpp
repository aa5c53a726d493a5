/*
 * Builds the two kinds of import failure, puts source names in front of them and maps them to an
 * exit status.
 */
#include "importer/failure.h"

#include <memory>

namespace importer {

errors::Error UnavailableError(std::string text) {
  return errors::Error(std::make_shared<const Unavailable>(std::move(text)));
}

errors::Error LineError(uint32_t line, std::string_view what) {
  return errors::Error(
      std::make_shared<const BadInput>(std::to_string(line) + ": " + std::string(what), true));
}

errors::Error Located(std::string_view label, const errors::Error& err) {
  const std::string name(label);
  if (err.As<Unavailable>()) return UnavailableError(name + ": " + err.Text());
  const BadInput* bad = err.As<BadInput>();
  // Marked positioned, so that names nest: "a.csv" over "12: x" gives "a.csv:12: x", and "b.zip"
  // over that gives "b.zip:a.csv:12: x".
  return errors::Error(std::make_shared<const BadInput>(
      name + (bad && bad->positioned() ? ":" : ": ") + err.Text(), true));
}

int ExitStatus(const errors::Error& err) {
  if (!err) return kExitDone;
  return err.As<Unavailable>() ? kExitUnavailable : kExitBadInput;
}

}  // namespace importer
