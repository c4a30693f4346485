// The kind an error carries beside its text: who gives it (the raise, the
// tag), who reads it (sinks and handlers, while they run), and the kinds the
// kernel's connect gives its failures, whatever their words.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_service.h"
#include "kernel/ku_assert.h"
#include "kernel/ku_err.h"
#include "kernel/ku_errHdlr.h"
#include "tests/support/xn_bytes.h"

namespace {

using xnt::Bytes;

// Follows an error's kind from the raise to whoever reads it, and checks the kinds that failed
// connects report. The reporting tests install a sink or a handler, raise through ku_err or
// ku_msg, and call ku_reportKind() inside the callback, because outside a delivery it answers
// failed. The connect tests run against a listener on loopback and look at the one error that
// reaches the sink. Sinks and the connect time-out outlive the call that sets them, so the tests
// set them again when they are done.
struct Seen {
  std::string tag;
  std::string text;
  ku_errKind kind;
};

// The errors and messages that reach the sinks while it lives, with their kinds.
class KindCapture {
 public:
  KindCapture() {
    // The kind is not a parameter of the sink, so it has to be read here, during the delivery, and
    // stored beside the text.
    prevErrors_ = ku_setErrorSink([this](ku_msgProj, ku_str const& tag, ku_str const& text) {
      std::lock_guard<std::mutex> g(m_);
      errors_.push_back({tag.str(), text.str(), ku_reportKind()});
    });
    prevMessages_ = ku_setMessageSink([this](ku_msgProj, ku_str const& tag, ku_str const& text) {
      std::lock_guard<std::mutex> g(m_);
      messages_.push_back({tag.str(), text.str(), ku_reportKind()});
    });
  }
  // Puts the earlier sinks back before the members go: both lambdas hold this, and a report
  // arriving later would lock a destroyed mutex.
  ~KindCapture() {
    ku_setErrorSink(prevErrors_);
    ku_setMessageSink(prevMessages_);
  }
  // Returns a copy made under the lock, so a caller can index it while another thread still
  // reports.
  std::vector<Seen> errors() {
    std::lock_guard<std::mutex> g(m_);
    return errors_;
  }
  std::vector<Seen> messages() {
    std::lock_guard<std::mutex> g(m_);
    return messages_;
  }

 private:
  std::mutex m_;
  std::vector<Seen> errors_, messages_;
  ku_reportSink prevErrors_, prevMessages_;
};

TEST(KuErrKind, TheRaiseGivesTheKindElseTheTagElseFailed) {
  // Only this tag gets a kind and a template. kuKindTestPlain has neither, so its kind falls to
  // failed and its text is the tag, a colon and the value, as in "kuKindTestPlain: 1".
  ku_setTagKind("kuKindTestTimeout", ku_errKind::timeout);
  ku_setTagTemplate("kuKindTestTimeout", "waited %d s");
  const ku_err err(0, 8);
  const ku_msg msg(6, 8);
  struct Case {
    const char* what;
    std::function<void()> raise;
    ku_errKind kind;
    std::string text;
  } cases[] = {
      {"a tag without a kind", [&] { err.ku_raiseErr("kuKindTestPlain") << 1; }, ku_errKind::failed,
       "kuKindTestPlain: 1"},
      {"the tag's kind", [&] { err.ku_raiseErr("kuKindTestTimeout") << 2; }, ku_errKind::timeout, "waited 2 s"},
      {"the raise's kind over the tag's", [&] { err.ku_raiseErr("kuKindTestTimeout", ku_errKind::refused) << 3; },
       ku_errKind::refused, "waited 3 s"},
      {"a kind given for a plain tag", [&] { err.ku_raiseErr("kuKindTestPlain", ku_errKind::badRequest) << 4; },
       ku_errKind::badRequest, "kuKindTestPlain: 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so the count of one below belongs to this raise alone.
    KindCapture sinks;
    // No handler marks the error handled here, so the raise returns instead of throwing
    // PROTECTEXCEPTION.
    c.raise();
    ASSERT_EQ(sinks.errors().size(), 1u);
    EXPECT_EQ(ku_errKindName(sinks.errors()[0].kind), std::string(ku_errKindName(c.kind)));
    // The kind changes nothing of the text.
    EXPECT_EQ(sinks.errors()[0].text, c.text);
  }
  KindCapture sinks;
  // Messages follow the same precedence as errors: the first takes timeout from the call although
  // its tag has no kind, the second takes it from its tag.
  msg.ku_sendMsg("kuKindTestPlain", true, ku_errKind::timeout) << 5;
  msg.ku_sendMsg("kuKindTestTimeout", true) << 6;
  ASSERT_EQ(sinks.messages().size(), 2u);
  EXPECT_EQ(sinks.messages()[0].kind, ku_errKind::timeout);
  EXPECT_EQ(sinks.messages()[1].kind, ku_errKind::timeout);
  EXPECT_EQ(sinks.messages()[0].text, "kuKindTestPlain: 5");
}

TEST(KuErrKind, AHandlerReadsTheKindAndOnlyWhileItRuns) {
  EXPECT_EQ(ku_reportKind(), ku_errKind::failed) << "no report is being delivered";
  const ku_err err(0, 8);
  std::vector<ku_errKind> seen;
  {
    ku_conHdlrScope handler([&](ku_msgProj, ku_str const&, ku_str const&) {
      seen.push_back(ku_reportKind());
      // Marking the error handled is what makes the raise throw, as the EXPECT_THROW below needs.
      ku_sysErrors().ku_errHandled();
    });
    EXPECT_THROW(err.ku_raiseErr("kuKindTestPlain", ku_errKind::unauthenticated) << 1, PROTECTEXCEPTION);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], ku_errKind::unauthenticated);
  EXPECT_EQ(ku_reportKind(), ku_errKind::failed) << "the kind ends with the delivery, exception or not";
}

TEST(KuErrKind, AReportRaisedInsideASinkHasItsOwnKindAndTheOuterOneComesBack) {
  const ku_err err(0, 8);
  std::vector<std::pair<std::string, ku_errKind>> seen;
  ku_reportSink previous = ku_setErrorSink([&](ku_msgProj, ku_str const& tag, ku_str const&) {
    if (tag.str() == "kuKindTestOuter") {
      seen.push_back({"outer before", ku_reportKind()});
      // Enters this same sink again before the outer call has returned. The inner tag takes the
      // else branch, so the nesting stops there, and the entries come in the order outer before,
      // inner, outer after.
      err.ku_raiseErr("kuKindTestInner", ku_errKind::overloaded);
      seen.push_back({"outer after", ku_reportKind()});
    } else {
      seen.push_back({"inner", ku_reportKind()});
    }
  });
  err.ku_raiseErr("kuKindTestOuter", ku_errKind::disconnected);
  // The lambda refers to err and seen, so it must be uninstalled before they go out of scope.
  ku_setErrorSink(previous);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, ku_errKind::disconnected);
  EXPECT_EQ(seen[1].first, "inner");
  EXPECT_EQ(seen[1].second, ku_errKind::overloaded);
  // Had the inner delivery merely reset the kind, this would be failed; had it left its own
  // behind, overloaded.
  EXPECT_EQ(seen[2].second, ku_errKind::disconnected);
}

TEST(KuErrKind, EveryKindHasItsOwnName) {
  // The list is kept by hand: a new kind is checked only once it is added here.
  const ku_errKind all[] = {
      ku_errKind::failed,        ku_errKind::protocol, ku_errKind::badRequest,      ku_errKind::timeout,
      ku_errKind::disconnected,  ku_errKind::refused,  ku_errKind::unauthenticated, ku_errKind::overloaded,
      ku_errKind::unimplemented, ku_errKind::threw};
  std::vector<std::string> names;
  for (ku_errKind k : all) {
    std::string name = ku_errKindName(k);
    // Compares with the names gathered so far, so each pair is compared once: 45 comparisons for
    // ten kinds.
    for (std::string const& other : names) EXPECT_NE(name, other);
    names.push_back(name);
  }
}

// --- The kernel's connect ---

const long kPeerWaitUs = 20L * 1000 * 1000;

// A listener that plays the server end of one handshake: it reads the whole
// handshake, then writes `answer` (or nothing, and holds the connection
// until the client has given up, when `silent`).
class HandshakePeer {
 public:
  // Port 0 lets the system pick a free port. The listener is open before the thread starts, so
  // address() is valid at once and a client may connect before accept runs.
  HandshakePeer(std::string answer, bool silent) : listener_(ko_listener::open("127.0.0.1:0", nullptr)) {
    if (!listener_) return;
    thread_ = std::thread([this, answer, silent] {
      std::unique_ptr<ko_File> f(listener_->accept(kPeerWaitUs));
      if (!f) return;
      f->setIdleLimit(kPeerWaitUs);
      // Must match the arguments the test gives ko_connectToService, since its size decides how
      // much is read. Closing a socket with unread bytes can reset the connection and lose the
      // answer.
      std::string handshake = Bytes().str("svc").str("fn").str("1");
      std::string got(handshake.size(), '\0');
      if (!f->readBytes(&got[0], got.size())) return;
      if (silent) {
        // Until the client closes: its time-out, not ours, ends the exchange.
        char c;
        // Returns when the client closes, or after the 20 s idle limit if it never does.
        f->readBytes(&c, 1);
        return;
      }
      // For the peer that closes, answer is empty: nothing is sent, and the connection ends when f
      // is destroyed.
      f->writeBytes(answer.data(), answer.size());
      f->flush();
    });
  }
  ~HandshakePeer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_ ? listener_->port() : 0); }

 private:
  std::unique_ptr<ko_listener> listener_;
  std::thread thread_;
};

// The words differ from case to case ("Connection refused", "no answer
// within 200 ms", the server's own reason); the kind says what happened.
TEST(KuErrKind, TheConnectGivesEachFailureItsKind) {
  struct Case {
    const char* what;
    std::string answer;
    bool silent;
    std::string tag;
    ku_errKind kind;
  } cases[] = {
      {"a refused handshake", Bytes().s16(0).str("busy"), false, "koServiceRefused", ku_errKind::refused},
      {"a refusal without a reason", Bytes().s16(0).i32(-1), false, "koServiceRefused", ku_errKind::refused},
      {"an answer no handshake has", Bytes().s16(7), false, "koConnectError", ku_errKind::protocol},
      {"a peer that closes", std::string(), false, "koConnectError", ku_errKind::disconnected},
      {"a peer that never answers", std::string(), true, "koConnectError", ku_errKind::timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakePeer peer(c.answer, c.silent);
    KindCapture sinks;
    // Counted in microseconds: 200 ms keeps the silent case short and lies far below the peer's 20
    // s, so the client is the one to give up.
    ko_setConnectTimeout(200 * 1000);
    EXPECT_EQ(ko_connectToService(ku_str(peer.address()), "svc", "fn", "1"), nullptr);
    // Back to 10 s, so that later connects in this process do not run under the short limit.
    ko_setConnectTimeout(10L * 1000 * 1000);
    ASSERT_EQ(sinks.errors().size(), 1u);
    EXPECT_EQ(sinks.errors()[0].tag, c.tag) << sinks.errors()[0].text;
    EXPECT_EQ(std::string(ku_errKindName(sinks.errors()[0].kind)), ku_errKindName(c.kind)) << sinks.errors()[0].text;
  }
}

TEST(KuErrKind, APortNobodyListensOnIsRefused) {
  int port = 0;
  {
    // Opened only to learn a free port number; the end of the block closes it, so the connects
    // below find no listener there.
    std::unique_ptr<ko_listener> l(ko_listener::open("127.0.0.1:0", nullptr));
    ASSERT_TRUE(l);
    port = l->port();
  }
  std::string address = "127.0.0.1:" + std::to_string(port);
  ku_errKind kind = ku_errKind::failed;
  ku_str why;
  EXPECT_EQ(ko_File::connectTcp(ku_str(address), &why, &kind), nullptr);
  EXPECT_EQ(kind, ku_errKind::refused) << why.str();
  KindCapture sinks;
  // The same refusal one layer up: connectTcp hands the kind back through its argument, while this
  // call reports it to the sink.
  EXPECT_EQ(ko_connectToService(ku_str(address), "svc", "fn", "1"), nullptr);
  ASSERT_EQ(sinks.errors().size(), 1u);
  EXPECT_EQ(sinks.errors()[0].kind, ku_errKind::refused);
  // A name that does not resolve is no refusal.
  EXPECT_EQ(ko_File::connectTcp(ku_str("no-such-host.invalid:7300"), &why, &kind), nullptr);
  // kind still held refused from the first connect, so failed here shows that the call wrote it
  // anew.
  EXPECT_EQ(kind, ku_errKind::failed) << why.str();
}

}  // namespace
