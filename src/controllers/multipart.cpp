// multipart/form-data bodies: the boundary from the Content-Type, then the
// parts between its delimiter lines. Part headers end at an empty line; a
// part whose Content-Disposition is form-data with a name and no filename is
// a form field. Lines may end in CRLF or, leniently, in LF alone.
#include <algorithm>
#include <functional>
#include <optional>

#include "controllers/body.h"

namespace controllers {
namespace {

constexpr std::string_view kSpace = " \t";

std::string_view Trim(std::string_view s) {
  s.remove_prefix(std::min(s.size(), s.find_first_not_of(kSpace)));
  s.remove_suffix(s.size() - (s.find_last_not_of(kSpace) + 1));
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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

// Quoted values may hold ";" and backslash escapes.
std::optional<HeaderValue> ParseHeaderValue(std::string_view s) {
  HeaderValue h;
  const size_t semi = s.find(';');
  h.type = Lower(Trim(s.substr(0, semi)));
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  while (!Trim(s).empty()) {
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = Lower(Trim(s.substr(0, eq)));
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
    h.params.emplace_back(std::move(name), std::move(value));
  }
  return h;
}

class PartReader {
 public:
  PartReader(std::string_view body, const std::string& boundary)
      : body_(body),
        dashBoundary_("--" + boundary),
        searcher_(dashBoundary_.cbegin(), dashBoundary_.cend()) {}

  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;

  // Reads every part; form fields are appended to `pairs`.
  errors::Error Read(FormPairs& pairs) {
    size_t pos = 0;  // just past the last delimiter line
    bool final = false;
    if (!FirstDelimiter(pos, final)) {
      return errors::Error::New("multipart: no boundary delimiter in body");
    }
    while (!final) {
      // The headers end with an empty line; searching from the delimiter
      // line's own break also finds it when a part has no headers at all.
      const std::string blankLine = std::string(nl_) + std::string(nl_);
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
      if (name) {
        pairs.emplace_back(std::move(*name),
                           std::string(body_.substr(contentStart, contentEnd - contentStart)));
      }
    }
    return {};
  }

 private:
  // Whether a delimiter ("--boundary") found at `at` is a whole delimiter
  // line: then `next` is where the line ends and `final` tells a closing one.
  bool DelimiterLine(size_t at, size_t& next, bool& final) {
    std::string_view rest = body_.substr(at + dashBoundary_.size());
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

  // The first delimiter line, at the very start or after a line feed;
  // anything before it is a preamble.
  bool FirstDelimiter(size_t& next, bool& final) {
    for (size_t at = Find(0); at != std::string_view::npos; at = Find(at + 1)) {
      if ((at == 0 || body_[at - 1] == '\n') && DelimiterLine(at, next, final)) return true;
    }
    return false;
  }

  // The delimiter that closes content starting at `from`: a line break,
  // then a delimiter line.
  bool NextDelimiter(size_t from, size_t& contentEnd, size_t& next, bool& final) {
    for (size_t at = Find(from + nl_.size()); at != std::string_view::npos; at = Find(at + 1)) {
      if (body_.substr(at - nl_.size(), nl_.size()) == nl_ && DelimiterLine(at, next, final)) {
        contentEnd = at - nl_.size();
        return true;
      }
    }
    return false;
  }

  size_t Find(size_t from) const {
    if (from >= body_.size()) return std::string_view::npos;
    const auto it =
        std::search(body_.begin() + static_cast<std::ptrdiff_t>(from), body_.end(), searcher_);
    return it == body_.end() ? std::string_view::npos : static_cast<size_t>(it - body_.begin());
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
        return errors::Error::New("multipart: malformed part header line: " + std::string(line));
      }
      if (Lower(Trim(line.substr(0, colon))) != "content-disposition") continue;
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
  std::boyer_moore_searcher<std::string::const_iterator> searcher_;
  std::string_view nl_;  // the line break that the first delimiter line uses
};

}  // namespace

errors::Error ReadMultipartForm(std::string_view contentType, std::string_view body,
                                FormPairs& pairs) {
  const std::optional<HeaderValue> type = ParseHeaderValue(contentType);
  if (!type) return errors::Error::New("malformed Content-Type parameters");
  if (type->type != "multipart/form-data") {
    return errors::Error::New("request Content-Type isn't multipart/form-data");
  }
  const std::string* boundary = type->Param("boundary");
  if (!boundary || boundary->empty()) {
    return errors::Error::New("no multipart boundary param in Content-Type");
  }
  return PartReader(body, *boundary).Read(pairs);
}

}  // namespace controllers
