// One parsed HTTP request, stored so that a connection reuses the storage
// from one request to the next, and the parser that fills it.
//
// Thread-safety: a request and its parser belong to one connection.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

inline constexpr uint32_t kHeaderLimit = 1 << 20;
// A body is held whole, then copied a few times on its way to the database
// (a char_code of that size is bound, then built into the driver's filter and
// command), about six times its size at the peak; 4 MiB keeps one request's
// growth under 32 MB. Honest bodies are well under a kilobyte.
inline constexpr uint64_t kBodyLimit = 4 << 20;
// A connection keeps at most this much room in any of its buffers between
// requests; what one large request grew beyond it is freed after it.
inline constexpr size_t kIdleBufferCapacity = 64 << 10;

class Request {
 public:
  // Forgets the previous request; keeps the storage.
  void Clear();
  // Frees the storage that one large request grew past `keep` bytes, so that
  // an idle connection does not hold its peak size.
  void ReleaseLarge(size_t keep);

  std::string_view Method() const { return View(method_); }
  std::string_view Target() const { return View(target_); }
  int Version() const { return version_; }
  // The first field named `name`, compared case-insensitively.
  std::optional<std::string_view> Header(std::string_view name) const;
  const std::string& Body() const { return body_; }

 private:
  friend class RequestParser;
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  Span Append(std::string_view text);
  std::string_view View(Span span) const { return {arena_.data() + span.offset, span.size}; }

  // Method, target and fields, one after another.
  std::string arena_;
  Span method_, target_;
  std::vector<std::pair<Span, Span>> fields_;
  std::string body_;
  int version_ = 11;
  bool headerDone_ = false;
};

// Takes headers up to kHeaderLimit (larger ones fail with
// http::error::header_limit) and sets no body limit: whoever reads a body sets
// kBodyLimit, beyond which reading fails with http::error::body_limit, while a
// request answered without its body may carry one of any size. Trailer fields
// of a chunked body are not kept. A second Host field, or one whose value is no
// host and port, fails with http::error::bad_value, and a Transfer-Encoding
// whose last coding is not chunked (so the body has no known end) with
// http::error::bad_transfer_encoding. A coding before a last chunked one is not
// undone: the header is read, and `CodingNotImplemented` tells.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Clears `request` and fills it while parsing.
  explicit RequestParser(Request& request);

  // Whether the body is chunked over another transfer coding, which this
  // parser cannot undo; known once the header is read.
  bool CodingNotImplemented() const { return codingNotImplemented_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& request_;
  bool codingNotImplemented_ = false;
};

}  // namespace web
