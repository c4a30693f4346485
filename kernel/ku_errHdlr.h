// The per-thread stack of console error handlers.
#pragma once

#include <functional>
#include <vector>

#include "kernel/ku_err.h"

// (project, tag, message text)
typedef std::function<void(ku_msgProj, ku_str const&, ku_str const&)> ku_conHdlrFn;

class ku_errHdlr {
 public:
  // Routes every error raised on this thread until the matching pop to `fn`.
  void ku_pushConHdlr(ku_conHdlrFn fn);
  void ku_popHdlr();
  // Called by a handler: the raise in progress ends in PROTECTEXCEPTION and
  // the kernel pops that handler.
  void ku_errHandled();
  int ku_depth() const { return static_cast<int>(stack_.size()); }

  // Kernel side of a raise: true when a handler marked it handled (and was popped).
  // False when there is no handler; `delivered` tells whether one was called.
  bool ku_deliver(ku_msgProj project, ku_str const& tag, ku_str const& text, bool* delivered);

 private:
  std::vector<ku_conHdlrFn> stack_;
  bool handled_ = false;
};

// This thread's handler stack.
ku_errHdlr& ku_sysErrors();

// Pushes a console handler on this thread's stack for the life of the scope.
// When an error that the handler marked handled ends in PROTECTEXCEPTION, the
// kernel has already popped it; so the scope pops back to the depth the stack
// had before the push, never below it. Whatever leaves the scope (a return,
// PROTECTEXCEPTION, any other exception) thus leaves the stack as it found it.
class ku_conHdlrScope {
 public:
  explicit ku_conHdlrScope(ku_conHdlrFn fn);
  ~ku_conHdlrScope();
  ku_conHdlrScope(const ku_conHdlrScope&) = delete;
  ku_conHdlrScope& operator=(const ku_conHdlrScope&) = delete;

 private:
  ku_errHdlr& stack_;  // of the thread that made the scope
  int depth_;          // before the push
};
