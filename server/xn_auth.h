// Internal to the server side: not installed with the public headers.
// Who may use the service: the users file the server admits by, and the
// extensions it grants a connection (protocol/xn_extensions.h).
//
// With no users set (the default) the service admits everyone and grants no
// authentication: every request works as the protocol says. With users, a
// connection must authenticate (SCRAM-SHA-256 over XN_CLIENT_AUTHENTICATE, or
// a TLS client certificate that a "cert" entry names) before any request but
// the extension offer and the exchange itself, and may create only what its
// user's patterns allow.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/xn_extensions.h"
#include "server/xn_users.h"

// What a connection authenticates against: taken when the connection opens
// and held by it, so that a change applies to later connections only.
struct xn_authConfig {
  std::shared_ptr<const xn_users> users;  // null: no authentication
  // The iteration count an unknown name is shown: the users' most common one.
  int decoyIterations = KO_SCRAM_DEFAULT_ITERATIONS;
  // Makes each exchange's server nonce; unset: a fresh random one. Only a
  // test that replays a recorded exchange sets it.
  std::function<std::string()> serverNonce;
};

// Sets the users of the service (null: none), for connections opened from now on.
// `serverNonce` as in xn_authConfig.
void xn_setServerUsers(std::shared_ptr<const xn_users> users, std::function<std::string()> serverNonce = {});
// The configuration new connections take (never null).
std::shared_ptr<const xn_authConfig> xn_currentAuthConfig();

// What a connection is, for the extensions it may be granted.
struct xn_grantContext {
  bool usersConfigured = false;
  bool authenticated = false;
  // The service grants packed batches (xn_serveCompression()).
  bool packing = false;
};

// The server's registry of extensions: of `offers`, those it grants, each at
// most once at the highest version offered that it speaks, in the order of
// the registry: "list" v2 or v1 always, "scram-sha-256" v1 while a connection of a
// server with users has not yet authenticated, "packed" v1 while the service
// packs (before authentication too: it shapes only batch replies, which a
// connection gets once it may walk), "parent-flow" v1 while the service's
// window is above 0.
std::vector<xn_extensionGrant> xn_grantExtensions(std::vector<xn_extensionOffer> const& offers,
                                                  xn_grantContext const& context);
