/*
 * Checks text meant for logs and error messages: quoted strings, error records, socket addresses
 * and the failures of malformed listen addresses. The comparisons are mostly with whole strings,
 * so a change in wording or key order shows up. The record test passes in its own time and source
 * location and builds the expected line from them, so it does not depend on the clock.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

#include "json/writer.h"
#include "text/quote.h"
#include "web/internal/listen.h"
#include "web/internal/output.h"

namespace {

TEST(Quote, EscapesQuotesBackslashesAndUnprintableBytes) {
  EXPECT_EQ(text::Quote("plain"), "\"plain\"");
  // Newline and tab get their short escapes, the other unprintable bytes two hex digits: DEL
  // becomes \x7f.
  EXPECT_EQ(text::Quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  // Valid UTF-8 stays; a stray byte does not.
  EXPECT_EQ(text::Quote("\xE2\x82\xAC \xFF"), "\"\xE2\x82\xAC \\xff\"");
}

TEST(ErrorRecord, HasTheFixedKeysInOrderAndAQuotedMessage) {
  const web::SourceLocation here = web::SourceLocation::current();
  // Read from `here`, so the test survives edits above it; the file name below is a literal and
  // must follow a rename.
  const std::string line = std::to_string(here.line());
  const auto now = std::chrono::system_clock::now();
  std::string time;  // the RFC 3339 text as a JSON string, quoted once
  json::AppendTime(time, now, true);
  EXPECT_EQ(web::FormatErrorRecord(now, "write: \"broken\" pipe", here, false),
            "{\"time\":" + time +
                ",\"level\":\"ERROR\",\"prefix\":\"currency-api-http\","
                "\"file\":\"web_output_test.cpp\",\"line\":\"" +
                line + "\",\"message\":\"write: \\\"broken\\\" pipe\"}\n");
  // The last argument colours the level alone, with the raw escape bytes inside the JSON string.
  EXPECT_NE(web::FormatErrorRecord(now, "m", here, true).find("\"level\":\"\x1b[31mERROR\x1b[0m\""),
            std::string::npos);
}

TEST(FormatAddress, WritesIPv4HostsWithoutTheMappedPrefix) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(80);
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  EXPECT_EQ(web::FormatAddress(reinterpret_cast<const sockaddr*>(&v4)), "127.0.0.1:80");
  // An IPv4 address mapped into IPv6 prints as plain IPv4. The others get brackets, which set
  // their own colons apart from the one before the port.
  const std::pair<const char*, const char*> v6Cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1:80"}, {"::1", "[::1]:80"}, {"::", "[::]:80"}};
  for (const auto& [host, want] : v6Cases) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    inet_pton(AF_INET6, host, &v6.sin6_addr);
    EXPECT_EQ(web::FormatAddress(reinterpret_cast<const sockaddr*>(&v6)), want) << host;
  }
}

struct BadAddress {
  std::string address;
  std::string err;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be shown
// as raw bytes.
void PrintTo(const BadAddress& c, std::ostream* os) { *os << testing::PrintToString(c.address); }

class ListenTest : public testing::TestWithParam<BadAddress> {};

TEST_P(ListenTest, RejectsMalformedAddresses) {
  const auto listener = web::Listen(GetParam().address);
  // Reads the error without asking whether there is one, so each row must be an address that
  // Listen refuses.
  EXPECT_EQ(listener.error().Text(), GetParam().err);
}

// Brackets decide which colons count: "[::1]" has none outside them and lacks a port, while
// "::1:80" has too many. 70000 exceeds 65535, the highest port.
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
