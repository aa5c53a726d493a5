// Small text helpers shared by the steps: trimming, splitting, walking lines
// with their numbers, quoting input in error texts, and grouping digits.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace importer {

// `text` without blanks and tabs at either end.
std::string_view Trim(std::string_view text);

// The fields of `line` between commas (an empty line is one empty field), at
// most `most` of them: the rest of the line, if any, is left out.
std::vector<std::string_view> SplitFields(std::string_view line, size_t most);

// The lines of a text without their terminators ("\n" or "\r\n"), numbered
// from 1. A last line without a terminator counts; the empty rest after a
// final terminator does not.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool Next(std::string_view& line);
  uint32_t number() const { return number_; }

 private:
  std::string_view rest_;
  uint32_t number_ = 0;
};

// `text` as a JSON string, cut to its first 40 bytes, so that input of any
// kind can stand in an error text.
//
// Not text::QuoteEcho, on purpose: that is the service's echo of client input
// (Go-style quoting, up to 1 KiB, a cut mark naming the length), and its texts
// are fixed by what clients read. An importer fault points at one field of an
// input file at a line it names, so it shows the field as a JSON string (for
// JSON records, as the field is written in the file) and only enough of it to
// keep the fault on one short line.
std::string Quote(std::string_view text);

// 1234567 as "1,234,567".
std::string Grouped(uint64_t n);

}  // namespace importer
