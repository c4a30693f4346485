// Error and message delivery: handlers, sinks, templates, PROTECTEXCEPTION.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kernel/ku_assert.h"
#include "kernel/ku_err.h"
#include "kernel/ku_errHdlr.h"

namespace {

// Raises errors and sends messages through the kernel and checks where a report ends up and with
// what text. An error goes to the newest handler on the raising thread's stack, or to the error
// sink when that stack is empty; a message goes to the message sink. The handlers note what they
// get in a per-thread log and SinkCapture notes what reaches the sinks, both as Seen records. The
// fixture empties the log and registers a template before a test and pops leftover handlers after
// it, because log and stack outlive a test.
struct Seen {
  ku_msgProj project;
  std::string tag;
  std::string text;
};

std::vector<Seen>& handlerLog() {
  static thread_local std::vector<Seen> log;
  return log;
}

// Returns without calling ku_errHandled(), so a raise it receives counts as unhandled and returns
// to its caller.
void recordingHandler(ku_msgProj project, ku_str const& tag, ku_str const& text) {
  handlerLog().push_back({project, tag.str(), text.str()});
}

// Writes the log entry before marking the error handled, so the text can still be checked once the
// raise has thrown.
void handlingHandler(ku_msgProj project, ku_str const& tag, ku_str const& text) {
  recordingHandler(project, tag, text);
  ku_sysErrors().ku_errHandled();
}

// Redirects the error and message sinks for one test.
class SinkCapture {
 public:
  // Both lambdas hold this, so the object must stay where it is while its sinks are installed; the
  // destructor puts the earlier sinks back.
  SinkCapture() {
    prevError_ = ku_setErrorSink([this](ku_msgProj p, ku_str const& tag, ku_str const& text) {
      errors.push_back({p, tag.str(), text.str()});
    });
    prevMessage_ = ku_setMessageSink([this](ku_msgProj p, ku_str const& tag, ku_str const& text) {
      messages.push_back({p, tag.str(), text.str()});
    });
  }
  ~SinkCapture() {
    ku_setErrorSink(prevError_);
    ku_setMessageSink(prevMessage_);
  }
  std::vector<Seen> errors, messages;

 private:
  ku_reportSink prevError_, prevMessage_;
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlerLog().clear();
    ku_setTagTemplate("kuTestSlot", "slot %d of %s");
  }
  void TearDown() override {
    while (ku_sysErrors().ku_depth() > 0) ku_sysErrors().ku_popHdlr();
  }
};

TEST_F(ReportTest, HandlerReceivesTemplateFilledWithOperands) {
  SinkCapture sinks;
  ku_err err(0, 8);
  ku_sysErrors().ku_pushConHdlr(recordingHandler);
  // The text is complete when the handler gets it, so delivery waits for the last operand but
  // comes before the pop on the next line.
  err.ku_raiseErr("kuTestSlot") << 3 << ku_str("range");
  ku_sysErrors().ku_popHdlr();
  ASSERT_EQ(handlerLog().size(), 1u);
  EXPECT_EQ(handlerLog()[0].project, 8);
  EXPECT_EQ(handlerLog()[0].tag, "kuTestSlot");
  EXPECT_EQ(handlerLog()[0].text, "slot 3 of range");
  EXPECT_TRUE(sinks.errors.empty());
}

TEST_F(ReportTest, HandledRaiseThrowsAndKernelPopsTheHandler) {
  ku_err err(0, 8);
  ku_sysErrors().ku_pushConHdlr(recordingHandler);  // outer, stays
  ku_sysErrors().ku_pushConHdlr(handlingHandler);
  bool thrown = false;
  try {
    err.ku_raiseErr("kuTestSlot") << 1 << ku_str("x");
  } catch (PROTECTEXCEPTION&) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  // Two were pushed and the throw has already removed handlingHandler, so a catch block must not
  // pop it again.
  EXPECT_EQ(ku_sysErrors().ku_depth(), 1);
  ASSERT_EQ(handlerLog().size(), 1u);
  EXPECT_EQ(handlerLog()[0].text, "slot 1 of x");
}

TEST_F(ReportTest, UnhandledRaiseReturnsAndKeepsTheHandler) {
  ku_err err(0, 8);
  ku_sysErrors().ku_pushConHdlr(recordingHandler);
  err.ku_raiseErr("kuTestSlot") << 1;  // returns: nobody called ku_errHandled()
  err.ku_raiseErr("kuTestSlot") << 2;
  EXPECT_EQ(ku_sysErrors().ku_depth(), 1);
  ASSERT_EQ(handlerLog().size(), 2u);
  EXPECT_EQ(handlerLog()[1].text, "slot 2 of ");
}

TEST_F(ReportTest, WithoutHandlerTheRaiseReturnsAndTheSinkGetsTheLine) {
  SinkCapture sinks;
  ku_err err(0, 8);
  err.ku_raiseErr("kuTestSlot") << 7 << ku_str("list");
  ASSERT_EQ(sinks.errors.size(), 1u);
  EXPECT_EQ(sinks.errors[0].tag, "kuTestSlot");
  EXPECT_EQ(sinks.errors[0].text, "slot 7 of list");
}

TEST_F(ReportTest, TagWithoutTemplateGivesTagThenOperands) {
  SinkCapture sinks;
  ku_err err(0, 8);
  err.ku_raiseErr("kuUnknownTag") << 1 << ku_str("two");
  err.ku_raiseErr("kuUnknownTag");
  ASSERT_EQ(sinks.errors.size(), 2u);
  // Operands come after a colon, parted by a space; with no operands the colon goes too, as the
  // second raise shows.
  EXPECT_EQ(sinks.errors[0].text, "kuUnknownTag: 1 two");
  EXPECT_EQ(sinks.errors[1].text, "kuUnknownTag");
}

TEST_F(ReportTest, MessagesGoToTheMessageSinkEvenUnderAHandler) {
  SinkCapture sinks;
  ku_msg msg(6, 8);
  ku_sysErrors().ku_pushConHdlr(handlingHandler);
  msg.ku_sendMsg("kuTestSlot", true) << 4 << ku_str("m");
  ku_sysErrors().ku_popHdlr();
  EXPECT_TRUE(handlerLog().empty());
  ASSERT_EQ(sinks.messages.size(), 1u);
  EXPECT_EQ(sinks.messages[0].text, "slot 4 of m");
}

TEST_F(ReportTest, HandlerStacksArePerThread) {
  ku_sysErrors().ku_pushConHdlr(handlingHandler);
  // Sinks, unlike handler stacks, are shared between threads: the capture made here receives what
  // the other thread raises.
  SinkCapture sinks;
  std::thread other([] {
    ku_err err(0, 8);
    err.ku_raiseErr("kuTestSlot") << 9;  // no handler on this thread: goes to the sink
  });
  other.join();
  EXPECT_EQ(sinks.errors.size(), 1u);
  EXPECT_TRUE(handlerLog().empty());
}

TEST_F(ReportTest, ErrorRaisedInsideAHandlerGoesToTheOlderOne) {
  ku_sysErrors().ku_pushConHdlr(recordingHandler);
  // While this handler runs, its own raise must skip it; delivered to itself again it would
  // recurse without end.
  ku_sysErrors().ku_pushConHdlr(
      [](ku_msgProj, ku_str const&, ku_str const&) { ku_err(0, 1).ku_raiseErr("kuNested") << 1; });
  ku_err(0, 8).ku_raiseErr("kuOuter");
  ASSERT_EQ(handlerLog().size(), 1u);
  EXPECT_EQ(handlerLog()[0].tag, "kuNested");
  EXPECT_EQ(ku_sysErrors().ku_depth(), 2);
}

TEST(AssertTest, HookReceivesTextAndTheCallReturns) {
  std::vector<std::string> seen;
  ku_assertHook prev = ku_setAssertHook([&](ku_str const& text) { seen.push_back(text.str()); });
  kuaf_g.ku_assertFail("xn: empty virtual.");
  ku_setAssertHook(prev);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "xn: empty virtual.");
}

// The call runs in a child process, so the abort does not end the test program; the second string
// is matched against its stderr.
TEST(AssertDeathTest, ErrFailAborts) { EXPECT_DEATH(ku_errFail("bounds violation"), "bounds violation"); }

}  // namespace

namespace {

// The subject of a report is the innermost open scope of the raising thread,
// seen by the sink while it runs; the text does not change, and another
// thread sees none.
TEST(ReportSubject, InnermostScopeOfTheThreadWhileTheSinkRuns) {
  std::vector<std::string> seen;
  // With no handler on this thread's stack the raises reach this sink, which notes the text and
  // the subject's server, or a dash when no scope is open.
  ku_reportSink previous = ku_setErrorSink([&](ku_msgProj, ku_str const&, ku_str const& text) {
    const ku_reportSubjectInfo* s = ku_reportSubject();
    seen.push_back(text.str() + "|" + (s != nullptr ? s->server.str() : std::string("-")));
  });
  ku_err err(0, 0);
  int outerObject = 0, innerObject = 0;
  err.ku_raiseErr("kuTestSubject") << 1;
  {
    ku_reportAbout outer(ku_str("host:1"), &outerObject);
    err.ku_raiseErr("kuTestSubject") << 2;
    {
      ku_reportAbout inner(ku_str("host:2"), &innerObject);
      EXPECT_EQ(ku_reportSubject()->about, &innerObject);
      err.ku_raiseErr("kuTestSubject") << 3;
      std::thread([] { EXPECT_EQ(ku_reportSubject(), nullptr); }).join();
    }
    EXPECT_EQ(ku_reportSubject()->about, &outerObject);
  }
  EXPECT_EQ(ku_reportSubject(), nullptr);
  ku_setErrorSink(previous);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"kuTestSubject: 1|-", "kuTestSubject: 2|host:1", "kuTestSubject: 3|host:2"}));
}

}  // namespace
