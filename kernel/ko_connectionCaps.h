// Internal to the server loop: the caps on connections, in all and per peer
// address.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/ko_threadSafety.h"

namespace ko_loop {

// Connections held per peer address, for the per-peer cap. Guarded by lock_.
class PeerCounts {
 public:
  // The count with this one.
  int take(std::string const& host) {
    ko_lockGuard guard(lock_);
    return ++counts_[host];
  }
  void giveBack(std::string const& host) {
    ko_lockGuard guard(lock_);
    auto it = counts_.find(host);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

 private:
  ko_mutex lock_;
  std::unordered_map<std::string, int> counts_ GUARDED_BY(lock_);
};

// A connection's place in its peer's count, given back as the connection goes.
struct PeerSlot {
  PeerSlot() = default;
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;
  ~PeerSlot() { release(); }
  void release() {
    if (counts != nullptr) counts->giveBack(host);
    counts = nullptr;
  }
  PeerCounts* counts = nullptr;
  std::string host;
};

// "HOST:PORT" or "[V6]:PORT" of the socket's peer; empty when unknown. The
// address alone ("HOST", "V6") in *address when given.
std::string peerText(int fd, std::string* address = nullptr);

}  // namespace ko_loop
