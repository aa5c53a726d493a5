// Fuzzes the JSON number form of doubles: each 8 input bytes are one double.
// The text must read back to the same value, carry the same significant
// digits as the shortest round-trip form, spelt one way only (no zeros in
// front of the integer part or at the end of the decimals), and use exponent
// notation exactly outside [1e-6, 1e21) (zero aside), without leading zeros
// in the exponent.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "json/writer.h"

namespace {

// The significant digits of a decimal text: no sign, point, exponent, or
// leading and trailing zeros.
std::string Significand(std::string_view text) {
  text = text.substr(0, text.find_first_of("eE"));
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

void CheckDouble(double value) {
  std::string out = "[";
  const bool written = json::AppendDouble(out, value);
  if (!std::isfinite(value)) {
    FUZZ_CHECK(!written && out == "[");
    return;
  }
  FUZZ_CHECK(written);
  const std::string_view text = std::string_view(out).substr(1);

  double back = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  FUZZ_CHECK(ec == std::errc() && end == text.data() + text.size() && back == value);

  char shortest[64];
  // Scientific form: the plain form of to_chars spells out every digit of large integers.
  const auto res =
      std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
  FUZZ_CHECK(res.ec == std::errc());
  FUZZ_CHECK(Significand(text) == Significand(std::string_view(shortest, res.ptr - shortest)));

  const double magnitude = std::fabs(value);
  const bool plain = value == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  const size_t e = text.find('e');
  FUZZ_CHECK(plain == (e == std::string_view::npos));
  FUZZ_CHECK(text.find('E') == std::string_view::npos);
  if (!plain) {
    FUZZ_CHECK(e + 2 < text.size() && (text[e + 1] == '+' || text[e + 1] == '-'));
    FUZZ_CHECK(text[e + 2] != '0');
  }
  // One way to spell those digits: no zero in front of the integer part
  // but a lone one, and no point without digits or with zeros at the end.
  std::string_view number = text.substr(0, e);
  if (number[0] == '-') number.remove_prefix(1);
  const size_t point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  FUZZ_CHECK(!whole.empty() && (whole[0] != '0' || whole.size() == 1));
  if (point != std::string_view::npos) {
    FUZZ_CHECK(point + 1 < number.size() && number.back() != '0');
  }
  if (!plain) FUZZ_CHECK(whole.size() == 1 && whole[0] != '0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
    double value;
    std::memcpy(&value, data + at, sizeof value);
    CheckDouble(value);
  }
  return 0;
}
