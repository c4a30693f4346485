/*
 * Turns address text into a host and port, and those into socket addresses from the system
 * resolver. ko_parseAddress only cuts the text and checks the port. ko_resolveAddress parses with
 * default port 7300, then calls getaddrinfo, which may block on a name lookup.
 * ko_isLoopbackAddress goes through both and checks each result. The list ko_resolveAddress
 * returns belongs to the caller, who releases it with freeaddrinfo.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "kernel/ko_File.h"
#include "kernel/ko_posix.h"

bool ko_parsePort(std::string const& text, int lowest, int* port) {
  // Five digits at most keep value within 99999, so the sum below cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < lowest || value > 65535) return false;
  *port = value;
  return true;
}

namespace {

// Port 0 is the listener's "any free port".
bool parsePort(std::string const& text, int* port) { return ko_parsePort(text, 0, port); }

}  // namespace

bool ko_parseAddress(ku_str const& address, int defaultPort, ku_str* host, int* port) {
  const std::string& s = address.str();
  if (s.empty()) return false;
  std::string h;
  int p = defaultPort;
  if (s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close == 1) return false;
    h = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    // p keeps defaultPort when nothing follows the bracket: "[::1]" takes the default, "[::1]:80"
    // gives 80, "[::1]80" and "[::1]:" fail.
    if (!rest.empty() && (rest[0] != ':' || !parsePort(rest.substr(1), &p))) return false;
  } else {
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
      // A bare IPv6 address is ambiguous ("::1:7300"): it must come in brackets.
      if (s.find(':', colon + 1) != std::string::npos) return false;
      if (!parsePort(s.substr(colon + 1), &p)) return false;
      h = s.substr(0, colon);
    } else {
      h = s;
    }
  }
  if (host) *host = ku_str(std::move(h));
  if (port) *port = p;
  return true;
}

struct addrinfo* ko_resolveAddress(ku_str const& address, bool passive, std::string* why) {
  ku_str host;
  int port = 0;
  if (!ko_parseAddress(address, 7300, &host, &port)) {
    *why = "malformed address '" + address.str() + "' (expected host:port, host or [v6addr]:port)";
    return nullptr;
  }
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  struct addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  // An empty host, as in ":7300", is passed as null: the wildcard address when passive, the
  // loopback address otherwise.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? ko_errnoText(errno) : gai_strerror(rc);
    *why = "cannot resolve '" + host.str() + "': " + text;
    return nullptr;
  }
  return list;
}

bool ko_isLoopbackAddress(ku_str const& address) {
  ku_str host;
  // An empty host would bind every interface, so the answer is false before resolving.
  if (!ko_parseAddress(address, 7300, &host, nullptr) || host.empty()) return false;
  std::string why;
  struct addrinfo* list = ko_resolveAddress(address, true, &why);
  if (list == nullptr) return false;
  bool loopback = true;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* in = reinterpret_cast<struct sockaddr_in*>(ai->ai_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) loopback = false;
    } else if (ai->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) loopback = false;
    } else {
      loopback = false;
    }
  }
  freeaddrinfo(list);
  return loopback;
}
