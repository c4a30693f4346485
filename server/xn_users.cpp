/*
 * Turns the text of a users file into a map from name to entry and answers who may log in and
 * create what. load reads the file and passes its text to parse, which checks it line by line,
 * stops at the first bad one and replaces the map only when the whole text is good. The queries
 * all go through find and take no lock, so no load may run beside them.
 */
#include "server/xn_users.h"

#include <fnmatch.h>

#include <utility>

#include "kernel/ko_secretFile.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The fields of one line, up to a field that begins with '#'.
std::vector<std::string> fieldsOf(std::string const& line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    // '#' counts only where a field starts: "ann cert a#b # x" gives the fields ann, cert and a#b.
    if (i == line.size() || line[i] == '#') break;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool hasControl(std::string const& line) {
  for (char ch : line) {
    // Where char is signed, the bytes of a UTF-8 name from 0x80 up would be negative and pass for
    // control characters.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool xn_users::load(std::string const& path, std::string* why) {
  std::string text;
  if (!ko_readSecretFile(path, XN_USERS_FILE_LIMIT, &text, why)) return false;
  return parse(text, path, why);
}

bool xn_users::parse(std::string const& text, std::string const& source, std::string* why) {
  // Filled aside and moved into users_ at the end, so a failure on the last line still leaves the
  // earlier users in force.
  std::map<std::string, xn_userEntry> users;
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Must precede the control character check, which would refuse each line of a file with CRLF
    // endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto bad = [&](std::string const& reason) {
      *why = source + ":" + std::to_string(number) + ": " + reason;
      return false;
    };
    if (hasControl(line)) return bad("a control character");
    std::vector<std::string> fields = fieldsOf(line);
    if (fields.empty()) continue;
    xn_userEntry entry;
    entry.name = fields[0];
    entry.line = number;
    if (!ko_scramValidName(entry.name)) return bad("the name is not UTF-8 or longer than 512 bytes");
    if (fields.size() < 2)
      return bad("\"" + entry.name + "\" has no verifier (NAME VERIFIER PATTERN... or NAME cert PATTERN...)");
    if (fields[1] == "cert") {
      entry.byCertificate = true;
    } else {
      std::string reason;
      if (!ko_scramParseVerifier(fields[1], &entry.verifier, &reason)) return bad(reason);
    }
    // At least two fields exist here; with exactly two, the list is empty and mayCreate refuses
    // every name.
    entry.patterns.assign(fields.begin() + 2, fields.end());
    // One map serves both kinds, so a name cannot have a password entry and a "cert" entry.
    auto seen = users.find(entry.name);
    if (seen != users.end())
      return bad("\"" + entry.name + "\" is already on line " + std::to_string(seen->second.line));
    users.emplace(entry.name, std::move(entry));
  }
  users_ = std::move(users);
  return true;
}

// The pointer leads into users_ and is good until the next successful load or parse replaces the
// map.
const xn_userEntry* xn_users::find(std::string const& name) const {
  auto it = users_.find(name);
  return it == users_.end() ? nullptr : &it->second;
}

std::vector<const xn_userEntry*> xn_users::entries() const {
  std::vector<const xn_userEntry*> out;
  out.reserve(users_.size());
  for (auto const& u : users_) out.push_back(&u.second);
  return out;
}

std::optional<ko_scramVerifier> xn_users::verifier(std::string const& name) const {
  const xn_userEntry* e = find(name);
  if (!e || e->byCertificate) return std::nullopt;
  return e->verifier;
}

std::optional<std::string> xn_users::certificateUser(std::vector<std::string> const& certNames) const {
  std::optional<std::string> user;
  for (std::string const& n : certNames) {
    const xn_userEntry* e = find(n);
    // A name repeated in the certificate, say as CN and as alternative name, counts once: {"ann",
    // "ann"} gives ann, while {"ann", "bob"}, both "cert" entries, gives nothing.
    if (!e || !e->byCertificate || (user && *user == n)) continue;
    if (user) return std::nullopt;
    user = n;
  }
  return user;
}

bool xn_users::mayCreate(std::string const& user, std::string const& enumName) const {
  const xn_userEntry* e = find(user);
  // fnmatch reads a C string and would stop at an embedded NUL, judging just the part before it.
  if (!e || enumName.find('\0') != std::string::npos) return false;
  // With flags 0, '*' also matches '/' and a leading period.
  for (std::string const& p : e->patterns)
    if (::fnmatch(p.c_str(), enumName.c_str(), 0) == 0) return true;
  return false;
}

std::vector<std::string> xn_users::creatable(std::string const& user, std::vector<std::string> const& names) const {
  std::vector<std::string> out;
  for (std::string const& n : names)
    if (mayCreate(user, n)) out.push_back(n);
  return out;
}
