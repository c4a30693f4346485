#include "kernel/ku_errHdlr.h"

#include <utility>

void ku_errHdlr::ku_pushConHdlr(ku_conHdlrFn fn) { stack_.push_back(std::move(fn)); }

void ku_errHdlr::ku_popHdlr() {
  if (!stack_.empty()) stack_.pop_back();
}

void ku_errHdlr::ku_errHandled() { handled_ = true; }

bool ku_errHdlr::ku_deliver(ku_msgProj project, ku_str const& tag, ku_str const& text, bool* delivered) {
  if (stack_.empty()) {
    if (delivered) *delivered = false;
    return false;
  }
  if (delivered) *delivered = true;
  // The handler runs off the stack, so an error it raises itself goes to the
  // next older handler rather than back into it.
  ku_conHdlrFn handler = std::move(stack_.back());
  stack_.pop_back();
  bool outerHandled = handled_;
  handled_ = false;
  handler(project, tag, text);
  bool handled = handled_;
  handled_ = outerHandled;
  if (!handled) stack_.push_back(std::move(handler));
  return handled;
}

ku_errHdlr& ku_sysErrors() {
  static thread_local ku_errHdlr stack;
  return stack;
}

ku_conHdlrScope::ku_conHdlrScope(ku_conHdlrFn fn) : stack_(ku_sysErrors()), depth_(stack_.ku_depth()) {
  stack_.ku_pushConHdlr(std::move(fn));
}

ku_conHdlrScope::~ku_conHdlrScope() {
  while (stack_.ku_depth() > depth_) stack_.ku_popHdlr();
}
