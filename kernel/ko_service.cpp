// The registry of service functions, the announced service and its address.
#include "kernel/ko_service.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "kernel/ko_posix.h"
#include "kernel/ko_serviceState.h"
#include "kernel/ko_threadSafety.h"
#include "kernel/ku_err.h"

namespace {

// One lock guards all four fields. listener goes from null to a bound socket once and is not
// replaced or deleted afterwards, so the raw pointer that ko_serviceListener returns stays usable
// once the lock is released.
struct Registry {
  ko_mutex lock;
  std::vector<ko_service*> functions GUARDED_BY(lock);
  ku_str serviceName GUARDED_BY(lock);
  ku_str address GUARDED_BY(lock) = "127.0.0.1:7300";
  ko_listener* listener GUARDED_BY(lock) = nullptr;
};

// Never destroyed: service objects with static lifetime may unregister at exit
// after this file's statics would have gone.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Each limit is its own atomic, read without the registry lock; changing two of them is not one
// step for a reader. Times are in microseconds: 30L * 1000000L is 30 seconds.
std::atomic<long> idleLimitUs{30L * 1000000L};
std::atomic<long> requestLimitUs{60L * 1000000L};
std::atomic<long> handshakeTimeoutUs{10L * 1000000L};
std::atomic<int> maxConnections{10000};
std::atomic<int> maxConnectionsPerPeer{0};
std::atomic<long> idleTimeoutUs{0};
std::atomic<long> requestDeadlineUs{60L * 1000000L};
std::atomic<int> serveThreads{1};
std::atomic<int> maxRequestsInProgress{1024};
std::atomic<int> maxSlots{1024};

// The initialiser runs for its side effect, the ku_setTagTemplate calls. In "koListenError" the
// two %s stand for the address and the reason, the order in which ko_registerService streams them.
const bool templatesRegistered = [] {
  ku_setTagTemplate("koListenError", "Cannot listen on %s: %s");
  ku_setTagTemplate("koRequestsWaiting", "All %d request threads are busy: ready connections wait until one is free");
  ku_setTagTemplate("koServeException", "Connection closed: its service threw %s");
  return true;
}();

}  // namespace

ko_service::ko_service(ku_str const& functionName, ku_str const& functionVersion)
    : functionName_(functionName), functionVersion_(functionVersion) {}

// An object that was never registered, such as a ko_client, matches nothing here and leaves the
// list as it was.
ko_service::~ko_service() {
  Registry& r = registry();
  ko_lockGuard guard(r.lock);
  r.functions.erase(std::remove(r.functions.begin(), r.functions.end(), this), r.functions.end());
}

void ko_registerServFunc(ko_service* function) {
  if (!function) return;
  Registry& r = registry();
  ko_lockGuard guard(r.lock);
  // Registering the same pointer again does not move it to the end. With A then B under one name
  // and version, a second call for A leaves the list A, B, and lookups still give B.
  if (std::find(r.functions.begin(), r.functions.end(), function) == r.functions.end()) r.functions.push_back(function);
}

ko_funcLookup ko_findServFunc(ku_str const& name, ku_str const& version, ko_service** found) {
  Registry& r = registry();
  ko_lockGuard guard(r.lock);
  bool nameKnown = false;
  // Searching from the back makes the latest registration win. If only version "1" of a name is
  // listed, asking for "2" sets nameKnown and yields ko_funcNoSuchVersion; *found is written only
  // on a full match.
  for (auto it = r.functions.rbegin(); it != r.functions.rend(); ++it) {
    if ((*it)->ko_functionName() != name) continue;
    nameKnown = true;
    if ((*it)->ko_functionVersion() == version) {
      *found = *it;
      return ko_funcFound;
    }
  }
  return nameKnown ? ko_funcNoSuchVersion : ko_funcUnknown;
}

void ko_setServiceAddress(ku_str const& address) {
  Registry& r = registry();
  ko_lockGuard guard(r.lock);
  // Takes effect only if set before the listener exists, since ko_registerService does not read it
  // after that.
  r.address = address;
}

bool ko_registerService(ku_str const& name) {
  (void)templatesRegistered;
  Registry& r = registry();
  ku_str address;
  {
    ko_lockGuard guard(r.lock);
    // Stored before the listener check, so that a later call still renames the service.
    r.serviceName = name;
    if (r.listener) return true;
    address = r.address;
  }
  // The bind works on a copy of the address with the lock released, so other registry calls need
  // not wait for it. After a failure listener stays null, and the next call tries again.
  ku_str reason;
  ko_listener* bound = ko_listener::open(address, &reason);
  if (bound) {
    ko_lockGuard guard(r.lock);
    // Two first registrations at once: the earlier bind stays.
    if (r.listener)
      delete bound;
    else
      r.listener = bound;
    return true;
  }
  // No lock held: the raise may end in an exception, or call back into us.
  ku_err(0, 0).ku_raiseErr("koListenError") << address << reason;
  return false;
}

int ko_servicePort() {
  Registry& r = registry();
  ko_lockGuard guard(r.lock);
  return r.listener ? r.listener->port() : -1;
}

// Asks the socket itself, because r.address may have changed since the bind.
ku_str ko_serviceBoundAddress() {
  Registry& r = registry();
  ko_lockGuard guard(r.lock);
  return r.listener ? ko_localAddressText(r.listener->fd()) : ku_str();
}

ko_listener* ko_serviceListener() {
  Registry& r = registry();
  ko_lockGuard guard(r.lock);
  return r.listener;
}

ku_str ko_announcedServiceName() {
  Registry& r = registry();
  ko_lockGuard guard(r.lock);
  return r.serviceName;
}

// Stored unchanged, since a negative value means no limit.
void ko_setIdleLimit(long us) { idleLimitUs.store(us); }

long ko_idleLimitSetting() { return idleLimitUs.load(); }

void ko_setRequestLimit(long us) { requestLimitUs.store(us); }

long ko_requestLimitSetting() { return requestLimitUs.load(); }

// Zero and negative counts become 1.
void ko_setServeThreads(int n) { serveThreads.store(n < 1 ? 1 : n); }

int ko_serveThreads() { return serveThreads.load(); }

void ko_setMaxRequestsInProgress(int n) { maxRequestsInProgress.store(n < 1 ? 1 : n); }

int ko_maxRequestsInProgress() { return maxRequestsInProgress.load(); }

void ko_setMaxSlots(int n) { maxSlots.store(n < 1 ? 1 : n); }

int ko_maxSlots() { return maxSlots.load(); }

void ko_setHandshakeTimeout(long us) { handshakeTimeoutUs.store(us); }

long ko_handshakeTimeoutSetting() { return handshakeTimeoutUs.load(); }

void ko_setMaxConnections(int n) { maxConnections.store(n < 1 ? 1 : n); }

int ko_maxConnectionsSetting() { return maxConnections.load(); }

// Negative values become 0, which means no bound.
void ko_setMaxConnectionsPerPeer(int n) { maxConnectionsPerPeer.store(n < 0 ? 0 : n); }

int ko_maxConnectionsPerPeerSetting() { return maxConnectionsPerPeer.load(); }

void ko_setIdleTimeout(long us) { idleTimeoutUs.store(us < 0 ? 0 : us); }

long ko_idleTimeoutSetting() { return idleTimeoutUs.load(); }

void ko_setRequestDeadline(long us) { requestDeadlineUs.store(us); }

long ko_requestDeadlineSetting() { return requestDeadlineUs.load(); }

namespace {
// Guards serviceTls: set by a host before it serves, read as a run starts.
ko_mutex serviceTlsLock;
std::shared_ptr<ko_tlsContext> serviceTls GUARDED_BY(serviceTlsLock);
}  // namespace

void ko_setServiceTls(std::shared_ptr<ko_tlsContext> context) {
  ko_lockGuard guard(serviceTlsLock);
  serviceTls = std::move(context);
}

// The caller shares ownership, so a context in use outlives its replacement by ko_setServiceTls.
std::shared_ptr<ko_tlsContext> ko_serviceTls() {
  ko_lockGuard guard(serviceTlsLock);
  return serviceTls;
}
