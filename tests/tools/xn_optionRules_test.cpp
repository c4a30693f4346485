// Options that never vanish: conflicting ones are command-line errors (status
// 2, naming them), and a value used otherwise than given says so in one note.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/tools/xn_toolProcess.h"

namespace {

// Runs the real xnserve and xnwalk programs with awkward option combinations and compares exit
// status, standard output and standard error with exact text. Refused command lines need no
// server: the program ends by itself with status 2. The other tests start an xnt_Server first and
// hand its address to xnwalk, since a walk has to reach a live server before its notes and output
// can be judged. The last test drives the server process itself with signals and uses a walk to
// see whether it still serves.
const int kRunMs = 60000;
const std::vector<std::string> kNoServersVariable = {"XN_SERVERS"};

// The whole line is compared, so a change of wording in either program has to be made here too.
// The two rows with --quiet and --verbose swapped show that the message does not depend on the
// order typed.
TEST(ToolsOptionRules, ConflictsAndEmptyRangesAreCommandLineErrors) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"xnserve", {"--quiet", "--verbose"}, "xnserve: --quiet and --verbose exclude each other (see xnserve --help)\n"},
      {"xnserve", {"--verbose", "--quiet"}, "xnserve: --quiet and --verbose exclude each other (see xnserve --help)\n"},
      {"xnserve",
       {"--verbose", "--log-level", "info"},
       "xnserve: --verbose and --log-level/--log-format exclude each other (the event log has its own levels) (see "
       "xnserve --help)\n"},
      {"xnserve", {"--threads", "100000"}, "xnserve: --threads: give 1 to 1024 (see xnserve --help)\n"},
      {"xnwalk",
       {"--list", "--format", "csv"},
       "xnwalk: --list prints text or json: --format csv applies to crefs, not to the listing (see xnwalk --help)\n"},
      {"xnwalk",
       {"--parent-range", "5:2", "rangeMinusParent", "1", "10"},
       "xnwalk: --parent-range: 5:2 holds no cref (5 is above 2) (see xnwalk --help)\n"},
  };
  for (auto const& c : cases) {
    // The trace reads the first two arguments, so a new row needs at least two; a shorter one
    // would index past the end of the vector.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = xnt_run(xnt_toolPath(c.program), c.args, kRunMs, kNoServersVariable);
    EXPECT_EQ(xnt_exitCode(r.status), 2) << r.err;
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ToolsOptionRules, AValueUsedOtherwiseThanGivenSaysSo) {
  xnt_Server server;
  ASSERT_TRUE(server.start()) << server.error();
  // 2147483647 is the largest 32-bit int. The walk still succeeds and prints its three crefs; the
  // note goes to standard error, so a program reading standard output sees crefs and nothing else.
  auto big = xnt_run(xnt_toolPath("xnwalk"), {"-s", server.address(), "-b", "2147483647", "range", "1", "3"}, kRunMs,
                     kNoServersVariable);
  EXPECT_EQ(xnt_exitCode(big.status), 0) << big.err;
  EXPECT_EQ(big.out, "1\n2\n3\n");
  EXPECT_EQ(big.err,
            "xnwalk: note: --batch 2147483647: a server sends at most 65536 crefs a batch, so 65536 are asked for\n");
  // Crefs 1 to 4 minus the parent's 2 to 3 leave 1 and 4. The lowered pipeline changes how the
  // batches are asked for, not the result, hence status 0 together with a note.
  auto parent = xnt_run(xnt_toolPath("xnwalk"),
                        {"-s", server.address(), "--pipeline", "64", "--no-parent-flow", "--parent-range", "2:3",
                         "rangeMinusParent", "1", "4"},
                        kRunMs, kNoServersVariable);
  EXPECT_EQ(xnt_exitCode(parent.status), 0) << parent.err;
  EXPECT_EQ(parent.out, "1\n4\n");
  EXPECT_EQ(parent.err,
            "xnwalk: note: --pipeline 64: a walk with a parent keeps one batch request in flight (its parent "
            "exchanges come in the middle of the replies)\n");
  // Said only when asked otherwise: the defaults need no note.
  auto plain =
      xnt_run(xnt_toolPath("xnwalk"), {"-s", server.address(), "--parent-range", "2:3", "rangeMinusParent", "1", "4"},
              kRunMs, kNoServersVariable);
  EXPECT_EQ(plain.err, "");
}

TEST(ToolsOptionRules, OptionsAsUsersTypeThem) {
  xnt_Server server;
  ASSERT_TRUE(server.start()) << server.error();
  // Bundled flags and attached values: -cs ADDR, -sADDR, -b5, --opt=value.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-cs", server.address(), "range", "1", "7"},
        std::vector<std::string>{"-c", "-s" + server.address(), "-b5", "range", "1", "7"},
        std::vector<std::string>{"--count", "--server=" + server.address(), "range", "1", "7"}}) {
    // Each spelling asks for the count of 1 to 7, so a single line "7" shows both that the count
    // flag was taken and that the address was split off correctly. With the flag lost, seven lines
    // of crefs would come instead.
    auto r = xnt_run(xnt_toolPath("xnwalk"), args, kRunMs, kNoServersVariable);
    EXPECT_EQ(xnt_exitCode(r.status), 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "7\n") << args[0];
  }
  // A misspelt option is answered with the one meant.
  auto walk = xnt_run(xnt_toolPath("xnwalk"), {"--cuont", "range", "1", "3"}, kRunMs, kNoServersVariable);
  EXPECT_EQ(xnt_exitCode(walk.status), 2);
  EXPECT_EQ(walk.err, "xnwalk: unknown option --cuont (did you mean --count?) (see xnwalk --help)\n");
  auto serve = xnt_run(xnt_toolPath("xnserve"), {"--lisen", "127.0.0.1:0"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(serve.status), 2);
  EXPECT_EQ(serve.err, "xnserve: unknown option --lisen (did you mean --listen?) (see xnserve --help)\n");
  auto far = xnt_run(xnt_toolPath("xnwalk"), {"--zzzzzz", "range", "1", "3"}, kRunMs, kNoServersVariable);
  EXPECT_EQ(far.err, "xnwalk: unknown option --zzzzzz (see xnwalk --help)\n") << "nothing close: no guess";
}

// A hang-up (a terminal gone, a service manager's reload) never ends the server.
TEST(ToolsServeSignals, AHangUpLeavesTheServerServing) {
  xnt_Server server;
  ASSERT_TRUE(server.start()) << server.error();
  // SIGHUP ends a process by default, so without handling of its own the server would be gone and
  // the walk below would fail.
  ASSERT_TRUE(server.program().signal(SIGHUP));
  auto r = xnt_run(xnt_toolPath("xnwalk"), {"-s", server.address(), "range", "1", "3"}, kRunMs, kNoServersVariable);
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "1\n2\n3\n");
  ASSERT_TRUE(server.program().signal(SIGTERM));
  // SIGTERM must still end the server with status 0 after the hang-up, so surviving one signal has
  // not cost it the orderly stop.
  EXPECT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0);
}

}  // namespace
