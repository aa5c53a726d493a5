/*
 * Checks services::GetCurrency against a scripted repository, looking at both the returned list or
 * error and the log records written on the way. RunService runs the coroutine inside
 * CaptureRecords and hands back both. The repository double notes the request ID and filter it was
 * given and can fire a cancel signal in the middle of a call. Together the cases pin down when
 * cancellation counts: before the repository call it gives an empty list, during the call it
 * changes nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lookup_support.h"
#include "services/currency.h"

namespace {

using lookup_test::CaptureRecords;
using lookup_test::LookupContext;
using lookup_test::ManualSignal;
using lookup_test::Run;
using lookup_test::Str;

// A repository that hands back one scripted result and remembers its calls.
class ScriptedRepository final : public model::ValuteRepository {
 public:
  explicit ScriptedRepository(errors::Result<model::ValuteList> result)
      : result_(std::move(result)) {}

  boost::asio::awaitable<errors::Result<model::ValuteList>> Find(
      const lookup::Context& ctx, const model::ValuteFilter& filter) override {
    ++calls;
    seenRequestID = model::RequestID(ctx);
    seenFilter = filter;
    // Fires while the service is waiting on Find, which is later than its own look at the signal.
    // A null pointer turns this off.
    if (fireDuringFind) fireDuringFind->Fire();
    // A member is copied by co_return, not moved from, so the same repository can answer again
    // with the same result.
    co_return result_;
  }
  errors::Error Store(const model::Valute&) override { return {}; }

  int calls = 0;
  std::string seenRequestID;
  model::ValuteFilter seenFilter;
  std::shared_ptr<ManualSignal> fireDuringFind;

 private:
  errors::Result<model::ValuteList> result_;
};

struct ServiceRun {
  errors::Result<model::ValuteList> result;
  std::vector<boost::json::object> records;
};

ServiceRun RunService(const lookup::Context& ctx, model::ValuteFilter filter,
                      model::ValuteRepository& repo) {
  // The optional gives the lambda a place to put the result without a default-made Result.
  // CaptureRecords has to run the lambda before it returns, or the dereference below has nothing
  // to read.
  std::optional<errors::Result<model::ValuteList>> result;
  auto records = CaptureRecords(
      [&] { result.emplace(Run(services::GetCurrency(ctx, std::move(filter), repo))); });
  return {std::move(*result), std::move(records)};
}

// These records carry their information in the other keys: msg is expected to be empty and the
// level to be debug.
void ExpectDebugRecord(const boost::json::object& record) {
  EXPECT_EQ(Str(record, "msg"), "") << boost::json::serialize(record);
  EXPECT_EQ(Str(record, "level"), "debug") << boost::json::serialize(record);
}

const model::Valute kUsd{"id-1", "US Dollar", "USD", 1, 20240101, 89.5};

TEST(GetCurrency, PassesTheRepositoryListOnUnchanged) {
  struct Case {
    const char* name;
    model::ValuteList list;
  };
  // An absent list and a present empty one are different answers and must stay apart. In the last
  // case id-1 stands before id-0, so a service that sorted by ID would fail.
  const std::vector<Case> cases = {
      {"absent stays absent", std::nullopt},
      {"present empty stays present", model::ValuteList(std::in_place)},
      {"records in storage order", model::Valutes{kUsd, {"id-0", "", "EUR", 1, 1, 2}}},
  };
  for (const Case& c : cases) {
    ScriptedRepository repo(c.list);
    ServiceRun run = RunService(LookupContext("r-1"), {20240101, "USD"}, repo);
    ASSERT_TRUE(run.result.ok()) << c.name;
    ASSERT_EQ(run.result->has_value(), c.list.has_value()) << c.name;
    if (c.list) {
      // Equal sizes are asserted first so that the index loop stays inside both lists.
      ASSERT_EQ((*run.result)->size(), c.list->size()) << c.name;
      for (size_t i = 0; i < c.list->size(); ++i) {
        EXPECT_EQ((**run.result)[i].ID, (*c.list)[i].ID) << c.name;
      }
    }
    EXPECT_EQ(repo.calls, 1) << c.name;
    EXPECT_EQ(repo.seenRequestID, "r-1") << c.name;
    EXPECT_EQ(repo.seenFilter.Date, 20240101) << c.name;
    EXPECT_EQ(repo.seenFilter.CharCode, "USD") << c.name;
    ASSERT_EQ(run.records.size(), 1u) << c.name << ": nothing is logged on success";
    EXPECT_EQ(Str(run.records[0], "GetCurrency Service "), "r-1") << c.name;
    ExpectDebugRecord(run.records[0]);
  }
}

// Cancellation is a success with a present, empty list, not an error. The repository has a record
// ready, so the empty list together with zero calls shows that it was never asked.
TEST(GetCurrency, CancelledBeforeTheCallSkipsTheRepository) {
  ScriptedRepository repo(model::ValuteList(model::Valutes{kUsd}));
  ServiceRun run =
      RunService(LookupContext("r-2", std::make_shared<ManualSignal>(true)), {0, "USD"}, repo);
  ASSERT_TRUE(run.result.ok());
  ASSERT_TRUE(run.result->has_value());
  EXPECT_TRUE((*run.result)->empty());
  EXPECT_EQ(repo.calls, 0);
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(Str(run.records[0], "GetCurrency Service "), "r-2");
  EXPECT_EQ(Str(run.records[1], "GetCurrency service cancel"), "r-2");
  for (const auto& record : run.records) ExpectDebugRecord(record);
}

// The signal fires inside Find, and the one scripted record still comes back. The single log
// record shows that no cancel record is added.
TEST(GetCurrency, CancellationAfterTheTestIsNotNoticed) {
  auto signal = std::make_shared<ManualSignal>();
  ScriptedRepository repo(model::ValuteList(model::Valutes{kUsd}));
  repo.fireDuringFind = signal;
  ServiceRun run = RunService(LookupContext("r-3", signal), {0, "USD"}, repo);
  EXPECT_TRUE(signal->Fired());
  ASSERT_TRUE(run.result->has_value());
  EXPECT_EQ((*run.result)->size(), 1u);
  EXPECT_EQ(run.records.size(), 1u);
}

TEST(GetCurrency, RepositoryErrorComesBackAsTheSameValueAndIsLogged) {
  const errors::Error failure = errors::Error::New("all filter param empty");
  ScriptedRepository repo(failure);
  ServiceRun run = RunService(LookupContext(std::nullopt), {}, repo);
  // Errors made separately compare unequal even with the same text, so this holds only if the
  // repository's own error is handed back.
  EXPECT_TRUE(run.result.error() == failure);
  EXPECT_FALSE(run.result.ok());
  ASSERT_EQ(run.records.size(), 2u);
  // A context made without a request ID is logged as "none" in the opening record and in the error
  // record.
  EXPECT_EQ(Str(run.records[0], "GetCurrency Service "), "none");
  EXPECT_EQ(Str(run.records[1], "req-id"), "none");
  EXPECT_EQ(Str(run.records[1], "service"), "GetCurrency");
  EXPECT_EQ(Str(run.records[1], "Error"), "all filter param empty");
  for (const auto& record : run.records) ExpectDebugRecord(record);
}

TEST(GetCurrency, NonTextRequestIDIsNone) {
  ScriptedRepository repo{model::ValuteList()};
  // The value under "req-id" is an int here. It is treated like a missing ID, both in the log and
  // in what the repository reads from the context.
  const lookup::Context ctx = lookup::Context().WithValue("req-id", 7);
  ServiceRun run = RunService(ctx, {1, ""}, repo);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(Str(run.records[0], "GetCurrency Service "), "none");
  EXPECT_EQ(repo.seenRequestID, "none");
}

}  // namespace
