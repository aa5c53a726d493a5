/*
 * Cuts text into views that stay valid only as long as the caller's buffer, and builds owned
 * strings for display.
 */
#include "importer/text.h"

#include "json/writer.h"

namespace importer {

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::vector<std::string_view> SplitFields(std::string_view line, size_t most) {
  std::vector<std::string_view> fields;
  // With `most` 2, "a,b,c" gives "a" and "b"; "a," gives "a" and an empty field.
  while (fields.size() < most) {
    const size_t comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
  return fields;
}

bool Lines::Next(std::string_view& line) {
  if (rest_.empty()) return false;
  const size_t end = rest_.find('\n');
  line = rest_.substr(0, end);
  rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  ++number_;
  return true;
}

std::string Quote(std::string_view text) {
  constexpr size_t kShown = 40;
  std::string out;
  json::AppendString(out, text.substr(0, kShown));
  if (text.size() > kShown) out += "...";
  return out;
}

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Commas go in from the right, so positions further left stay valid: "1234567" takes them at 4,
  // then at 1. The index is signed because one or two digits make it negative.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}

}  // namespace importer
