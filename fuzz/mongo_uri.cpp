// Fuzzes the connection-string reader and the quoting of raw text in its
// failure texts. A reading that succeeds names at least one host, each with
// a port, and its derived values are computed as start-up would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json/writer.h"
#include "mongo/uri.h"
#include "text/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string quoted = text::Quote(input);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');

  const errors::Result<mongo::Settings> parsed = mongo::ParseConnectionString(input);
  std::string record;
  if (!parsed.ok()) {
    json::AppendString(record, parsed.error().Text());
    return 0;
  }
  const mongo::Settings& s = *parsed;
  FUZZ_CHECK(!s.hosts.empty());
  for (const std::string& host : s.hosts) FUZZ_CHECK(host.find(':') != std::string::npos);
  FUZZ_CHECK(!s.DefaultDatabase().empty());
  FUZZ_CHECK(!s.Mechanism().empty());
  FUZZ_CHECK(!s.AuthDatabase().empty());
  (void)s.PoolLimit();
  return 0;
}
