/*
 * Checks controllers::Bind against tables of requests, each paired with the Outcome that binding
 * must end in. The parameterized tests parse the case's query, call Bind on an empty
 * GetCurrencyResponse and hand the error and the record to ExpectOutcome. One table covers the
 * query alone; the others cover JSON, XML, form and unsupported bodies. They compare whole error
 * texts, so a change of wording in the binder or its parsers shows up here. A last plain test
 * feeds in bodies built to exhaust a parser.
 */
#include "controllers/internal/bind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/query.h"
#include "web/status_error.h"

namespace {

using controllers::GetCurrencyResponse;

// What a binding should end in: the bound record, or the status error's
// code, message and inner text (no inner error when `inner` is nullopt).
struct Outcome {
  int64_t date = 0;
  std::string code;
  int status = 0;  // 0: binding succeeds
  std::string message;
  // nullopt demands that there be no inner error, rather than leaving it unchecked.
  std::optional<std::string> inner;
};

Outcome Bound(int64_t date, std::string code) { return {date, std::move(code), 0, "", {}}; }
// A 400 whose message and inner error carry the same text.
Outcome Bad(std::string text) { return {0, "", 400, text, text}; }
// For errors whose message says more than the inner text: the JSON body {x} gives "Syntax error:
// offset=1, error=syntax error" around the inner "syntax error".
Outcome Framed(std::string message, std::string inner) {
  return {0, "", 400, std::move(message), std::move(inner)};
}

// Returns void because ASSERT_* leaves only the function it stands in. The calling test carries on
// after a failed one, so it must not rely on these checks.
void ExpectOutcome(const errors::Error& err, const GetCurrencyResponse& got, const Outcome& want) {
  if (want.status == 0) {
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got.Date, want.date);
    EXPECT_EQ(got.CharCode, want.code);
    return;
  }
  ASSERT_TRUE(err) << "bound date=" << got.Date << " char_code=" << got.CharCode;
  const auto* status = err.As<web::StatusError>();
  ASSERT_NE(status, nullptr) << err.Text();
  EXPECT_EQ(status->code(), want.status);
  EXPECT_EQ(status->message(), want.message);
  if (want.inner) {
    EXPECT_EQ(status->inner().Text(), *want.inner);
  } else {
    EXPECT_FALSE(status->inner()) << status->inner().Text();
  }
}

const std::string kMax = "9223372036854775807";
const std::string kMin = "-9223372036854775808";

// Takes the value with quotes and escapes already in place, since the quoting is part of what is
// tested: date=+5 expects " 5" between the colons.
std::string IntSyntax(const std::string& quoted) {
  return "ParseInt: parsing " + quoted + ": invalid syntax";
}
std::string IntRange(const std::string& quoted) {
  return "ParseInt: parsing " + quoted + ": value out of range";
}

struct QueryCase {
  std::string query;
  Outcome want;
};

// GoogleTest calls this to describe a parameter, in place of a dump of the struct's bytes.
// PrintToString escapes control characters in the query.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << testing::PrintToString(c.query); }

class QueryBinding : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryBinding, BindsDateAndCharCode) {
  const QueryCase& tc = GetParam();
  const web::QueryParams query = web::ParseQuery(tc.query);
  GetCurrencyResponse got;
  // No content type and a declared length of 0: binding ends after the query, without the 415 that
  // a body lacking a type would get.
  const errors::Error err = controllers::Bind({query, std::nullopt, 0, ""}, got);
  ExpectOutcome(err, got, tc.want);
  // The date is bound first and its failure ends binding, so date=abc&char_code=USD must not leave
  // USD behind.
  if (err) {
    EXPECT_EQ(got.CharCode, "") << "a bad date leaves char_code unbound";
  }
}

// A + in a query decodes to a space, so date=+5 is parsed as " 5" and refused, while date=%2B5
// arrives as +5 and binds 5. An exact key wins over one that differs in case, wherever it stands:
// DATE=7&date=5 gives 5. Among equals the first wins, so Char_Code=EUR&CHAR_CODE=GBP gives EUR. A
// semicolon separates pairs like an ampersand, and a pair with a broken escape, such as
// char_code=%zz, is left out without failing the rest.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryBinding,
    testing::Values(
        QueryCase{"", Bound(0, "")}, QueryCase{"date=0", Bound(0, "")},
        QueryCase{"date=", Bound(0, "")}, QueryCase{"date=&char_code=USD", Bound(0, "USD")},
        QueryCase{"date=abc", Bad(IntSyntax("\"abc\""))},
        QueryCase{"date=abc&char_code=USD", Bad(IntSyntax("\"abc\""))},
        QueryCase{"date=" + kMax, Bound(INT64_MAX, "")},
        QueryCase{"date=" + kMin, Bound(INT64_MIN, "")},
        QueryCase{"date=9223372036854775808", Bad(IntRange("\"9223372036854775808\""))},
        QueryCase{"date=-9223372036854775809", Bad(IntRange("\"-9223372036854775809\""))},
        QueryCase{"date=99999999999999999999999", Bad(IntRange("\"99999999999999999999999\""))},
        QueryCase{"date=%2B5", Bound(5, "")}, QueryCase{"date=-5", Bound(-5, "")},
        QueryCase{"date=+5", Bad(IntSyntax("\" 5\""))},
        QueryCase{"date=%205", Bad(IntSyntax("\" 5\""))},
        QueryCase{"date=5.0", Bad(IntSyntax("\"5.0\""))},
        QueryCase{"date=1e3", Bad(IntSyntax("\"1e3\""))},
        QueryCase{"date=0x10", Bad(IntSyntax("\"0x10\""))},
        QueryCase{"date=-", Bad(IntSyntax("\"-\""))},
        QueryCase{"date=%2B", Bad(IntSyntax("\"+\""))},
        QueryCase{"date=1_000", Bad(IntSyntax("\"1_000\""))},
        // Quotes, backslashes, controls and non-UTF-8 bytes are escaped;
        // printable non-ASCII text is kept.
        QueryCase{"date=%22%5C%0A%01%FF%C3%A9", Bad(IntSyntax(R"("\"\\\n\x01\xffé")"))},
        // A long value shows only its start.
        QueryCase{
            "date=" + std::string(2000, 'x'),
            Bad(IntSyntax('"' + std::string(1024, 'x') + "\"... (cut at 1024 of 2000 bytes)"))},
        QueryCase{"date=1&date=2", Bound(1, "")}, QueryCase{"DATE=5", Bound(5, "")},
        QueryCase{"date=5&DATE=7", Bound(5, "")}, QueryCase{"DATE=7&date=5", Bound(5, "")},
        QueryCase{"date=5;char_code=USD", Bound(5, "USD")},
        QueryCase{"char_code=+USD", Bound(0, " USD")}, QueryCase{"char_code=usd", Bound(0, "usd")},
        QueryCase{"Char_Code=EUR&CHAR_CODE=GBP", Bound(0, "EUR")},
        QueryCase{"char_code=a&char_code=b", Bound(0, "a")},
        QueryCase{"charcode=EUR", Bound(0, "")}, QueryCase{"date=5&char_code=%zz", Bound(5, "")},
        QueryCase{"pretty&date=3&char_code=%E2%82%AC", Bound(3, "€")}));

struct BodyCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string query;
  // nullopt means no header at all, an empty string a header without a value; both end in 415
  // unless the declared length is 0.
  std::optional<std::string> contentType;
  std::optional<uint64_t> contentLength;  // nullopt: chunked
  std::string body;
  Outcome want;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyBinding : public testing::TestWithParam<BodyCase> {};

TEST_P(BodyBinding, BindsBodyOverQuery) {
  const BodyCase& tc = GetParam();
  const web::QueryParams query = web::ParseQuery(tc.query);
  std::optional<std::string_view> type;
  if (tc.contentType) type = *tc.contentType;
  GetCurrencyResponse got;
  // ExpectOutcome takes got by reference and reads it only once Bind has returned, so the order in
  // which the arguments are evaluated does not matter.
  ExpectOutcome(controllers::Bind({query, type, tc.contentLength, tc.body}, got), got, tc.want);
}

// Declares the body's own length.
BodyCase Body(std::string name, std::string query, std::string type, std::string body,
              Outcome want) {
  // Read before body is moved from. A chunked body or a missing header needs a BodyCase built
  // directly.
  const uint64_t length = body.size();
  return {std::move(name), std::move(query), std::move(type),
          length,          std::move(body),  std::move(want)};
}

// The offset depends on the value found. For a number it is the byte just past it: in {"date":1.5}
// the number fills bytes 8 to 10, so 11. For the string "5" in the same place it is the closing
// quote, 10. For a bool, array or object it is the first byte, so {"char_code":true} gives 13. The
// field is empty when the whole body has the wrong type.
std::string TypeError(const std::string& expected, const std::string& got, const std::string& field,
                      int offset) {
  return "Unmarshal type error: expected=" + expected + ", got=" + got + ", field=" + field +
         ", offset=" + std::to_string(offset);
}

// Matched with regard to case, though parameters may follow: Application/json ends in 415, while
// application/json; charset=utf-8 binds.
const char* kJson = "application/json";

INSTANTIATE_TEST_SUITE_P(
    Json, BodyBinding,
    testing::Values(
        Body("BodyOverridesQuery", "date=5", kJson, R"({"date":7})", Bound(7, "")),
        Body("WithCharset", "", "application/json; charset=utf-8",
             R"({"date":7,"char_code":"EUR"})", Bound(7, "EUR")),
        Body("KeysIgnoreCase", "", kJson, R"({"DATE":7,"Char_Code":"EUR"})", Bound(7, "EUR")),
        Body("LaterKeyWins", "", kJson, R"({"date":1,"DATE":2})", Bound(2, "")),
        Body("NullLeavesQueryValue", "date=5&char_code=USD", kJson,
             R"({"date":null,"char_code":null})", Bound(5, "USD")),
        Body("OnlyFirstValue", "", kJson, R"({"date":7} {"date":8} trailing)", Bound(7, "")),
        Body("NestedAndOtherKeysIgnored", "", kJson,
             R"({"x":{"date":"no"},"y":[1,"a",{"char_code":5}],"char_code":"A\u0042"})",
             Bound(0, "AB")),
        Body("IntegerLimits", "", kJson, R"({"date":-9223372036854775808})", Bound(INT64_MIN, "")),
        Body("TopLevelNull", "date=5", kJson, "null", Bound(5, "")),
        Body("Blank", "date=5", kJson, " ", Bad("EOF")),
        BodyCase{"EmptyChunked", "", kJson, std::nullopt, "", Bad("EOF")},
        Body("CutShort", "", kJson, R"({"date":7)", Bad("unexpected EOF")),
        Body("CutShortString", "", kJson, R"({"char_code":"US)", Bad("unexpected EOF")),
        Body("Malformed", "", kJson, "{x}",
             Framed("Syntax error: offset=1, error=syntax error", "syntax error")),
        Body("TrailingComma", "", kJson, R"({"date":7,})",
             Framed("Syntax error: offset=10, error=syntax error", "syntax error")),
        // A syntax error in the value outranks a type mismatch before it.
        Body("SyntaxBeatsMismatch", "", kJson, R"({"date":"x",})",
             Framed("Syntax error: offset=12, error=syntax error", "syntax error")),
        Body("DateAsString", "", kJson, R"({"date":"5"})",
             Framed(TypeError("int64", "string", "date", 10),
                    "cannot decode JSON string into field date of type int64")),
        Body("DateWithFraction", "", kJson, R"({"date":1.5})",
             Framed(TypeError("int64", "number 1.5", "date", 11),
                    "cannot decode JSON number 1.5 into field date of type int64")),
        Body("DateWithExponent", "", kJson, R"({"date":1e3})",
             Framed(TypeError("int64", "number 1e3", "date", 11),
                    "cannot decode JSON number 1e3 into field date of type int64")),
        Body("DateOutOfRange", "", kJson, R"({"date":9223372036854775808})",
             Framed(TypeError("int64", "number 9223372036854775808", "date", 27),
                    "cannot decode JSON number 9223372036854775808 into field date of type "
                    "int64")),
        Body("DateAsArray", "", kJson, R"({"Date":[1]})",
             Framed(TypeError("int64", "array", "date", 8),
                    "cannot decode JSON array into field date of type int64")),
        Body("LongNumberShowsItsStart", "", kJson, R"({"date":1.)" + std::string(2000, '0') + "}",
             Framed(TypeError("int64",
                              "number 1." + std::string(1022, '0') +
                                  "... (cut at 1024 of 2002 bytes)",
                              "date", 2010),
                    "cannot decode JSON number 1." + std::string(1022, '0') +
                        "... (cut at 1024 of 2002 bytes) into field date of type int64")),
        Body("CharCodeAsNumber", "", kJson, R"({"char_code":5})",
             Framed(TypeError("string", "number", "char_code", 14),
                    "cannot decode JSON number into field char_code of type string")),
        Body("CharCodeAsBool", "", kJson, R"({"char_code":true})",
             Framed(TypeError("string", "bool", "char_code", 13),
                    "cannot decode JSON bool into field char_code of type string")),
        Body("CharCodeAsObject", "", kJson, R"({"char_code":{}})",
             Framed(TypeError("string", "object", "char_code", 13),
                    "cannot decode JSON object into field char_code of type string")),
        Body("BodyNotAnObject", "", kJson, "5",
             Framed(TypeError("GetCurrencyResponse", "number", "", 1),
                    "cannot decode JSON number into GetCurrencyResponse")),
        Body("BodyAnArray", "", kJson, R"([{"date":7}])",
             Framed(TypeError("GetCurrencyResponse", "array", "", 0),
                    "cannot decode JSON array into GetCurrencyResponse")),
        // A surrogate escape outside a high-low pair is U+FFFD, under any key.
        Body("LoneSurrogates", "", kJson,
             R"({"char_code":"\udc00\ud800X\ud800\ud83d\ude00\\udc00\ud800"})",
             Bound(0, "\uFFFD\uFFFDX\uFFFD\U0001F600\\udc00\uFFFD")),
        Body("LoneSurrogatesIgnored", "", kJson,
             R"({"x\udfff":"\ud800","y":["\udc00"],"date":7,"\ud800":{}})", Bound(7, "")),
        Body("LoneSurrogateKeepsOffsets", "", kJson, R"({"char_code":"\ud800",})",
             Framed("Syntax error: offset=22, error=syntax error", "syntax error")),
        Body("CaseMattersInType", "", "Application/json", R"({"date":7})",
             {0, "", 415, "Unsupported Media Type", std::nullopt})),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

const char* kXml = "application/xml";

// Builds the 300 nested elements of NestedTooDeeply, opened and closed in balance, so that depth
// is the only thing wrong with them.
std::string Repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Xml, BodyBinding,
    testing::Values(
        Body("ChildrenOfRoot", "date=5", kXml,
             "<?xml version=\"1.0\"?><req><Date> 7\n</Date><CharCode>EUR</CharCode></req>",
             Bound(7, "EUR")),
        Body("TextXml", "", "text/xml; charset=utf-8", "<r><CharCode> e u </CharCode></r>",
             Bound(0, " e u ")),
        Body("EmptyElementsClear", "date=5&char_code=USD", kXml, "<r><Date></Date><CharCode/></r>",
             Bound(0, "")),
        Body("NamesAreExact", "date=5&char_code=USD", kXml,
             "<r><date>7</date><char_code>EUR</char_code></r>", Bound(5, "USD")),
        Body("OnlyDirectChildren", "", kXml, "<r><x><Date>7</Date></x></r>", Bound(0, "")),
        Body("LastChildWins", "", kXml, "<r><Date>1</Date><Date>2</Date></r>", Bound(2, "")),
        Body("EntitiesAndCdata", "", kXml,
             "<r><CharCode>&lt;U&amp;S&gt;<![CDATA[<D>]]><i>x</i></CharCode></r>",
             Bound(0, "<U&S><D>")),
        Body("AfterRootIgnored", "", kXml, "<r><Date>3</Date></r><<not xml", Bound(3, "")),
        Body("BadDate", "", kXml, "<r><Date>x1</Date></r>", Bad(IntSyntax("\"x1\""))),
        // Only an element without content is 0; white space alone is no integer.
        Body("SpaceOnlyDate", "date=5", kXml, "<r><Date> \n\t</Date></r>", Bad(IntSyntax("\"\""))),
        Body("NbspOnlyDate", "date=5", kXml, "<r><Date>&#160;&#x85;</Date></r>",
             Bad(IntSyntax("\"\""))),
        Body("UnicodeSpaceTrimmed", "", kXml, "<r><Date>&#160;5&#x85;&#x3000;</Date></r>",
             Bound(5, "")),
        Body("OtherSpaceKept", "", kXml, "<r><Date>&#x200B;5</Date></r>",
             Bad(IntSyntax("\"\\u200b5\""))),
        Body("Mismatched", "", kXml, "<r>\n<Date>7\n</Dat></r>",
             Framed("Syntax error: line=3, error=XML syntax error on line 3: mismatched tag",
                    "XML syntax error on line 3: mismatched tag")),
        Body("Unclosed", "", kXml, "<r><Date>7</Date>",
             Framed("Syntax error: line=1, error=XML syntax error on line 1: no element found",
                    "XML syntax error on line 1: no element found")),
        // Entities are refused where they are declared, before any is expanded.
        Body("EntityDeclared", "", kXml,
             "<!DOCTYPE r [\n<!ENTITY a \"x\">]><r><CharCode>&a;</CharCode></r>",
             Framed("Syntax error: line=2, error=XML syntax error on line 2: entity declarations "
                    "are not allowed",
                    "XML syntax error on line 2: entity declarations are not allowed")),
        Body("NestedTooDeeply", "", kXml, Repeat("<a>", 300) + Repeat("</a>", 300),
             Framed("Syntax error: line=1, error=XML syntax error on line 1: elements nested too "
                    "deeply",
                    "XML syntax error on line 1: elements nested too deeply")),
        BodyCase{"EmptyChunked", "date=5", kXml, std::nullopt, "", Bad("EOF")},
        Body("NoElement", "", kXml, "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", Bad("EOF"))),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// Packs the awkward cases into one body, with nl as the line end. Text before the first delimiter
// and after the closing one is ignored, and spaces may follow a delimiter. The line --XyZx is no
// delimiter, so it and CharCode=no stay content of the file part and bind nothing. The last field
// has a lower-case header and an unquoted name, matched to CharCode ignoring case. Its value keeps
// the inner line end but not the one before --XyZ--, which belongs to the delimiter.
std::string Multipart(const std::string& nl) {
  return "preamble" + nl + "--XyZ" + nl +                                        //
         "Content-Disposition: form-data; name=\"Date\"" + nl + nl + "7" + nl +  //
         "--XyZ  " + nl +                                                        //
         "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"" + nl +
         "Content-Type: text/plain" + nl + nl + "--XyZx" + nl + "CharCode=no" + nl +  //
         "--XyZ" + nl +                                                               //
         "content-disposition: form-data; name=charcode" + nl + nl + "E" + nl + "UR" + nl +
         "--XyZ--" + nl + "epilogue";
}

const char* kMultipart = "multipart/form-data; boundary=XyZ";

// Form fields are named Date and CharCode, without the underscore of the query's char_code, so
// charcode=EUR replaces the USD already bound from the query. The fields of a URL-encoded form
// come from the query: Date=9 in the body does not displace date=5. Such a form fails on a broken
// escape even under an unrelated key, where plain query binding skips it. Multipart values are not
// trimmed, so "+1 " is refused. In QueryValueFirst both sides use the exact name Date, and the
// query's 5 wins over the body's 7.
INSTANTIATE_TEST_SUITE_P(
    Form, BodyBinding,
    testing::Values(
        Body("UrlencodedUsesQuery", "date=5&char_code=USD&charcode=EUR",
             "application/x-www-form-urlencoded", "Date=9", Bound(5, "EUR")),
        Body("UrlencodedBadEscape", "date=5&x=%zz", "application/x-www-form-urlencoded", "a=b",
             Bad(web::ParseQuery("x=%zz").err.Text())),
        Body("UrlencodedNamesIgnoreCase", "char_code=USD&CHARCODE=1x&DATE=",
             "application/x-www-form-urlencoded", "a=b", Bound(0, "1x")),
        Body("MultipartFields", "", kMultipart, Multipart("\r\n"), Bound(7, "E\r\nUR")),
        Body("MultipartLineFeeds", "", kMultipart, Multipart("\n"), Bound(7, "E\nUR")),
        Body("QuotedBoundary", "", "multipart/form-data; boundary=\"XyZ\"", Multipart("\r\n"),
             Bound(7, "E\r\nUR")),
        Body("QueryValueFirst", "Date=5", kMultipart, Multipart("\r\n"), Bound(5, "E\r\nUR")),
        // The body's field is named exactly Date, the query's key only
        // ignoring case, so the body's value is bound.
        Body("ExactNameFirst", "date=5", kMultipart, Multipart("\r\n"), Bound(7, "E\r\nUR")),
        Body("MultipartBadDate", "", kMultipart,
             "--XyZ\r\nContent-Disposition: form-data; name=date\r\n\r\n+1 \r\n--XyZ--\r\n",
             Bad(IntSyntax("\"+1 \""))),
        Body("OnlyClosingDelimiter", "date=4", kMultipart, "--XyZ--", Bound(4, "")),
        Body("NoBoundary", "", "multipart/form-data", "--XyZ--",
             Bad("no multipart boundary param in Content-Type")),
        Body("NotFormData", "", "multipart/form-datax; boundary=XyZ", "--XyZ--",
             Bad("request Content-Type isn't multipart/form-data")),
        Body("NoDelimiter", "", kMultipart, "just text",
             Bad("multipart: no boundary delimiter in body")),
        Body("Unterminated", "", kMultipart,
             "--XyZ\r\nContent-Disposition: form-data; name=Date\r\n\r\n7\r\n",
             Bad("multipart: part not closed by a boundary delimiter")),
        Body("HeadersCutShort", "", kMultipart, "--XyZ\r\nContent-Disposition: form-data",
             Bad("multipart: part headers not terminated")),
        Body("BadHeaderLine", "", kMultipart, "--XyZ\r\nno colon\r\n\r\n7\r\n--XyZ--",
             Bad("multipart: malformed part header line: no colon")),
        Body("LongBadHeaderLineShowsItsStart", "", kMultipart,
             "--XyZ\r\n" + std::string(5000, '\x01') + "\r\n\r\n7\r\n--XyZ--",
             Bad("multipart: malformed part header line: " + std::string(1024, '\x01') +
                 "... (cut at 1024 of 5000 bytes)")),
        // A delimiter counts only at the start of a line.
        Body("DelimiterInsideALine", "", kMultipart,
             "--XyZ\r\nContent-Disposition: form-data; name=CharCode\r\n\r\nE --XyZ\r\n--XyZ--",
             Bound(0, "E --XyZ")),
        Body("BoundaryOf70", "", "multipart/form-data; boundary=" + std::string(70, 'b'),
             "--" + std::string(70, 'b') + "--", Bound(0, "")),
        Body("BoundaryOver70", "", "multipart/form-data; boundary=" + std::string(71, 'b'),
             "--" + std::string(71, 'b') + "--",
             Bad("multipart: boundary longer than 70 characters"))),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// No inner error: the refusal comes from the media type alone, not from a failed parse.
const Outcome kUnsupported{0, "", 415, "Unsupported Media Type", std::nullopt};

// An unknown length is not a zero length: ChunkedWithoutHeader has an empty body and still gets
// 415, while DeclaredEmptySkipsBody succeeds despite its unsupported type, because its declared
// length is 0.
INSTANTIATE_TEST_SUITE_P(
    MediaType, BodyBinding,
    testing::Values(Body("NoContentType", "date=5", "", "x", kUnsupported),
                    BodyCase{"NoHeaderAtAll", "date=5", std::nullopt, 1, "x", kUnsupported},
                    BodyCase{"ChunkedWithoutHeader", "date=5", std::nullopt, std::nullopt, "",
                             kUnsupported},
                    Body("TextPlain", "", "text/plain", "date=5", kUnsupported),
                    BodyCase{"DeclaredEmptySkipsBody", "date=5", "text/plain", 0, "", Bound(5, "")},
                    // A bad query date fails before the body is looked at.
                    Body("QueryFailsFirst", "date=x", "text/plain", "y", Bad(IntSyntax("\"x\"")))),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// Hostile bodies end in a binding failure, never in a crash or a hang.
TEST(BodyBinding, HostileBodiesFailCleanly) {
  const web::QueryParams none;
  GetCurrencyResponse got;
  const auto bind = [&](const char* type, const std::string& body) {
    // Clears what the previous call bound, so that each check below sees only its own body's
    // result.
    got = {};
    return controllers::Bind({none, type, body.size(), body}, got);
  };

  // A top-level array is otherwise a type mismatch, as in BodyAnArray; 200,000 levels must end as
  // a syntax error instead, before recursion can use up the stack.
  const std::string deepJson = std::string(200000, '[') + std::string(200000, ']');
  const errors::Error deepErr = bind(kJson, deepJson);
  ASSERT_TRUE(deepErr);
  EXPECT_TRUE(deepErr.As<web::StatusError>()->message().starts_with("Syntax error: offset="));
  // 5,000 levels under a key that binds nothing are still accepted, so the nesting limit lies
  // between this and the body above. Binding the date after them shows that the parser came back
  // out to the right level.
  const std::string nestedIgnored =
      R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') + R"(,"date":3})";
  EXPECT_FALSE(bind(kJson, nestedIgnored));
  EXPECT_EQ(got.Date, 3);

  // Ten levels of entities, each ten times the one below: 10^10 characters.
  std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  // Each entity is ten references to the one before: a stands for 10 characters, b for 100, c for
  // 1,000, and so on up to k, all from a document of about 500 bytes.
  for (char c = 'b'; c <= 'k'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += "\">";
  }
  // A single reference to k would set off the whole expansion; refusing the first declaration ends
  // parsing before it is reached.
  laughs += "]><r><CharCode>&k;</CharCode></r>";
  const errors::Error laughsErr = bind(kXml, laughs);
  ASSERT_TRUE(laughsErr);
  EXPECT_TRUE(laughsErr.As<web::StatusError>()->message().starts_with("Syntax error: line="))
      << laughsErr.Text();

  const std::string external =
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><CharCode>&x;</CharCode></r>";
  EXPECT_TRUE(bind(kXml, external)) << "entity declarations are refused";
  // Means something only because bind cleared got first: file content read in for the entity would
  // have ended up in CharCode.
  EXPECT_EQ(got.CharCode, "") << "external entities are never loaded";
}

}  // namespace
