/*
 * Turns a textual listen address into a listening TCP socket and reports the address it is bound
 * to. Listen splits the text into host and port, resolves the port, then either looks the host up
 * or, when it is empty, takes the wildcard address, and passes the result to OpenListening. The
 * first step that fails ends the call, apart from one retry over IPv4 for the wildcard, and its
 * error text starts with "listen tcp".
 */
#include "web/internal/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace web {
namespace {

// The host is kept without its brackets; the port may be a number, a service name or empty.
struct HostPort {
  std::string host;
  std::string port;
};

errors::Error AddressError(std::string_view address, std::string_view what) {
  return errors::Error::New("listen tcp: address " + std::string(address) + ": " +
                            std::string(what));
}

// Cuts at the last colon, so a host without brackets must not hold another: "localhost:80" gives
// "localhost" and "80", "::1:80" has too many colons, and "[::1]:80" gives "::1" and "80".
errors::Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError(address, kMissingPort);
  std::string_view host;
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (address.front() == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return AddressError(address, kMissingPort);
    // The last colon must directly follow the closing bracket. In "[::1]:80:90" a colon follows
    // but is not the last, hence too many colons; in "[::1]80" a digit follows, hence a missing
    // port.
    if (end + 1 != colon) {
      return AddressError(address, address[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = address.substr(1, end - 1);
    // The bracket searches below start behind the accepted pair, at 1 and 5 for "[::1]:80", so
    // they report only a stray bracket. Without a leading bracket both scan from 0.
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddressError(address, kTooManyColons);
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos) {
    return AddressError(address, "unexpected '[' in address");
  }
  if (address.find(']', noCloseFrom) != std::string_view::npos) {
    return AddressError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// An empty port becomes 0, which lets the system choose a free one; digits are read as a number
// and other text as a tcp service name.
errors::Result<uint16_t> ResolvePort(std::string_view address, const std::string& port) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // The length is tested first, so std::stoul sees at most five digits and cannot overflow.
    // "65535" passes, "65536" fails on range and "000080" on length.
    if (port.size() > 5 || std::stoul(port) > 0xFFFF) return AddressError(address, "invalid port");
    return static_cast<uint16_t>(std::stoul(port));
  }
  servent entry, *found = nullptr;
  char buf[1024];
  getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found);
  if (found == nullptr)
    return errors::Error::New("listen tcp: lookup tcp/" + port + ": unknown port");
  // The services database gives the port in network byte order, while callers expect host order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The address to bind for a non-empty host; IPv4 preferred.
errors::Result<sockaddr_storage> ResolveHost(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting the socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    const std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    return errors::Error::New("listen tcp: lookup " + host + ": " + why);
  }
  AddrInfoPtr owner(list, freeaddrinfo);
  // A successful lookup yields at least one entry; the first is used when none is IPv4.
  const addrinfo* chosen = list;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  sockaddr_storage addr{};
  std::memcpy(&addr, chosen->ai_addr, chosen->ai_addrlen);
  if (addr.ss_family == AF_INET) {
    // The lookup was given no service, so the port has to be filled in here, at the place the
    // family prescribes.
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
  }
  return addr;
}

// The size of the structure the family uses, not of the larger sockaddr_storage around it.
socklen_t AddrLen(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Opens, binds and listens; `shown` names the address in error texts and
// `sysErr` receives the failing call's errno.
errors::Result<int> OpenListening(const sockaddr_storage& addr, bool dualStack,
                                  const std::string& shown, int& sysErr) {
  const auto fail = [&](std::string_view op, int err) {
    sysErr = err;
    return errors::Error::New("listen tcp " + shown + ": " + std::string(op) + ": " +
                              NetworkErrnoText(err));
  };
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  const int on = 1, off = 0;
  // Lets a restarted server bind while connections of its predecessor linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Must precede bind. It admits IPv4 clients to the IPv6 wildcard socket whatever the system's
  // default is.
  if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), AddrLen(addr)) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    close(fd);
    return fail("bind", err);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    return fail("listen", err);
  }
  return fd;
}

}  // namespace

// Lowers the first letter because the text continues an error line after a colon. The cast to
// unsigned char matters: std::tolower is undefined for negative values.
std::string NetworkErrnoText(int err) {
  std::string text = errors::ErrnoText(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string FormatAddress(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  port = ntohs(in6->sin6_port);
  // IPv4 clients of a dual-stack listener arrive as ::ffff:a.b.c.d; they are
  // IPv4 hosts and are written as such.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    // The last four of the sixteen address bytes hold the IPv4 address, already in network order.
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  // The brackets keep the colons of the address apart from the one before the port, as in
  // "[::1]:80".
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// On success the returned Listener carries the open descriptor. An empty address skips the split
// and so means any host and a port chosen by the system.
errors::Result<Listener> Listen(std::string_view address) {
  HostPort hp;
  if (!address.empty()) {
    auto split = SplitHostPort(address);
    if (!split.ok()) return split.error();
    hp = std::move(*split);
  }
  const auto port = ResolvePort(address, hp.port);
  if (!port.ok()) return port.error();

  errors::Result<int> opened;
  if (hp.host.empty()) {
    const std::string shown = ":" + std::to_string(*port);
    sockaddr_storage any6{};
    any6.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&any6)->sin6_port = htons(*port);
    int sysErr = 0;
    opened = OpenListening(any6, true, shown, sysErr);
    // These two errors are what a host without usable IPv6 reports, so IPv4 alone is tried.
    // Others, such as a port in use, are returned as they are.
    if (!opened.ok() && (sysErr == EAFNOSUPPORT || sysErr == EADDRNOTAVAIL)) {
      sockaddr_storage any4{};
      any4.ss_family = AF_INET;
      reinterpret_cast<sockaddr_in*>(&any4)->sin_port = htons(*port);
      opened = OpenListening(any4, false, shown, sysErr);
    }
  } else {
    const auto addr = ResolveHost(hp.host, *port);
    if (!addr.ok()) return addr.error();
    int sysErr = 0;
    opened = OpenListening(*addr, false, FormatAddress(reinterpret_cast<const sockaddr*>(&*addr)),
                           sysErr);
  }
  if (!opened.ok()) return opened.error();

  // Asks the socket itself, since a requested port 0 has by now been replaced by a real one.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(*opened, reinterpret_cast<sockaddr*>(&bound), &len);
  return Listener{*opened, FormatAddress(reinterpret_cast<sockaddr*>(&bound))};
}

}  // namespace web
