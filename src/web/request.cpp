#include "web/internal/request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <iterator>

namespace web {
namespace {

// The bytes of a host and port: letters, digits, the unreserved and
// sub-delimiter marks, "%" of an escape, ":" and the brackets of an IPv6
// literal. A blank, a slash or any byte beyond ASCII has no place there.
bool ValidHost(std::string_view value) {
  constexpr std::string_view kMarks = "-._~%!$&'()*+,;=:[]";
  for (const char c : value) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

void Request::Clear() {
  arena_.clear();
  method_ = target_ = {};
  fields_.clear();
  body_.clear();
  version_ = 11;
  headerDone_ = false;
}

void Request::ReleaseLarge(size_t keep) {
  if (arena_.capacity() > keep) std::string().swap(arena_);
  if (body_.capacity() > keep) std::string().swap(body_);
  if (fields_.capacity() * sizeof(fields_[0]) > keep) decltype(fields_)().swap(fields_);
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (boost::beast::iequals(View(fieldName), name)) return View(value);
  }
  return std::nullopt;
}

Request::Span Request::Append(std::string_view text) {
  const Span span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(text.size())};
  arena_.append(text);
  return span;
}

RequestParser::RequestParser(Request& request) : request_(request) {
  request_.Clear();
  header_limit(kHeaderLimit);
  // The connection sets kBodyLimit when it reads a body; a routing answer
  // reads none, whatever its size.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, error_code&) {
  request_.method_ = request_.Append(method);
  request_.target_ = request_.Append(target);
  request_.version_ = version;
}

void RequestParser::on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code& ec) {
  if (request_.headerDone_) return;  // a trailer
  // HTTP/1.1 allows exactly one Host, naming a host and perhaps a port.
  if (field == boost::beast::http::field::host && (request_.Header("Host") || !ValidHost(value))) {
    ec = boost::beast::http::error::bad_value;
    return;
  }
  const Request::Span n = request_.Append(name);
  request_.fields_.emplace_back(n, request_.Append(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  request_.headerDone_ = true;
  // Unless chunked is the last coding, the body's length is unknown; the parser would take the
  // body for the next request on the connection, which lets a client smuggle requests.
  if (!chunked()) {
    if (request_.Header("Transfer-Encoding")) ec = boost::beast::http::error::bad_transfer_encoding;
    return;
  }
  // Chunked is last; any coding before it ("gzip, chunked") is one that this
  // parser does not undo.
  size_t codings = 0;
  for (const auto& [name, value] : request_.fields_) {
    if (boost::beast::iequals(request_.View(name), "Transfer-Encoding")) {
      const boost::beast::http::token_list list{request_.View(value)};
      codings += static_cast<size_t>(std::distance(list.begin(), list.end()));
    }
  }
  codingNotImplemented_ = codings > 1;
}

size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code&) {
  request_.body_.append(body);
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(uint64_t, boost::beast::string_view body, error_code&) {
  request_.body_.append(body);
  return body.size();
}

}  // namespace web
