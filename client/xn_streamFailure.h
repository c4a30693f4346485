// Internal to the client side: not installed with the public headers.
// Why an exchange of the client's own (the listing, the offer of extensions,
// authentication) could not go on, in one line for the user.
#pragma once

#include <string>

#include "kernel/ko_File.h"
#include "kernel/ku_errKind.h"

// From the stream's last error: "the server closed the connection", "no
// answer within 2 s", "interrupted", "the connection broke: ..."; a stream
// that is fine refused an item ("a protocol error: a text longer than
// allowed"). *error, when given, gets the errno value (ETIMEDOUT...).
std::string xn_streamFailure(ko_File* stream, long timeoutUs, int* error);
// The kind of that failure: protocol for a refused item, disconnected for a
// closed or broken connection, timeout, and failed for an interrupted wait.
ku_errKind xn_streamFailureKind(ko_File* stream);
