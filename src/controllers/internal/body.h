// Request-body decoders behind `Bind` (bind.h), one per family of
// Content-Type. Each decoder either fills the record or returns the binding
// failure, already framed as a web::StatusError.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/internal/bind.h"
#include "errors/error.h"

namespace controllers {

// A 400 status error whose message and inner error are `inner`'s text.
errors::Error BadRequest(errors::Error inner);

// Decodes the first JSON value of `body` into `out` by the keys date and
// char_code (exact, else ignoring ASCII case); a null leaves a field alone.
errors::Error DecodeJsonBody(std::string_view body, GetCurrencyResponse& out);

// Decodes the first XML element of `body` into `out` by its children named
// exactly Date and CharCode.
errors::Error DecodeXmlBody(std::string_view body, GetCurrencyResponse& out);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Appends the non-file fields of a multipart/form-data `body` whose names
// equal one of `names` ignoring ASCII case to `pairs`, in body order (the
// fields no one asks for are not kept). The boundary comes from
// `contentType`; one longer than 70 characters is refused. The error is
// plain (not a status error): "no multipart boundary param in Content-Type",
// or a "multipart: ..." text for a malformed body. The work is linear in the
// body's size.
errors::Error ReadMultipartForm(std::string_view contentType, std::string_view body,
                                std::initializer_list<std::string_view> names, FormPairs& pairs);

}  // namespace controllers
