// readAvailable on a TCP connection over loopback: what a parallel walk takes
// from each of its sockets on every pass, without ever waiting.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "kernel/ko_File.h"

namespace {

constexpr long kLongWaitUs = 20L * 1000000L;
constexpr int kLongWaitMs = 20000;

struct Pair {
  std::unique_ptr<ko_listener> listener;
  std::unique_ptr<ko_File> reader;
  std::unique_ptr<ko_File> writer;
};

void connectPair(Pair* p) {
  ku_str reason;
  p->listener.reset(ko_listener::open("127.0.0.1:0", &reason));
  ASSERT_TRUE(p->listener) << reason.c_str();
  p->reader.reset(ko_File::connectTcp(ku_str("127.0.0.1:" + std::to_string(p->listener->port())), &reason));
  ASSERT_TRUE(p->reader) << reason.c_str();
  p->writer.reset(p->listener->accept(kLongWaitUs));
  ASSERT_TRUE(p->writer);
}

// The socket itself shows input (or a hang-up), bounded: nothing is read.
bool socketShowsInput(ko_File* f) {
  pollfd p{f->fd(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, kLongWaitMs) == 1;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Takes everything readAvailable gives, `max` bytes at a time, waiting on
// the socket only between reads that had nothing, until `want` bytes or a
// failure; the bytes taken.
std::string takeAll(ko_File* f, size_t want, size_t max, long* last) {
  std::string got;
  std::string chunk(max, '\0');
  *last = 0;
  // Bounded: a read that gave 0 for ever at the end would spin here.
  for (long passes = 0; got.size() < want && passes < 1000000; ++passes) {
    long k = f->readAvailable(&chunk[0], max);
    *last = k;
    if (k < 0) break;
    if (k == 0) {
      if (!socketShowsInput(f)) break;
      continue;
    }
    EXPECT_LE(static_cast<size_t>(k), max);
    got.append(chunk, 0, static_cast<size_t>(k));
  }
  return got;
}

}  // namespace

TEST(KoReadAvailable, NothingYetIsZeroAtOnceAndTheStreamStaysWhole) {
  Pair p;
  connectPair(&p);
  char buf[64];
  // A read that waited would hang here: nothing will ever come unasked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.reader->readAvailable(buf, sizeof buf), 0);
  EXPECT_EQ(p.reader->readAvailable(buf, 0), 0);
  EXPECT_FALSE(p.reader->readFailed());
  // The stream reads on as if nothing had been asked.
  ASSERT_TRUE(p.writer->writeInt(0x01020304));
  ASSERT_TRUE(p.writer->flush());
  int value = 0;
  ASSERT_TRUE(p.reader->readInt(value));
  EXPECT_EQ(value, 0x01020304);
}

TEST(KoReadAvailable, TakesWhatTheSocketHoldsUpToTheRoomGiven) {
  struct Case {
    size_t bytes;
    size_t max;
  };
  const Case cases[] = {{1, 4096}, {4096, 4096}, {10000, 4096}, {300000, 65536}, {5000, 7}};
  for (Case const& c : cases) {
    SCOPED_TRACE("bytes " + std::to_string(c.bytes) + ", room " + std::to_string(c.max));
    Pair p;
    connectPair(&p);
    const std::string sent = pattern(c.bytes);
    // Written from a thread of its own: more than the socket buffers hold
    // waits for the reader.
    std::thread writer([&] {
      p.writer->writeBytes(sent.data(), sent.size());
      p.writer->flush();
    });
    long last = 0;
    std::string got = takeAll(p.reader.get(), sent.size(), c.max, &last);
    writer.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes arrive whole and in order";
    EXPECT_FALSE(p.reader->readFailed());
  }
}

TEST(KoReadAvailable, BufferedInputComesFirst) {
  Pair p;
  connectPair(&p);
  const std::string sent = pattern(100);
  ASSERT_TRUE(p.writer->writeBytes(sent.data(), sent.size()));
  ASSERT_TRUE(p.writer->flush());
  // A wait reads what has come into the stream's own buffer.
  ASSERT_TRUE(p.reader->waitForInput(kLongWaitUs));
  ASSERT_TRUE(p.reader->hasBufferedInput());
  ASSERT_TRUE(p.writer->writeBytes(sent.data(), sent.size()));
  ASSERT_TRUE(p.writer->flush());
  long last = 0;
  std::string got = takeAll(p.reader.get(), 2 * sent.size(), 30, &last);
  EXPECT_TRUE(got == sent + sent);
}

TEST(KoReadAvailable, ThePeersEndFailsAfterItsLastBytesAndStaysFailed) {
  Pair p;
  connectPair(&p);
  const std::string sent = pattern(5000);
  ASSERT_TRUE(p.writer->writeBytes(sent.data(), sent.size()));
  ASSERT_TRUE(p.writer->close());
  long last = 0;
  std::string got = takeAll(p.reader.get(), sent.size() + 1, 1024, &last);
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(last, -1) << "the end is a failed read once every byte is taken";
  char buf[16];
  EXPECT_EQ(p.reader->readAvailable(buf, sizeof buf), -1);
  EXPECT_TRUE(p.reader->readFailed());
}

TEST(KoReadAvailable, AKillFailsItEvenWithBytesWaiting) {
  Pair p;
  connectPair(&p);
  kt_asyncProcessBox box;
  p.reader->setKillBox(&box);
  ASSERT_TRUE(p.writer->writeInt(7));
  ASSERT_TRUE(p.writer->flush());
  ASSERT_TRUE(socketShowsInput(p.reader.get()));
  box.kt_asyncKill();
  char buf[16];
  EXPECT_EQ(p.reader->readAvailable(buf, sizeof buf), -1);
  EXPECT_EQ(p.reader->lastError(), ECANCELED);
}
