// Assertions, fatal failures, and the sinks where unhandled reports end.
#pragma once

#include <functional>

#include "kernel/ku_err.h"

class ku_assertFacility {
 public:
  // Reports through the assertion hook and returns.
  void ku_assertFail(const char* text);
  void ku_assertFail(ku_str const& text) { ku_assertFail(text.c_str()); }
};
extern ku_assertFacility kuaf_g;

// Reports `text` on standard error and aborts the process.
[[noreturn]] void ku_errFail(const char* text);

typedef std::function<void(ku_str const& text)> ku_assertHook;
typedef std::function<void(ku_msgProj project, ku_str const& tag, ku_str const& text)> ku_reportSink;

// Each setter returns the previous one. Defaults write one line on standard error.
// An empty function restores the default.
ku_assertHook ku_setAssertHook(ku_assertHook hook);
ku_reportSink ku_setErrorSink(ku_reportSink sink);
ku_reportSink ku_setMessageSink(ku_reportSink sink);

// An assertion hook for a host that keeps a log: each assertion becomes the
// kernel log event "assertion" (field "text") at ko_logWarn, in the log's
// format and through its sink, held back per text when it repeats
// (ko_logLimited: the first at once, then at most one a second with the count
// held back). A host that sets no hook keeps the default line per assertion.
void ku_logAssertion(ku_str const& text);

// Kernel side: pass an unhandled error or a message to its sink.
void ku_sinkError(ku_msgProj project, ku_str const& tag, ku_str const& text);
void ku_sinkMessage(ku_msgProj project, ku_str const& tag, ku_str const& text);
