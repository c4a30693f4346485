/*
 * Turns a fleet's text into the list of server addresses to dial. The text is first parsed into a
 * kind, a name and a port without any lookup. A dns: name then goes straight to getaddrinfo, while
 * a srv: name is asked for its SRV records, which are decoded from the raw reply, put in order and
 * resolved target by target. Both ways end in address texts without duplicates, in an order that
 * depends on the answers' content and not on how the resolver happened to list them. A failure at
 * any step fails the whole call with a reason.
 */
#include "kernel/ko_dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include "kernel/ko_posix.h"

namespace {

const char kAddressesPrefix[] = "dns:";
const char kServicePrefix[] = "srv:";
// Both prefixes have this length, and startsWith and the parsing below cut by it; a prefix of
// another length would need its own.
const size_t kPrefixLength = 4;
const size_t kLongestName = 253;
// The largest DNS message (a reply over TCP): a truncated UDP answer is asked
// again over TCP by the resolver, and then fits here.
const int kLongestMessage = 65535;
const int kTypeSrv = 33;
const int kClassIn = 1;

bool startsWith(std::string const& text, const char* prefix) { return text.compare(0, kPrefixLength, prefix) == 0; }

// A fleet's servers are dialled: port 0 names none.
bool parsePort(std::string const& text, int* port) { return ko_parsePort(text, 1, port); }

// Reads a number in network order: the bytes 0x1C 0x84 give 7300. The caller has checked that two
// bytes are there.
unsigned get16(const unsigned char* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

// One address a name resolved to, comparable: IPv4 before IPv6, then the
// address's bytes (network order, so numeric order), then the IPv6 scope.
struct Address {
  int family = 0;
  // An IPv4 address fills only the first 4 bytes. The others must stay zero, since the comparison
  // takes in all 16.
  unsigned char bytes[16] = {};
  uint32_t scope = 0;

  bool operator<(Address const& o) const {
    int a = family == AF_INET ? 0 : 1;
    int b = o.family == AF_INET ? 0 : 1;
    if (a != b) return a < b;
    int c = std::memcmp(bytes, o.bytes, sizeof bytes);
    if (c != 0) return c < 0;
    return scope < o.scope;
  }
  bool operator==(Address const& o) const { return !(*this < o) && !(o < *this); }

  // The brackets keep the port's colon apart from those of an IPv6 address, and the scope goes
  // inside them: fe80::1 with scope 2 and port 7300 gives [fe80::1%2]:7300.
  std::string text(int port) const {
    char host[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, host, sizeof host);
    std::string out = host;
    if (family == AF_INET6) {
      if (scope != 0) out += "%" + std::to_string(scope);
      out = "[" + out + "]";
    }
    return out + ":" + std::to_string(port);
  }
};

struct AddrinfoDeleter {
  void operator()(struct addrinfo* list) const { freeaddrinfo(list); }
};

// The addresses of `name`, sorted and each once; false with the resolver's
// reason.
bool lookUpAddresses(std::string const& name, std::vector<Address>* out, std::string* why) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // One entry per address (without it, one per socket type).
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  // No service is passed, so the entries carry no useful port; text() adds the port later.
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    *why = "cannot resolve '" + name + "': " + (rc == EAI_SYSTEM ? ko_errnoText(errno) : gai_strerror(rc));
    return false;
  }
  std::unique_ptr<struct addrinfo, AddrinfoDeleter> list(found);
  out->clear();
  for (struct addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Address a;
    a.family = ai->ai_family;
    if (ai->ai_family == AF_INET) {
      auto* in = reinterpret_cast<struct sockaddr_in*>(ai->ai_addr);
      std::memcpy(a.bytes, &in->sin_addr, sizeof in->sin_addr);
    } else if (ai->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr);
      std::memcpy(a.bytes, &in6->sin6_addr, sizeof in6->sin6_addr);
      a.scope = in6->sin6_scope_id;
    } else {
      continue;
    }
    out->push_back(a);
  }
  std::sort(out->begin(), out->end());
  // std::unique drops only neighbours that are equal, so it relies on the sort just before.
  out->erase(std::unique(out->begin(), out->end()), out->end());
  if (out->empty()) {
    *why = "'" + name + "' has no address";
    return false;
  }
  return true;
}

std::string resolverFailure(int herr) {
  switch (herr) {
    case HOST_NOT_FOUND: return "no such name";
    case NO_DATA: return "the name has no SRV records";
    case TRY_AGAIN: return "no answer from the name server (it may come later)";
    case NO_RECOVERY: return "the name server failed or refused";
    default: return "the lookup failed";
  }
}

// The SRV records of `name`, through the system's resolver (resolv.conf read
// now, its search domains applied). The state is this call's own.
bool lookUpServiceRecords(std::string const& name, std::vector<ko_serviceRecord>* records, std::string* why) {
  struct __res_state state;
  // Zeroed because the failure path hands the state to res_nclose as well, which must not find
  // leftover stack bytes in it.
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) {
    *why = "cannot read the resolver's configuration";
    res_nclose(&state);
    return false;
  }
  std::vector<unsigned char> answer(kLongestMessage);
  int n = res_nsearch(&state, name.c_str(), kClassIn, kTypeSrv, answer.data(), static_cast<int>(answer.size()));
  // The error is taken from this call's own state, before the state is closed.
  int herr = state.res_h_errno;
  res_nclose(&state);
  if (n < 0) {
    *why = "no SRV records for '" + name + "': " + resolverFailure(herr);
    return false;
  }
  std::string bad;
  // The length is held to the buffer's size, so that a larger reported one cannot lead the parser
  // past its end.
  if (!ko_parseServiceAnswer(answer.data(), std::min<size_t>(static_cast<size_t>(n), answer.size()), records, &bad)) {
    *why = "the answer for '" + name + "' is unreadable: " + bad;
    return false;
  }
  // A reply can parse well and still hold no SRV record, for instance only a CNAME; that counts as
  // a failure too.
  if (records->empty()) {
    *why = "no SRV records for '" + name + "': " + resolverFailure(NO_DATA);
    return false;
  }
  return true;
}

// Keeps the first place of an address, because the order of the list carries the records'
// priority. The port is part of the text, so one host on two ports stays as two servers.
void addOnce(std::vector<std::string>* out, std::string const& address) {
  if (std::find(out->begin(), out->end(), address) == out->end()) out->push_back(address);
}

}  // namespace

bool ko_isFleetText(std::string const& text) {
  return startsWith(text, kAddressesPrefix) || startsWith(text, kServicePrefix);
}

bool ko_parseFleet(std::string const& text, ko_fleetName* fleet, std::string* why) {
  if (!ko_isFleetText(text)) {
    *why = "'" + text + "' is no fleet (dns:NAME[:PORT] or srv:NAME)";
    return false;
  }
  // Filled apart and copied out at the end: on failure *fleet is left as it was.
  ko_fleetName f;
  f.kind = startsWith(text, kServicePrefix) ? ko_fleetService : ko_fleetAddresses;
  const std::string prefix = text.substr(0, kPrefixLength);
  std::string rest = text.substr(kPrefixLength);
  // The first colon ends the name: dns:db:7400 gives db and 7400. In dns:fe80::1 the supposed port
  // is ":1", and the second colon in it gives away an IPv6 address.
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    if (f.kind == ko_fleetService) {
      *why = text + ": srv: takes no port (its records give the ports)";
      return false;
    }
    std::string port = rest.substr(colon + 1);
    rest.resize(colon);
    if (port.find(':') != std::string::npos) {
      *why = text + ": dns: takes a name, not an IPv6 address";
      return false;
    }
    if (!parsePort(port, &f.port)) {
      *why = text + ": the port '" + port + "' is not 1 to 65535";
      return false;
    }
  }
  if (rest.empty()) {
    *why = f.kind == ko_fleetService ? "srv: needs a name (srv:NAME)" : "dns: needs a name (dns:NAME or dns:NAME:PORT)";
    return false;
  }
  if (rest.size() > kLongestName) {
    *why = prefix + rest.substr(0, 20) + "...: the name is longer than " + std::to_string(kLongestName) + " characters";
    return false;
  }
  for (char c : rest) {
    // Unsigned, so that bytes from 0x80 up pass; where char is signed they would be negative,
    // compare below a blank and be refused.
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '[' || c == ']' || c == '/' || c == ',') {
      *why = text + ": '" + rest + "' is not a name";
      return false;
    }
  }
  f.name = rest;
  *fleet = f;
  return true;
}

// Walks the message with p, checking what is left before each read, since the counts and lengths
// in it are only the sender's word. On failure *records may hold those read before the bad one.
bool ko_parseServiceAnswer(const unsigned char* message, size_t length, std::vector<ko_serviceRecord>* records,
                           std::string* why) {
  records->clear();
  const size_t kHeader = 12;
  if (length < kHeader) {
    *why = "shorter than a header";
    return false;
  }
  const unsigned char* end = message + length;
  const unsigned char* p = message + kHeader;
  unsigned questions = get16(message + 4);
  unsigned answers = get16(message + 6);
  for (unsigned i = 0; i < questions; ++i) {
    int n = dn_skipname(p, end);
    // The 4 bytes after a question's name are its type and class.
    if (n < 0 || end - p < n + 4) {
      *why = "question " + std::to_string(i + 1) + " is cut short";
      return false;
    }
    p += n + 4;
  }
  for (unsigned i = 0; i < answers; ++i) {
    const std::string which = "answer " + std::to_string(i + 1);
    int n = dn_skipname(p, end);
    // After the name come 10 fixed bytes: type (2), class (2), time to live (4) and data length
    // (2), which is why the length is read at p + 8.
    if (n < 0 || end - p < n + 10) {
      *why = which + " is cut short";
      return false;
    }
    p += n;
    unsigned type = get16(p);
    unsigned klass = get16(p + 2);
    size_t dataLength = get16(p + 8);
    p += 10;
    if (static_cast<size_t>(end - p) < dataLength) {
      *why = which + ": its data is cut short";
      return false;
    }
    const unsigned char* data = p;
    // Moved on before the type is judged, so that a record passed over leaves p at the next one.
    p += dataLength;
    if (type != kTypeSrv || klass != kClassIn) continue;
    // Priority, weight and port take 6 bytes, and even the shortest name takes one more.
    if (dataLength < 7) {
      *why = which + ": an SRV record of " + std::to_string(dataLength) + " bytes";
      return false;
    }
    char target[NS_MAXDNAME];
    // The whole message is passed because a compressed name points back into it. The name must
    // fill the rest of the data exactly: with 8 bytes of data, a target that is just a 2-byte
    // pointer uses 8 - 6 = 2.
    int used = dn_expand(message, end, data + 6, target, sizeof target);
    if (used < 0 || static_cast<size_t>(used) != dataLength - 6) {
      *why = which + ": the target name does not decode";
      return false;
    }
    ko_serviceRecord r;
    r.priority = static_cast<int>(get16(data));
    r.weight = static_cast<int>(get16(data + 2));
    r.port = static_cast<int>(get16(data + 4));
    r.target = std::strcmp(target, ".") == 0 ? std::string() : std::string(target);  // "" too: the root
    records->push_back(r);
  }
  return true;
}

void ko_orderServiceRecords(std::vector<ko_serviceRecord>* records) {
  // The negated weight puts the heavier first: priority/weight pairs 10/5, 10/60 and 0/1 come out
  // as 0/1, 10/60, 10/5. Target and port settle ties, so the order of the reply does not show.
  std::stable_sort(records->begin(), records->end(), [](ko_serviceRecord const& a, ko_serviceRecord const& b) {
    return std::make_tuple(a.priority, -a.weight, a.target, a.port) <
           std::make_tuple(b.priority, -b.weight, b.target, b.port);
  });
}

bool ko_resolveFleet(std::string const& text, std::vector<std::string>* addresses, std::string* why) {
  ko_fleetName fleet;
  if (!ko_parseFleet(text, &fleet, why)) return false;
  // Gathered here and moved out only on success, so a failed call leaves *addresses untouched.
  std::vector<std::string> out;
  std::string reason;
  if (fleet.kind == ko_fleetAddresses) {
    std::vector<Address> found;
    if (!lookUpAddresses(fleet.name, &found, &reason)) {
      *why = text + ": " + reason;
      return false;
    }
    for (Address const& a : found) addOnce(&out, a.text(fleet.port));
    *addresses = std::move(out);
    return true;
  }
  std::vector<ko_serviceRecord> records;
  if (!lookUpServiceRecords(fleet.name, &records, &reason)) {
    *why = text + ": " + reason;
    return false;
  }
  ko_orderServiceRecords(&records);
  // RFC 2782: the target "." says the service is decidedly not offered
  // under this name; such a record names no server.
  records.erase(
      std::remove_if(records.begin(), records.end(), [](ko_serviceRecord const& r) { return r.target.empty(); }),
      records.end());
  // The lookup has already failed on an empty list, so none left here means that each record had
  // the root as its target.
  if (records.empty()) {
    *why = text + ": the records say the service is not offered (target '.')";
    return false;
  }
  // One bad record or unresolved target fails the call: a caller gets the whole fleet or a reason,
  // not a part of it.
  for (ko_serviceRecord const& r : records) {
    const std::string record = "target '" + r.target + "' (port " + std::to_string(r.port) + ")";
    if (r.port == 0) {
      *why = text + ": " + record + ": port 0 is no server's";
      return false;
    }
    std::vector<Address> found;
    if (!lookUpAddresses(r.target, &found, &reason)) {
      *why = text + ": " + record + ": " + reason;
      return false;
    }
    for (Address const& a : found) addOnce(&out, a.text(r.port));
  }
  *addresses = std::move(out);
  return true;
}
