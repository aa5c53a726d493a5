/*
 * Runs the request-ID middleware around small coroutine handlers and checks the ID it leaves in
 * the request's store under "req-id". RunHandler drives a handler to its end on an io_context of
 * its own, DrawID then reads the stored ID, and ExpectUUIDv4Form checks its text. The context
 * double keeps its values after the handler is done, so the ID can be read inside the next handler
 * or afterwards.
 */
#include "middleware/request_id.h"

#include <gtest/gtest.h>

#include <any>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <set>
#include <string>

namespace {

// A request context that only keeps its key/value store and counts answers.
class StoreOnlyContext final : public web::RequestContext {
 public:
  std::string_view Method() const override { return "GET"; }
  std::optional<std::string_view> Header(std::string_view) const override { return std::nullopt; }
  std::optional<uint64_t> ContentLength() const override { return 0; }
  std::string_view Body() const override { return ""; }
  const web::QueryParams& Query() override { return query_; }
  void Set(std::string_view key, std::any value) override {
    // A second Set under the same key replaces the value; plain insert would silently keep the
    // first one.
    values_.insert_or_assign(std::string(key), std::move(value));
  }
  std::any Get(std::string_view key) const override {
    const auto it = values_.find(std::string(key));
    // An absent key gives an empty std::any. The by-value any_cast in DrawID throws on that, while
    // the pointer form gives null.
    return it == values_.end() ? std::any() : it->second;
  }
  const lookup::Context& LookupContext() const override { return ctx_; }
  boost::asio::awaitable<errors::Error> SendJson(int, std::string&) override {
    ++answers;
    co_return errors::Error();
  }
  boost::asio::awaitable<errors::Error> SendStatus(int) override {
    ++answers;
    co_return errors::Error();
  }
  bool Committed() const override { return answers > 0; }

  int answers = 0;

 protected:
  std::string& ResponseBuffer() override { return buffer_; }

 private:
  web::QueryParams query_;
  std::map<std::string, std::any> values_;
  lookup::Context ctx_;
  std::string buffer_;
};

errors::Error RunHandler(const web::Handler& handler, web::RequestContext& c) {
  boost::asio::io_context io;
  errors::Error result;
  boost::asio::co_spawn(io, handler(c), [&](std::exception_ptr e, errors::Error err) {
    // Rethrowing here lets the exception leave io.run() and reach the test, instead of being lost
    // with the coroutine.
    if (e) std::rethrow_exception(e);
    result = std::move(err);
  });
  // co_spawn only queues the coroutine, so the handler starts here. run() returns once no work is
  // left, and result has been set by then.
  io.run();
  return result;
}

// The request ID as the handler behind the middleware sees it.
std::string DrawID(const web::Handler& chain, StoreOnlyContext& c) {
  EXPECT_FALSE(RunHandler(chain, c));
  return std::any_cast<std::string>(c.Get("req-id"));
}

void ExpectUUIDv4Form(const std::string& id) {
  // ASSERT leaves this helper only, which keeps the indexing below in range; the calling test goes
  // on.
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth and
  // holds the variant bits 10xx, so it is one of 8, 9, a and b.
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(RequestIDMiddleware, StoresIDBeforeNextAndPassesItsResultThrough) {
  const errors::Error fromNext = errors::Error::New("from the endpoint");
  std::any seen;
  const web::Handler next = [&](web::RequestContext& c) -> boost::asio::awaitable<errors::Error> {
    seen = c.Get("req-id");
    co_return fromNext;
  };
  StoreOnlyContext c;
  const errors::Error got = RunHandler(middleware::GetCurrencyReqID(next), c);

  EXPECT_TRUE(got == fromNext);  // the very error, not a copy of its text
  const auto* id = std::any_cast<std::string>(&seen);
  ASSERT_NE(id, nullptr) << "req-id must be stored as a std::string";
  ExpectUUIDv4Form(*id);
  EXPECT_EQ(c.answers, 0) << "the middleware writes nothing to the response";
}

TEST(RequestIDMiddleware, EveryRequestGetsAFreshWellFormedID) {
  const web::Handler chain = middleware::GetCurrencyReqID(
      [](web::RequestContext&) -> boost::asio::awaitable<errors::Error> {
        co_return errors::Error();
      });
  std::set<std::string> ids;
  std::set<char> variants;
  // Enough draws to meet all four variant digits: if they are equally likely, the chance of
  // missing one is about 4 * 0.75^500, near 1e-62.
  constexpr int kRequests = 500;
  for (int i = 0; i < kRequests; ++i) {
    StoreOnlyContext c;
    const std::string id = DrawID(chain, c);
    ExpectUUIDv4Form(id);
    ids.insert(id);
    variants.insert(id[19]);
  }
  EXPECT_EQ(ids.size(), size_t{kRequests});
  // Only the two top bits of byte 8 are fixed; the next two stay random.
  EXPECT_EQ(variants.size(), 4u);
}

}  // namespace
