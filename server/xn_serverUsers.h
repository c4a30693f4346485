// Who a server admits: the users file of xnserve --users (server/xn_users.h
// has its format). Without users (the default) a server admits everyone, and
// every request works as the protocol says; with users, a connection must
// authenticate first (docs/protocol.md, "Authentication on the wire") and
// may create only what its user's patterns allow.
#pragma once

#include <string>

// Reads the users file at `path` and serves by it, for the connections that
// open from now on. False, changing nothing, with the reason in *why: the
// file ("PATH: mode 0644 lets group or others in; ..."), a bad line
// ("PATH:LINE: reason"), or a file with no user in it.
bool xn_serveUsersFile(std::string const& path, std::string* why);
// Serves without users again (for the connections that open from now on).
void xn_serveWithoutUsers();
