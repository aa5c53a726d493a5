#include "importer/read/source.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "importer/failure.h"

namespace importer {
namespace {

bool IsUrl(std::string_view source) {
  return source.starts_with("http://") || source.starts_with("https://");
}

errors::Result<std::string> ReadStream(std::FILE* file, const std::string& name) {
  std::string content;
  // A file's size, where known, spares the copies of a growing string.
  struct stat status;
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
    content.reserve(std::min<size_t>(static_cast<size_t>(status.st_size), kMaxSourceBytes));
  }
  char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (content.size() + n > kMaxSourceBytes) {
      return errors::Error::New(name + ": " + TooLargeText());
    }
    content.append(buffer, n);
  }
  if (std::ferror(file)) {
    return errors::Error::New(name + ": " + std::strerror(errno));
  }
  return content;
}

struct Download {
  std::string body;
  bool tooLarge = false;
};

size_t Append(char* data, size_t size, size_t count, void* target) {
  auto* download = static_cast<Download*>(target);
  const size_t n = size * count;
  if (download->body.size() + n > kMaxSourceBytes) {
    download->tooLarge = true;
    return 0;  // ends the transfer
  }
  download->body.append(data, n);
  return n;
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the user information of `rest`, a URL after its "://", ends (at an
// "@"), or npos. libcurl ends it at the first "@" before the first "/", "?"
// or "#"; read for what may be password, it runs on to the last "@" there
// (an "@" not written as "%40"). Where no "@" stands there but a ":" is
// followed by no port number and an "@" comes later, a "/", "?" or "#"
// written raw in a password ended it early: it then runs on to the last "@"
// before the next of them after that "@".
size_t UserInfoEnd(std::string_view rest) {
  constexpr size_t npos = std::string_view::npos;
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (const size_t at = authority.rfind('@'); at != npos) return at;
  const size_t colon = authority.find(':');
  const size_t later = rest.find('@', authorityEnd);
  if (authority.starts_with('[') || colon == npos || later == npos ||
      IsDigits(authority.substr(colon + 1))) {
    return npos;
  }
  return rest.substr(0, std::min(rest.find_first_of("/?#", later), rest.size())).rfind('@');
}

// `url` with the password of its user information replaced by "***".
std::string WithoutPassword(std::string_view url) {
  const size_t start = url.find("://") + 3;
  const std::string_view rest = url.substr(start);
  const size_t end = UserInfoEnd(rest);
  if (end == std::string_view::npos) return std::string(url);
  const size_t colon = rest.substr(0, end).find(':');
  if (colon == std::string_view::npos || colon + 1 == end) return std::string(url);
  std::string shown(url);
  shown.replace(start + colon + 1, end - colon - 1, "***");
  return shown;
}

// Reports name the source by `label`, never by `url`, which may hold a password.
errors::Result<std::string> Fetch(const std::string& url, const std::string& label) {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) {
    return UnavailableError(label + ": cannot start a download: " + curl_easy_strerror(started));
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return UnavailableError(label + ": cannot start a download");
  Download download;
  char message[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only web addresses, redirects included: a redirect to file:// must not read local files.
  if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    return UnavailableError(label + ": cannot limit the download to http and https");
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxSourceBytes));
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "currency-import");
  // libcurl itself does not read SSL_CERT_FILE; the usual OpenSSL variable names
  // a replacement for the system's trust store.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  }
  const CURLcode code = curl_easy_perform(c);
  if (download.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return errors::Error::New(label + ": " + TooLargeText());
  }
  if (code != CURLE_OK) {
    return UnavailableError(label + ": " + (*message ? message : curl_easy_strerror(code)));
  }
  return std::move(download.body);
}

}  // namespace

std::string TooLargeText() {
  return "larger than " + std::to_string(kMaxSourceBytes >> 20) + " MiB";
}

std::string SourceLabel(std::string_view source) {
  if (source == "-") return "stdin";
  if (IsUrl(source)) return WithoutPassword(source);
  return std::string(source);
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return errors::Error::New(path + ": " + std::strerror(errno));
  return ReadStream(file.get(), path);
}

errors::Result<std::string> ReadSource(std::string_view source) {
  if (source == "-") return ReadStream(stdin, SourceLabel(source));
  if (IsUrl(source)) return Fetch(std::string(source), SourceLabel(source));
  return ReadFile(std::string(source));
}

}  // namespace importer
