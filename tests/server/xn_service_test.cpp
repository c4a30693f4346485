// The registry, the error capture, the module-wide objects, and the parent
// proxy's walk over answers held in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_memFile.h"
#include "kernel/ku_assert.h"
#include "kernel/ku_err.h"
#include "kernel/ku_errHdlr.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_connect.h"
#include "server/xn_remoteParentEnum.h"
#include "server/xn_service.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"

using namespace xnt;

namespace {

// Collects assertion texts while it lives.
class AssertCapture {
 public:
  AssertCapture() {
    // The hook refers to this object, so it must be taken out before the object dies; the
    // destructor does so by putting back the hook that was set before. Nested captures therefore
    // have to end in reverse order.
    previous_ = ku_setAssertHook([this](ku_str const& text) { texts.push_back(text.str()); });
  }
  ~AssertCapture() { ku_setAssertHook(previous_); }
  std::vector<std::string> texts;

 private:
  ku_assertHook previous_;
};

// Fails with a reason. CreateByName gives the tag the template "because of %s", which makes the
// message "because of the reason".
xn_Enum* raisingFactory(ko_client*, xn_Enum*, ko_File*) {
  ku_err(0, 8).ku_raiseErr("xntServiceTag") << "the reason";
  return nullptr;
}
// Fails without raising, so there is no message to capture.
xn_Enum* silentNullFactory(ko_client*, xn_Enum*, ko_File*) { return nullptr; }
// Reads no parameters and needs no client, which lets the tests pass null for everything but the
// name. Its first cref is 1.
xn_Enum* rangeFactory(ko_client*, xn_Enum*, ko_File*) { return xn_cEnumDummy(nullptr, 1, 2); }

TEST(Service, FirstRegistrationCreatesTheOneService) {
  // The registry outlives a single test, so the tests in this process share it. Each uses names of
  // its own, and "nosuch" must stay unregistered.
  xn_RegisterServerEnum("xntSvcA", rangeFactory);
  xn_service* service = xn_theService;
  ASSERT_NE(service, nullptr);
  xn_RegisterServerEnum("xntSvcB", rangeFactory);
  // A later registration joins the existing service; replacing it would lose the names already
  // registered.
  EXPECT_EQ(xn_theService, service);
  EXPECT_EQ(service->ko_functionName().str(), "XnEnumerator");
  EXPECT_EQ(service->ko_functionVersion().str(), "4");
}

TEST(Service, SecondRegistrationOfANameFailsTheAssertion) {
  AssertCapture asserts;
  xn_RegisterServerEnum("xntSvcDup", rangeFactory);
  EXPECT_TRUE(asserts.texts.empty());
  // The second factory returns null on purpose: the create below gives an enumerator only if the
  // first factory was kept.
  xn_RegisterServerEnum("xntSvcDup", silentNullFactory);
  EXPECT_EQ(asserts.texts,
            (std::vector<std::string>{"xn_service::xn_registerEnumByName: enumerator already registered\n"}));
  // The first registration stands.
  xn_Enum* e = xn_theService->xn_createEnumByName(nullptr, nullptr, nullptr, "xntSvcDup");
  EXPECT_NE(e, nullptr);
  xn_kEnum(e);
  // Names differ by letter case: another name.
  xn_RegisterServerEnum("XNTSVCDUP", rangeFactory);
  EXPECT_EQ(asserts.texts.size(), 1u);
}

TEST(Service, CreateByName) {
  xn_RegisterServerEnum("xntSvcRaise", raisingFactory);
  xn_RegisterServerEnum("xntSvcNull", silentNullFactory);
  xn_RegisterServerEnum("xntSvcRange", rangeFactory);
  ku_setTagTemplate("xntServiceTag", "because of %s");
  // Each outcome below must bring the error stack back to this depth. A handler left behind by one
  // create would still be in place for later raises.
  int depth = ku_sysErrors().ku_depth();

  // A marker text, set again before each failing create, to tell the outcomes that write a message
  // from the one that does not.
  xn_errText = "untouched";
  EXPECT_EQ(xn_theService->xn_createEnumByName(nullptr, nullptr, nullptr, "nosuch"), nullptr);
  EXPECT_EQ(xn_errText.str(), "No enumerator named 'nosuch' is registered");

  xn_errText = "untouched";
  EXPECT_EQ(xn_theService->xn_createEnumByName(nullptr, nullptr, nullptr, "xntSvcRaise"), nullptr);
  // The message text, not the tag.
  EXPECT_EQ(xn_errText.str(), "because of the reason");
  EXPECT_EQ(ku_sysErrors().ku_depth(), depth);

  xn_errText = "untouched";
  EXPECT_EQ(xn_theService->xn_createEnumByName(nullptr, nullptr, nullptr, "xntSvcNull"), nullptr);
  // A null without a raise leaves the old text standing, so a caller that wants an empty reason
  // has to clear the text beforehand.
  EXPECT_EQ(xn_errText.str(), "untouched");
  EXPECT_EQ(ku_sysErrors().ku_depth(), depth);

  xn_Enum* e = xn_theService->xn_createEnumByName(nullptr, nullptr, nullptr, "xntSvcRange");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->first(), 1);
  xn_kEnum(e);
}

// Throws a standard exception rather than raising through the error handler, which takes a
// different path in the create.
xn_Enum* throwingFactory(ko_client*, xn_Enum*, ko_File*) { throw std::out_of_range("no such cref"); }

TEST(Service, FactoryThatThrowsIsReportedByName) {
  xn_RegisterServerEnum("xntSvcThrow", throwingFactory);
  int depth = ku_sysErrors().ku_depth();
  bool threw = false;
  xn_errText = "untouched";
  // The optional last argument tells a factory that threw from one that raised or returned null,
  // which the null result alone cannot do.
  EXPECT_EQ(xn_theService->xn_createEnumByName(nullptr, nullptr, nullptr, "xntSvcThrow", &threw), nullptr);
  EXPECT_TRUE(threw);
  // The text carries the registered name, the exception's type and its what().
  EXPECT_EQ(xn_errText.str(), "The factory of enumerator 'xntSvcThrow' threw std::out_of_range: no such cref");
  EXPECT_EQ(ku_sysErrors().ku_depth(), depth);
  // A factory that raises did not throw.
  xn_RegisterServerEnum("xntSvcRaise2", raisingFactory);
  // `threw` is still true from the create above, so the check below also proves that the call
  // resets it.
  EXPECT_EQ(xn_theService->xn_createEnumByName(nullptr, nullptr, nullptr, "xntSvcRaise2", &threw), nullptr);
  EXPECT_FALSE(threw);
  EXPECT_EQ(ku_sysErrors().ku_depth(), depth);
}

TEST(Service, RegistrationsWhileOtherThreadsLookUp) {
  xn_RegisterServerEnum("xntSvcLookedUp", rangeFactory);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  // The threads count failures instead of checking them, and the main thread compares the sum
  // after the join.
  std::atomic<int> misses{0};
  std::vector<std::thread> lookers;
  for (int t = 0; t < 4; ++t) {
    lookers.emplace_back([&] {
      bool counted = false;
      while (!stop.load()) {
        xn_Enum* e = xn_theService->xn_createEnumByName(nullptr, nullptr, nullptr, "xntSvcLookedUp");
        if (e == nullptr) ++misses;
        xn_kEnum(e);
        // Counts the thread once, after its first complete lookup. The registrations wait for all
        // four, so they are sure to overlap with running lookups.
        if (!counted) {
          counted = true;
          ++started;
        }
        // Under a serializing checker (valgrind) the registering thread must get its turns.
        std::this_thread::yield();
      }
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  // Enough names for the table to grow several times under the lookups.
  const int kNames = 500;
  for (int i = 0; i < kNames; ++i) xn_RegisterServerEnum(("xntSvcMany" + std::to_string(i)).c_str(), rangeFactory);
  // Must come before the joins, since the lookup loops end on nothing else.
  stop = true;
  for (auto& t : lookers) t.join();
  EXPECT_EQ(misses.load(), 0);
  // Samples six names, 0, 97, 194, 291, 388 and 485, to see that entries from different stages of
  // the growth are still found.
  for (int i = 0; i < kNames; i += 97) {
    std::string name = "xntSvcMany" + std::to_string(i);
    xn_Enum* e = xn_theService->xn_createEnumByName(nullptr, nullptr, nullptr, name.c_str());
    EXPECT_NE(e, nullptr) << i;
    xn_kEnum(e);
  }
}

TEST(Service, CaptureRecordsTheMessageAndEndsTheRaise) {
  ku_setTagTemplate("xntCaptureTag", "message %s");
  // No pop follows the raise. The failed-fetch test below does the same and pops its handler by
  // hand only when nothing was raised.
  ku_sysErrors().ku_pushConHdlr(xn_captureErr);
  bool thrown = false;
  try {
    ku_err(0, 8).ku_raiseErr("xntCaptureTag") << "x";
  } catch (PROTECTEXCEPTION&) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(xn_errText.str(), "message x");
}

TEST(Globals, PendingTextAndFormatterAreEachThreadsOwn) {
  xn_errText = "this thread's";
  // Leaves a text half built, still waiting for its %d, while the other thread builds a whole one.
  xn_fmt >> "left %d";
  std::string seenThere, builtThere;
  std::thread other([&] {
    seenThere = xn_errText.str();
    xn_errText = "the other thread's";
    builtThere = (xn_fmt >> "slot %d" << 4).ku_flushStr().str();
  });
  // The strings filled by the other thread may be read only after this join.
  other.join();
  // A new thread starts with an empty text, not with a copy of the one set here.
  EXPECT_EQ(seenThere, "");
  EXPECT_EQ(builtThere, "slot 4");
  EXPECT_EQ(xn_errText.str(), "this thread's");
  // The 7 completes the template begun above. With a shared formatter the other thread's "slot %d"
  // would have replaced it.
  EXPECT_EQ((xn_fmt << 7).ku_flushStr().str(), "left 7");
}

TEST(Globals, ValuesAndTagTexts) {
  EXPECT_EQ(xn_err.severity(), 0);
  EXPECT_EQ(xn_err.project(), 8);
  EXPECT_EQ(xn_msg.msgClass(), 6);
  EXPECT_EQ(xn_msg.project(), 8);
  EXPECT_EQ(xn_tagServerError.str(), "xnServerError");
  EXPECT_EQ(xn_tagProtocolError.str(), "xnProtocolError");
  EXPECT_EQ(xn_tagTimeoutError.str(), "xnTimeoutError");
  EXPECT_EQ(xn_tagInitError.str(), "xnInitError");
  EXPECT_EQ(xn_servicePrefix.str(), "qorD-");
  EXPECT_EQ(xn_funcName.str(), "XnEnumerator");
  EXPECT_EQ(xn_funcVersion.str(), "4");

  // The template of this tag passes its argument through unchanged, so the caller supplies the
  // whole sentence. The protocol and init tags below have fixed texts and take no argument.
  EXPECT_EQ(ku_formatReport("xnServerError", {"Enumerator slot 3 is out of range"}).str(),
            "Enumerator slot 3 is out of range");
  EXPECT_EQ(ku_formatReport("xnProtocolError", {}).str(), "Protocol error between client and server");
  EXPECT_EQ(ku_formatReport("xnTimeoutError", {ku_str(10)}).str(), "No reply from the server within 10 seconds");
  EXPECT_EQ(ku_formatReport("xnInitError", {}).str(), "The enumeration has already begun");
  EXPECT_EQ(ku_formatReport("xnBadParentCrefs", {"Sending -3 db_Crefs is not legal"}).str(),
            "Sending -3 db_Crefs is not legal");
}

// A proxy in slot 0 of a connection object whose stream is memory holding the
// client's answers.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy keeps working on this stream and connection, so both are members and live as long
    // as the test.
    proxy = new xn_remoteParentEnum(&stream, &connection);
    // The controller pairs a dummy enumerator with the proxy and takes ownership of the proxy. The
    // slot is 0, the one the parent answers below are addressed to.
    connection.slots.ku_put(0) = new xn_enumController(xn_cEnumDummy(nullptr, 1, 1), proxy);
  }
  // Counts the requests for 20 parent crefs found in the output. The size check makes sure that
  // nothing else was written: after four fetches the output must be exactly four requests long.
  int fetches() const {
    std::string one = parentRequest(20);
    int n = 0;
    for (size_t at = 0; (at = stream.output().find(one, at)) != std::string::npos; at += one.size()) ++n;
    EXPECT_EQ(stream.output().size(), static_cast<size_t>(n) * one.size());
    return n;
  }

  // Declared before the connection and so destroyed after it, because the proxy held in the
  // connection's slot points to this stream.
  ko_memFile stream;
  xn_connect connection{nullptr};
  xn_remoteParentEnum* proxy = nullptr;  // owned by the slot's controller
};

TEST_F(Proxy, ParentOf45) {
  // 45 crefs in batches of 20 take four answers: 20, 20, 5 and an empty one. The short batch does
  // not end the walk, so the fourth fetch is needed.
  stream.feed(parentAnswer(0, iota(1, 20)));
  stream.feed(parentAnswer(0, iota(21, 40)));
  stream.feed(parentAnswer(0, iota(41, 45)));
  stream.feed(parentAnswer(0, {}));
  std::vector<int> seen;
  ASSERT_EQ(proxy->first(), 1);
  EXPECT_EQ(fetches(), 1);
  do {
    seen.push_back(proxy->cref());
    // Standing on the last cref of a batch must not fetch yet; the second request goes out when
    // next() needs cref 21.
    if (seen.size() == 20) {
      EXPECT_EQ(fetches(), 1);
    }
  } while (proxy->next());
  EXPECT_EQ(seen, iota(1, 45));
  EXPECT_EQ(fetches(), 4);
  // The end is remembered. Another fetch would find no answer left in the stream and fail.
  EXPECT_EQ(proxy->next(), 0);
  EXPECT_EQ(proxy->cref(), 0);
  EXPECT_EQ(fetches(), 4);
}

TEST_F(Proxy, SecondFirstFetchesTheFollowingBatch) {
  stream.feed(parentAnswer(0, {1, 2, 3}));
  stream.feed(parentAnswer(0, {4, 5}));
  ASSERT_EQ(proxy->first(), 1);
  ASSERT_EQ(proxy->next(), 1);
  // first() does not rewind the parent. It drops the unread 3 and asks for another batch, so the
  // walk goes on at 4.
  ASSERT_EQ(proxy->first(), 1);
  EXPECT_EQ(proxy->cref(), 4);
  EXPECT_EQ(fetches(), 2);
}

TEST_F(Proxy, EmptyParent) {
  stream.feed(parentAnswer(0, {}));
  EXPECT_EQ(proxy->first(), 0);
  EXPECT_EQ(proxy->cref(), 0);
  // After the empty answer next() returns 0 without a second request.
  EXPECT_EQ(proxy->next(), 0);
  EXPECT_EQ(fetches(), 1);
}

TEST_F(Proxy, SkipIsTheEmptyVirtual) {
  AssertCapture asserts;
  // The proxy has no skip of its own: the call reports an assertion and finds nothing, so a parent
  // has to be walked with next().
  EXPECT_EQ(proxy->skipCref(3), 0);
  EXPECT_EQ(asserts.texts, (std::vector<std::string>{"xn: empty virtual."}));
  EXPECT_EQ(proxy->fragIndex(), -1);
  EXPECT_EQ(proxy->isBrowse(), 0);
  EXPECT_EQ(proxy->parent(), nullptr);
}

struct FailedFetch {
  const char* what;
  std::string answer;
  std::string text;
};

TEST_F(Proxy, FailedFetchRaisesBadParentCrefs) {
  // The place of the cut decides the text. An answer that ends before its count is a protocol
  // error of the parent answer, while one that promises three crefs and brings one counts as a
  // closed connection. A negative count arrives complete and is refused for its value.
  const FailedFetch cases[] = {
      {"no answer", "", "Protocol error or connection closed by client"},
      {"other code", Bytes().s16(XN_CLIENT_SKIP_TO_CREF), "Protocol error or connection closed by client"},
      {"answer cut short", Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(0), "Protocol error: XN_CLIENT_PARENT_CREFS"},
      {"crefs cut short", Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(0).i32(3).i32(1),
       "Protocol error or connection closed by client"},
      {"negative count", Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(0).i32(-1), "Sending -1 db_Crefs is not legal"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    // A new stream, connection and proxy for each case, so that the leftovers of one failure
    // cannot affect the next.
    ko_memFile s(k.answer);
    xn_connect conn(nullptr);
    xn_remoteParentEnum* p = new xn_remoteParentEnum(&s, &conn);
    conn.slots.ku_put(0) = new xn_enumController(xn_cEnumDummy(nullptr, 1, 1), p);
    std::string tag, message;
    // Notes what was raised and marks it as handled; the raise then leaves first() as the
    // exception caught below.
    ku_sysErrors().ku_pushConHdlr([&](ku_msgProj, ku_str const& t, ku_str const& m) {
      tag = t.str();
      message = m.str();
      ku_sysErrors().ku_errHandled();
    });
    bool thrown = false;
    try {
      p->first();
      // Reached only when first() returns, in which case the handler is still in place and has to
      // be removed here.
      ku_sysErrors().ku_popHdlr();
    } catch (PROTECTEXCEPTION&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(tag, "xnBadParentCrefs");
    EXPECT_EQ(message, k.text);
    // A failed fetch leaves the proxy without a current cref, the same state as after the end of
    // the parent.
    EXPECT_EQ(p->cref(), 0);
    // A refusal the protocol foresees leaves the stream in step.
    EXPECT_FALSE(conn.outOfStep);
  }
}

}  // namespace
