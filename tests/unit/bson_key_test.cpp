#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bson/key.h"

namespace {

using namespace std::string_literals;

// One way of finding the zero, with FirstZero's arguments.
using Way = const uint8_t* (*)(const uint8_t*, const uint8_t*, const uint8_t*, bool&);

struct NamedWay {
  const char* name;
  Way way;
};

// Every way this target has: each must give the same answer.
const NamedWay kWays[] = {
    {"FirstZero", bson::FirstZero},
    {"FirstZeroBytewise", [](const uint8_t*, const uint8_t* p, const uint8_t*,
                             bool& nonAscii) { return bson::FirstZeroBytewise(p, nonAscii); }},
#if defined(__SSE2__)
    {"FirstZeroSse2", bson::FirstZeroSse2},
#endif
};

struct ZeroCase {
  std::string name;
  std::string buffer;  // exactly the bytes that may be read
  size_t from;
  size_t zero;  // where the first zero at or after `from` lies
  bool nonAscii;
};

void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.name; }

class FirstZeroTest : public testing::TestWithParam<ZeroCase> {};

TEST_P(FirstZeroTest, EveryWayFindsTheFirstZeroAndTellsNonAscii) {
  const ZeroCase& tc = GetParam();
  // On the heap and of exactly its size, so that a read past the end is caught.
  const std::vector<uint8_t> bytes(tc.buffer.begin(), tc.buffer.end());
  const uint8_t* begin = bytes.data();
  for (const NamedWay& way : kWays) {
    SCOPED_TRACE(way.name);
    bool nonAscii = !tc.nonAscii;
    const uint8_t* zero = way.way(begin, begin + tc.from, begin + bytes.size(), nonAscii);
    EXPECT_EQ(zero - begin, static_cast<ptrdiff_t>(tc.zero));
    EXPECT_EQ(nonAscii, tc.nonAscii);
  }
}

const std::string k16(16, 'k');

INSTANTIATE_TEST_SUITE_P(
    Table, FirstZeroTest,
    testing::Values(
        // Sixteen bytes or more from the start.
        ZeroCase{"InTheFirstSixteen", "abcdefgh\0"s + k16, 0, 8, false},
        ZeroCase{"AtTheStart", "\0"s + k16, 0, 0, false},
        ZeroCase{"PastTheFirstSixteen", k16 + "abc\0"s + k16, 0, 19, false},
        ZeroCase{"BytesAtTheSignedEdges", "\x01\x7f\x01\0"s + k16, 0, 3, false},
        ZeroCase{"NonAsciiBeforeIt", "ab\xc3\xa9\0"s + k16, 0, 4, true},
        ZeroCase{"ByteOf0x80BeforeIt", "\x80\0"s + k16, 0, 1, true},
        ZeroCase{"NonAsciiOnlyAfterIt", "abc\0\xff\xfe"s + k16, 0, 3, false},
        ZeroCase{"FromInsideTheBuffer", "ab\0cd\xe2\x82\xac\0"s + k16, 3, 8, true},
        // Fewer than sixteen bytes left: the buffer's last sixteen, with the
        // zeros and high bytes before `from` left out.
        ZeroCase{"NearTheEnd", k16 + "abcd\0"s, 17, 20, false},
        ZeroCase{"NearTheEndPastEarlierZeros", "abcd\0efg\0hij\0xyz\0"s, 10, 12, false},
        ZeroCase{"NearTheEndPastHighBytes", std::string(13, '\xff') + "zz\0"s, 13, 15, false},
        ZeroCase{"NearTheEndNonAscii", "abcdefghijklm\xc3\xa9\0"s, 12, 15, true},
        ZeroCase{"TheLastByte", "abcdefghijklmnopqrs\0"s, 19, 19, false},
        // Shorter than sixteen bytes in all.
        ZeroCase{"ShortBuffer", "ab\0"s, 0, 2, false},
        ZeroCase{"ShortBufferNonAscii", "\xc3\xa9\0"s, 0, 2, true},
        ZeroCase{"ShortBufferFromItsZero", "abc\0"s, 3, 3, false}),
    [](const testing::TestParamInfo<ZeroCase>& info) { return info.param.name; });

}  // namespace
