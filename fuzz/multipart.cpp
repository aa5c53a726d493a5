// Fuzzes the multipart/form-data reader alone. The bytes up to the first line
// feed are the Content-Type's parameters (boundary included); the rest is
// one stretch of body, repeated to at least 64 KiB so that work that grows
// faster than the body shows as a time-out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "controllers/internal/body.h"
#include "text/ascii.h"
#include "text/echo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string contentType = "multipart/form-data" + std::string(input.substr(0, newline));
  const std::string_view stretch = input.substr(newline + 1);
  std::string body(stretch);
  while (!stretch.empty() && body.size() < (64 << 10)) body.append(stretch);

  controllers::FormPairs pairs;
  const errors::Error err =
      controllers::ReadMultipartForm(contentType, body, {"Date", "CharCode"}, pairs);
  if (err) {
    // The text quotes at most a bounded start of the input.
    FUZZ_CHECK(err.Text().size() <= 4 * text::kEchoLimit + 128);
  }
  for (const auto& [name, value] : pairs) {
    FUZZ_CHECK(text::EqualFoldASCII(name, "Date") || text::EqualFoldASCII(name, "CharCode"));
    FUZZ_CHECK(value.size() <= body.size());
  }
  return 0;
}
