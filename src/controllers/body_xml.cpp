// XML request bodies, read with expat. Only the first element counts: the
// parse stops where it closes, so whatever follows is never looked at.
// A document that declares an entity is refused before anything is expanded,
// and elements nest at most kMaxDepth deep, so a small body never costs
// more than its own size.
#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "controllers/internal/body.h"
#include "text/utf8.h"
#include "text/xml_line.h"
#include "web/status_error.h"

namespace controllers {
namespace {

// Far deeper than any honest body (two levels), small enough that a body of
// nested elements is refused at once.
constexpr int kMaxDepth = 256;

class ElementReader {
 public:
  ElementReader(XML_Parser parser, GetCurrencyResponse& out) : parser_(parser), out_(out) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ElementReader::OnStart, &ElementReader::OnEnd);
    XML_SetCharacterDataHandler(parser, &ElementReader::OnText);
    XML_SetEntityDeclHandler(parser, &ElementReader::OnEntityDecl);
  }

  bool rootSeen() const { return depth_ > 0 || rootClosed_; }
  bool rootClosed() const { return rootClosed_; }
  const errors::Error& err() const { return err_; }
  // Why the document was refused although expat read it without error.
  const char* refusal() const { return refusal_; }

 private:
  enum class Child { kOther, kDate, kCharCode };

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<ElementReader*>(self)->Start(name);
  }
  static void XMLCALL OnEnd(void* self, const XML_Char*) {
    static_cast<ElementReader*>(self)->End();
  }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    static_cast<ElementReader*>(self)->Text(std::string_view(s, static_cast<size_t>(len)));
  }
  // Entities could expand a few hundred bytes into gigabytes; none is needed.
  static void XMLCALL OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    static_cast<ElementReader*>(self)->Refuse("entity declarations are not allowed");
  }

  void Refuse(const char* why) {
    if (stopped_) return;
    refusal_ = why;
    Stop({});
  }

  void Start(std::string_view name) {
    if (stopped_) return;
    if (depth_ == kMaxDepth) return Refuse("elements nested too deeply");
    ++depth_;
    if (depth_ != 2) return;
    child_ = name == "Date" ? Child::kDate : name == "CharCode" ? Child::kCharCode : Child::kOther;
    text_.clear();
  }

  // Only the child's own text counts, not that of elements nested in it.
  void Text(std::string_view s) {
    if (!stopped_ && depth_ == 2 && child_ != Child::kOther) text_.append(s);
  }

  void End() {
    if (stopped_) return;
    if (depth_ == 2) {
      if (child_ == Child::kDate) {
        if (errors::Error err = BindDate()) return Stop(BadRequest(std::move(err)));
      } else if (child_ == Child::kCharCode) {
        out_.CharCode = std::move(text_);
      }
      child_ = Child::kOther;
    }
    if (--depth_ == 0) {
      rootClosed_ = true;
      Stop({});
    }
  }

  // Only an element with no content at all gives 0; white space alone is
  // the empty text, which is no integer.
  errors::Error BindDate() {
    if (text_.empty()) {
      out_.Date = 0;
      return {};
    }
    errors::Result<int64_t> parsed = ParseInt(text::TrimSpace(text_));
    if (parsed.ok()) out_.Date = *parsed;
    return parsed.error();
  }

  void Stop(errors::Error err) {
    err_ = std::move(err);
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  XML_Parser parser_;
  GetCurrencyResponse& out_;
  int depth_ = 0;
  bool rootClosed_ = false;
  // Expat may still deliver a callback or two after a stop; they are ignored.
  bool stopped_ = false;
  const char* refusal_ = nullptr;
  Child child_ = Child::kOther;
  std::string text_;
  errors::Error err_;
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

errors::Error DecodeXmlBody(std::string_view body, GetCurrencyResponse& out) {
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return BadRequest(errors::Error::New("XML parser: out of memory"));
  GetCurrencyResponse bound = out;
  ElementReader reader(parser.get(), bound);

  XML_Status status = XML_STATUS_OK;
  do {
    const size_t chunk = std::min<size_t>(body.size(), INT_MAX);
    const bool last = chunk == body.size();
    status = XML_Parse(parser.get(), body.data(), static_cast<int>(chunk), last);
    body.remove_prefix(chunk);
  } while (status == XML_STATUS_OK && !body.empty());

  if (reader.err()) return reader.err();
  if (reader.rootClosed()) {
    out = std::move(bound);
    return {};
  }
  const XML_Error code = XML_GetErrorCode(parser.get());
  if (!reader.refusal() && !reader.rootSeen() &&
      (status == XML_STATUS_OK || code == XML_ERROR_NO_ELEMENTS)) {
    return BadRequest(errors::Error::New("EOF"));
  }
  const std::string line = std::to_string(text::XmlLine(parser.get()));
  const char* why = reader.refusal() ? reader.refusal() : XML_ErrorString(code);
  std::string text = "XML syntax error on line " + line + ": " + why;
  std::string message = "Syntax error: line=" + line + ", error=" + text;
  return web::NewStatusError(400, std::move(message), errors::Error::New(std::move(text)));
}

}  // namespace controllers
