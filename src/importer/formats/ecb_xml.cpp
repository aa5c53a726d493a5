// The ECB's XML files: an envelope whose Cube elements nest as
//   <Cube time="2026-10-30"><Cube currency="USD" rate="1.1172"/>...</Cube>
// Everything but the Cube elements is skipped. Names are taken as written
// (no namespace processing), so "Cube" and "prefix:Cube" both count.
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "importer/failure.h"
#include "importer/formats/formats.h"
#include "importer/records/fields.h"
#include "importer/text.h"
#include "text/xml_line.h"

namespace importer {
namespace {

// The ECB's files nest four deep; the bound keeps expat's stack of open elements small.
constexpr int kMaxDepth = 32;

constexpr size_t kPieceBytes = size_t{1} << 20;

bool IsCube(std::string_view name) { return name == "Cube" || name.ends_with(":Cube"); }

class CubeReader {
 public:
  CubeReader(XML_Parser parser, const CurrencyNames& names, Records& out)
      : parser_(parser), names_(names), out_(out) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &CubeReader::OnStart, &CubeReader::OnEnd);
  }

  const errors::Error& err() const { return err_; }

 private:
  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<CubeReader*>(self)->Start(name, attributes);
  }
  static void XMLCALL OnEnd(void* self, const XML_Char*) { static_cast<CubeReader*>(self)->End(); }

  void Start(std::string_view name, const XML_Char** attributes) {
    if (++depth_ > kMaxDepth) {
      return Stop("elements nested deeper than " + std::to_string(kMaxDepth));
    }
    if (!IsCube(name)) return;
    const char* time = nullptr;
    const char* currency = nullptr;
    const char* rate = nullptr;
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
      if (std::strcmp(a[0], "time") == 0) time = a[1];
      if (std::strcmp(a[0], "currency") == 0) currency = a[1];
      if (std::strcmp(a[0], "rate") == 0) rate = a[1];
    }
    if (time != nullptr) {
      auto dateResult = ParseDay(time);
      if (!dateResult.ok()) return Stop(dateResult.error().Text());
      auto& date = *dateResult;
      date_ = date;
      dayDepth_ = depth_;
    }
    if (currency == nullptr && rate == nullptr) return;
    if (currency == nullptr || rate == nullptr) return Stop("a rate needs both currency and rate");
    if (dayDepth_ == 0) return Stop("a rate outside a Cube with a time");
    if (!IsCurrencyCode(currency)) return Stop("not a currency code: " + Quote(currency));
    auto perEuroResult = ParseRate(rate);
    if (!perEuroResult.ok())
      return Stop(std::string(currency) + ": " + perEuroResult.error().Text());
    auto& perEuro = *perEuroResult;
    if (errors::Error err = out_.Add(FromEuroRate(currency, date_, perEuro, names_), Line())) {
      Stop(std::move(err));
    }
  }

  void End() {
    if (depth_ == dayDepth_) dayDepth_ = 0;
    --depth_;
  }

  uint32_t Line() const { return static_cast<uint32_t>(text::XmlLine(parser_)); }

  void Stop(std::string_view what) { Stop(LineError(Line(), what)); }
  void Stop(errors::Error err) {
    if (err_) return;
    err_ = std::move(err);
    XML_StopParser(parser_, XML_FALSE);
  }

  XML_Parser parser_;
  const CurrencyNames& names_;
  Records& out_;
  errors::Error err_;
  int depth_ = 0;
  int dayDepth_ = 0;  // depth of the open Cube with a time; 0 outside one
  int64_t date_ = 0;
};

}  // namespace

errors::Error ParseEcbXml(std::string_view text, const CurrencyNames& names, Records& out) {
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                 XML_ParserFree);
  if (!parser) return errors::Error::New("XML parser: out of memory");
  CubeReader reader(parser.get(), names, out);
  // In pieces: given a large text in one call, expat may copy what it has not yet parsed
  // into its own buffer (a 256 MiB file once took twice that much memory).
  do {
    const size_t piece = std::min<size_t>(text.size(), kPieceBytes);
    const bool last = piece == text.size();
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(piece), last) != XML_STATUS_OK) {
      if (reader.err()) return reader.err();
      return LineError(static_cast<uint32_t>(text::XmlLine(parser.get())),
                       XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    text.remove_prefix(piece);
  } while (!text.empty());
  return {};
}

}  // namespace importer
