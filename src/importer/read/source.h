// Where the importer's input comes from: a file, standard input ("-"), or an
// http:// or https:// URL fetched with libcurl; every source is read whole, up
// to kMaxSourceBytes. A missing or unreadable file is bad input; a failed
// download is `Unavailable` (failure.h).
//
// Thread-safety: each call is independent; libcurl is initialised once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace importer {

// The cap keeps a run within 256 MB: the bytes of a source, the content of
// one archive member, and the records read so far can all be held at once
// (the worst input admitted peaks near 185 MB). The inputs it is for are far
// smaller (the ECB's whole history: a 0.6 MB zip of a 2 MB CSV, about 9 MB as
// XML).
inline constexpr size_t kMaxSourceBytes = size_t{48} << 20;
// A download checks certificates against the system's trust store, or the
// file named by SSL_CERT_FILE, and takes at most kMaxRedirects redirects and
// kFetchTimeoutSeconds for the whole transfer.
inline constexpr long kMaxRedirects = 5;
inline constexpr long kFetchTimeoutSeconds = 300;

// "larger than 48 MiB": how a report says that input passed kMaxSourceBytes.
std::string TooLargeText();

// What a source is called in reports and in the run's record: the file path as
// given, "stdin" for "-", a URL as given but for the password of its user
// information, which is "***" (http://user:***@host/...). The download itself
// uses the URL with its password.
std::string SourceLabel(std::string_view source);

// The whole content of `source`.
errors::Result<std::string> ReadSource(std::string_view source);

// The whole content of the file at `path`.
errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace importer
