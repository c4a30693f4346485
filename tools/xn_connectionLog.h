// The connection log of a server host: one line per connection (when it
// closes, with what it asked), one per error reply, and, verbose, one when a
// connection opens and one per request.
//
// It works as a service function under the enumeration service's own name
// and version, registered after it: the kernel hands new connections to the
// latest registration, and this one passes each of them, request by request,
// to a connection object of the library. Register the factories first (the
// enumeration service exists from the first registration on).
#pragma once

#include <functional>
#include <string>

enum xn_logLevel { xn_logQuiet = 0, xn_logNormal = 1, xn_logVerbose = 2 };

typedef std::function<void(std::string const& line)> xn_logWriter;

// Puts the log in front of the enumeration service; false when no factory
// has been registered yet. Call once, before the server loop runs.
bool xn_installConnectionLog(xn_logLevel level, xn_logWriter writer);
