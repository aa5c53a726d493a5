// multipart/form-data bodies: the boundary from the Content-Type, then the
// parts between its delimiter lines. Part headers end at an empty line; a
// part whose Content-Disposition is form-data with a name and no filename is
// a form field. Lines may end in CRLF or, leniently, in LF alone.
#include <algorithm>
#include <initializer_list>
#include <optional>

#include "controllers/internal/body.h"
#include "text/ascii.h"
#include "text/echo.h"

namespace controllers {
namespace {

constexpr std::string_view kSpace = " \t";
// RFC 2046 allows boundaries of 1 to 70 characters.
constexpr size_t kMaxBoundary = 70;

std::string_view Trim(std::string_view s) {
  s.remove_prefix(std::min(s.size(), s.find_first_not_of(kSpace)));
  s.remove_suffix(s.size() - (s.find_last_not_of(kSpace) + 1));
  return s;
}

// A header value of the form `type; name=value; name="quoted value"`.
struct HeaderValue {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  const std::string* Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// The parameters that are ever looked up; others are checked for form but
// not kept, so a value with a great many parameters costs no memory.
bool KeptParam(std::string_view name) {
  return name == "boundary" || name == "name" || name == "filename";
}

// Quoted values may hold ";" and backslash escapes. Of a parameter given
// twice, the first counts.
std::optional<HeaderValue> ParseHeaderValue(std::string_view s) {
  HeaderValue h;
  const size_t semi = s.find(';');
  h.type = text::LowerASCII(Trim(s.substr(0, semi)));
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  while (s.find_first_not_of(kSpace) != std::string_view::npos) {
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = text::LowerASCII(Trim(s.substr(0, eq)));
    s = s.substr(eq + 1);
    s.remove_prefix(std::min(s.size(), s.find_first_not_of(kSpace)));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i]);
      }
      if (i == s.size()) return std::nullopt;
      s = s.substr(i + 1);
      const size_t next = s.find(';');
      if (!Trim(s.substr(0, next)).empty()) return std::nullopt;
      s = next == std::string_view::npos ? std::string_view() : s.substr(next + 1);
    } else {
      const size_t next = s.find(';');
      value = Trim(s.substr(0, next));
      s = next == std::string_view::npos ? std::string_view() : s.substr(next + 1);
    }
    if (name.empty()) return std::nullopt;
    if (KeptParam(name) && !h.Param(name)) h.params.emplace_back(std::move(name), std::move(value));
  }
  return h;
}

class PartReader {
 public:
  PartReader(std::string_view body, const std::string& boundary,
             std::initializer_list<std::string_view> names)
      : body_(body), dashBoundary_("--" + boundary), names_(names) {}

  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;

  // Reads every part; the form fields named in `names_` are appended to `pairs`.
  errors::Error Read(FormPairs& pairs) {
    size_t pos = 0;  // just past the last delimiter line
    bool final = false;
    if (!FirstDelimiter(pos, final)) {
      return errors::Error::New("multipart: no boundary delimiter in body");
    }
    const std::string blankLine = std::string(nl_) + std::string(nl_);
    while (!final) {
      // The headers end with an empty line; searching from the delimiter
      // line's own break also finds it when a part has no headers at all.
      const size_t headersEnd = body_.find(blankLine, pos - nl_.size());
      if (headersEnd == std::string_view::npos) {
        return errors::Error::New("multipart: part headers not terminated");
      }
      std::optional<std::string> name;
      const std::string_view headers = body_.substr(pos, headersEnd + nl_.size() - pos);
      if (errors::Error err = ReadHeaders(headers, name)) return err;
      const size_t contentStart = headersEnd + blankLine.size();
      size_t contentEnd = 0;
      if (!NextDelimiter(contentStart, contentEnd, pos, final)) {
        return errors::Error::New("multipart: part not closed by a boundary delimiter");
      }
      if (name && Wanted(*name)) {
        pairs.emplace_back(std::move(*name),
                           std::string(body_.substr(contentStart, contentEnd - contentStart)));
      }
    }
    return {};
  }

 private:
  // Whether a delimiter line starts at `at`: then `next` is where the line
  // ends and `final` tells a closing one. Delimiters are looked for only at
  // line starts, each checked once, so a pass over the body is linear in its
  // size whatever the boundary and the body hold.
  bool DelimiterLine(size_t at, size_t& next, bool& final) {
    std::string_view rest = body_.substr(at);
    if (!rest.starts_with(dashBoundary_)) return false;
    rest.remove_prefix(dashBoundary_.size());
    if (rest.starts_with("--")) {
      final = true;
      next = body_.size();
      return true;
    }
    const size_t blanks = std::min(rest.size(), rest.find_first_not_of(kSpace));
    rest.remove_prefix(blanks);
    if (nl_.empty()) {
      if (rest.starts_with("\r\n")) {
        nl_ = "\r\n";
      } else if (rest.starts_with("\n")) {
        nl_ = "\n";
      } else {
        return false;
      }
    } else if (!rest.starts_with(nl_)) {
      return false;
    }
    final = false;
    next = at + dashBoundary_.size() + blanks + nl_.size();
    return true;
  }

  // The start of the line after the line feed at or after `from`, or npos.
  size_t NextLine(size_t from) const {
    const size_t feed = body_.find('\n', from);
    return feed == std::string_view::npos ? feed : feed + 1;
  }

  // The first delimiter line, at the very start or after a line feed;
  // anything before it is a preamble.
  bool FirstDelimiter(size_t& next, bool& final) {
    for (size_t at = 0; at != std::string_view::npos; at = NextLine(at)) {
      if (DelimiterLine(at, next, final)) return true;
    }
    return false;
  }

  // The delimiter that closes content starting at `from`: a line break,
  // then a delimiter line.
  bool NextDelimiter(size_t from, size_t& contentEnd, size_t& next, bool& final) {
    for (size_t at = NextLine(from); at != std::string_view::npos; at = NextLine(at)) {
      if (at < from + nl_.size() || body_.substr(at - nl_.size(), nl_.size()) != nl_) continue;
      if (DelimiterLine(at, next, final)) {
        contentEnd = at - nl_.size();
        return true;
      }
    }
    return false;
  }

  bool Wanted(std::string_view name) const {
    return std::any_of(names_.begin(), names_.end(), [name](std::string_view wanted) {
      return text::EqualFoldASCII(name, wanted);
    });
  }

  // The part's form-field name, or none for a file or a part of another kind.
  errors::Error ReadHeaders(std::string_view headers, std::optional<std::string>& name) {
    while (!headers.empty()) {
      const size_t end = headers.find(nl_);
      const std::string_view line = headers.substr(0, end);
      headers =
          end == std::string_view::npos ? std::string_view() : headers.substr(end + nl_.size());
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || Trim(line.substr(0, colon)).empty()) {
        return errors::Error::New("multipart: malformed part header line: " + text::Echo(line));
      }
      if (text::LowerASCII(Trim(line.substr(0, colon))) != "content-disposition") continue;
      const std::optional<HeaderValue> disposition = ParseHeaderValue(line.substr(colon + 1));
      if (!disposition) return errors::Error::New("multipart: malformed Content-Disposition");
      const std::string* field = disposition->Param("name");
      if (disposition->type == "form-data" && field && !disposition->Param("filename")) {
        name = *field;
      }
    }
    return {};
  }

  std::string_view body_;
  std::string dashBoundary_;
  std::initializer_list<std::string_view> names_;
  std::string_view nl_;  // the line break that the first delimiter line uses
};

}  // namespace

errors::Error ReadMultipartForm(std::string_view contentType, std::string_view body,
                                std::initializer_list<std::string_view> names, FormPairs& pairs) {
  const std::optional<HeaderValue> type = ParseHeaderValue(contentType);
  if (!type) return errors::Error::New("malformed Content-Type parameters");
  if (type->type != "multipart/form-data") {
    return errors::Error::New("request Content-Type isn't multipart/form-data");
  }
  const std::string* boundary = type->Param("boundary");
  if (!boundary || boundary->empty()) {
    return errors::Error::New("no multipart boundary param in Content-Type");
  }
  if (boundary->size() > kMaxBoundary) {
    return errors::Error::New("multipart: boundary longer than 70 characters");
  }
  return PartReader(body, *boundary, names).Read(pairs);
}

}  // namespace controllers
