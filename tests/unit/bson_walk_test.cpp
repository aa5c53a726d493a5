/*
 * Checks a BSON walk at two depths over the same hand-built bytes. Each case's document is walked
 * twice, once per reach, and the visits are flattened into one string, so that order, sizes and
 * the way the walk ended are compared together. Top reach steps over a nested value by its length,
 * while whole reach also descends into it and so notices damage inside.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bson/walk.h"
#include "bson_support.h"

namespace {

using namespace std::string_literals;
using bson_test::CodeWithScope;
using bson_test::Doc;
using bson_test::El;
using bson_test::Le32;
using bson_test::Text;

// What a walk of `reach` over `doc` visits, "key:size" each in order, then
// "end" when it read the document to its end or "stop".
template <bson::Reach reach>
std::string Visits(const std::string& doc) {
  std::string seen;
  const bool read = bson::Walk<reach>(
      reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), [&seen](const bson::Element& e) {
        // Appended during the walk, so what was visited before a fault stays in the result. The
        // size is the value's alone, without type byte and key: an int32 shows as 4.
        seen += std::string(e.key) + ':' + std::to_string(e.size) + ' ';
      });
  return seen + (read ? "end" : "stop");
}

TEST(Walk, EachReachVisitsItsElementsAndStopsAtTheFirstFault) {
  const std::string flat = El(0x10, "a", Le32(1)) + El(0x02, "b", Text("xy"));
  const std::string inner = Doc(El(0x0A, "x", ""));  // 8 bytes
  // 12 bytes: 4 of length, 7 of element, 1 zero. With a 4-byte total and 8 bytes of text for "f()"
  // it makes the 24 expected for "c".
  const std::string scope = Doc(El(0x10, "y", Le32(1)));
  struct Case {
    const char* name;
    std::string doc;
    std::string top;
    std::string whole;
  };
  // Under whole reach a container is visited before its contents, but after its own framing is
  // checked: damage deeper down gives "a:12 stop", a missing final zero just "stop".
  const Case cases[] = {
      {"flat", Doc(flat), "a:4 b:7 end", "a:4 b:7 end"},
      {"empty", Doc(""), "end", "end"},
      {"every fixed size and null",
       Doc(El(0x0A, "n", "") + El(0x01, "d", std::string(8, 'x')) +
           El(0x07, "o", std::string(12, 'x')) + El(0x13, "m", std::string(16, 'x'))),
       "n:0 d:8 o:12 m:16 end", "n:0 d:8 o:12 m:16 end"},
      {"nested document and array",
       Doc(El(0x03, "a", inner) + El(0x04, "r", Doc(El(0x10, "0", Le32(5)))) +
           El(0x10, "b", Le32(2))),
       "a:8 r:12 b:4 end", "a:8 x:0 r:12 0:4 b:4 end"},
      {"code with scope", Doc(El(0x0F, "c", CodeWithScope("f()", scope)) + El(0x08, "t", "\1")),
       "c:24 t:1 end", "c:24 y:4 t:1 end"},
      {"a fault keeps what came before",
       Doc(flat + El(0x02, "s", Le32(40) + "x"s + '\0') + El(0x10, "c", Le32(3))), "a:4 b:7 stop",
       "a:4 b:7 stop"},
      {"framing of the document", Le32(40) + flat + '\0', "stop", "stop"},
      {"nested without its zero, seen whole only",
       Doc(El(0x03, "a", Le32(8) + El(0x0A, "x", "") + 'x') + El(0x10, "b", Le32(2))),
       "a:8 b:4 end", "stop"},
      {"damage deep down, seen whole only",
       Doc(El(0x03, "a", Doc(El(0x02, "x", Le32(0)))) + El(0x10, "b", Le32(2))), "a:12 b:4 end",
       "a:12 stop"},
      {"code with scope whose code runs into the scope, seen whole only",
       Doc(El(0x0F, "c", Le32(8 + 4 + scope.size()) + Le32(40) + "f()"s + '\0' + scope)),
       "c:24 end", "stop"},
      {"key not UTF-8, seen whole only", Doc(El(0x0A, "k\xff", "") + El(0x10, "b", Le32(2))),
       "k\xff:0 b:4 end", "stop"},
      {"key running into the terminating zero", Le32(8) + "\x0a" + "ab" + '\0', "stop", "stop"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Visits<bson::Reach::kTop>(c.doc), c.top) << c.name;
    EXPECT_EQ(Visits<bson::Reach::kWhole>(c.doc), c.whole) << c.name;
  }
}

}  // namespace
