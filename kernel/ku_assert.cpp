/*
 * Sends assertions and unhandled reports to replaceable callbacks, with a line on standard error
 * when none is set. Three slots share one mutex: setters swap a slot under it, while reporting
 * calls copy the slot under it and run the copy once it is released. A callback may therefore
 * install another one or report again without deadlocking.
 */
#include "kernel/ku_assert.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "kernel/ko_log.h"

ku_assertFacility kuaf_g;

namespace {

// A function-local static is built on first use, so static constructors elsewhere can already
// install or report.
std::mutex& hookLock() {
  static std::mutex m;
  return m;
}

ku_assertHook& assertHook() {
  static ku_assertHook hook;
  return hook;
}

ku_reportSink& errorSink() {
  static ku_reportSink sink;
  return sink;
}

ku_reportSink& messageSink() {
  static ku_reportSink sink;
  return sink;
}

template <class Fn>
Fn swapUnderLock(Fn& slot, Fn next) {
  std::lock_guard<std::mutex> guard(hookLock());
  Fn previous = std::move(slot);
  slot = std::move(next);
  return previous;
}

// The copy keeps its target alive while it runs. A thread that copied the old callback may still
// be calling it after a setter has returned.
template <class Fn>
Fn copyUnderLock(const Fn& slot) {
  std::lock_guard<std::mutex> guard(hookLock());
  return slot;
}

void writeLine(const char* kind, ku_msgProj project, ku_str const& tag, ku_str const& text) {
  std::fprintf(stderr, "%s [%d] %s: %s\n", kind, project, tag.c_str(), text.c_str());
}

}  // namespace

void ku_assertFacility::ku_assertFail(const char* text) {
  ku_assertHook hook = copyUnderLock(assertHook());
  ku_str message(text);
  if (hook) {
    hook(message);
  } else {
    std::fprintf(stderr, "assertion failed: %s\n", message.c_str());
  }
}

void ku_logAssertion(ku_str const& text) {
  ko_logLimited(ko_logWarn, "assertion", text.str(), {ko_field("text", text.str())});
}

void ku_errFail(const char* text) {
  std::fprintf(stderr, "fatal: %s\n", text ? text : "");
  // abort() need not flush stdio buffers, so the line is pushed out first.
  std::fflush(stderr);
  std::abort();
}

ku_assertHook ku_setAssertHook(ku_assertHook hook) { return swapUnderLock(assertHook(), std::move(hook)); }

ku_reportSink ku_setErrorSink(ku_reportSink sink) { return swapUnderLock(errorSink(), std::move(sink)); }

ku_reportSink ku_setMessageSink(ku_reportSink sink) { return swapUnderLock(messageSink(), std::move(sink)); }

void ku_sinkError(ku_msgProj project, ku_str const& tag, ku_str const& text) {
  ku_reportSink sink = copyUnderLock(errorSink());
  if (sink) {
    sink(project, tag, text);
  } else {
    writeLine("error", project, tag, text);
  }
}

void ku_sinkMessage(ku_msgProj project, ku_str const& tag, ku_str const& text) {
  ku_reportSink sink = copyUnderLock(messageSink());
  if (sink) {
    sink(project, tag, text);
  } else {
    writeLine("message", project, tag, text);
  }
}
