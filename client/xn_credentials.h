// Credentials for the connections of a client: a user and a password that
// a server with users asks for (see docs/protocol.md, "Authentication on the
// wire").
//
//   xn_credentials who{"bob", password};
//   ko_File* f = xn_connectToService("db1:7300", who);   // null: raised why
//
//   xn_setCredentials("bob", password);    // every xn_connectToService(server) from now on
//
// After the kernel's handshake the client offers "scram-sha-256" (in the one
// offer of extensions, beside "packed" unless xn_setCompression(false)); when
// the server grants it, the client runs the exchange and checks the server's
// signature, so that only a holder of the user's verifier passes for the
// server. A server that does not know the offer ends the connection: the
// client connects again and goes on without authentication (such a server
// admits everyone). A server that grants no authentication is used as it
// is; should it then refuse requests, they fail with its text.
//
// The password stays in memory only: it is never logged, printed or sent.
#pragma once

#include <memory>
#include <string>

#include "kernel/ko_File.h"
#include "kernel/ko_tls.h"
#include "kernel/ku_str.h"

struct xn_credentials {
  std::string user;  // empty: no authentication
  std::string password;
  // Empty: a fresh random nonce. Set only to replay a recorded exchange.
  std::string clientNonce;
  // The bound on each answer of the negotiation and the exchange (negative: none).
  long timeoutUs = 10 * 1000 * 1000;
};

// A connection to the enumeration service on `server`, authenticated as
// credentials.user when it names one, with packed batches as
// xn_setCompression says (nothing is offered when neither is wanted). Null
// after raising an error that says why: the kernel's connect and handshake
// errors, "authentication failed for user 'bob' at HOST:PORT" (for a wrong
// password and an unknown user alike), or what broke during the exchange.
ko_File* xn_connectToService(ku_str const& server, xn_credentials const& credentials);
// The same, offering packed batches when `compress`, whatever the process's
// setting.
ko_File* xn_connectToService(ku_str const& server, xn_credentials const& credentials, bool compress);
// The same over TLS through `tls` (a context of ko_tlsClientContext), for
// this connection alone, whatever ko_setConnectTls set; a null context: plain
// TCP, but for a "tls://HOST:PORT" address, which trusts the system's CAs.
ko_File* xn_connectToService(ku_str const& server, xn_credentials const& credentials, bool compress,
                             std::shared_ptr<ko_tlsContext> const& tls);

// Packed batches ("packed" v1, docs/protocol.md): every connection made from
// now on in this process offers them right after the handshake, and walks
// packed where the server grants them (on, the default). A server that does
// not know the offer ends that connection; the client connects again and
// walks unpacked, as a client that offers nothing. Off: nothing is offered
// (but credentials), and the bytes are those of the base protocol. Thread-safe.
void xn_setCompression(bool on);
bool xn_compression();

// The credentials every xn_connectToService(server) uses from now on, in
// this process (an empty user: none, the default). Thread-safe.
void xn_setCredentials(std::string const& user, std::string const& password);
// The error text of a failed authentication, as raised.
std::string xn_authFailedText(std::string const& user, std::string const& server);
