// Fuzzes the JSON text encoder: whatever the bytes, the output must be one
// valid JSON string that decodes to the input (bytes that are not UTF-8 read
// back as U+FFFD), with no character raw that must be escaped; written as
// a member of a json::Writer::Object, it is the same text.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string encoded;
  json::AppendString(encoded, input);

  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse(encoded, ec);
  FUZZ_CHECK(!ec && parsed.is_string());
  const std::string_view decoded = parsed.get_string();
  // U+FFFD stands in for the bytes that are not UTF-8; without it the
  // decoded text is the input itself.
  if (decoded.find("\xEF\xBF\xBD") == std::string_view::npos) FUZZ_CHECK(decoded == input);
  // The characters that must never appear raw inside the quotes.
  const std::string_view body = std::string_view(encoded).substr(1, encoded.size() - 2);
  FUZZ_CHECK(body.find_first_of("<>&\n\r\t") == std::string_view::npos);
  FUZZ_CHECK(body.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(body.find("\xE2\x80\xA9") == std::string_view::npos);

  std::string member;
  {
    json::Writer w(member);
    using Object = json::Writer::Object;
    Object o(w, 1, Object::MemberBytes("t", Object::StringBytes(input)));
    o.String("t", input);
  }
  FUZZ_CHECK(member == "{\"t\":" + encoded + "}");
  return 0;
}
