// Fleets of servers named in DNS, as Kubernetes headless services and Consul
// publish them:
//
//   dns:NAME[:PORT]  every address NAME resolves to (its A and AAAA records),
//                    each with PORT (default 7300)
//   srv:NAME         the servers of NAME's SRV records (RFC 2782): each
//                    record's target, resolved to its addresses, with the
//                    record's port
//
// The lookups are the system resolver's (getaddrinfo; res_nsearch for SRV,
// so the search domains of resolv.conf apply), made anew at each call: a
// fleet that changed since the last call is seen as it is now.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum ko_fleetKind {
  ko_fleetAddresses,  // dns:NAME[:PORT]
  ko_fleetService,    // srv:NAME
};

struct ko_fleetName {
  ko_fleetKind kind = ko_fleetAddresses;
  std::string name;
  int port = 7300;  // dns: only; SRV records carry their own
};

// True when `text` is written as a fleet: it begins with "dns:" or "srv:".
bool ko_isFleetText(std::string const& text);

// Reads a fleet's text without looking anything up. False, with *why naming
// the text, when it is not a fleet or is malformed: no name, a name with
// blanks, brackets, slashes or commas in it, or longer than 253 characters,
// a port that is not 1 to 65535, or a port after srv:NAME (its records give
// the ports).
bool ko_parseFleet(std::string const& text, ko_fleetName* fleet, std::string* why);

// The addresses of the fleet `text` names, replacing *addresses: texts
// "A.B.C.D:PORT" and "[V6ADDR]:PORT" that ko_connectToService takes, each
// once, in a stable order. dns: gives its addresses sorted, IPv4 before
// IPv6, each family in numeric order. srv: takes its records by priority
// (lowest first), then weight (heaviest first), then target name and port,
// and gives each target's addresses, sorted, in turn.
// False, with *why naming the fleet (and the target that failed), when the
// text is malformed, a name does not resolve, a name has no address or no
// SRV record, the records say the service is not offered (their targets are
// all "."; such a record beside others is passed over), or one has port 0.
bool ko_resolveFleet(std::string const& text, std::vector<std::string>* addresses, std::string* why);

// One SRV record's data. A target of "" is the root: "not offered here".
struct ko_serviceRecord {
  int priority = 0;
  int weight = 0;
  int port = 0;
  std::string target;
};

// The SRV records (class IN) of the answer section of a DNS reply message,
// as res_search gives it; records of other types (a CNAME on the way) are
// passed over. False, with *why, when the message is cut short or a name in
// it does not decode.
bool ko_parseServiceAnswer(const unsigned char* message, size_t length, std::vector<ko_serviceRecord>* records,
                           std::string* why);

// Puts records in the order ko_resolveFleet takes them (see above). RFC 2782
// draws among the records of one priority at random, in proportion to their
// weights; a walk divided among the servers wants the same order each time,
// so the heaviest come first instead.
void ko_orderServiceRecords(std::vector<ko_serviceRecord>* records);
