// C++ exceptions around kernel handlers: the handler scope leaves the stack as
// it found it however its body ends, and the text that names what was thrown.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/ku_err.h"
#include "kernel/ku_errHdlr.h"
#include "kernel/ku_exceptionText.h"

namespace xnt_exc {

// Checks how kernel handlers and C++ exceptions get along, and how a caught exception is put into
// words. The handler test pushes an outer handler, runs each body inside a ku_conHdlrScope,
// swallows whatever comes out, and then looks at the stack depth and at who receives the next
// error. Both handlers write to the log behind seen(), which is cleared between the steps. The
// text tests throw one value per case and compare ku_currentExceptionText() inside the catch
// block.
struct Custom : std::exception {
  const char* what() const noexcept override { return "custom failure"; }
};
// what() only repeats the type.
struct Named : std::exception {
  const char* what() const noexcept override { return "xnt_exc::Named"; }
};
struct Derived : std::runtime_error {
  Derived() : std::runtime_error("derived why") {}
};
struct Plain {
  int code = 3;
};

}  // namespace xnt_exc

namespace {

std::vector<std::string>& seen() {
  static thread_local std::vector<std::string> log;
  return log;
}

// Does not mark the error handled, so a raise that ends here returns to its caller; the raise
// after each case stands outside a try and relies on that.
void outerHandler(ku_msgProj, ku_str const&, ku_str const& text) { seen().push_back("outer: " + text.str()); }

// As the server's capture handler: records and marks the error handled.
void scopeHandler(ku_msgProj, ku_str const&, ku_str const& text) {
  seen().push_back("scope: " + text.str());
  // Without this mark the raise would return, and the cases that expect PROTECTEXCEPTION would run
  // straight on.
  ku_sysErrors().ku_errHandled();
}

void raiseScoped(const char* text) { ku_err(0, 8).ku_raiseErr("kuScopeTest") << text; }

class HandlerScope : public ::testing::Test {
 protected:
  void SetUp() override {
    ku_setTagTemplate("kuScopeTest", "%s");
    seen().clear();
    ku_sysErrors().ku_pushConHdlr(outerHandler);
  }
  // Empties the stack whatever its depth, so a failed case leaves no handler to the next test.
  void TearDown() override {
    while (ku_sysErrors().ku_depth() > 0) ku_sysErrors().ku_popHdlr();
  }
};

struct ScopeCase {
  const char* what;
  std::function<void()> body;        // runs inside the scope
  std::vector<std::string> handled;  // what the handlers saw inside
};

TEST_F(HandlerScope, LeavesTheStackAsItFoundItHoweverTheBodyEnds) {
  const ScopeCase cases[] = {
      {"normal exit", [] {}, {}},
      {"normal exit after an error the handler took",
       [] {
         try {
           raiseScoped("inside");
         } catch (PROTECTEXCEPTION&) {
         }
       },
       {"scope: inside"}},
      {"PROTECTEXCEPTION out of the scope (the kernel has popped)", [] { raiseScoped("leaves"); }, {"scope: leaves"}},
      {"foreign exception", [] { throw std::runtime_error("foreign"); }, {}},
      {"foreign exception after an error the handler took",
       [] {
         // After this error a scope that popped once more than it should would take the outer
         // handler too, and the depth would end at 0 instead of 1.
         try {
           raiseScoped("first");
         } catch (PROTECTEXCEPTION&) {
         }
         throw 7;
       },
       {"scope: first"}},
      {"inner scope ended by PROTECTEXCEPTION, then a return",
       [] {
         try {
           // Unwinding destroys inner before the catch block runs, so the second raise must reach
           // the enclosing scope's handler. That one throws as well, and the loop's catch takes
           // it.
           ku_conHdlrScope inner(scopeHandler);
           raiseScoped("inner");
         } catch (PROTECTEXCEPTION&) {
         }
         raiseScoped("outer scope still there");
       },
       {"scope: inner", "scope: outer scope still there"}},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    seen().clear();
    // Each case starts from the outer handler alone; a depth left wrong by the case before would
    // make the later numbers meaningless.
    ASSERT_EQ(ku_sysErrors().ku_depth(), 1);
    try {
      // Declared inside the try, so its destructor has run before the depth is checked below.
      ku_conHdlrScope scope(scopeHandler);
      EXPECT_EQ(ku_sysErrors().ku_depth(), 2);
      k.body();
    } catch (...) {
    }
    EXPECT_EQ(seen(), k.handled);
    EXPECT_EQ(ku_sysErrors().ku_depth(), 1);
    // The older handler is on top again, and only it: an error now reaches it.
    seen().clear();
    // The depth alone would not tell which handler was left; the "outer: " prefix does.
    raiseScoped("after");
    EXPECT_EQ(seen(), std::vector<std::string>{"outer: after"});
  }
}

struct TextCase {
  const char* what;
  std::function<void()> thrower;
  const char* text;
};

TEST(ExceptionText, NamesTheDynamicTypeAndTheReason) {
  // The expected text is the type, then a colon and what(), but the type alone when what() is
  // empty, repeats the type, or does not exist, as for the int 42.
  const TextCase cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "std::runtime_error: boom"},
      {"runtime_error without a reason", [] { throw std::runtime_error(""); }, "std::runtime_error"},
      {"bad_alloc, whose what() is its type", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"a std::exception of our own", [] { throw xnt_exc::Custom(); }, "xnt_exc::Custom: custom failure"},
      {"one whose what() repeats its type", [] { throw xnt_exc::Named(); }, "xnt_exc::Named"},
      {"the dynamic type, not the one caught", [] { throw xnt_exc::Derived(); }, "xnt_exc::Derived: derived why"},
      {"an int", [] { throw 42; }, "int"},
      {"a class of no std base", [] { throw xnt_exc::Plain(); }, "xnt_exc::Plain"},
      {"a C string", [] { throw "text"; }, "char const*"},
  };
  for (auto const& k : cases) {
    // Stays in place if a thrower returns normally, so that case fails with a readable text.
    std::string text = "(nothing thrown)";
    try {
      k.thrower();
    } catch (...) {
      text = ku_currentExceptionText().str();
    }
    EXPECT_EQ(text, k.text) << k.what;
  }
}

TEST(ExceptionText, OutsideACatchBlockSaysSo) {
  EXPECT_EQ(ku_currentExceptionText().str(), "no exception");
  // And in a nested try inside a handler, the one being handled.
  try {
    throw std::logic_error("outer");
  } catch (...) {
    try {
      // Entering a try block does not change which exception is being handled, so the outer one is
      // still named.
      EXPECT_EQ(ku_currentExceptionText().str(), "std::logic_error: outer");
    } catch (...) {
      ADD_FAILURE() << "the text itself threw";
    }
  }
}

}  // namespace
