// Internal to the library: not installed with the public headers.
// The kind of a server's error reply. The wire carries the reply's text
// alone (XN_REPLY_ERROR, then the string), so the client reads the kind from
// the openings the server side gives its texts, here and nowhere else.
#pragma once

#include <string>

#include "kernel/ku_errKind.h"

// Opens every text of a request that broke the protocol's rules
// ("Protocol error: XN_CLIENT_CREATE_ENUM", "Protocol error: Failed to read
// magic number initializing enumerator range", ...).
const char XN_PROTOCOL_ERROR_OPENING[] = "Protocol error";
// Opens the refusal of an authentication exchange (a wrong password and an
// unknown user alike): "authentication failed: e=invalid-proof".
const char XN_AUTH_FAILED_OPENING[] = "authentication failed: ";

// XN_UNKNOWN_REQUEST_TEXT: unimplemented; any other text with the opening
// XN_PROTOCOL_ERROR_OPENING: badRequest (the server could not read what this
// side sent; the reply itself was read well); XN_AUTH_REQUIRED_TEXT or a text with
// the opening XN_AUTH_FAILED_OPENING: unauthenticated; anything else (the
// text of the server's enumerator or factory, a budget): failed.
ku_errKind xn_errorReplyKind(std::string const& text);
