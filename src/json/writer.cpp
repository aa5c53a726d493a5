#include "json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <system_error>

#include "text/copy.h"
#include "text/utf8.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The most bytes that one number takes, the sign included.
constexpr size_t kNumberBytes = Writer::Object::kNumberBytes;
// The most bytes of an RFC 3339 time in quotes.
constexpr size_t kTimeBytes = 40;
// The most bytes of one escape (\u00xx, \ufffd, \u2028).
constexpr size_t kEscapeBytes = 6;

// Room is added in steps that grow with the text (so that a long text grows
// the buffer a few times, a short one by little), at least what is asked.
// The string fills new room with zeros: steps of at most 1 KiB are filled
// by vector stores rather than a byte-counting string instruction.
constexpr size_t kMinRoom = 64;
constexpr size_t kMaxRoom = 1024;

// Bytes that end a run of text copied verbatim: controls, the characters
// that are escaped, and every non-ASCII lead or continuation byte (which
// must be checked as UTF-8).
constexpr std::array<bool, 256> kStopsRun = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) stops[c] = true;
  return stops;
}();

using Block = int8_t __attribute__((vector_size(16)));
static_assert(std::endian::native == std::endian::little, "the first stop is the lowest byte");

Block Load(const char* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

// Each byte of `b` that is one of kStopsRun as all ones, the others zero.
Block Stops(Block b) {
  // Signed bytes: the controls and every byte from 0x80 up are below 0x20.
  return (b < 0x20) | (b == '"') | (b == '\\') | (b == '<') | (b == '>') | (b == '&');
}

// Where the first byte of kStopsRun lies in the sixteen bytes at `p`, or 16.
size_t FirstStop(const char* p) {
  const Block stops = Stops(Load(p));
  uint64_t halves[2];
  std::memcpy(halves, &stops, sizeof halves);
  if (halves[0] != 0) return static_cast<size_t>(std::countr_zero(halves[0])) / 8;
  if (halves[1] != 0) return 8 + static_cast<size_t>(std::countr_zero(halves[1])) / 8;
  return sizeof(Block);
}

// Whether none of the `n` bytes at `p` is one of kStopsRun, for short texts,
// in one block: from 8 bytes on filled by two loads that overlap; from 4 on,
// each half so; below, from the first, middle and last bytes.
bool ShortPlain(const char* p, size_t n) {
  char bytes[sizeof(Block)];
  if (n >= 8) {
    std::memcpy(bytes, p, 8);
    std::memcpy(bytes + 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(bytes, p, 4);
    std::memcpy(bytes + 4, p + n - 4, 4);
    std::memcpy(bytes + 8, bytes, 8);
  } else if (n > 0) {
    std::memset(bytes, p[n - 1], sizeof bytes);
    bytes[0] = p[0];
    bytes[1] = p[n / 2];
  } else {
    return true;
  }
  const Block stops = Stops(Load(bytes));
  uint64_t halves[2];
  std::memcpy(halves, &stops, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// Whether `text` goes out as it is between quotes, told at a glance: short
// (codes, identifiers) and plain.
bool ShortAndPlain(std::string_view text) {
  return text.size() < sizeof(Block) && ShortPlain(text.data(), text.size());
}

// The length of the run of plain bytes (none of kStopsRun) that `text`
// starts with, looked at sixteen bytes at a step; the last step ends at the
// text's end and overlaps bytes already looked at.
size_t PlainRun(std::string_view text) {
  const size_t n = text.size();
  if (n < sizeof(Block)) {
    if (ShortPlain(text.data(), n)) return n;
    size_t i = 0;
    while (i < n && !kStopsRun[static_cast<unsigned char>(text[i])]) ++i;
    return i;
  }
  size_t i = 0;
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    const size_t stop = FirstStop(text.data() + i);
    if (stop < sizeof(Block)) return i + stop;
  }
  if (i == n) return n;
  return n - sizeof(Block) + FirstStop(text.data() + n - sizeof(Block));
}

// How many of the sixteen bytes at `p`, the first of which starts a
// character, go out unchanged as plain ASCII and two-byte UTF-8 sequences
// (Latin, Greek, Cyrillic letters...: every one valid, none U+2028 or
// U+2029): 16, or 15 when the last byte starts a sequence; 0 when a byte is
// anything else (one to escape, a longer sequence, a stray byte).
size_t TwoByteBlock(const char* p) {
  using Lanes = unsigned __int128;  // a byte of all ones for each byte that qualifies
  const Block b = Load(p);
  const Block plain = ~Stops(b);
  const Block lead = (b >= static_cast<int8_t>(0xC2)) & (b <= static_cast<int8_t>(0xDF));
  const Block continuation = b < static_cast<int8_t>(0xC0);  // 0x80 to 0xBF
  Lanes isPlain, isLead, isContinuation;
  std::memcpy(&isPlain, &plain, sizeof isPlain);
  std::memcpy(&isLead, &lead, sizeof isLead);
  std::memcpy(&isContinuation, &continuation, sizeof isContinuation);
  if ((isPlain | isLead | isContinuation) != ~Lanes{0}) return 0;
  // Every continuation byte follows a lead byte, and every lead byte but the
  // last one comes before a continuation byte.
  if (isContinuation != isLead << 8) return 0;
  return (isLead >> 120) != 0 ? sizeof b - 1 : sizeof b;
}

// Where the bytes of `text` from `i` on that go out unchanged end: plain
// ASCII and valid UTF-8 sequences other than U+2028 and U+2029.
size_t VerbatimEnd(std::string_view text, size_t i) {
  // Past a block that TwoByteBlock refused, characters are taken one by one
  // up to here, so that text of longer sequences is not tried at each one.
  size_t oneByOne = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (i >= oneByOne && text.size() - i >= sizeof(Block)) {
        if (const size_t n = TwoByteBlock(text.data() + i)) {
          i += n;
          continue;
        }
        oneByOne = i + sizeof(Block);
      }
      // A two-byte sequence is told at a glance, as in TwoByteBlock.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < text.size() &&
          (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      const auto [rune, length] = text::DecodeRune(text.substr(i));
      if (!rune || *rune == 0x2028 || *rune == 0x2029) return i;
      i += length;
    } else if (kStopsRun[c]) {
      return i;
    } else {
      i += PlainRun(text.substr(i));
    }
  }
  return i;
}

// Writes the escape of what stands at `text[at]`, a byte that VerbatimEnd
// stopped at, and moves `at` past it.
char* PutEscape(char* p, std::string_view text, size_t& at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    ++at;
    *p++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *p++ = static_cast<char>(c);
        return p;
      case '\n':
        *p++ = 'n';
        return p;
      case '\r':
        *p++ = 'r';
        return p;
      case '\t':
        *p++ = 't';
        return p;
      default: {
        const char escape[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(p, escape, sizeof escape);
        return p + sizeof escape;
      }
    }
  }
  const auto [rune, length] = text::DecodeRune(text.substr(at));
  const char* escape = !rune ? "\\ufffd" : (*rune == 0x2028 ? "\\u2028" : "\\u2029");
  at += rune ? length : 1;
  std::memcpy(p, escape, kEscapeBytes);
  return p + kEscapeBytes;
}

// 10^0 to 10^19.
constexpr std::array<uint64_t, 20> kPowersOf10 = [] {
  std::array<uint64_t, 20> powers{};
  uint64_t power = 1;
  for (uint64_t& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

// "00" to "99": numbers are written two digits at a step.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// How many decimal digits `value` has (one for zero).
size_t DigitCount(uint64_t value) {
  // About log10 from log2; one power of ten tells which side of it.
  // (Zero counts as one, which no power of ten from 10 up lies between.)
  const uint64_t odd = value | 1;
  const auto guess = static_cast<size_t>(std::bit_width(odd) * 1233 >> 12);
  return odd < kPowersOf10[guess] ? guess : guess + 1;
}

// Writes the last `width` decimal digits of `value`, zeros in front: four
// at a step, split in pairs with 32-bit arithmetic.
char* PutDigits(char* p, uint64_t value, size_t width) {
  char* q = p + width;
  for (; q - p >= 4; value /= 10000) {
    const auto four = static_cast<uint32_t>(value % 10000);
    q -= 4;
    std::memcpy(q, &kDigitPairs[2 * (four / 100)], 2);
    std::memcpy(q + 2, &kDigitPairs[2 * (four % 100)], 2);
  }
  if (q - p >= 2) {
    q -= 2;
    std::memcpy(q, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (q > p) *--q = static_cast<char>('0' + value % 10);
  return p + width;
}

char* PutUnsigned(char* p, uint64_t value) { return PutDigits(p, value, DigitCount(value)); }

// Drops the zeros that end `value` (not zero, below 10^16, so fewer than
// 16 of them) and returns how many: eight, four, two and one at a step, by
// divisions by constants, which compile to multiplications.
size_t StripZeros(uint64_t& value) {
  size_t stripped = 0;
  if (value % 100000000 == 0) {
    value /= 100000000;
    stripped += 8;
  }
  if (value % 10000 == 0) {
    value /= 10000;
    stripped += 4;
  }
  if (value % 100 == 0) {
    value /= 100;
    stripped += 2;
  }
  if (value % 10 == 0) {
    value /= 10;
    stripped += 1;
  }
  return stripped;
}

// Writes `magnitude` (finite, not negative) in plain form when it has few
// decimals, as most rates do; returns null when it cannot tell the shortest
// form that way.
//
// An integer below 2^50 is its own shortest form. Otherwise the magnitude is
// scaled by the largest power of ten 10^n that keeps it below 2^50 and
// rounded to an integer M. The texts that read back as the magnitude lie
// within 1/8 of it at that scale and the scaling is off by at most 1/16, so
// a text of at most n decimals that reads back is M·10^-n with trailing zeros
// dropped. It reads back when M / 10^n (an exact division, rounded as reading
// the text is) gives the magnitude; then its integer part is the magnitude's
// and the fewest decimals are the fewest digits: the shortest form.
char* PutShortDecimal(char* p, double magnitude) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                       1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
  if (!(magnitude < 0x1p50)) return nullptr;
  // Signed conversions, which take fewer instructions than unsigned ones.
  const auto whole = static_cast<int64_t>(magnitude);
  if (static_cast<double>(whole) == magnitude) {  // zero too
    return PutUnsigned(p, static_cast<uint64_t>(whole));
  }
  if (magnitude < 1e-6) return nullptr;  // exponent form
  // magnitude < 2^(exponent + 1), so magnitude·10^n < 2^50 for 10^n <=
  // 2^(49 - exponent): n from log10(2) ~ 1233 / 4096, rounded down, and at
  // most 19 (the largest power that 64 bits hold).
  uint64_t bits;
  std::memcpy(&bits, &magnitude, sizeof bits);
  const auto exponent = static_cast<int>(bits >> 52) - 1023;
  const size_t n = std::min<size_t>(static_cast<size_t>((49 - exponent) * 1233) >> 12, 19);
  const auto scaled = static_cast<int64_t>(magnitude * kPowers[n] + 0.5);
  if (static_cast<double>(scaled) / kPowers[n] != magnitude) return nullptr;
  // Not zero, since the magnitude is no integer, so fewer than n zeros end it.
  uint64_t fraction = static_cast<uint64_t>(scaled) - static_cast<uint64_t>(whole) * kPowersOf10[n];
  const size_t decimals = n - StripZeros(fraction);
  p = PutUnsigned(p, static_cast<uint64_t>(whole));
  *p++ = '.';
  return PutDigits(p, fraction, decimals);
}

// Writes `magnitude` (finite, not negative) from its shortest scientific
// form, for the values that PutShortDecimal leaves.
[[gnu::noinline]] char* PutShortest(char* p, double magnitude) {
  // Both notations are shaped from the shortest scientific form: fixed
  // notation from to_chars would print large values exactly
  // (123456789012345683968) where the shortest digits padded with zeros are
  // wanted (123456789012345680000).
  char buffer[32];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, end.ptr - buffer);
  const size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), end.ptr, exponent);

  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::memcpy(p, mantissa.data(), mantissa.size());
    p += mantissa.size();
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    return std::to_chars(p, p + 8, std::abs(exponent)).ptr;
  }
  // The significant digits without the point: "1.25e+02" gives "125".
  char digits[24];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  if (exponent < 0) {
    const auto zeros = static_cast<size_t>(-exponent - 1);
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', zeros);
    p += zeros;
    std::memcpy(p, digits, count);
    return p + count;
  }
  const auto pointAt = static_cast<size_t>(exponent) + 1;
  if (pointAt >= count) {
    std::memcpy(p, digits, count);
    p += count;
    std::memset(p, '0', pointAt - count);
    return p + pointAt - count;
  }
  std::memcpy(p, digits, pointAt);
  p += pointAt;
  *p++ = '.';
  std::memcpy(p, digits + pointAt, count - pointAt);
  return p + count - pointAt;
}

// Writes `value` in the number form of the header (at most kNumberBytes);
// returns null, having written nothing, for NaN and infinities.
char* PutDouble(char* p, double value) {
  if (!std::isfinite(value)) return nullptr;
  if (std::signbit(value)) *p++ = '-';
  const double magnitude = std::fabs(value);
  if (char* end = PutShortDecimal(p, magnitude)) return end;
  return PutShortest(p, magnitude);
}

// Writes `t` as AppendTime describes (at most kTimeBytes).
char* PutTime(char* p, std::chrono::system_clock::time_point t, bool withFraction) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - seconds).count();
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&whole, &local);

  *p++ = '"';
  p = PutDigits(p, static_cast<unsigned>(local.tm_year + 1900), 4);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(local.tm_mon + 1), 2);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(local.tm_mday), 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<unsigned>(local.tm_hour), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(local.tm_min), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(local.tm_sec), 2);
  if (withFraction && nanos != 0) {
    auto fraction = static_cast<unsigned>(nanos);
    size_t width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    *p++ = '.';
    p = PutDigits(p, fraction, width);
  }
  const long offsetMinutes = local.tm_gmtoff / 60;
  if (local.tm_gmtoff == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offsetMinutes < 0 ? '-' : '+';
    const auto absolute = static_cast<unsigned>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
    p = PutDigits(p, absolute / 60, 2);
    *p++ = ':';
    p = PutDigits(p, absolute % 60, 2);
  }
  *p++ = '"';
  return p;
}

// Writes `text`, none of whose bytes is one of kStopsRun, in quotes.
char* PutQuotedPlain(char* p, std::string_view text) {
  const size_t n = text.size();
  *p = '"';
  text::CopyBytes(p + 1, text.data(), n);
  p[n + 1] = '"';
  return p + n + 2;
}

// Writes `text` as a quoted, escaped JSON string: the runs that go out
// unchanged copied, the bytes between them escaped.
[[gnu::noinline]] char* PutQuotedEscaped(char* p, std::string_view text) {
  *p++ = '"';
  size_t i = 0;
  for (;;) {
    const size_t end = VerbatimEnd(text, i);
    text::CopyBytes(p, text.data() + i, end - i);
    p += end - i;
    if (end == text.size()) break;
    i = end;
    p = PutEscape(p, text, i);
  }
  *p++ = '"';
  return p;
}

// Writes `value` in decimal, its sign in front (at most kNumberBytes).
char* PutInt(char* p, int64_t value) {
  if (value < 0) *p++ = '-';
  const auto bits = static_cast<uint64_t>(value);
  return PutUnsigned(p, value < 0 ? 0 - bits : bits);
}

}  // namespace

Writer::Writer(std::string& out, bool indent)
    : out_(out), pos_(out.data() + out.size()), end_(pos_), indent_(indent) {}

Writer::~Writer() { out_.resize(static_cast<size_t>(pos_ - out_.data())); }

void Writer::Reserve(size_t bytes) {
  const auto used = static_cast<size_t>(pos_ - out_.data());
  if (used + bytes <= out_.capacity()) return;
  out_.reserve(used + bytes);
  pos_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void Writer::Grow(size_t n) {
  const auto used = static_cast<size_t>(pos_ - out_.data());
  size_t size = used + std::max(n, std::clamp(used, kMinRoom, kMaxRoom));
  // Within the capacity the buffer has, rather than a new one.
  if (size > out_.capacity() && used + n <= out_.capacity()) size = out_.capacity();
  out_.resize(size);
  pos_ = out_.data() + used;
  end_ = out_.data() + size;
}

void Writer::Put(std::string_view bytes) {
  text::CopyBytes(Room(bytes.size()), bytes.data(), bytes.size());
  pos_ += bytes.size();
}

void Writer::PutString(std::string_view text) {
  if (ShortAndPlain(text)) {
    pos_ = PutQuotedPlain(Room(text.size() + 2), text);
    return;
  }
  PutLongString(text);
}

[[gnu::noinline]] void Writer::PutLongString(std::string_view text) {
  // The opening quote and the first run in one step, the closing quote
  // with them when nothing needs escaping.
  size_t end = VerbatimEnd(text, 0);
  char* p = Room(end + 2);
  *p++ = '"';
  text::CopyBytes(p, text.data(), end);
  pos_ = p + end;
  while (end < text.size()) {
    size_t i = end;
    pos_ = PutEscape(Room(kEscapeBytes), text, i);
    end = VerbatimEnd(text, i);
    Put(text.substr(i, end - i));
  }
  Put('"');
}

void Writer::BeginArray() {
  BeforeValue();
  Put('[');
  nonEmpty_.push_back(false);
}

void Writer::EndArray() {
  const bool hadElements = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (hadElements) NewLine();
  Put(']');
}

void Writer::KeyText(std::string_view key) {
  BeforeValue();
  PutString(key);
  Put(':');
  if (indent_) Put(' ');
  afterKey_ = true;
}

void Writer::Int(int64_t value) {
  BeforeValue();
  pos_ = PutInt(Room(kNumberBytes), value);
}

void Writer::Double(double value) {
  BeforeValue();
  if (char* end = PutDouble(Room(kNumberBytes), value)) {
    pos_ = end;
    return;
  }
  Unsupported(value);
}

char* Writer::QuotedAt(char* p, std::string_view text) {
  if (ShortAndPlain(text)) return PutQuotedPlain(p, text);
  return PutQuotedEscaped(p, text);
}

char* Writer::DoubleAt(char* p, double value) { return PutDouble(p, value); }

char* Writer::IntAt(char* p, int64_t value) { return PutInt(p, value); }

[[gnu::noinline]] void Writer::Unsupported(double value) {
  if (error_) return;
  const char* name = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  error_ = errors::Error::New(std::string("json: unsupported value: ") + name);
}

void Writer::Bool(bool value) {
  BeforeValue();
  Put(value ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  Put("null");
}

void Writer::Time(std::chrono::system_clock::time_point t) {
  BeforeValue();
  pos_ = PutTime(Room(kTimeBytes), t, true);
}

void Writer::NewLine() {
  if (!indent_) return;
  const size_t width = 2 * nonEmpty_.size();
  char* p = Room(1 + width);
  *p = '\n';
  std::memset(p + 1, ' ', width);
  pos_ = p + 1 + width;
}

void AppendString(std::string& out, std::string_view text) {
  Writer w(out);
  w.String(text);
}

bool AppendDouble(std::string& out, double value) {
  char number[kNumberBytes];
  char* end = PutDouble(number, value);
  if (end == nullptr) return false;
  out.append(number, end);
  return true;
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t, bool withFraction) {
  char time[kTimeBytes];
  out.append(time, PutTime(time, t, withFraction));
}

}  // namespace json
