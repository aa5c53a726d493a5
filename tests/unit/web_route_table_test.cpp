/*
 * Checks route lookup by literal path and exact method, and the text of the status errors. Each
 * case fills a new table with the same three Add calls, then expects either a handler or an error
 * that carries 404 or 405.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/internal/route_table.h"
#include "web/status_error.h"

namespace {

// Serves as something to register and find; the tests do not call it.
boost::asio::awaitable<errors::Error> Ok(web::RequestContext&) { co_return errors::Error(); }

struct FindCase {
  std::string method;
  std::string path;
  int code;  // 0: the handler is found
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.method << " " << c.path; }

class RouteTableTest : public testing::TestWithParam<FindCase> {};

TEST_P(RouteTableTest, MatchesLiteralPathsAndExactMethods) {
  web::RouteTable table;
  table.Add("GET", "/currency", Ok);
  table.Add("POST", "/other", Ok);
  table.Add("get", "/lower", Ok);  // not one of the eleven methods: ignored

  const FindCase& tc = GetParam();
  const errors::Result<const web::Handler*> handler = table.Find(tc.method, tc.path);
  if (tc.code == 0) {
    // Must stop the test on failure, as the next line dereferences the result.
    ASSERT_TRUE(handler.ok()) << handler.error().Text();
    EXPECT_NE(*handler, nullptr);
    return;
  }
  EXPECT_FALSE(handler.ok());
  // Gives null if the error is of another type, hence the check before its code is read.
  const auto* status = handler.error().As<web::StatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code(), tc.code);
  EXPECT_EQ(status->message(), tc.code == 404 ? "Not Found" : "Method Not Allowed");
}

// The path decides first: a known path with another method is 405, even for HEAD beside GET or an
// unknown method such as BREW. "/lower" is 404 and not 405, because the ignored Add left no path
// behind.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteTableTest,
    testing::Values(FindCase{"GET", "/currency", 0}, FindCase{"POST", "/other", 0},
                    FindCase{"HEAD", "/currency", 405}, FindCase{"get", "/currency", 405},
                    FindCase{"BREW", "/currency", 405}, FindCase{"GET", "/other", 405},
                    FindCase{"GET", "/currency/", 404}, FindCase{"GET", "/Currency", 404},
                    FindCase{"GET", "", 404}, FindCase{"POST", "/nowhere", 404},
                    FindCase{"get", "/lower", 404}));

TEST(StatusError, TextNamesCodeMessageAndInnerError) {
  EXPECT_EQ(web::NewStatusError(404, "Not Found").Text(), "code=404, message=Not Found");
  EXPECT_EQ(web::NewStatusError(400, "bad", errors::Error::New("why")).Text(),
            "code=400, message=bad, internal=why");
}

}  // namespace
