// Where the servers of a walk come from: --server options, files of
// addresses (--servers-file), the XN_SERVERS environment variable; and the
// fleets named in DNS among them, expanded into their addresses at each walk.
#pragma once

#include <string>
#include <vector>

// The addresses of a servers file, in file order: one per line; blank lines
// and everything from a '#' to the end of its line are skipped. False, with
// *why naming the file (and the line), when it cannot be read, a line holds
// more than one word or a malformed fleet (xn_checkServerEntry), or it names
// no server at all.
bool xn_readServersFile(std::string const& path, std::vector<std::string>* servers, std::string* why);

// The addresses of a comma-separated list ("a:7301, b:7302"): blanks around
// each are dropped, empty entries skipped.
std::vector<std::string> xn_splitServerList(std::string const& text);

// The entry names a fleet (dns:..., srv:..., with or without tls://).
bool xn_isFleetEntry(std::string const& entry);
// Whether `entry` is a server entry as xnwalk takes it: an address
// (HOST:PORT, HOST, [V6ADDR]:PORT, a host of letters, digits, dots, dashes
// and underscores), or a fleet named in DNS (kernel/ko_dns.h),
// "dns:NAME[:PORT]" or "srv:NAME", alone or after "tls://". False, with *why
// naming the entry, for a malformed one; whether it resolves or answers is
// for connecting to tell.
bool xn_checkServerEntry(std::string const& entry, std::string* why);

// The addresses to walk: each address among `entries` as it is, each fleet's
// addresses (looked up now, in the order ko_resolveFleet gives) in its place,
// those of a "tls://" fleet each after "tls://". False, with *why naming the
// fleet, when one is malformed, does not resolve or gives no address;
// *addresses is then left as it was. `addresses` may be `&entries`.
bool xn_expandServers(std::vector<std::string> const& entries, std::vector<std::string>* addresses, std::string* why);
