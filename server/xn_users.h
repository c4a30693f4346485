// The users file: who may authenticate, how, and which enumerators each may
// create. One user a line, fields separated by spaces or tabs:
//
//   NAME VERIFIER PATTERN...   a password user; VERIFIER as xnpasswd prints it
//                              (SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>)
//   NAME cert PATTERN...       a TLS client certificate whose subject CN or one
//                              of whose subject alternative names is NAME
//
// Each PATTERN is a shell glob (fnmatch) of the enumerator names the user may
// create: "range*", "*"; a user with none may authenticate and create nothing.
// A field that begins with '#' starts a comment to the end of the line; blank
// lines are skipped. Each NAME appears once.
//
// The file holds verifiers, from which a password can be guessed offline:
// load() refuses it when its mode gives group or others any access (0600 or
// stricter, as for .pgpass).
//
// An xn_users is filled once by load() or parse() and then only read: its
// const members may be called from any number of threads at once. A load that
// fails leaves what the object held before.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/ko_scram.h"

struct xn_userEntry {
  std::string name;
  bool byCertificate = false;  // a "cert" entry: no verifier
  ko_scramVerifier verifier;
  std::vector<std::string> patterns;
  int line = 0;  // where it stands in its file
};

// The largest users file load() reads.
constexpr size_t XN_USERS_FILE_LIMIT = 4 << 20;

class xn_users {
 public:
  // Reads the file at `path`. False with the reason in *why: the file
  // ("PATH: mode 0644 lets group or others in; ...") or its first bad line
  // ("PATH:LINE: reason").
  bool load(std::string const& path, std::string* why);
  // The same over a text already read; `source` names it in the reasons.
  bool parse(std::string const& text, std::string const& source, std::string* why);

  // The verifier of a password user; nothing for an unknown name and for a
  // certificate user (who cannot log in by password). Fits
  // ko_scramServer::Lookup.
  std::optional<ko_scramVerifier> verifier(std::string const& name) const;
  // The certificate user that a client certificate stands for, given the
  // certificate's subject CN and subject alternative names: the "cert" entry
  // whose NAME equals one of them. Nothing when none does, and when several
  // entries do (a certificate that names two users stands for neither).
  std::optional<std::string> certificateUser(std::vector<std::string> const& certNames) const;

  // Whether `user` may create the enumerator `enumName`: one of its patterns
  // matches the name. False for an unknown user.
  bool mayCreate(std::string const& user, std::string const& enumName) const;
  // Of `names` (a listing), those `user` may create, in their order.
  std::vector<std::string> creatable(std::string const& user, std::vector<std::string> const& names) const;

  const xn_userEntry* find(std::string const& name) const;
  // Every entry, by name.
  std::vector<const xn_userEntry*> entries() const;
  size_t size() const { return users_.size(); }

 private:
  std::map<std::string, xn_userEntry> users_;
};
