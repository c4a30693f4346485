// What kind of failure an error is, beside its text: code that must tell a
// time-out from a refusal reads the kind, never the words of the message,
// which stay free to change (and are a peer's own on the wire).
#pragma once

enum class ku_errKind : unsigned char {
  failed,           // nothing more specific: an enumerator or factory gave up, a name did not resolve
  protocol,         // the bytes the peer sent broke the exchange's rules
  badRequest,       // the peer says the bytes this side sent broke them (its error reply)
  timeout,          // a wait passed its bound
  disconnected,     // the peer closed, or the connection broke under the exchange
  refused,          // the peer declined: a handshake refused, a create its user may not make
  unauthenticated,  // authentication was required first, or it failed
  overloaded,       // a budget was spent
  unimplemented,    // the peer does not know the request (an extension it lacks)
  threw,            // a C++ exception escaped the code that served the request
};

// "failed", "protocol", "timeout", ...: the kind's name, for logs and tests.
const char* ku_errKindName(ku_errKind kind);
