// The connection log of a server host: one line per connection (when it
// closes, with what it asked), one per error reply, and, verbose, one when a
// connection opens and one per request.
//
// It is written from the kernel's event log (kernel/ko_log.h), which already
// numbers the connections, counts their requests and error replies, and
// hears of every request from the server side with its time and the text of
// its error reply. The log takes that event log's sink and threshold for
// itself: install it only where the events are not wanted as such.
#pragma once

#include <functional>
#include <string>

enum xn_logLevel { xn_logQuiet = 0, xn_logNormal = 1, xn_logVerbose = 2 };

typedef std::function<void(std::string const& line)> xn_logWriter;

// Turns the kernel's events into the lines of `level` for `writer`; at
// xn_logQuiet it leaves the event log alone. Call once, before the server
// loop runs.
void xn_installConnectionLog(xn_logLevel level, xn_logWriter writer);
