#include "tools/xn_serverList.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "kernel/ko_File.h"
#include "kernel/ko_dns.h"

namespace {

const char kBlanks[] = " \t\r";

std::string trimmed(std::string const& text) {
  size_t b = text.find_first_not_of(kBlanks);
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(kBlanks);
  return text.substr(b, e - b + 1);
}

}  // namespace

bool xn_readServersFile(std::string const& path, std::vector<std::string>* servers, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  // The vector may already hold servers from elsewhere, so an empty file is recognised by
  // comparing sizes, not by empty().
  size_t before = servers->size();
  std::string line;
  long lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    // Without a '#', find returns npos and substr keeps the whole line.
    std::string word = trimmed(line.substr(0, line.find('#')));
    if (word.empty()) continue;
    if (word.find_first_of(kBlanks) != std::string::npos) {
      *why = path + ":" + std::to_string(lineNo) + ": '" + word + "' is not one address";
      return false;
    }
    std::string bad;
    if (!xn_checkServerEntry(word, &bad)) {
      *why = path + ":" + std::to_string(lineNo) + ": " + bad;
      return false;
    }
    servers->push_back(word);
  }
  if (in.bad()) {
    *why = path + ": read error";
    return false;
  }
  if (servers->size() == before) {
    *why = path + ": no server address in it";
    return false;
  }
  return true;
}

std::vector<std::string> xn_splitServerList(std::string const& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string word = trimmed(text.substr(at, comma - at));
    if (!word.empty()) out.push_back(word);
    // Steps past the comma, or past the end after the last word, which ends the loop. Empty pieces
    // are dropped: "a, ,b," gives a and b.
    at = comma + 1;
  }
  return out;
}

namespace {

const char kTlsScheme[] = "tls://";

// The entry without its "tls://", and whether it had one.
std::string withoutTls(std::string const& entry, bool* tls) {
  *tls = entry.compare(0, sizeof kTlsScheme - 1, kTlsScheme) == 0;
  // sizeof counts the terminating null, hence the - 1: six characters are compared and removed.
  return *tls ? entry.substr(sizeof kTlsScheme - 1) : entry;
}

}  // namespace

namespace {

// A host as a resolver could take it: a name or IPv4 address of letters,
// digits, dots, dashes and underscores, or what stood in brackets (IPv6).
bool hostLooksRight(std::string const& host, bool bracketed) {
  if (host.empty()) return true;  // every interface, for a listener; the resolver's own for a client
  for (char c : host) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
              (bracketed && (c == ':' || c == '%'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool xn_isFleetEntry(std::string const& entry) {
  bool tls = false;
  return ko_isFleetText(withoutTls(entry, &tls));
}

bool xn_checkServerEntry(std::string const& entry, std::string* why) {
  bool tls = false;
  std::string text = withoutTls(entry, &tls);
  if (!ko_isFleetText(text)) {
    ku_str host;
    int port = 0;
    // 7300 is the port for an entry that names none. An empty host is refused here, although
    // hostLooksRight accepts one.
    if (ko_parseAddress(ku_str(text.c_str()), 7300, &host, &port) && !host.empty() &&
        hostLooksRight(host.str(), !text.empty() && text[0] == '[')) {
      return true;
    }
    *why = "'" + entry + "' is not an address (HOST:PORT, HOST or [V6ADDR]:PORT)";
    return false;
  }
  ko_fleetName fleet;
  if (ko_parseFleet(text, &fleet, why)) return true;
  if (tls) *why = kTlsScheme + *why;
  return false;
}

bool xn_expandServers(std::vector<std::string> const& entries, std::vector<std::string>* addresses, std::string* why) {
  // Collected apart from *addresses, which stays untouched if a later fleet fails to resolve.
  std::vector<std::string> out;
  for (std::string const& entry : entries) {
    bool tls = false;
    std::string text = withoutTls(entry, &tls);
    if (!ko_isFleetText(text)) {
      out.push_back(entry);
      continue;
    }
    std::vector<std::string> fleet;
    if (!ko_resolveFleet(text, &fleet, why)) {
      if (tls) *why = kTlsScheme + *why;
      return false;
    }
    for (std::string const& address : fleet) out.push_back(tls ? kTlsScheme + address : address);
  }
  *addresses = std::move(out);
  return true;
}
