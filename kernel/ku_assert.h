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

// Kernel side: pass an unhandled error or a message to its sink.
void ku_sinkError(ku_msgProj project, ku_str const& tag, ku_str const& text);
void ku_sinkMessage(ku_msgProj project, ku_str const& tag, ku_str const& text);
