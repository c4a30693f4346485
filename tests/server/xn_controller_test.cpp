// The controller driven with local enumerators: which calls each fill makes,
// what the buffers hold, and how errors inside the served enumerator end.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/ko_memFile.h"
#include "kernel/ku_err.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_enumController.h"
#include "tests/support/xn_bytes.h"

using namespace xnt;

namespace {

const char* const kTag = "xntControllerError";

// Walks a list of crefs, counts its calls, logs its destruction, and raises
// on request.
class Scripted : public xn_Enum {
 public:
  explicit Scripted(std::vector<int> crefs, std::vector<std::string>* log = nullptr)
      : xn_Enum(nullptr, nullptr, nullptr), crefs_(std::move(crefs)), log_(log) {
    // The template is the bare text, so xn_errText holds exactly what is streamed into the error
    // and the tests can compare it whole.
    ku_setTagTemplate(kTag, "%s");
  }
  ~Scripted() override {
    if (log_) log_->push_back("served");
  }
  short first() override {
    ++firsts;
    pos_ = 0;
    return pos_ < count() ? 1 : 0;
  }
  // The position moves before the raise. After a failed next() the enumerator therefore already
  // stands on the new cref, and the following next() goes past it; the batches expected after an
  // error depend on this.
  short next() override {
    ++nexts;
    ++pos_;
    // Compared with the running count of calls, so the error comes once, at that call, and a retry
    // gets through.
    if (raiseAtNext == nexts) ku_err(0, 8).ku_raiseErr(kTag) << "next failed";
    return pos_ < count() ? 1 : 0;
  }
  int cref() override {
    ++crefCalls;
    if (raiseAtCref == crefCalls) ku_err(0, 8).ku_raiseErr(kTag) << "cref failed";
    return pos_ < count() ? crefs_[static_cast<size_t>(pos_)] : 0;
  }
  short skipCref(int target) override {
    // Moves forward only and stays where it is if the current cref already reaches the target.
    ++skips;
    if (raiseInSkip) ku_err(0, 8).ku_raiseErr(kTag) << "skip failed";
    while (pos_ < count() && crefs_[static_cast<size_t>(pos_)] < target) ++pos_;
    return pos_ < count() ? 1 : 0;
  }
  // Each hint goes through cref() and so adds to crefCalls and can raise as well. The different
  // offsets show a hint that landed in the wrong buffer.
  int fragIndex() override { return cref() + 1000; }
  int confIndex() override { return cref() + 2000; }
  int mapIndex() override { return cref() + 3000; }

  // Public because the tests keep the raw pointer and read the counts while the controller owns
  // the enumerator; the pointer is good as long as the controller lives.
  int firsts = 0, nexts = 0, crefCalls = 0, skips = 0;
  // The counters are raised before they are compared and so start at 1; -1 matches no call.
  int raiseAtNext = -1, raiseAtCref = -1;
  bool raiseInSkip = false;

 private:
  int count() const { return static_cast<int>(crefs_.size()); }
  std::vector<int> crefs_;
  int pos_ = 0;
  std::vector<std::string>* log_;
};

class LoggedProxy : public xn_Enum {
 public:
  explicit LoggedProxy(std::vector<std::string>* log) : xn_Enum(nullptr, nullptr, nullptr), log_(log) {}
  ~LoggedProxy() override { log_->push_back("proxy"); }

 private:
  std::vector<std::string>* log_;
};

// Takes batchCount entries, not bufCapacity: the buffer may be longer and hold values of an
// earlier batch behind them.
std::vector<int> batch(xn_enumController const& c) { return std::vector<int>(c.crefBuf, c.crefBuf + c.batchCount); }

TEST(Controller, TwelveCrefsAtFiveGiveFiveFiveTwoZero) {
  Scripted* e = new Scripted(iota(1, 12));
  xn_enumController c(e, nullptr);
  struct Step {
    std::vector<int> crefs;
    int nexts;
  };
  // The first batch gets cref 1 from first() and needs 4 calls of next(), the second needs 5. The
  // third needs 3: for 11, for 12, and the one that reports the end. After that hasMore is 0 and
  // next() is left alone, 12 calls in all.
  const Step steps[] = {{iota(1, 5), 4}, {iota(6, 10), 5}, {{11, 12}, 3}, {{}, 0}, {{}, 0}};
  int nextsBefore = 0;
  for (auto const& s : steps) {
    ASSERT_EQ(c.xn_fillBatch(5, 0), 1);
    EXPECT_EQ(batch(c), s.crefs);
    EXPECT_EQ(e->nexts - nextsBefore, s.nexts);
    nextsBefore = e->nexts;
  }
  EXPECT_EQ(e->firsts, 1);
  EXPECT_EQ(e->nexts, 12);
}

TEST(Controller, ExactlyWantedCrefsEndWithOneMoreNext) {
  Scripted* e = new Scripted(iota(1, 5));
  xn_enumController c(e, nullptr);
  ASSERT_EQ(c.xn_fillBatch(5, 0), 1);
  EXPECT_EQ(batch(c), iota(1, 5));
  // The fill stops at the wanted count without looking ahead, so the end is not known yet. The
  // next fill makes the one call that finds it, 4 + 1 = 5, and returns an empty batch, which is a
  // success.
  EXPECT_NE(c.hasMore, 0);
  ASSERT_EQ(c.xn_fillBatch(5, 0), 1);
  EXPECT_EQ(c.batchCount, 0);
  EXPECT_EQ(e->nexts, 5);
}

TEST(Controller, EmptyEnumeratorIsStartedOnceAndThenLeftAlone) {
  Scripted* e = new Scripted({});
  xn_enumController c(e, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.xn_fillBatch(20, 0), 1);
    EXPECT_EQ(c.batchCount, 0);
  }
  // An empty batch must still count as started; otherwise each further request would call first()
  // again.
  EXPECT_EQ(e->firsts, 1);
  EXPECT_EQ(e->nexts, 0);
}

TEST(Controller, FillForZeroCallsNothing) {
  Scripted* e = new Scripted(iota(1, 3));
  xn_enumController c(e, nullptr);
  ASSERT_EQ(c.xn_fillBatch(0, 1), 1);
  EXPECT_EQ(c.batchCount, 0);
  // A fill for nothing leaves the start pending, so the next fill still begins with first() and
  // loses no cref.
  EXPECT_EQ(c.firstPending, 1);
  EXPECT_EQ(e->firsts + e->nexts + e->crefCalls, 0);
  ASSERT_EQ(c.xn_fillBatch(2, 0), 1);
  EXPECT_EQ(batch(c), (std::vector<int>{1, 2}));
}

TEST(Controller, BuffersGrowWithTheCrefsNotWithTheWantedCount) {
  Scripted* e = new Scripted(iota(1, 1000));
  xn_enumController c(e, nullptr);
  ASSERT_EQ(c.xn_fillBatch(20, 0), 1);
  EXPECT_EQ(c.bufCapacity, 20);
  ASSERT_EQ(c.xn_fillBatch(50, 0), 1);
  EXPECT_EQ(c.bufCapacity, 50);
  ASSERT_EQ(c.xn_fillBatch(20, 0), 1);
  // The capacity does not shrink for a smaller batch. 20 + 50 crefs are gone by now, so this batch
  // begins at 71.
  EXPECT_EQ(c.bufCapacity, 50);
  EXPECT_EQ(batch(c), iota(71, 90));
  // A huge count costs what the enumerator yields (910 crefs), no more than double.
  ASSERT_EQ(c.xn_fillBatch(0x7fffffff, 1), 1);
  EXPECT_EQ(batch(c), iota(91, 1000));
  EXPECT_GE(c.bufCapacity, 910);
  EXPECT_LT(c.bufCapacity, 2 * 910);
}

TEST(Controller, NoBatchIsLongerThanTheServerLimit) {
  Scripted* e = new Scripted(iota(1, XN_MAX_BATCH_CREFS + 10));
  xn_enumController c(e, nullptr);
  ASSERT_EQ(c.xn_fillBatch(0x7fffffff, 0), 1);
  EXPECT_EQ(c.batchCount, XN_MAX_BATCH_CREFS);
  // The limit holds for the buffers too: growth has to stop at it rather than overshoot on the
  // last step.
  EXPECT_LE(c.bufCapacity, XN_MAX_BATCH_CREFS);
  // The rest follows in the next batch: nothing is lost at the limit.
  ASSERT_EQ(c.xn_fillBatch(0x7fffffff, 0), 1);
  EXPECT_EQ(batch(c), iota(XN_MAX_BATCH_CREFS + 1, XN_MAX_BATCH_CREFS + 10));
}

TEST(Controller, HintBatchAfterPlainGrowthStaysInsideItsBuffers) {
  Scripted* e = new Scripted(iota(1, 300));
  xn_enumController c(e, nullptr);
  ASSERT_EQ(c.xn_fillBatch(100, 0), 1);
  // The plain fill has already raised the capacity to 100 without needing hint buffers. A hint
  // fill of 60 fits that capacity, yet its three hint buffers must have room before anything is
  // written to them.
  ASSERT_EQ(c.xn_fillBatch(60, 1), 1);
  ASSERT_EQ(c.batchCount, 60);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(c.fragBuf[i], c.crefBuf[i] + 1000);
    EXPECT_EQ(c.confBuf[i], c.crefBuf[i] + 2000);
    EXPECT_EQ(c.mapBuf[i], c.crefBuf[i] + 3000);
  }
  ASSERT_EQ(c.xn_fillBatch(100, 1), 1);
  EXPECT_EQ(c.batchCount, 100);
  // 100 + 60 + 100 crefs have been handed out, so the last one of this batch is 260.
  EXPECT_EQ(c.mapBuf[99], 260 + 3000);
}

TEST(Controller, WrittenBatchLayout) {
  xn_enumController c(new Scripted({7, 8}), nullptr);
  ASSERT_EQ(c.xn_fillBatch(5, 1), 1);
  ko_memFile out;
  // The layout is status, count, then four whole arrays: crefs and the three hints, not grouped by
  // cref. Two crefs make 2 + 4 + 4 * 2 * 4 = 38 bytes.
  c.xn_writeBatch(&out, 1);
  EXPECT_EQ(hex(out.output()),
            hex(Bytes().s16(1).i32(2).ints({7, 8}).ints({1007, 1008}).ints({2007, 2008}).ints({3007, 3008})));
  out.clearOutput();
  ASSERT_EQ(c.xn_fillBatch(5, 1), 1);
  c.xn_writeBatch(&out, 1);
  // With no crefs the hint arrays vanish as well, and the reply is just the status and a count of
  // 0.
  EXPECT_EQ(hex(out.output()), hex(Bytes().s16(1).i32(0)));
}

TEST(Controller, ErrorInCrefOfTheThirdCrefFailsTheFill) {
  Scripted* e = new Scripted(iota(1, 10));
  e->raiseAtCref = 3;
  xn_enumController c(e, nullptr);
  EXPECT_EQ(c.xn_fillBatch(5, 0), 0);
  EXPECT_EQ(xn_errText.str(), "cref failed");
  // Crefs 1 and 2 were recorded before the third call raised, and the count says so even though
  // the fill failed.
  EXPECT_EQ(c.batchCount, 2);
  // The slot goes on: next() moves on from the cref whose recording failed.
  EXPECT_EQ(c.xn_fillBatch(5, 0), 1);
  // A fill that succeeds has to clear the text of the earlier failure, or the slot would seem to
  // fail again.
  EXPECT_TRUE(xn_errText.empty());
  EXPECT_EQ(batch(c), iota(4, 8));
}

// In a hint batch each cref is recorded with four calls of cref() (its own
// and one in each hint): an error in any of the third cref's counts the two
// before it, as cref by cref.
TEST(Controller, ErrorWhileRecordingTheThirdCrefOfAHintBatch) {
  // Calls 1 to 4 belong to cref 1, 5 to 8 to cref 2 and 9 to 12 to cref 3. So 9 fails in the cref
  // itself, 10 in its first hint and 12 in its last, and a cref with part of its hints must not be
  // counted.
  for (int at : {9, 10, 12}) {
    SCOPED_TRACE(at);
    Scripted* e = new Scripted(iota(1, 10));
    e->raiseAtCref = at;
    xn_enumController c(e, nullptr);
    EXPECT_EQ(c.xn_fillBatch(5, 1), 0);
    EXPECT_EQ(xn_errText.str(), "cref failed");
    EXPECT_EQ(c.batchCount, 2);
    ASSERT_EQ(c.xn_fillBatch(5, 1), 1);
    EXPECT_EQ(batch(c), iota(4, 8));
    EXPECT_EQ(c.mapBuf[4], 8 + 3000);
  }
}

TEST(Controller, ErrorInFirstLeavesTheStartPending) {
  Scripted* e = new Scripted(iota(1, 3));
  // The raise comes from reading the first cref, after first() itself has returned.
  e->raiseAtCref = 1;
  xn_enumController c(e, nullptr);
  EXPECT_EQ(c.xn_fillBatch(5, 0), 0);
  // The start counts as done once the first cref is recorded. Since it was not, the next fill
  // calls first() again and the batch begins at 1 with nothing lost, unlike an error later in the
  // walk.
  EXPECT_EQ(c.firstPending, 1);
  EXPECT_EQ(c.xn_fillBatch(5, 0), 1);
  EXPECT_EQ(batch(c), iota(1, 3));
  EXPECT_EQ(e->firsts, 2);
}

TEST(Controller, ErrorInNextKeepsHasMore) {
  Scripted* e = new Scripted(iota(1, 6));
  e->raiseAtNext = 2;
  xn_enumController c(e, nullptr);
  EXPECT_EQ(c.xn_fillBatch(5, 0), 0);
  EXPECT_EQ(xn_errText.str(), "next failed");
  // If the error cleared hasMore, the next fill would return an empty batch and the client would
  // take it for the end of the walk.
  EXPECT_NE(c.hasMore, 0);
  EXPECT_EQ(c.xn_fillBatch(5, 0), 1);
  // The second next() had moved to cref 3 when it raised; the retry moves on to 4, so 3 is in
  // neither batch.
  EXPECT_EQ(batch(c), iota(4, 6));
}

TEST(Controller, SkipResults) {
  Scripted* e = new Scripted({2, 4, 6});
  xn_enumController c(e, nullptr);
  ASSERT_EQ(c.xn_fillBatch(1, 0), 1);
  EXPECT_EQ(c.xn_skip(9), 0);
  // A skip that finds nothing and a skip that fails both return 0; the error text is what tells
  // them apart.
  EXPECT_TRUE(xn_errText.empty());
  e->raiseInSkip = true;
  EXPECT_EQ(c.xn_skip(1), 0);
  EXPECT_EQ(xn_errText.str(), "skip failed");
}

TEST(Controller, BatchAfterAFoundSkipBeginsOnTheFoundCref) {
  Scripted* e = new Scripted({2, 4, 6, 8, 10});
  xn_enumController c(e, nullptr);
  ASSERT_EQ(c.xn_fillBatch(1, 0), 1);
  EXPECT_EQ(batch(c), (std::vector<int>{2}));
  EXPECT_EQ(c.xn_skip(5), 1);
  ASSERT_EQ(c.xn_fillBatch(2, 0), 1);
  // The skip stands on 6, which has not been handed out, so this batch must record the current
  // cref before calling next(). The one after it begins with next() again and gets 10.
  EXPECT_EQ(batch(c), (std::vector<int>{6, 8}));
  ASSERT_EQ(c.xn_fillBatch(2, 0), 1);
  EXPECT_EQ(batch(c), (std::vector<int>{10}));
}

TEST(Controller, SkipBeforeTheFirstBatchStartsTheEnumeratorItself) {
  Scripted* e = new Scripted({2, 4, 6, 8});
  xn_enumController c(e, nullptr);
  EXPECT_EQ(c.xn_skip(3), 1);
  EXPECT_EQ(e->firsts, 1);
  // The skip has used up the pending start. Were it still pending, the next fill would call
  // first() and go back to 2.
  EXPECT_EQ(c.firstPending, 0);
  ASSERT_EQ(c.xn_fillBatch(20, 0), 1);
  EXPECT_EQ(batch(c), (std::vector<int>{4, 6, 8}));
  EXPECT_EQ(e->firsts, 1);
  // On an empty enumerator the skip finds nothing, and skipCref is not called.
  Scripted* empty = new Scripted({});
  xn_enumController d(empty, nullptr);
  EXPECT_EQ(d.xn_skip(3), 0);
  EXPECT_EQ(empty->skips, 0);
  ASSERT_EQ(d.xn_fillBatch(20, 0), 1);
  EXPECT_EQ(d.batchCount, 0);
  EXPECT_EQ(empty->firsts, 1);
}

TEST(Controller, DestroysTheServedEnumeratorBeforeTheProxy) {
  std::vector<std::string> log;
  {
    // The log is declared outside the block, so it outlives the controller whose destruction
    // writes to it.
    xn_enumController c(new Scripted(iota(1, 50), &log), new LoggedProxy(&log));
    c.xn_fillBatch(40, 1);
  }
  // A served enumerator may have the proxy as its parent and still refer to it while it is being
  // destroyed, so the proxy has to go last.
  EXPECT_EQ(log, (std::vector<std::string>{"served", "proxy"}));
}

// Logs every call as one letter (f first, n next, c cref, s skipCref, and
// h for each hint) and keeps the default fillCrefs.
class CallLog : public xn_Enum {
 public:
  CallLog(std::vector<int> crefs, std::string* log)
      : xn_Enum(nullptr, nullptr, nullptr), crefs_(std::move(crefs)), log_(log) {}
  short first() override {
    *log_ += 'f';
    pos_ = 0;
    return pos_ < count() ? 1 : 0;
  }
  short next() override {
    *log_ += 'n';
    // Unlike Scripted, this one stays at the end however often next() is called, so a later skip
    // starts from a valid position.
    if (pos_ < count()) ++pos_;
    return pos_ < count() ? 1 : 0;
  }
  int cref() override {
    *log_ += 'c';
    return pos_ < count() ? crefs_[static_cast<size_t>(pos_)] : 0;
  }
  short skipCref(int target) override {
    *log_ += 's';
    while (pos_ < count() && crefs_[static_cast<size_t>(pos_)] < target) ++pos_;
    return pos_ < count() ? 1 : 0;
  }
  // The three hints share one letter: the log shows how many were asked for and when, but not in
  // which order among themselves.
  int fragIndex() override { return hint(); }
  int confIndex() override { return hint(); }
  int mapIndex() override { return hint(); }

 private:
  int hint() {
    *log_ += 'h';
    return 0;
  }
  int count() const { return static_cast<int>(crefs_.size()); }
  std::vector<int> crefs_;
  std::string* log_;
  int pos_ = 0;
};

// The fill and skip as the controller made them one cref at a time, for the
// calls an enumerator must go on seeing.
struct CrefByCref {
  xn_Enum* e;
  // resume means that a skip has found a cref which is not handed out yet, so the next fill
  // records it before it moves on.
  bool firstPending = true, hasMore = false, resume = false;
  std::vector<int> fill(int wanted, bool hints) {
    std::vector<int> out;
    if (wanted <= 0) return out;
    auto record = [&] {
      out.push_back(e->cref());
      if (hints) {
        // The values are dropped, since this model is compared by crefs and by the log of calls,
        // not by hints.
        e->fragIndex();
        e->confIndex();
        e->mapIndex();
      }
    };
    if (firstPending) {
      hasMore = e->first() != 0;
      if (hasMore) record();
      firstPending = false;
    } else if (resume) {
      record();
      resume = false;
    }
    // The size is checked before next() is called, so a full batch makes no call beyond its last
    // cref.
    while (hasMore && static_cast<int>(out.size()) < wanted) {
      hasMore = e->next() != 0;
      if (hasMore) record();
    }
    return out;
  }
  short skip(int target) {
    // Becomes false when the skip itself starts the walk and finds it empty; skipCref() must then
    // not be called at all.
    bool positioned = true;
    if (firstPending) {
      hasMore = e->first() != 0;
      firstPending = false;
      positioned = hasMore;
    }
    short found = positioned ? e->skipCref(target) : 0;
    resume = found != 0;
    // The found cref makes the walk live again for the loop in fill(), whatever hasMore said
    // before.
    if (found) hasMore = true;
    return found;
  }
};

TEST(Controller, AnEnumeratorWithoutItsOwnFillSeesTheCallsItSawCrefByCref) {
  // A fixed seed repeats the same rounds on each run with the same library, so the round in a
  // failure's trace can be run again.
  std::mt19937 rng(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Covers nothing, single crefs, both sides of 32, and more than the longest list of 3000.
  const int wanteds[] = {0, 1, 5, 31, 32, 33, 64, 100, 1000, 5000};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> crefs = iota(1, pick(0, 3000));
    std::string served, reference;
    // Both sides walk the same crefs but separate enumerators with separate logs. The controller
    // deletes its own; the twin lives on the stack and the model just points to it.
    xn_enumController c(new CallLog(crefs, &served), nullptr);
    CallLog twin(crefs, &reference);
    CrefByCref old{&twin};
    // A slot keeps one kind of request, as the clients do.
    bool hints = round % 4 == 3;
    for (int step = 0; step < 12; ++step) {
      if (pick(0, 5) == 0) {
        // Targets can lie behind the current position or beyond the last cref, so skips that stay
        // put and skips that find nothing both occur.
        int target = pick(0, 3100);
        ASSERT_EQ(c.xn_skip(target), old.skip(target));
      } else {
        int wanted = wanteds[pick(0, 9)];
        ASSERT_EQ(c.xn_fillBatch(wanted, hints ? 1 : 0), 1);
        ASSERT_EQ(batch(c), old.fill(wanted, hints));
      }
      // Compared after each step, so a failure points to the first step whose calls differ rather
      // than to the end of the round.
      ASSERT_EQ(served, reference);
    }
  }
}

// Hands out the crefs of a range through next() and cref() alone.
class RangeByCref : public xn_Enum {
 public:
  // Holds the range as a member instead of deriving from it, so a fill of the range's own is not
  // inherited and the default one is used.
  RangeByCref(int first, int last) : xn_Enum(nullptr, nullptr, nullptr), range_(nullptr, nullptr) {
    range_.firstCref = first;
    range_.lastCref = last;
  }
  short first() override { return range_.first(); }
  short next() override { return range_.next(); }
  int cref() override { return range_.cref(); }

 private:
  xn_EnumDummy range_;
};

TEST(Controller, BatchesOfARangeAreTheSameBytesAsCrefByCref) {
  struct Walk {
    int first, last;
    std::vector<int> wanted;
  };
  // The first walk ends inside a batch: 20, 20, 1000, then 960 of the 10000 wanted, then two empty
  // ones. The others are a range that ends exactly on a full batch, one that ends at INT_MAX (41
  // crefs: 32, 9, 0) and an empty one.
  const Walk walks[] = {{1, 2000, {20, 20, 1000, 10000, 7, 10000}},
                        {5, 7, {3, 3, 3}},
                        {INT_MAX - 40, INT_MAX, {32, 32, 32}},
                        {9, 8, {20, 20}}};
  for (Walk const& w : walks) {
    SCOPED_TRACE(w.first);
    xn_enumController bulk(xn_cEnumDummy(nullptr, w.first, w.last), nullptr);
    xn_enumController byCref(new RangeByCref(w.first, w.last), nullptr);
    // Wider than a cref on purpose: in the walk that ends at INT_MAX the loop below steps one past
    // it, which would overflow an int.
    long long next = w.first;
    for (int wanted : w.wanted) {
      ASSERT_EQ(bulk.xn_fillBatch(wanted, 0), 1);
      ASSERT_EQ(byCref.xn_fillBatch(wanted, 0), 1);
      ko_memFile a, b;
      bulk.xn_writeBatch(&a, 0);
      byCref.xn_writeBatch(&b, 0);
      std::vector<int> expected;
      for (; next <= w.last && static_cast<int>(expected.size()) < wanted; ++next) {
        expected.push_back(static_cast<int>(next));
      }
      // Checked against a separately computed batch first, since the two controllers could agree
      // and both be wrong.
      EXPECT_EQ(hex(a.output()), hex(Bytes().s16(1).counted(expected)));
      EXPECT_EQ(hex(a.output()), hex(b.output()));
    }
  }
}

// A fill of its own that raises after storing some crefs, and says nothing
// of how many: the failed batch counts none of them.
class RaisingFill : public Scripted {
 public:
  RaisingFill() : Scripted(iota(1, 100)) {}
  int fillCrefs(db_Cref* out, int max) override {
    // Fills the whole space with a value that is no cref of the range, as crefs stored before a
    // raise may not be counted.
    for (int i = 0; i < max; ++i) out[i] = -1;
    ku_err(0, 8).ku_raiseErr(kTag) << "fill failed";
    return max;
  }
};

TEST(Controller, AFillOfTheHostsOwnThatRaisesFailsTheBatch) {
  RaisingFill* e = new RaisingFill;
  xn_enumController c(e, nullptr);
  xn_Enum::interruptedFillCount = 7;  // left from elsewhere: not taken
  EXPECT_EQ(c.xn_fillBatch(10, 0), 0);
  EXPECT_EQ(xn_errText.str(), "fill failed");
  // The 1 is the first cref, recorded through first() and cref() before fillCrefs() was asked for
  // the rest.
  EXPECT_EQ(c.batchCount, 1);
  EXPECT_NE(c.hasMore, 0);
}

TEST(Controller, AnErrorInsideADifferenceFailsTheBatchAndTheSlotGoesOn) {
  Scripted* minuend = new Scripted(iota(1, 50));
  // The first call of next() reaches cref 2, so the 30th reaches 31 and raises there.
  minuend->raiseAtNext = 30;
  xn_EnumArray* subtrahend = xn_cEnumArray(nullptr, std::vector<int>{3, 4}.data(), 2, 0, 0);
  xn_enumController c(xn_cEnumSubtract(minuend, subtrahend), nullptr);
  EXPECT_EQ(c.xn_fillBatch(100, 0), 0);
  EXPECT_EQ(xn_errText.str(), "next failed");
  // 1, 2, then 5 to 30: the crefs before the raise.
  EXPECT_EQ(c.batchCount, 28);
  EXPECT_NE(c.hasMore, 0);
  ASSERT_EQ(c.xn_fillBatch(100, 0), 1);
  // The minuend already stood on 31 when it raised, so the walk resumes at 32 and 31 is in neither
  // batch.
  EXPECT_EQ(batch(c), iota(32, 50));
  // The difference does not own its two operands, so the test deletes them itself, after the last
  // fill that uses them.
  delete minuend;
  delete subtrahend;
}

}  // namespace
