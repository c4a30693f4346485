// Extensions and authentication on the client side.
//
//   xn_credentials who{"bob", password};
//   ko_File* f = xn_connectToService("db1:7300", who);   // null: raised why
//
//   xn_setCredentials("bob", password);    // every xn_connectToService(server) from now on
//
// After the kernel's handshake the client offers the extensions it wants
// (XN_CLIENT_EXTENSIONS, see docs/protocol.md); when the server grants
// "scram-sha-256" it runs the exchange (XN_CLIENT_AUTHENTICATE) and checks
// the server's signature, so that only a holder of the user's verifier can
// pass for the server. A server that does not know the offer answers its
// unknown-request error and closes: the client connects again and goes on
// without authentication (such a server admits everyone). A server that
// grants no authentication is used as it is; should it then refuse requests,
// they fail with its text.
//
// The password stays in memory only: it is never logged, printed or sent.
#pragma once

#include <string>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ku_str.h"
#include "protocol/xn_extensions.h"

// --- The extension mechanism ---

enum xn_negotiateStatus {
  xn_negotiateGranted,      // the server answered with its grants; the stream goes on
  xn_negotiateUnsupported,  // the server has no extensions; it has ended the connection
  xn_negotiateFailed,       // no usable answer (see failure); the stream is fit only to be closed
};

struct xn_extensionAnswer {
  xn_negotiateStatus status = xn_negotiateFailed;
  std::vector<xn_extensionGrant> grants;  // xn_negotiateGranted only
  // Why it failed, in one line (the server's error text, "the server closed
  // the connection", "no answer within 2 s", "a protocol error: ...").
  std::string failure;
  int streamError = -1;  // the stream's errno when it broke, else -1

  // The grant of `name`, or null.
  const xn_extensionGrant* find(std::string const& name) const;
};

// Offers `offers` to the server at the other end of `stream` (a connection of
// the enumeration service between requests) and reads its answer within
// timeoutUs microseconds (negative: no limit). Raises nothing.
xn_extensionAnswer xn_negotiateExtensions(ko_File* stream, std::vector<xn_extensionOffer> const& offers,
                                          long timeoutUs);

// --- Authentication ---

struct xn_credentials {
  std::string user;  // empty: no authentication
  std::string password;
  // Empty: a fresh random nonce. Set only to replay a recorded exchange.
  std::string clientNonce;
  // The bound on each answer of the negotiation and the exchange (negative: none).
  long timeoutUs = 10 * 1000 * 1000;
};

enum xn_authStatus {
  xn_authOk,       // the server admitted the user and proved it holds the verifier
  xn_authRefused,  // the server refused the user or the password (it ends the connection)
  xn_authFailed,   // the stream broke, or the server's answer is not what SCRAM allows
};

struct xn_authResult {
  xn_authStatus status = xn_authFailed;
  std::string failure;  // one line, naming no secret
};

// Runs the SCRAM-SHA-256 exchange on `stream`, on which the server granted
// "scram-sha-256". Raises nothing.
xn_authResult xn_authenticate(ko_File* stream, xn_credentials const& credentials);

// A connection to the enumeration service on `server`, authenticated as
// credentials.user when it names one (nothing is offered otherwise). Null
// after raising an error that says why: the kernel's connect and handshake
// errors, "authentication failed for user 'bob' at HOST:PORT" (for a wrong
// password and an unknown user alike), or what broke during the exchange.
ko_File* xn_connectToService(ku_str const& server, xn_credentials const& credentials);

// The credentials every xn_connectToService(server) uses from now on, in
// this process (an empty user: none, the default). Thread-safe.
void xn_setCredentials(std::string const& user, std::string const& password);
// The error text of a failed authentication, as raised.
std::string xn_authFailedText(std::string const& user, std::string const& server);
