#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "text/quote.h"
#include "web/listen.h"
#include "web/output.h"

namespace {

TEST(Quote, EscapesQuotesBackslashesAndUnprintableBytes) {
  EXPECT_EQ(text::Quote("plain"), "\"plain\"");
  EXPECT_EQ(text::Quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  // Valid UTF-8 stays; a stray byte does not.
  EXPECT_EQ(text::Quote("\xE2\x82\xAC \xFF"), "\"\xE2\x82\xAC \\xff\"");
}

TEST(ErrorRecord, HasTheFixedKeysInOrderAndAQuotedMessage) {
  const std::source_location here = std::source_location::current();
  const std::string line = std::to_string(here.line());
  EXPECT_EQ(
      web::FormatErrorRecord("2026-01-02T03:04:05.5Z", "write: \"broken\" pipe", here, false),
      "{\"time\":\"2026-01-02T03:04:05.5Z\",\"level\":\"ERROR\",\"prefix\":\"currency-api-http\","
      "\"file\":\"web_output_test.cpp\",\"line\":\"" +
          line + "\",\"message\":\"write: \\\"broken\\\" pipe\"}\n");
  EXPECT_NE(web::FormatErrorRecord("t", "m", here, true).find("\"level\":\"\x1b[31mERROR\x1b[0m\""),
            std::string::npos);
}

struct BadAddress {
  std::string address;
  std::string err;
};

void PrintTo(const BadAddress& c, std::ostream* os) { *os << testing::PrintToString(c.address); }

class ListenTest : public testing::TestWithParam<BadAddress> {};

TEST_P(ListenTest, RejectsMalformedAddresses) {
  const auto listener = web::Listen(GetParam().address);
  EXPECT_EQ(listener.err.Text(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenTest,
    testing::Values(BadAddress{"2550", "listen tcp: address 2550: missing port in address"},
                    BadAddress{"::1:80", "listen tcp: address ::1:80: too many colons in address"},
                    BadAddress{"[::1]", "listen tcp: address [::1]: missing port in address"},
                    BadAddress{"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
                    BadAddress{"127.0.0.1:70000",
                               "listen tcp: address 127.0.0.1:70000: invalid port"},
                    BadAddress{"127.0.0.1:nosuchservice",
                               "listen tcp: lookup tcp/nosuchservice: unknown port"}));

}  // namespace
