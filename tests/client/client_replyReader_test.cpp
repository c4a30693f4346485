// The reply reader alone, over streams in memory: every reply cut at every
// byte (the rest still to come, or the stream ending there), and the replies
// no walk may take: a negative count, a count over what was asked for, an
// error reply whose text is longer than any string may be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/xn_replyReader.h"
#include "kernel/ko_memFile.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"

namespace {

using xnt::Bytes;

// Bytes that arrive when the test says: a read takes what has come and a
// wait sees nothing more, until end() makes the stream end after them.
class ArrivingStream : public ko_rawFile {
 public:
  void arrive(std::string const& bytes) { input_ += bytes; }
  void end() { ended_ = true; }

 protected:
  long rawRead(void* dst, size_t max) override {
    size_t n = std::min(max, input_.size() - pos_);
    std::memcpy(dst, input_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  long rawWrite(const void*, size_t n) override { return static_cast<long>(n); }
  bool rawWait(long) override { return pos_ < input_.size() || ended_; }

 private:
  std::string input_;
  size_t pos_ = 0;
  bool ended_ = false;
};

const int kCapacity = 8;
// Follows every reply: the reader must not take it as part of the reply before.
const std::string kNext = Bytes().s16(XN_REPLY_PARENT_CREFS).i32(77);

struct Reply {
  const char* what;
  std::string bytes;
  bool hints, skip;
  xn_ReplyReader::Kind kind;
  int count;         // crefs of a batch
  int value;         // wanted of a parent request, found of a skip
  std::string text;  // of an error reply
};

const Reply kReplies[] = {
    {"a batch", Bytes().s16(XN_REPLY_OK).counted({3, 5, 8}), false, false, xn_ReplyReader::kBatch, 3, 0, ""},
    {"a full batch", Bytes().s16(XN_REPLY_OK).counted(xnt::iota(1, kCapacity)), false, false, xn_ReplyReader::kBatch,
     kCapacity, 0, ""},
    {"the empty batch", Bytes().s16(XN_REPLY_OK).i32(0), false, false, xn_ReplyReader::kBatch, 0, 0, ""},
    {"a hint batch", Bytes().s16(XN_REPLY_OK).counted({4, 9}).ints({1, 2}).ints({3, 4}).ints({5, 6}), true, false,
     xn_ReplyReader::kBatch, 2, 0, ""},
    {"a skip found", Bytes().s16(XN_REPLY_OK).s16(1), false, true, xn_ReplyReader::kSkip, 0, 1, ""},
    {"a parent request", Bytes().s16(XN_REPLY_PARENT_CREFS).i32(40), false, false, xn_ReplyReader::kParent, 0, 40, ""},
    {"an error reply", Bytes().s16(XN_REPLY_ERROR).str("disk gone"), false, false, xn_ReplyReader::kError, 0, 0,
     "disk gone"},
    {"an error without a text", Bytes().s16(XN_REPLY_ERROR).i32(-1), false, false, xn_ReplyReader::kError, 0, 0, ""},
};

void expectReply(xn_ReplyReader& r, Reply const& want) {
  ASSERT_EQ(r.kind(), want.kind);
  switch (want.kind) {
    case xn_ReplyReader::kBatch: EXPECT_EQ(r.count(), want.count); break;
    case xn_ReplyReader::kSkip: EXPECT_EQ(r.found(), want.value); break;
    case xn_ReplyReader::kParent: EXPECT_EQ(r.wanted(), want.value); break;
    case xn_ReplyReader::kError: EXPECT_EQ(r.message().str(), want.text); break;
    case xn_ReplyReader::kFlow: EXPECT_EQ(r.wanted(), want.value); break;
    case xn_ReplyReader::kControl: EXPECT_EQ(r.wanted(), want.value); break;
  }
}

// The reply after the one taken is read whole and right: nothing of it was
// taken with the one before.
void expectNextIsIntact(xn_ReplyReader& r, ko_rawFile* stream) {
  r.release();
  ASSERT_EQ(r.step(stream, kCapacity, false, false), xn_ReplyReader::kReply);
  EXPECT_EQ(r.kind(), xn_ReplyReader::kParent);
  EXPECT_EQ(r.wanted(), 77);
}

TEST(ReplyReader, AReplyCutAtEveryByteWaitsForTheRest) {
  for (Reply const& want : kReplies) {
    for (size_t cut = 0; cut < want.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(want.what) + ", cut after " + std::to_string(cut) + " bytes");
      ArrivingStream s;
      xn_ReplyReader r;
      s.arrive(want.bytes.substr(0, cut));
      ASSERT_EQ(r.step(&s, kCapacity, want.hints, want.skip), xn_ReplyReader::kWaiting);
      // What came is held (one byte of the status is not yet "mid reply").
      EXPECT_EQ(r.midReply() || r.holdsBytes(), cut > 0);
      // Again, with nothing new: it still waits, and takes nothing.
      ASSERT_EQ(r.step(&s, kCapacity, want.hints, want.skip), xn_ReplyReader::kWaiting);
      EXPECT_FALSE(r.tookBytes());
      s.arrive(want.bytes.substr(cut) + kNext);
      ASSERT_EQ(r.step(&s, kCapacity, want.hints, want.skip), xn_ReplyReader::kReply);
      expectReply(r, want);
      expectNextIsIntact(r, &s);
    }
  }
}

TEST(ReplyReader, AStreamThatEndsInsideAReplyBreaksIt) {
  for (Reply const& want : kReplies) {
    for (size_t cut = 1; cut < want.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(want.what) + ", ends after " + std::to_string(cut) + " bytes");
      ko_memFile f(want.bytes.substr(0, cut));
      xn_ReplyReader r;
      xn_ReplyReader::Step got = r.step(&f, kCapacity, want.hints, want.skip);
      // Inside an error's text the reply is known to be an error without its text.
      bool inText = want.kind == xn_ReplyReader::kError && cut >= 2;
      EXPECT_EQ(got, inText ? xn_ReplyReader::kNoText : xn_ReplyReader::kBroken);
    }
  }
}

TEST(ReplyReader, RepliesNoWalkMayTake) {
  struct Case {
    const char* what;
    std::string bytes;
    xn_ReplyReader::Step step;
  } cases[] = {
      {"a count one over what was asked for", Bytes().s16(XN_REPLY_OK).counted(xnt::iota(1, kCapacity + 1)),
       xn_ReplyReader::kBroken},
      {"a count far over it", Bytes().s16(XN_REPLY_OK).i32(0x7FFFFFFF), xn_ReplyReader::kBroken},
      {"a status no reply has", Bytes().s16(9).i32(0), xn_ReplyReader::kBroken},
      {"a text one byte over the longest string", Bytes().s16(XN_REPLY_ERROR).i32(XN_MAX_STRING_LENGTH + 1),
       xn_ReplyReader::kNoText},
      {"a text far over it", Bytes().s16(XN_REPLY_ERROR).i32(0x7FFFFFFF), xn_ReplyReader::kNoText},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // Decided on what the reply declares, before any more of it is there.
    ArrivingStream s;
    s.arrive(c.bytes);
    xn_ReplyReader r;
    EXPECT_EQ(r.step(&s, kCapacity, false, false), c.step);
  }
}

TEST(ReplyReader, NegativeLengthsAreTheEmptyBatchAndTheEmptyText) {
  struct Case {
    const char* what;
    std::string bytes;
    xn_ReplyReader::Kind kind;
  } cases[] = {
      {"a negative count", Bytes().s16(XN_REPLY_OK).i32(-3), xn_ReplyReader::kBatch},
      {"the most negative count", Bytes().s16(XN_REPLY_OK).i32(-2147483647 - 1), xn_ReplyReader::kBatch},
      {"a negative text length", Bytes().s16(XN_REPLY_ERROR).i32(-7), xn_ReplyReader::kError},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ArrivingStream s;
    s.arrive(c.bytes + kNext);
    xn_ReplyReader r;
    ASSERT_EQ(r.step(&s, kCapacity, false, false), xn_ReplyReader::kReply);
    ASSERT_EQ(r.kind(), c.kind);
    // No crefs (the walk's end, as the client's own read has it), no text,
    // and nothing read past the length.
    if (c.kind == xn_ReplyReader::kBatch) {
      EXPECT_LE(r.count(), 0);
    } else {
      EXPECT_EQ(r.message().str(), "");
    }
    expectNextIsIntact(r, &s);
  }
}

TEST(ReplyReader, ALongTextWithinTheLimitIsReadWhole) {
  std::string text(XN_MAX_STRING_LENGTH, 't');
  ko_memFile f(std::string(Bytes().s16(XN_REPLY_ERROR).str(text)) + kNext);
  xn_ReplyReader r;
  xn_ReplyReader::Step got = xn_ReplyReader::kWaiting;
  // A step reads a bounded amount; the reply is whole after a few.
  for (int i = 0; i < 1000 && got == xn_ReplyReader::kWaiting; ++i) got = r.step(&f, kCapacity, false, false);
  ASSERT_EQ(got, xn_ReplyReader::kReply);
  EXPECT_EQ(r.message().str().size(), text.size());
  expectNextIsIntact(r, &f);
}

}  // namespace
