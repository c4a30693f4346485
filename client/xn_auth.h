// Internal to the client side: not installed with the public headers.
// The extension mechanism and the SCRAM exchange on a client's connection
// (client/xn_credentials.h has the calls an application makes).
#pragma once

#include <string>
#include <vector>

#include "client/xn_credentials.h"
#include "kernel/ko_File.h"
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
  ku_errKind failureKind = ku_errKind::failed;  // of that failure
  int streamError = -1;                         // the stream's errno when it broke, else -1

  // The grant of `name`, or null.
  const xn_extensionGrant* find(std::string const& name) const;
};

// Offers `offers` to the server at the other end of `stream` (a connection of
// the enumeration service between requests) and reads its answer within
// timeoutUs microseconds (negative: no limit). Raises nothing.
xn_extensionAnswer xn_negotiateExtensions(ko_File* stream, std::vector<xn_extensionOffer> const& offers,
                                          long timeoutUs);

// --- Authentication ---

enum xn_authStatus {
  xn_authOk,       // the server admitted the user and proved it holds the verifier
  xn_authRefused,  // the server refused the user or the password (it ends the connection)
  xn_authFailed,   // the stream broke, or the server's answer is not what SCRAM allows
};

struct xn_authResult {
  xn_authStatus status = xn_authFailed;
  std::string failure;                          // one line, naming no secret
  ku_errKind failureKind = ku_errKind::failed;  // of that failure
};

// Runs the SCRAM-SHA-256 exchange on `stream`, on which the server granted
// "scram-sha-256". Raises nothing.
xn_authResult xn_authenticate(ko_File* stream, xn_credentials const& credentials);
