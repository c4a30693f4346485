// xnserve and xnwalk as a user runs them: real processes on loopback.
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/ko_File.h"
#include "kernel/ku_str.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_wireClient.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

// Starts xnserve and xnwalk as separate processes, joins them over loopback, and checks exit
// status, standard output and standard error. The ToolsPrograms fixture gives each test a server,
// and its walk() puts that server's address before the caller's arguments; tests that need several
// servers or the benchmark enumerators start their own. A reply that stops halfway comes from a
// ScriptedServer, which plays a fixed exchange from stallsMidReply. Tests that signal a process in
// the middle of a walk first wait for output or for the script's promise, so the signal lands
// where it is meant to. The statuses expected of xnwalk are 0 for a finished walk, 1 for a failed
// connection or server, 2 for a bad request and 130 for an interrupt.
const int kRunMs = 120000;

using xnt::iota;

// Standard error without the note that several servers walked whole get
// (each of these walks means to walk them so).
std::string withoutNote(std::string const& err) {
  // Drops at most one line, and only from the very start: "xnwalk: note: a" followed by "xnwalk:
  // b" on the next line gives back the second line alone. Text that begins otherwise is returned
  // unchanged.
  const std::string note = "xnwalk: note: ";
  if (err.compare(0, note.size(), note) != 0) return err;
  size_t nl = err.find('\n');
  // A note without a newline is the whole text, so nothing is left after it.
  return nl == std::string::npos ? std::string() : err.substr(nl + 1);
}

// Counts newline characters, so a last line that is not ended does not count. Expecting 1
// therefore also demands that the message ends its line.
int lineCount(std::string const& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A loopback port on which nothing listens: bound by the kernel, then let go.
int freePort() {
  ku_str why;
  std::unique_ptr<ko_listener> l(ko_listener::open("127.0.0.1:0", &why));
  // The port is read before the return destroys the listener and lets the port go; -1 means that
  // none could be opened.
  return l ? l->port() : -1;
}

// gtest builds a new fixture for each test, so a test may stop or freeze this server without
// disturbing the others.
class ToolsPrograms : public ::testing::Test {
 protected:
  // A create request short of parameters holds the server until the idle
  // limit: a short one keeps such cases quick.
  void SetUp() override { ASSERT_TRUE(server.start({"--idle-limit", "2"})) << server.error(); }

  xnt_RunResult walk(std::vector<std::string> args) {
    // The address goes first because options have to stand before the enumerator's name; whatever
    // follows that name is taken as its parameters.
    args.insert(args.begin(), {"--server", server.address()});
    return xnt_run(xnt_toolPath("xnwalk"), args, kRunMs);
  }

  xnt_Server server;
};

// --- Walks that succeed ---------------------------------------------------

TEST_F(ToolsPrograms, WalksPrintOneCrefPerLine) {
  auto r = walk({"range", "1", "100"});
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(xnt_intsOf(r.out), iota(1, 100));
  EXPECT_EQ(lineCount(r.out), 100);
  EXPECT_EQ(r.err, "");

  // Five crefs in batches of three make one full batch and one of two. The parameters begin with a
  // minus sign and must still be read as numbers, not as options.
  auto negative = walk({"--batch", "3", "range", "-5", "-1"});
  EXPECT_EQ(xnt_exitCode(negative.status), 0) << negative.err;
  EXPECT_EQ(negative.out, "-5\n-4\n-3\n-2\n-1\n");

  // A range whose first cref is above its last is an empty walk and a success here; it becomes an
  // error once the range has to be divided, as the failure cases below show.
  auto empty = walk({"range", "5", "1"});
  EXPECT_EQ(xnt_exitCode(empty.status), 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  // The leading 5 is the count of crefs that follow. 9, 3, 9, -1 and 3 come back sorted and
  // without repeats.
  auto list = walk({"list", "5", "9", "3", "9", "-1", "3"});
  EXPECT_EQ(xnt_exitCode(list.status), 0) << list.err;
  EXPECT_EQ(list.out, "-1\n3\n9\n");
}

TEST_F(ToolsPrograms, HintsCountSkipAndSummary) {
  // Each row is the cref, then the cref divided by 1000, its remainder by 1000 and its remainder
  // by 7: 1999 gives 1, 999 and 4. The three rows cross a multiple of 1000 and, in batches of two,
  // a batch boundary.
  auto hints = walk({"--hints", "--batch", "2", "hintRange", "1999", "2001"});
  EXPECT_EQ(xnt_exitCode(hints.status), 0) << hints.err;
  EXPECT_EQ(hints.out, "1999 1 999 4\n2000 2 0 5\n2001 2 1 6\n");

  auto count = walk({"--count", "--batch", "7", "range", "1", "1000"});
  EXPECT_EQ(xnt_exitCode(count.status), 0) << count.err;
  EXPECT_EQ(count.out, "1000\n");
  EXPECT_EQ(lineCount(count.err), 1) << count.err;
  // 142 full batches of 7 hold 994 crefs and one more holds the last 6, which makes 143.
  EXPECT_NE(count.err.find("1000 crefs from 1 server in 143 batches"), std::string::npos) << count.err;

  // The cref skipped to is itself part of the walk, so 50 to 60 are expected, eleven crefs.
  auto skip = walk({"--batch", "4", "--skip-to", "50", "range", "1", "60"});
  EXPECT_EQ(xnt_exitCode(skip.status), 0) << skip.err;
  EXPECT_EQ(xnt_intsOf(skip.out), iota(50, 60));
  // A skip beyond the last cref leaves nothing to print and is no error.
  auto skipPast = walk({"--skip-to", "61", "range", "1", "60"});
  EXPECT_EQ(xnt_exitCode(skipPast.status), 0) << skipPast.err;
  EXPECT_EQ(skipPast.out, "");
}

// Batches larger than what is taken from the enumerator at once, and a skip
// that lands in the middle of one, yield every cref once, in order.
TEST_F(ToolsPrograms, LargeBatchesAndSkipsInsideThemLoseNothing) {
  struct Case {
    std::vector<std::string> args;
    int first;
    int last;
  };
  // The sizes place the edges differently: 25000 ends in half a batch of 10000, while 8194 is
  // exactly two batches of 4097. Counted in batches from the start of the range, cref 3001 lies
  // inside the first 10000 and cref 7000 inside the second 5000.
  const Case cases[] = {
      {{"--batch", "10000", "range", "1", "25000"}, 1, 25000},
      {{"--batch", "4097", "range", "1", "8194"}, 1, 8194},
      {{"--batch", "10000", "--skip-to", "3001", "range", "1", "25000"}, 3001, 25000},
      {{"--batch", "5000", "--skip-to", "7000", "range", "1", "12000"}, 7000, 12000},
  };
  for (auto const& c : cases) {
    auto r = walk(c.args);
    EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
    // args[1], the batch size, labels a failure, so --batch has to stay the first option of a row.
    EXPECT_EQ(xnt_intsOf(r.out), iota(c.first, c.last)) << c.args[1];
    // The same walk again with --count, so that counting and printing must agree: 3001 to 25000
    // gives 22000.
    std::vector<std::string> counting = c.args;
    counting.insert(counting.begin(), "--count");
    auto n = walk(counting);
    EXPECT_EQ(n.out, std::to_string(c.last - c.first + 1) + "\n") << n.err;
  }
  auto hints = walk({"--hints", "--batch", "9000", "hintRange", "1", "20000"});
  ASSERT_EQ(xnt_exitCode(hints.status), 0) << hints.err;
  std::istringstream rows(hints.out);
  int expected = 1;
  for (std::string line; std::getline(rows, line); ++expected) {
    // Four ints of at most 11 characters, three blanks and the terminating zero need 48 bytes, so
    // 64 are enough.
    char want[64];
    std::snprintf(want, sizeof want, "%d %d %d %d", expected, expected / 1000, expected % 1000, expected % 7);
    // Fatal, so that one lost row is reported once and not again for each row after it.
    ASSERT_EQ(line, want);
  }
  // The loop checks just the rows that came; this catches a missing tail. After 20000 rows the
  // counter stands at 20001.
  EXPECT_EQ(expected, 20001);
}

// The batch size asked for costs no memory of its own: the largest one walks
// as any other, alone and in parallel (the server sends what it has).
TEST_F(ToolsPrograms, TheLargestBatchSizeWalks) {
  // 100000 crefs are more than the 65536 that the server sends in a batch, so this walk needs a
  // second batch although it asked for everything at once. Standard error is not compared, because
  // a lowered batch size is announced there.
  auto one = walk({"--batch", "2147483647", "range", "1", "100000"});
  EXPECT_EQ(xnt_exitCode(one.status), 0) << one.err;
  EXPECT_EQ(xnt_intsOf(one.out), iota(1, 100000));
  auto hints = walk({"--hints", "--batch", "2147483647", "hintRange", "1999", "2001"});
  EXPECT_EQ(xnt_exitCode(hints.status), 0) << hints.err;
  EXPECT_EQ(hints.out, "1999 1 999 4\n2000 2 0 5\n2001 2 1 6\n");

  xnt_Server second;
  ASSERT_TRUE(second.start()) << second.error();
  auto both = xnt_run(xnt_toolPath("xnwalk"),
                      {"--server", server.address(), "--server", second.address(), "--split", "--batch", "2147483647",
                       "--count", "range", "1", "200000"},
                      kRunMs);
  EXPECT_EQ(xnt_exitCode(both.status), 0) << both.err;
  // The count is the sum over both servers, so a cref lost or repeated where the range is divided
  // would change it.
  EXPECT_EQ(both.out, "200000\n");
}

TEST_F(ToolsPrograms, ALocalParentIsSubtracted) {
  // Crefs 1 to 10 without 3 to 8 leave two at each end, so both edges of the parent range are
  // checked.
  auto byRange = walk({"--parent-range", "3:8", "rangeMinusParent", "1", "10"});
  EXPECT_EQ(xnt_exitCode(byRange.status), 0) << byRange.err;
  EXPECT_EQ(byRange.out, "1\n2\n9\n10\n");

  // Unsorted, repeated and outside the range: sorted and freed of repeats first.
  std::string file = ::testing::TempDir() + "tools_parent.txt";
  {
    // The inner block closes the stream, which writes out its buffer before xnwalk opens the file.
    std::ofstream f(file);
    f << "9\n 4 \n\n4\n2\n100\n-3\n";
  }
  // Sorted and without repeats the parent is -3, 2, 4, 9 and 100. Of these 2, 4 and 9 fall within
  // 1 to 10 and are taken out, while the two outside must do no harm.
  auto byFile = walk({"--batch", "3", "--parent-file", file, "rangeMinusParent", "1", "10"});
  EXPECT_EQ(xnt_exitCode(byFile.status), 0) << byFile.err;
  EXPECT_EQ(byFile.out, "1\n3\n5\n6\n7\n8\n10\n");
  std::remove(file.c_str());
}

TEST_F(ToolsPrograms, SplitParallelWalkMinusAParentIsExact) {
  xnt_Server second;
  ASSERT_TRUE(second.start()) << second.error();
  std::string file = ::testing::TempDir() + "tools_every7th.txt";
  {
    std::ofstream f(file);
    // The multiples of 7 up to 19999 are 2857 crefs, so 17143 of the 20000 remain.
    for (int c = 7; c <= 20000; c += 7) f << c << "\n";
  }
  auto r = xnt_run(xnt_toolPath("xnwalk"),
                   {"--server", server.address(), "--server", second.address(), "--split", "--batch", "50",
                    "--parent-file", file, "rangeMinusParent", "1", "20000"},
                   kRunMs);
  // Removed before the fatal check below, which would otherwise leave the file behind on a
  // failure.
  std::remove(file.c_str());
  ASSERT_EQ(xnt_exitCode(r.status), 0) << r.err;
  std::vector<int> got = xnt_intsOf(r.out);
  // Two servers deliver side by side, so the order is not fixed and the crefs are compared as a
  // multiset. A plain set would hide a cref that came twice.
  std::multiset<int> walked(got.begin(), got.end());
  std::multiset<int> expected;
  for (int c = 1; c <= 20000; ++c) {
    if (c % 7 != 0) expected.insert(c);
  }
  EXPECT_EQ(walked.size(), expected.size());
  EXPECT_TRUE(walked == expected) << "every cref once, and no parent cref";

  // Without a parent, the two halves together are the whole range.
  auto plain = xnt_run(
      xnt_toolPath("xnwalk"),
      {"--server", server.address(), "--server", second.address(), "--split", "--count", "range", "1", "100001"},
      kRunMs);
  EXPECT_EQ(xnt_exitCode(plain.status), 0) << plain.err;
  // 100001 is odd, so the two shares cannot be equal; an error at the point of division would show
  // as one cref too many or too few.
  EXPECT_EQ(plain.out, "100001\n");
  EXPECT_NE(plain.err.find("from 2 servers"), std::string::npos) << plain.err;
}

// Several connections to each server divide the range as --split divides it
// among servers; with --split, among every connection of every server.
TEST_F(ToolsPrograms, ConnectionsDivideTheRangeAndPipelinesKeepTheOrder) {
  xnt_Server second;
  ASSERT_TRUE(second.start()) << second.error();
  const std::string a = server.address();
  const std::string b = second.address();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int times;  // how often every cref of 1..1001 (minus 10..90 with the parent) comes
    bool parent;
  };
  // Connections divide the range of their own server, and servers divide it among themselves only
  // with --split. Two unsplit servers therefore yield each cref twice, however many connections
  // each has. 1001 is not divisible by 2, 3, 4 or 64, so the shares can never all be equal.
  const Case cases[] = {
      {"one server, 3 connections",
       {"--server", a, "--connections", "3", "--batch", "7", "range", "1", "1001"},
       1,
       false},
      {"two servers split, 2 connections each",
       {"--server", a, "--server", b, "--split", "--connections", "2", "--batch", "9", "range", "1", "1001"},
       1,
       false},
      {"two servers unsplit, 2 connections each",
       {"--server", a, "--server", b, "--connections", "2", "--batch", "50", "range", "1", "1001"},
       2,
       false},
      {"a parent over 3 connections",
       {"--server", a, "--connections", "3", "--batch", "5", "--parent-range", "10:90", "rangeMinusParent", "1",
        "1001"},
       1,
       true},
      {"more connections than crefs", {"--server", a, "--connections", "64", "range", "1", "1001"}, 1, false},
  };
  for (auto const& c : cases) {
    auto r = xnt_run(xnt_toolPath("xnwalk"), c.args, kRunMs);
    ASSERT_EQ(xnt_exitCode(r.status), 0) << c.what << ": " << r.err;
    std::vector<int> got = xnt_intsOf(r.out);
    std::multiset<int> walked(got.begin(), got.end());
    std::multiset<int> expected;
    // Builds the expected crefs by brute force; with the parent, the 81 crefs from 10 to 90 drop
    // out and 920 remain.
    for (int t = 0; t < c.times; ++t) {
      for (int cref = 1; cref <= 1001; ++cref) {
        if (!c.parent || cref < 10 || cref > 90) expected.insert(cref);
      }
    }
    EXPECT_TRUE(walked == expected) << c.what;
  }
  auto summary =
      xnt_run(xnt_toolPath("xnwalk"), {"--server", a, "--connections", "4", "--count", "range", "1", "100"}, kRunMs);
  EXPECT_EQ(summary.out, "100\n") << summary.err;
  // With more than one connection the summary names their number; the single-connection summary
  // checked earlier has no such part.
  EXPECT_NE(summary.err.find("100 crefs from 1 server over 4 connections in "), std::string::npos) << summary.err;

  // One connection keeps the server's order at any depth, with a parent too.
  for (const char* depth : {"1", "8", "64", "512"}) {
    // 100 crefs in batches of 3 take 34 batches, so at depths 64 and 512 there is room for more
    // requests than the range has batches. Nothing may come twice or out of order at its end.
    auto r = walk({"--pipeline", depth, "--batch", "3", "range", "1", "100"});
    EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
    EXPECT_EQ(xnt_intsOf(r.out), iota(1, 100)) << depth;
    // The parent takes out 96 of the 100 crefs, so most batches have nothing to deliver. Standard
    // error is shown but not compared, since a walk with a parent says there that it does not use
    // the depth asked for.
    auto p = walk({"--pipeline", depth, "--batch", "3", "--parent-range", "3:98", "rangeMinusParent", "1", "100"});
    EXPECT_EQ(p.out, "1\n2\n99\n100\n") << depth << ": " << p.err;
  }
}

// --- Failures: one clear line and a non-zero exit -------------------------

struct FailureCase {
  const char* what;
  std::vector<std::string> args;  // "@" stands for this test's server
  int exitCode;
  const char* message;  // part of the one line on standard error
};

TEST_F(ToolsPrograms, EachFailureIsOneClearLine) {
  // The port differs from run to run, which is why the first case below expects the message just
  // up to the colon after the address.
  const std::string unreachable = "127.0.0.1:" + std::to_string(freePort());
  // Only the unreachable server gives status 1. The others are mistakes in what was asked for and
  // give 2, even an enumerator that the server turns out not to have. Several values lie just past
  // a limit: 65 connections, depth 513, and 4294967296, which is 2 to the 32nd and fits no 32-bit
  // number.
  const FailureCase cases[] = {
      {"unreachable server", {"--server", unreachable, "range", "1", "3"}, 1, "Cannot connect to 127.0.0.1:"},
      {"unknown enumerator", {"--server", "@", "nosuch"}, 2, "no enumerator 'nosuch' on "},
      {"unknown enumerator with parameters", {"--server", "@", "nosuch", "1", "2"}, 2, "nosuch"},
      {"benchmark enumerator without --bench-enums",
       {"--server", "@", "busyRange"},
       2,
       "no enumerator 'busyRange' on "},
      {"a count that does not match",
       {"--server", "@", "list", "-1"},
       2,
       "list takes a count, then that many crefs: got count -1 and 0 crefs"},
      {"too few parameters", {"--server", "@", "range", "1"}, 2, "range takes 2 parameters (first last): got 1"},
      {"bad number", {"--server", "@", "range", "1", "x"}, 2, "parameter 2: 'x' is not a number"},
      {"number out of range", {"--server", "@", "range", "1", "4294967296"}, 2, "out of range"},
      {"bad batch", {"--server", "@", "--batch", "0", "range", "1", "2"}, 2, "--batch"},
      {"bad parent range", {"--server", "@", "--parent-range", "5", "range", "1", "2"}, 2, "not a range A:B"},
      {"missing parent file",
       {"--server", "@", "--parent-file", "/nonexistent/parent", "range", "1", "2"},
       2,
       "/nonexistent/parent"},
      {"unknown option", {"--server", "@", "--bogus", "range"}, 2, "unknown option --bogus"},
      {"no enumerator", {"--server", "@"}, 2, "no enumerator named"},
      {"split without a range", {"--server", "@", "--server", "@", "--split", "range", "1"}, 2, "--split"},
      {"skip with two servers",
       {"--server", "@", "--server", "@", "--skip-to", "3", "range", "1", "5"},
       2,
       "--skip-to"},
      {"skip over several connections",
       {"--server", "@", "--connections", "2", "--skip-to", "3", "range", "1", "5"},
       2,
       "--skip-to needs a single server and one connection"},
      {"split of a range out of order",
       {"--server", "@", "--server", "@", "--split", "range", "9", "2"},
       2,
       "--split: the first cref 9 is above the last 2; give them in order"},
      {"connections over a range out of order",
       {"--server", "@", "--connections", "2", "range", "9", "2"},
       2,
       "--connections: the first cref 9 is above the last 2"},
      {"connections without a range",
       {"--server", "@", "--connections", "2", "range", "1"},
       2,
       "--connections needs the first and last cref"},
      {"no connection", {"--server", "@", "--connections", "0", "range", "1", "2"}, 2, "--connections: give 1 to 64"},
      {"too many connections",
       {"--server", "@", "--connections", "65", "range", "1", "2"},
       2,
       "--connections: give 1 to 64"},
      {"pipeline too deep", {"--server", "@", "--pipeline", "513", "range", "1", "2"}, 2, "--pipeline: give 1 to 512"},
      {"pipeline not a number", {"--server", "@", "--pipeline", "x", "range", "1", "2"}, 2, "'x' is not a number"},
  };
  for (auto const& c : cases) {
    // The rows are const and the server's address is known only at run time, so it is filled into
    // a copy.
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "@") a = server.address();
    }
    auto r = xnt_run(xnt_toolPath("xnwalk"), args, kRunMs);
    EXPECT_EQ(xnt_exitCode(r.status), c.exitCode) << c.what << ": " << r.err;
    EXPECT_EQ(lineCount(r.err), 1) << c.what << ": " << r.err;
    // 8 is the length of the compared prefix; the one line has to begin with the program's name.
    EXPECT_EQ(r.err.compare(0, 8, "xnwalk: "), 0) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // A refused walk prints no cref, so its output cannot be mistaken for a short but complete
    // one.
    EXPECT_EQ(r.out, "") << c.what;
  }
}

TEST(ToolsServe, CannotListenIsOneClearLine) {
  ku_str why;
  // This listener has to stay alive until xnserve has ended, since holding the port is what makes
  // the second listen fail.
  std::unique_ptr<ko_listener> taken(ko_listener::open("127.0.0.1:0", &why));
  ASSERT_TRUE(taken) << why.str();
  std::string address = "127.0.0.1:" + std::to_string(taken->port());
  auto r = xnt_run(xnt_toolPath("xnserve"), {"--listen", address}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
  EXPECT_EQ(lineCount(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("xnserve: Cannot listen on " + address), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // An address that cannot be used counts as a failure to listen, status 1, whereas the malformed
  // option values below give status 2.
  auto bad = xnt_run(xnt_toolPath("xnserve"), {"--listen", "not-an-address:x"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(bad.status), 1) << bad.err;
  EXPECT_EQ(lineCount(bad.err), 1) << bad.err;

  auto option = xnt_run(xnt_toolPath("xnserve"), {"--idle-limit", "soon"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(option.status), 2) << option.err;
  EXPECT_EQ(lineCount(option.err), 1) << option.err;
  // The rows mix text that is no number with numbers out of range: zero connections in all, and
  // negative values for the limit per peer and the deadline.
  for (auto const& args : std::vector<std::vector<std::string>>{{"--handshake-timeout", "soon"},
                                                                {"--max-connections", "0"},
                                                                {"--max-connections-per-peer", "-1"},
                                                                {"--idle-timeout", "x"},
                                                                {"--request-deadline", "-2"}}) {
    auto budget = xnt_run(xnt_toolPath("xnserve"), args, kRunMs);
    EXPECT_EQ(xnt_exitCode(budget.status), 2) << args[0] << ": " << budget.err;
    EXPECT_EQ(lineCount(budget.err), 1) << budget.err;
    EXPECT_NE(budget.err.find(args[0] + ": "), std::string::npos) << budget.err;
  }
}

TEST(ToolsHelp, EveryOptionIsDescribedWithAnExample) {
  auto walk = xnt_run(xnt_toolPath("xnwalk"), {"--help"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(walk.status), 0);
  // These are plain substring searches, so "--server" would also be found inside "--servers-file".
  // The entries with a short form, such as "-s, --server", pin the real option line.
  for (const char* option :
       {"--server", "--batch", "--hints", "--parent-range", "--parent-file", "--skip-to", "--count", "--timeout",
        "--split", "--help", "--pipeline", "--connections", "--servers-file", "--format", "XN_SERVERS", "-s, --server",
        "-b, --batch", "-c, --count", "Example"}) {
    EXPECT_NE(walk.out.find(option), std::string::npos) << option;
  }
  auto serve = xnt_run(xnt_toolPath("xnserve"), {"--help"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(serve.status), 0);
  for (const char* option : {"--listen", "--threads", "--idle-limit", "--request-limit", "--max-requests",
                             "--handshake-timeout", "--max-connections", "--max-connections-per-peer", "--idle-timeout",
                             "--request-deadline", "--bench-enums", "--quiet", "--verbose", "--version", "Example"}) {
    EXPECT_NE(serve.out.find(option), std::string::npos) << option;
  }
  auto version = xnt_run(xnt_toolPath("xnserve"), {"--version"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(version.status), 0);
  EXPECT_NE(version.out.find("XnEnumerator 4"), std::string::npos) << version.out;
}

// The options ("--word") that the lines of `text` beginning with `lead` name.
std::set<std::string> optionsOnLines(std::string const& text, std::string const& lead) {
  std::set<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The lead keeps running text out: an option mentioned in a sentence is not counted, just
    // those on lines that begin like a list entry or a table row.
    if (line.compare(0, lead.size(), lead) != 0) continue;
    for (size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
      size_t end = at + 2;
      // Two hyphens not followed by a lower-case letter, as in a ruled line, are no option; the
      // search goes on behind them.
      if (end >= line.size() || !std::islower(static_cast<unsigned char>(line[end]))) continue;
      while (end < line.size() && (std::islower(static_cast<unsigned char>(line[end])) || line[end] == '-')) ++end;
      // The name runs over lower-case letters and hyphens, so a line "  -b, --batch N" yields
      // "--batch" and stops at the blank.
      found.insert(line.substr(at, end - at));
      // The loop's step adds 2 again, so the next search starts exactly at the end of this name.
      // With a name from 6 to 13, at becomes 11 and the search resumes at 13.
      at = end - 2;
    }
  }
  return found;
}

TEST(ToolsHelp, TheProgramsDocumentTheOptionsTheHelpLists) {
  std::ifstream doc(std::string(QORXN_SOURCE_DIR) + "/docs/programs.md");
  ASSERT_TRUE(doc) << "docs/programs.md";
  std::string text((std::istreambuf_iterator<char>(doc)), std::istreambuf_iterator<char>());
  // The headings are matched with their newlines on both sides, so a mention of a program inside
  // the text is not taken for the start of its section.
  size_t serveAt = text.find("\n## xnserve\n");
  size_t walkAt = text.find("\n## xnwalk\n");
  size_t examplesAt = text.find("\n## Examples\n");
  // substr throws when it starts at npos, so the positions are checked before the text is cut.
  ASSERT_NE(serveAt, std::string::npos);
  ASSERT_NE(walkAt, std::string::npos);
  ASSERT_NE(examplesAt, std::string::npos);
  struct Section {
    const char* program;
    std::string doc;
  };
  // A section runs to the next heading, which requires the document to keep the order xnserve,
  // xnwalk, Examples; in another order the unsigned lengths would wrap around.
  const Section sections[] = {
      {"xnserve", text.substr(serveAt, walkAt - serveAt)},
      {"xnwalk", text.substr(walkAt, examplesAt - walkAt)},
  };
  for (auto const& k : sections) {
    auto help = xnt_run(xnt_toolPath(k.program), {"--help"}, kRunMs);
    ASSERT_EQ(xnt_exitCode(help.status), 0) << k.program;
    // The help's list of options ("  --opt ...", "  -o, --opt ...") against the
    // rows of the document's table ("| `--opt` |", "| `-o`, `--opt` |").
    std::set<std::string> helped = optionsOnLines(help.out, "  -");
    // Two empty sets would compare equal, so a change in the layout of the help could otherwise
    // pass unnoticed.
    EXPECT_FALSE(helped.empty()) << k.program;
    // Equality works in both directions: an option missing from the document fails, and so does a
    // documented option that the help no longer lists.
    EXPECT_EQ(helped, optionsOnLines(k.doc, "| `-")) << k.program;
  }
  // The benchmark enumerator is offered under its option only.
  auto serve = xnt_run(xnt_toolPath("xnserve"), {"--help"}, kRunMs);
  size_t busyAt = serve.out.find("busyRange");
  ASSERT_NE(busyAt, std::string::npos);
  // The first mention of the enumerator in the whole help has to come after the option that
  // enables it.
  EXPECT_LT(serve.out.find("--bench-enums"), busyAt);
  size_t listAt = serve.out.find("\nEnumerators");
  ASSERT_NE(listAt, std::string::npos);
  size_t inList = serve.out.find("busyRange", listAt);
  ASSERT_NE(inList, std::string::npos);
  EXPECT_NE(serve.out.rfind("With --bench-enums", inList), std::string::npos);
  // Searching backwards from the entry finds the nearest heading above it. That heading must lie
  // inside the list of enumerators; one further up, among the options, would not tell the reader
  // of the list anything.
  EXPECT_GT(serve.out.rfind("With --bench-enums", inList), listAt);
}

// --- Servers that stop, clients that die ----------------------------------

TEST_F(ToolsPrograms, AWalkAgainstAStoppedServerFailsFast) {
  // Kept before the stop, because the walk below still needs it once the server is gone.
  std::string address = server.address();
  ASSERT_TRUE(server.program().signal(SIGTERM));
  // Waiting for the end makes sure that the listening socket is closed; a walk begun earlier might
  // still be accepted.
  ASSERT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0);
  auto gone = xnt_run(xnt_toolPath("xnwalk"), {"--server", address, "range", "1", "3"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(gone.status), 1) << gone.err;
  EXPECT_EQ(lineCount(gone.err), 1) << gone.err;
  EXPECT_NE(gone.err.find("Cannot connect to " + address), std::string::npos) << gone.err;
}

TEST_F(ToolsPrograms, AFrozenServerEndsTheWalkAtTheTimeout) {
  xnt_Server busy;
  ASSERT_TRUE(busy.start({"--bench-enums"})) << busy.error();
  xnt_Server frozen;
  ASSERT_TRUE(frozen.start({"--bench-enums"})) << frozen.error();
  // A stopped process keeps its listening socket, and the kernel goes on completing connections
  // for it. The connect therefore succeeds and it is the missing answer that has to run into the
  // time-out.
  ASSERT_TRUE(frozen.program().signal(SIGSTOP));
  // Before the create: the handshake gets no answer.
  auto atConnect =
      xnt_run(xnt_toolPath("xnwalk"), {"--server", frozen.address(), "--timeout", "1", "range", "1", "3"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(atConnect.status), 1) << atConnect.err;
  EXPECT_EQ(lineCount(atConnect.err), 1) << atConnect.err;
  EXPECT_NE(atConnect.err.find(frozen.address()), std::string::npos) << atConnect.err;

  // In the middle of a parallel walk: the other server's crefs came, then the end.
  ASSERT_TRUE(frozen.program().signal(SIGCONT));
  xnt_Program walk;
  ASSERT_TRUE(walk.start(xnt_toolPath("xnwalk"), {"--server", busy.address(), "--server", frozen.address(), "--timeout",
                                                  "1", "--batch", "10", "busyRange", "1", "1000000", "20000"}));
  // Output on its way shows that the walk has passed the connecting stage, so the freeze below
  // hits the walk itself.
  ASSERT_TRUE(walk.waitForOutput(1000, kRunMs)) << walk.err();
  ASSERT_TRUE(frozen.program().signal(SIGSTOP));
  int status = walk.wait(kRunMs);
  // Resumed before the checks, whatever their outcome: a stopped process does not act on a request
  // to end until it is continued.
  frozen.program().signal(SIGCONT);
  EXPECT_EQ(xnt_exitCode(status), 1) << walk.err();
  EXPECT_EQ(lineCount(withoutNote(walk.err())), 1) << walk.err();
  EXPECT_NE(walk.err().find("no answer"), std::string::npos) << walk.err();
}

TEST_F(ToolsPrograms, ServerSurvivesWalksKilledAtAnyMoment) {
  // Killed at once (connecting), after the first crefs, and deep in the walk,
  // with and without a parent whose crefs the server is pulling.
  struct Kill {
    // 0 means killing at once, without waiting for any output.
    size_t afterBytes;
    bool withParent;
  };
  const Kill kills[] = {{0, false}, {1, false}, {5000, false}, {200000, false},
                        {0, true},  {1, true},  {5000, true},  {200000, true}};
  for (auto const& k : kills) {
    std::vector<std::string> args = {"--server", server.address(), "--batch", "13"};
    // The parent has to be added before the enumerator's name. It removes crefs 1000 to 60000, and
    // the 999 before it print as 3888 bytes (9 lines of 2, 90 of 3, 900 of 4), so the kills after
    // 5000 and 200000 bytes come when the walk is already past the parent's crefs.
    if (k.withParent) args.insert(args.end(), {"--parent-range", "1000:60000"});
    args.insert(args.end(), {"rangeMinusParent", "1", "3000000"});
    xnt_Program walk;
    ASSERT_TRUE(walk.start(xnt_toolPath("xnwalk"), args));
    if (k.afterBytes > 0) walk.waitForOutput(k.afterBytes, kRunMs);
    ASSERT_TRUE(walk.signal(SIGKILL));
    // The signal must be what ended the walk. Three million crefs are far more than the output
    // waited for, so the walk is not done by then.
    EXPECT_EQ(xnt_termSignal(walk.wait(kRunMs)), SIGKILL);
    server.program().pump();
  }
  auto fresh = walk({"--batch", "9", "--parent-range", "10:20", "rangeMinusParent", "1", "1000"});
  EXPECT_EQ(xnt_exitCode(fresh.status), 0) << fresh.err;
  std::vector<int> expected = iota(1, 9);
  // The parent takes out 10 to 20, so 1 to 9 and 21 to 1000 remain, 989 crefs in all.
  for (int c = 21; c <= 1000; ++c) expected.push_back(c);
  EXPECT_EQ(xnt_intsOf(fresh.out), expected);
  EXPECT_TRUE(server.program().running());
}

TEST_F(ToolsPrograms, InterruptEndsTheWalkWithStatus130) {
  // The fixture's server runs without --bench-enums and does not offer busyRange, so this test
  // starts servers of its own.
  xnt_Server first;
  ASSERT_TRUE(first.start({"--bench-enums"})) << first.error();
  xnt_Server second;
  ASSERT_TRUE(second.start({"--bench-enums"})) << second.error();
  const std::vector<std::vector<std::string>> walks = {
      {"--server", first.address(), "busyRange", "1", "100000000", "1000"},
      {"--server", first.address(), "--server", second.address(), "busyRange", "1", "100000000", "1000"},
  };
  for (auto const& args : walks) {
    xnt_Program walk;
    ASSERT_TRUE(walk.start(xnt_toolPath("xnwalk"), args));
    // Waiting for the first crefs makes the interrupt arrive during the walk and not while xnwalk
    // is still starting.
    ASSERT_TRUE(walk.waitForOutput(100, kRunMs)) << walk.err();
    ASSERT_TRUE(walk.signal(SIGINT));
    int status = walk.wait(kRunMs);
    // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted command.
    EXPECT_EQ(xnt_exitCode(status), 130) << walk.err();
    EXPECT_NE(walk.err().find("xnwalk: interrupted after"), std::string::npos) << walk.err();
    EXPECT_EQ(lineCount(withoutNote(walk.err())), 1) << walk.err();
  }
  // The servers went on: the interrupted walks left them nothing to clean up by hand.
  for (xnt_Server* s : {&first, &second}) {
    auto after = xnt_run(xnt_toolPath("xnwalk"), {"--server", s->address(), "range", "1", "3"}, kRunMs);
    EXPECT_EQ(after.out, "1\n2\n3\n") << after.err;
  }
}

// A scripted server that lists "range", answers the create of "range 1 100"
// and then sends half a batch and goes silent; `stalled` is set once it has.
void stallsMidReply(xnt::ScriptedServer& srv, std::promise<void>* stalled) {
  namespace wire = xnt::wire;
  // The expected messages fix how a test may call xnwalk: "range 1 100" and no --batch, because
  // the request is expected to ask for 20 crefs. The last reply announces 4 crefs and carries just
  // 1 and 2, which leaves the client waiting for the rest. The promise is set after those bytes
  // are sent, and readToEnd then keeps the connection open; closing it would look like a lost
  // server and not like a stall.
  srv.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{"range", 2}}))
      .expect(wire::create("range", 0, xnt::Bytes().i32(1).i32(100)), "create")
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20), "request")
      .sendAndFlush(xnt::Bytes().s16(1).i32(4).i32(1).i32(2))
      .run([stalled] { stalled->set_value(); })
      .readToEnd();
}

// A server that stops in the middle of a reply holds the walk no longer than
// the time-out, alone or beside a good server, and the message names it.
TEST_F(ToolsPrograms, AStallInTheMiddleOfAReplyEndsAtTheTimeout) {
  // Both a walk with a single server and one with several must keep the limit, so the whole
  // exchange is played once for each.
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    xnt::ScriptedServer stalling;
    std::promise<void> stalled;
    stallsMidReply(stalling, &stalled);
    stalling.start();
    std::vector<std::string> args = {"--timeout", "2", "--server", stalling.address()};
    if (parallel) args.insert(args.end(), {"--server", server.address()});
    args.insert(args.end(), {"range", "1", "100"});
    auto started = std::chrono::steady_clock::now();
    auto r = xnt_run(xnt_toolPath("xnwalk"), args, kRunMs);
    // The limit asked for is 2 s; the remaining 3 s allow for starting the process, while a walk
    // that never noticed the stall would run far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
    std::string err = withoutNote(r.err);
    EXPECT_EQ(lineCount(err), 1) << r.err;
    // Position 0 means that the line begins with this text, so the stalled server is named even
    // when a good one took part.
    EXPECT_EQ(err.find("xnwalk: no answer from " + stalling.address() + " within 2 s"), 0u) << r.err;
    // The script holds a pointer to the promise, so it has to be finished before the promise goes
    // out of scope at the end of this round.
    EXPECT_TRUE(stalling.join());
  }
}

// A server killed in the middle of a parallel walk: the walk fails with
// status 1 and one line that names that server and what happened to it.
TEST_F(ToolsPrograms, AServerKilledInAParallelWalkIsNamed) {
  xnt_Server first;
  ASSERT_TRUE(first.start({"--bench-enums"})) << first.error();
  xnt_Server second;
  ASSERT_TRUE(second.start({"--bench-enums"})) << second.error();
  xnt_Program walk;
  ASSERT_TRUE(walk.start(xnt_toolPath("xnwalk"), {"--server", first.address(), "--server", second.address(),
                                                  "busyRange", "1", "100000000", "1000"}));
  // Crefs have to be flowing before the kill, or the test would see a failed connect, which has
  // another message.
  ASSERT_TRUE(walk.waitForOutput(100, kRunMs)) << walk.err();
  // SIGKILL leaves the server no chance to say goodbye; the walk learns of it only through the
  // broken connection.
  ASSERT_TRUE(second.program().signal(SIGKILL));
  int status = walk.wait(kRunMs);
  EXPECT_EQ(xnt_exitCode(status), 1) << walk.err();
  EXPECT_EQ(lineCount(withoutNote(walk.err())), 1) << walk.err();
  // The message is pinned up to the word "the", and what follows it is left open.
  EXPECT_EQ(withoutNote(walk.err()).find("xnwalk: " + second.address() + ": the "), 0u) << walk.err();
}

TEST_F(ToolsPrograms, InterruptEndsAWalkHungInTheMiddleOfAReply) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    xnt::ScriptedServer stalling;
    std::promise<void> stalled;
    // Taken before the script gets the promise, so that the test can wait for the stall.
    std::future<void> hung = stalled.get_future();
    stallsMidReply(stalling, &stalled);
    stalling.start();
    std::vector<std::string> args = {"--timeout", "0", "--server", stalling.address()};
    if (parallel) args.insert(args.end(), {"--server", server.address()});
    args.insert(args.end(), {"range", "1", "100"});
    xnt_Program walk;
    ASSERT_TRUE(walk.start(xnt_toolPath("xnwalk"), args));
    // Once this is ready the half batch has been sent, so the interrupt meets a walk in the middle
    // of a reply. The wait is bounded so that a script that goes wrong fails the test and does not
    // hang it.
    ASSERT_EQ(hung.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(walk.signal(SIGINT));
    int status = walk.wait(kRunMs);
    // No further byte will come from the stalled server, so the signal itself has to end the wait;
    // a walk that looked for interrupts only between replies would miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(1));
    // A time-out would give status 1, as in the stall test above, so 130 shows that the interrupt
    // ended the walk.
    EXPECT_EQ(xnt_exitCode(status), 130) << walk.err();
    EXPECT_NE(walk.err().find("xnwalk: interrupted"), std::string::npos) << walk.err();
    EXPECT_TRUE(stalling.join());
  }
}

TEST_F(ToolsPrograms, TermStopsTheServerWithStatus0EvenInAWalk) {
  xnt_Server bench;
  ASSERT_TRUE(bench.start({"--bench-enums"})) << bench.error();
  xnt_Program busy;
  ASSERT_TRUE(busy.start(xnt_toolPath("xnwalk"), {"--server", bench.address(), "busyRange", "1", "100000000", "1000"}));
  // The server must be in the middle of serving when SIGTERM comes, which is the case this test is
  // about.
  ASSERT_TRUE(busy.waitForOutput(100, kRunMs)) << busy.err();
  ASSERT_TRUE(bench.program().signal(SIGTERM));
  int status = bench.program().wait(kRunMs);
  // The server's stop is an orderly one although a client is being served; for the client it is a
  // failure, hence status 1 for the walk below.
  EXPECT_EQ(xnt_exitCode(status), 0) << bench.program().err();
  int walkStatus = busy.wait(kRunMs);
  EXPECT_EQ(xnt_exitCode(walkStatus), 1) << busy.err();
  // One server gets no note about several servers walked whole, so the lines are counted directly.
  EXPECT_EQ(lineCount(busy.err()), 1) << busy.err();
  EXPECT_NE(busy.err().find(bench.address()), std::string::npos) << busy.err();

  xnt_Server idle;
  ASSERT_TRUE(idle.start()) << idle.error();
  // An interrupt stops the server as SIGTERM does, here with no client connected.
  ASSERT_TRUE(idle.program().signal(SIGINT));
  EXPECT_EQ(xnt_exitCode(idle.program().wait(kRunMs)), 0) << idle.program().err();
}

TEST_F(ToolsPrograms, TheServerLogsConnectionsAndErrorReplies) {
  // One batch request at a time: the count of requests is that of the walk
  // itself, after the offer of extensions.
  walk({"--pipeline", "1", "range", "1", "3"});
  // A create the factory refuses (xnwalk would refuse this count before it sends).
  {
    xnt_WireClient c;
    ASSERT_TRUE(c.connect(server.address())) << c.error();
    ASSERT_TRUE(c.send(xnt::createRequest("list", 0, xnt::Bytes().i32(-1))));
    // The two zero bytes are the refusal of the create. The reason is not part of them; it is
    // looked for in the log below.
    EXPECT_EQ(c.expect(2), xnt::Bytes().s16(0).bytes());
    c.close();
  }
  ASSERT_TRUE(server.program().signal(SIGTERM));
  // The log is read only after the process has ended, when the closing lines have been written
  // too.
  ASSERT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0);
  std::string const& log = server.program().err();
  EXPECT_EQ(log.find("opened"), std::string::npos) << "only --verbose logs the opening:\n" << log;
  // The offer of packing, the offer of the listing's version, the listing,
  // the create, two batches, the destroy.
  EXPECT_NE(log.find("xnserve: connection 1 closed after 7 requests, 0 error replies\n"), std::string::npos) << log;
  // The walk was connection 1 and this client is connection 2, so the log ties the reason to the
  // client that caused it.
  EXPECT_NE(log.find("xnserve: connection 2 error reply: list: the count -1 is not within 0 to"), std::string::npos)
      << log;
  EXPECT_NE(log.find("xnserve: stopped\n"), std::string::npos) << log;
}

TEST(ToolsServeLog, QuietLogsNothingVerboseLogsRequests) {
  for (const char* level : {"--quiet", "--verbose"}) {
    xnt_Server s;
    ASSERT_TRUE(s.start({level})) << s.error();
    auto r = xnt_run(xnt_toolPath("xnwalk"), {"--server", s.address(), "range", "1", "3"}, kRunMs);
    EXPECT_EQ(r.out, "1\n2\n3\n");
    ASSERT_TRUE(s.program().signal(SIGTERM));
    ASSERT_EQ(xnt_exitCode(s.program().wait(kRunMs)), 0);
    if (std::string(level) == "--quiet") {
      // Not even the line "stopped", which the default level writes, may appear.
      EXPECT_EQ(s.program().err(), "");
    } else {
      EXPECT_NE(s.program().err().find("connection 1 opened\n"), std::string::npos) << s.program().err();
      // Each line says what the request was, and of which enumerator.
      EXPECT_NE(s.program().err().find("connection 1 request 1 (extensions) answered in"), std::string::npos)
          << s.program().err();
      EXPECT_NE(s.program().err().find("connection 1 request 2 (extensions) answered in"), std::string::npos)
          << s.program().err();
      EXPECT_NE(s.program().err().find("connection 1 request 3 (list) answered in"), std::string::npos)
          << s.program().err();
      EXPECT_NE(s.program().err().find("connection 1 request 4 (create of range) answered in"), std::string::npos)
          << s.program().err();
      // The first batch is the last request pinned by number: without --pipeline 1, the walk may
      // have more batch requests under way behind it.
      EXPECT_NE(s.program().err().find("connection 1 request 5 (batch of range) answered in"), std::string::npos)
          << s.program().err();
    }
  }
}

}  // namespace
