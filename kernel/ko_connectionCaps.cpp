// The caps on connections: in all (within the descriptor limit) and per peer
// address.
#include "kernel/ko_connectionCaps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "kernel/ko_loopMetrics.h"
#include "kernel/ko_loopState.h"
#include "kernel/ko_serviceState.h"

namespace ko_loop {

// "HOST:PORT" or "[V6]:PORT" of the socket's peer; empty when unknown. The
// address alone ("HOST", "V6") in *address when given.
std::string peerText(int fd, std::string* address) {
  struct sockaddr_storage addr {};
  socklen_t len = sizeof addr;
  if (fd < 0 || getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return std::string();
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, host, sizeof host)) return std::string();
    // Set only on success: when the peer is unknown, the caller's string keeps its old value.
    if (address != nullptr) *address = host;
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&addr);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host)) return std::string();
    if (address != nullptr) *address = host;
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return std::string();
}

// Returns the refusal's text, or an empty string when c may stay. With a cap of 100, held at 99
// passes and at 100 is refused.
std::string Loop::overCap(Connection* c, std::string const& host, size_t held) {
  int cap = ko_maxConnectionsSetting();
  if (cap > descriptorRoom_) cap = descriptorRoom_;
  if (held >= static_cast<size_t>(cap)) {
    counts_.budgetBit(kMaxConnections, cap);
    return "too many connections (limit " + std::to_string(cap) + ")";
  }
  // Without an address there is nothing to count by, so only the cap in all applies.
  if (host.empty()) return std::string();
  // From here on the slot owes the peer's count one place, which its destructor gives back.
  c->peer.counts = &peerCounts_;
  c->peer.host = host;
  int fromPeer = peerCounts_.take(host);
  int perPeer = ko_maxConnectionsPerPeerSetting();
  // take() has already counted this connection, hence > and not >=: with a limit of 4 the fourth
  // passes and the fifth is refused. A setting of 0 turns the cap off.
  if (perPeer > 0 && fromPeer > perPeer) {
    // Given back now, not when c goes. release() clears the pointer too, so the destructor gives
    // nothing back twice.
    c->peer.release();
    counts_.budgetBit(kMaxConnectionsPerPeer, perPeer);
    return "too many connections from " + host + " (limit " + std::to_string(perPeer) + ")";
  }
  return std::string();
}

}  // namespace ko_loop
