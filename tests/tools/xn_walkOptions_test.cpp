// xnwalk's options for daily use, run as a user runs them: output formats,
// where the servers come from, short options, the note on servers walked
// whole, and the progress line on a terminal beside the crefs.
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 120000;
const char kErase[] = "\r\033[K";

int lineCount(std::string const& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

std::string writeFile(std::string const& name, std::string const& text) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

// No walk here reads XN_SERVERS unless it sets it.
const std::vector<std::string> kNoServersVariable = {"XN_SERVERS"};

class ToolsWalkOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first.start()) << first.error();
    ASSERT_TRUE(second.start()) << second.error();
  }
  xnt_RunResult run(std::vector<std::string> const& args, std::vector<std::string> const& env = kNoServersVariable) {
    return xnt_run(xnt_toolPath("xnwalk"), args, kRunMs, env);
  }
  xnt_Server first;
  xnt_Server second;
};

TEST_F(ToolsWalkOptions, EachFormatIsExact) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  const Case cases[] = {
      {{"--format", "lines", "range", "-2", "1"}, "-2\n-1\n0\n1\n"},
      {{"--format", "csv", "range", "-2", "1"}, "cref\n-2\n-1\n0\n1\n"},
      {{"--format", "json", "range", "-2", "1"}, "{\"cref\":-2}\n{\"cref\":-1}\n{\"cref\":0}\n{\"cref\":1}\n"},
      {{"--format", "csv", "range", "2", "1"}, "cref\n"},
      {{"--format", "json", "range", "2", "1"}, ""},
      {{"--format", "lines", "--hints", "hintRange", "1999", "2000"}, "1999 1 999 4\n2000 2 0 5\n"},
      {{"--format", "csv", "--hints", "hintRange", "1999", "2000"}, "cref,frag,conf,map\n1999,1,999,4\n2000,2,0,5\n"},
      {{"--format", "json", "--hints", "hintRange", "1999", "2000"},
       "{\"cref\":1999,\"frag\":1,\"conf\":999,\"map\":4}\n{\"cref\":2000,\"frag\":2,\"conf\":0,\"map\":5}\n"},
      {{"--format", "lines", "--count", "range", "1", "7"}, "7\n"},
      {{"--format", "csv", "--count", "range", "1", "7"}, "count\n7\n"},
      {{"--format", "json", "--count", "range", "1", "7"}, "{\"count\":7}\n"},
      {{"--format=json", "--count", "--hints", "hintRange", "1", "7"}, "{\"count\":7}\n"},
  };
  for (auto const& c : cases) {
    std::vector<std::string> args = {"--server", first.address(), "--batch", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(xnt_exitCode(r.status), 0) << c.args[1] << " " << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1] << " " << c.args[2] << " " << c.args[3];
  }
  // Many rows: what goes through the buffer in pieces comes out whole.
  auto many = run({"--server", first.address(), "--batch", "5000", "--format", "json", "range", "1", "100000"});
  ASSERT_EQ(xnt_exitCode(many.status), 0) << many.err;
  EXPECT_EQ(lineCount(many.out), 100000);
  const std::string last = "{\"cref\":99999}\n{\"cref\":100000}\n";
  ASSERT_GE(many.out.size(), last.size());
  EXPECT_EQ(many.out.substr(many.out.size() - last.size()), last);

  auto bad = run({"--server", first.address(), "--format", "xml", "range", "1", "2"});
  EXPECT_EQ(xnt_exitCode(bad.status), 2);
  EXPECT_EQ(bad.err, "xnwalk: --format: 'xml' is not a format (lines, csv or json) (see xnwalk --help)\n");
  EXPECT_EQ(bad.out, "");
}

TEST_F(ToolsWalkOptions, ShortOptionsAreTheLongOnes) {
  auto r = run({"-s", first.address(), "-b", "7", "-c", "range", "1", "1000"});
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "1000\n");
  EXPECT_NE(r.err.find("1000 crefs from 1 server in 143 batches"), std::string::npos) << r.err;
  auto glued = run({"-s=" + first.address(), "-b=7", "range", "1", "3"});
  EXPECT_EQ(glued.out, "1\n2\n3\n") << glued.err;
  auto missing = run({"-s"});
  EXPECT_EQ(xnt_exitCode(missing.status), 2);
  EXPECT_NE(missing.err.find("-s needs a value"), std::string::npos) << missing.err;
}

// The servers: --server and --servers-file together in the order given; only
// without either, XN_SERVERS; only without that, the default.
TEST_F(ToolsWalkOptions, ServersComeFromTheCommandLineThenTheEnvironment) {
  const std::string a = first.address();
  const std::string b = second.address();
  std::string file = writeFile("tools_servers.txt", "# the walk's servers\n\n  " + a + "  # first\n\t\n" + b + "\n");
  auto fromFile = run({"--servers-file", file, "--split", "--count", "range", "1", "1001"});
  EXPECT_EQ(xnt_exitCode(fromFile.status), 0) << fromFile.err;
  EXPECT_EQ(fromFile.out, "1001\n");
  EXPECT_NE(fromFile.err.find("from 2 servers"), std::string::npos) << fromFile.err;

  // A server from the file and one from --server: the file's comes first,
  // as it was given first, so it walks the first half.
  std::string one = writeFile("tools_one_server.txt", a + "\n");
  auto mixed = run({"--servers-file", one, "-s", b, "--split", "--batch", "1000", "range", "1", "10"});
  EXPECT_EQ(xnt_exitCode(mixed.status), 0) << mixed.err;
  EXPECT_EQ(xnt_intsOf(mixed.out).size(), 10u);

  const std::string unreachable = "127.0.0.1:1";
  auto fromEnv = run({"--split", "--count", "range", "1", "1001"}, {"XN_SERVERS= " + a + " ,, " + b + ","});
  EXPECT_EQ(xnt_exitCode(fromEnv.status), 0) << fromEnv.err;
  EXPECT_EQ(fromEnv.out, "1001\n");
  EXPECT_NE(fromEnv.err.find("from 2 servers"), std::string::npos) << fromEnv.err;

  auto lineWins = run({"--server", a, "range", "1", "3"}, {"XN_SERVERS=" + unreachable});
  EXPECT_EQ(xnt_exitCode(lineWins.status), 0) << lineWins.err;
  EXPECT_EQ(lineWins.out, "1\n2\n3\n");
  auto fileWins = run({"--servers-file", one, "range", "1", "3"}, {"XN_SERVERS=" + unreachable});
  EXPECT_EQ(fileWins.out, "1\n2\n3\n") << fileWins.err;

  // Without a server on the command line, the variable's are the ones asked.
  auto envUsed = run({"range", "1", "3"}, {"XN_SERVERS=" + unreachable});
  EXPECT_EQ(xnt_exitCode(envUsed.status), 1);
  EXPECT_NE(envUsed.err.find("Cannot connect to " + unreachable), std::string::npos) << envUsed.err;

  struct Bad {
    std::string text;  // the file's content; empty: no file at all
    const char* message;
  };
  const Bad bads[] = {
      {"", "No such file"},
      {"# nothing but comments\n\n", "no server address in it"},
      {a + "\n" + a + " " + b + "\n", ":2: '"},
  };
  for (auto const& bad : bads) {
    std::string path = bad.text.empty() ? ::testing::TempDir() + "tools_no_such_servers_file"
                                        : writeFile("tools_bad_servers.txt", bad.text);
    auto r = run({"--servers-file", path, "range", "1", "3"});
    EXPECT_EQ(xnt_exitCode(r.status), 2) << r.err;
    EXPECT_EQ(lineCount(r.err), 1) << r.err;
    EXPECT_EQ(r.err.find("xnwalk: --servers-file: " + path), 0u) << r.err;
    EXPECT_NE(r.err.find(bad.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Several servers each walking the whole of the same enumerator: one note
// says so; a split walk, an ordered one and a single server get none.
TEST_F(ToolsWalkOptions, ServersWalkedWholeGetANote) {
  const std::string a = first.address();
  const std::string b = second.address();
  auto whole = run({"-s", a, "-s", b, "range", "1", "5"});
  EXPECT_EQ(xnt_exitCode(whole.status), 0) << whole.err;
  EXPECT_EQ(xnt_intsOf(whole.out).size(), 10u);
  EXPECT_EQ(whole.err,
            "xnwalk: note: the 2 servers each walk range 1 5 (no --split), and the crefs of every server are "
            "printed\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"-s", a, "-s", b, "--split", "range", "1", "5"},
                                        std::vector<std::string>{"-s", a, "-s", b, "--ordered", "range", "1", "5"},
                                        std::vector<std::string>{"-s", a, "--connections", "2", "range", "1", "5"}}) {
    auto r = run(args);
    EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
    EXPECT_EQ(r.err, "") << args[4];
  }
}

// One pseudo-terminal for standard output and error, as in a shell: the
// progress line, with its share done and time left, is drawn and erased
// between the crefs and never left in front of one.
TEST_F(ToolsWalkOptions, ProgressOnATerminalNeverMixesWithTheCrefs) {
  xnt_Server slow;
  ASSERT_TRUE(slow.start({"--bench-enums"})) << slow.error();
  // 15000 crefs at 100 us of the server's CPU each: a walk of 1.5 s at least.
  xnt_Program walk;
  walk.setEnvironment(kNoServersVariable);
  walk.useTerminal();
  ASSERT_TRUE(
      walk.start(xnt_toolPath("xnwalk"), {"-s", slow.address(), "--batch", "50", "busyRange", "1", "15000", "100000"}))
      << walk.error();
  ASSERT_EQ(xnt_exitCode(walk.wait(kRunMs)), 0) << walk.out().substr(0, 2000);
  std::string const& tty = walk.out();

  // Every line ended by '\n' is one cref, maybe behind the erasure of the
  // progress line; a progress text is what stands between an erasure and the
  // next '\r' (or the end), never the beginning of a cref's line.
  std::vector<int> crefs;
  int progressLines = 0;
  bool sawShare = false;
  size_t at = 0;
  while (at < tty.size()) {
    while (tty.compare(at, 4, kErase) == 0) at += 4;
    size_t nl = tty.find('\n', at);
    size_t cr = tty.find('\r', at);
    if (cr < nl) {
      std::string progress = tty.substr(at, cr - at);
      if (!progress.empty()) {
        ++progressLines;
        EXPECT_NE(progress.find(" crefs, "), std::string::npos) << progress;
        sawShare =
            sawShare || (progress.find("%, ") != std::string::npos && progress.find(" left") != std::string::npos);
      }
      at = cr;
      continue;
    }
    if (nl == std::string::npos) {
      EXPECT_EQ(tty.substr(at), "") << "the progress line is cleared at the end";
      break;
    }
    std::string line = tty.substr(at, nl - at);
    ASSERT_FALSE(line.empty()) << "at byte " << at;
    ASSERT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << "a cref line holds '" << line << "'";
    crefs.push_back(std::stoi(line));
    at = nl + 1;
  }
  EXPECT_EQ(crefs, xnt::iota(1, 15000));
  EXPECT_GT(progressLines, 0) << "a walk of over a second shows its progress";
  EXPECT_TRUE(sawShare) << "busyRange walks the range of its first two parameters";
}

// A walk that waits for its server does not keep the crefs it has from a
// terminal: they are there while the walk still waits, and it ends on Ctrl-C.
TEST(ToolsWalkTerminal, CrefsReachATerminalWhileTheWalkWaits) {
  namespace wire = xnt::wire;
  xnt::ScriptedServer silent;
  silent.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{"range", 2}}))
      .expect(wire::create("range", 0, xnt::Bytes().i32(1).i32(100)), "create")
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20), "request")
      .sendAndFlush(wire::batch({1, 2, 3}))
      .readToEnd();  // the next request is never answered
  silent.start();
  xnt_Program walk;
  walk.setEnvironment(kNoServersVariable);
  walk.useTerminal();
  ASSERT_TRUE(walk.start(xnt_toolPath("xnwalk"),
                         {"--timeout", "0", "--pipeline", "1", "-s", silent.address(), "range", "1", "100"}))
      << walk.error();
  for (size_t n = 1; walk.out().find("1\n2\n3\n") == std::string::npos; ++n) {
    ASSERT_TRUE(walk.waitForOutput(n, kRunMs)) << walk.out();
  }
  ASSERT_TRUE(walk.signal(SIGINT));
  EXPECT_EQ(xnt_exitCode(walk.wait(kRunMs)), 130) << walk.out();
  EXPECT_NE(walk.out().find("xnwalk: interrupted after 3 crefs"), std::string::npos) << walk.out();
  EXPECT_TRUE(silent.join());
}

}  // namespace
