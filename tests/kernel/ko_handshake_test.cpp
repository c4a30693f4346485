// The server's handshake reader over bytes: whole, in pieces of every size,
// with what follows it, and every refusal it can give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/ko_handshake.h"
#include "tests/support/xn_bytes.h"

using xnt::Bytes;

namespace {

// What one run of the parser left behind, copied out because the parser itself ends with
// feedInPieces. The defaults are the result of feeding nothing: empty input never enters the loop,
// so it reports kNeedMore with no bytes used.
struct Outcome {
  ko_handshakeParser::Status status = ko_handshakeParser::kNeedMore;
  size_t used = 0;  // of all the bytes fed
  std::vector<std::string> texts;
  std::string refusal;
  // The largest held() seen after any feed, so a test can bound the parser's buffer over the whole
  // run and not just at its end.
  size_t mostHeld = 0;
};

// Feeds `bytes` in pieces of `piece` bytes (the last one shorter), as reads
// would bring them, until the parser takes no more.
Outcome feedInPieces(std::string const& bytes, size_t piece) {
  ko_handshakeParser parser;
  Outcome out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t n = std::min(piece, bytes.size() - at);
    size_t used = 0;
    out.status = parser.feed(reinterpret_cast<const unsigned char*>(bytes.data()) + at, n, &used);
    out.used += used;
    out.mostHeld = std::max(out.mostHeld, parser.held());
    // Steps by the bytes offered, not the bytes used. The two differ only when the parser is done,
    // and then the loop ends.
    at += n;
    if (out.status != ko_handshakeParser::kNeedMore) {
      // The piece that settles the outcome may also carry bytes from beyond the handshake, so
      // fewer than n may be used.
      EXPECT_LE(used, n);
      break;
    }
    EXPECT_EQ(used, n) << "a handshake not yet whole takes every byte";
  }
  // The texts are read only after kTexts; the refusal is copied whatever the status.
  if (out.status == ko_handshakeParser::kTexts) {
    for (int i = 0; i < 3; ++i) out.texts.push_back(parser.text(i));
  }
  out.refusal = parser.refusal();
  return out;
}

std::string hello(std::string const& a, std::string const& b, std::string const& c) {
  return Bytes().str(a).str(b).str(c);
}

// Sizes 1, 2 and 3 split the four-byte length itself, and 5 takes a length with one byte of its
// text. A longest text with its length is 4100 bytes, so 4096 cuts it near the end. 100000 exceeds
// every input here, which makes it a single feed.
const size_t kPieces[] = {1, 2, 3, 5, 4096, 100000};

TEST(KoHandshakeParser, ReadsTheThreeTextsInPiecesOfAnySizeAndLeavesWhatFollows) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> texts;
  } cases[] = {
      {"plain", hello("svc", "echo", "1"), {"svc", "echo", "1"}},
      {"empty texts as -1", Bytes().i32(-1).str("f").i32(-1), {"", "f", ""}},
      {"a zero length is the empty text", Bytes().i32(0).i32(0).i32(0), {"", "", ""}},
      {"the longest texts",
       hello(std::string(4096, 'a'), std::string(4096, 'b'), std::string(4096, 'c')),
       {std::string(4096, 'a'), std::string(4096, 'b'), std::string(4096, 'c')}},
  };
  // Eight bytes that belong to whoever reads next. For "svc", "echo", "1" the handshake is 7 + 8 +
  // 5 = 20 bytes, so of the 28 fed exactly 20 must be used.
  const std::string after = Bytes().i32(10).i32(20);
  for (Case const& c : cases) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      Outcome out = feedInPieces(c.bytes + after, piece);
      ASSERT_EQ(out.status, ko_handshakeParser::kTexts);
      EXPECT_EQ(out.texts, c.texts);
      EXPECT_EQ(out.used, c.bytes.size()) << "the bytes after the handshake are not the parser's";
      EXPECT_LE(out.mostHeld, ko_handshakeParser::kMaxHeld);
    }
  }
}

TEST(KoHandshakeParser, NeedsMoreUntilTheLastByte) {
  std::string bytes = hello("svc", "echo", "1");
  // Every proper prefix is tried, from no bytes to all but the last, so cuts fall inside lengths,
  // inside texts and between them.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    Outcome out = feedInPieces(bytes.substr(0, cut), 3);
    EXPECT_EQ(out.status, ko_handshakeParser::kNeedMore);
    EXPECT_EQ(out.used, cut);
  }
}

TEST(KoHandshakeParser, RefusesAbsurdLengthsWithTheTextThePeerIsSent) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string refusal;
  } cases[] = {
      {"too long", Bytes().i32(5000), "handshake text too long (5000 bytes)"},
      {"one byte over", Bytes().i32(4097), "handshake text too long (4097 bytes)"},
      {"the largest int, later", Bytes().str("svc").i32(0x7fffffff), "handshake text too long (2147483647 bytes)"},
      {"negative", Bytes().i32(-7), "malformed handshake (text length -7)"},
      {"negative, last", Bytes().str("svc").str("f").i32(-2), "malformed handshake (text length -2)"},
      {"the smallest int", Bytes().i32(static_cast<int>(0x80000000u)), "malformed handshake (text length -2147483648)"},
  };
  for (Case const& c : cases) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      // What the peer declared is never waited for: the refusal comes with the length.
      Outcome out = feedInPieces(c.bytes + std::string(64, 'x'), piece);
      ASSERT_EQ(out.status, ko_handshakeParser::kRefused);
      EXPECT_EQ(out.refusal, c.refusal);
      // Use stops right after the offending length. With "svc" before it that is 7 + 4 = 11 bytes,
      // and none of the 64 that follow are taken.
      EXPECT_EQ(out.used, c.bytes.size());
      EXPECT_LE(out.mostHeld, 4u + 4096u);
    }
  }
}

TEST(KoHandshakeParser, TakesNothingOnceDone) {
  ko_handshakeParser parser;
  std::string bytes = hello("a", "b", "c");
  size_t used = 0;
  ASSERT_EQ(parser.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &used),
            ko_handshakeParser::kTexts);
  EXPECT_EQ(used, bytes.size());
  // `used` still holds 15 from the first call, so the 0 expected below shows that feed sets it
  // even when it takes nothing. The status and the texts stay as they were.
  EXPECT_EQ(parser.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &used),
            ko_handshakeParser::kTexts);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(parser.text(0), "a");
}

}  // namespace
