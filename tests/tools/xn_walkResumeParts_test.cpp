// A divided walk (--split, --connections) that loses a part says, for each
// part it leaves unwalked, the crefs that part gave and the command that
// walks the rest of it alone: scripted servers that fail at a set point, and
// real servers killed in the middle, whose resume lines then walk exactly
// the crefs that were missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

namespace wire = xnt::wire;
using xnt::Bytes;

const int kRunMs = 60000;

// How the server of the first part ends (after its first batch of 3 unless
// said otherwise).
enum class First { closes, errs, closesAtOnce, staysSilent };
// How the server of the second part goes on after its first batch.
enum class Second { walking, finishes };

// The scripts' opening on one connection: the listing, then the create of
// `name` over lo..hi.
xnt::ScriptedServer& opening(xnt::ScriptedServer& srv, std::string const& name, int lo, int hi) {
  return srv.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{name, 2}}))
      .expect(wire::create(name, 0, Bytes().i32(lo).i32(hi)), "create")
      .sendAndFlush(wire::okSlot(0));
}

// The numbers in a text, whatever stands between them (a csv header, commas).
std::vector<int> numbersIn(std::string const& text) {
  std::vector<int> out;
  for (size_t at = text.find_first_of("0123456789"); at != std::string::npos;
       at = text.find_first_of("0123456789", at)) {
    size_t end = text.find_first_not_of("0123456789", at);
    out.push_back(std::stoi(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

std::string joined(std::vector<std::string> const& lines) {
  std::string out;
  for (auto const& l : lines) out += l + "\n";
  return out;
}

TEST(ToolsWalkResumeParts, EachPartLeftUnwalkedSaysHowToWalkItsRest) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> options;  // after the servers, --split and -b 3 --pipeline 1
    First first;
    Second second;
    // The lines expected, with A and B for the servers' addresses.
    std::vector<std::string> lines;
  } cases[] = {
      {"the connection closed, the other part still walking",
       "range",
       {"--format", "csv", "--timeout", "5"},
       First::closes,
       Second::walking,
       {"xnwalk: A: the server closed the connection (after 6 crefs)",
        "xnwalk: part 1 of 2 (range 1 50 on A) was lost after 3 crefs; resume with: xnwalk -s A -b 3 --format csv "
        "--pipeline 1 --timeout 5 range 1 50 --skip-to 4",
        "xnwalk: part 2 of 2 (range 51 100 on B) stopped with the walk after 3 crefs; resume with: xnwalk -s B -b 3 "
        "--format csv --pipeline 1 --timeout 5 range 51 100 --skip-to 54"}},
      {"an error reply",
       "range",
       {},
       First::errs,
       Second::walking,
       {"xnwalk: A: disk gone (after 6 crefs)",
        "xnwalk: part 1 of 2 (range 1 50 on A) was lost after 3 crefs; resume with: xnwalk -s A -b 3 --pipeline 1 "
        "range 1 50 --skip-to 4",
        "xnwalk: part 2 of 2 (range 51 100 on B) stopped with the walk after 3 crefs; resume with: xnwalk -s B -b 3 "
        "--pipeline 1 range 51 100 --skip-to 54"}},
      {"a part that gave nothing resumes at its first cref",
       "range",
       {},
       First::closesAtOnce,
       Second::walking,
       {"xnwalk: A: the server closed the connection (after 3 crefs)",
        "xnwalk: part 1 of 2 (range 1 50 on A) was lost after 0 crefs; resume with: xnwalk -s A -b 3 --pipeline 1 "
        "range 1 50 --skip-to 1",
        "xnwalk: part 2 of 2 (range 51 100 on B) stopped with the walk after 3 crefs; resume with: xnwalk -s B -b 3 "
        "--pipeline 1 range 51 100 --skip-to 54"}},
      {"a silent server; the part that finished needs nothing",
       "hintRange",
       {"--timeout", "1"},
       First::staysSilent,
       Second::finishes,
       {"xnwalk: no answer from A within 1 s (after 6 crefs)",
        "xnwalk: part 1 of 2 (hintRange 1 50 on A) was lost after 3 crefs; resume with: xnwalk -s A -b 3 --pipeline "
        "1 --timeout 1 hintRange 1 50 --skip-to 4"}},
      {"an enumerator not known to ascend is walked again whole",
       "shuffled",
       {},
       First::closes,
       Second::walking,
       {"xnwalk: A: the server closed the connection (after 6 crefs)",
        "xnwalk: part 1 of 2 (shuffled 1 50 on A) was lost after 3 crefs; shuffled is not known to give its crefs in "
        "ascending order: walk the part again with: xnwalk -s A -b 3 --pipeline 1 shuffled 1 50",
        "xnwalk: part 2 of 2 (shuffled 51 100 on B) stopped with the walk after 3 crefs; shuffled is not known to "
        "give its crefs in ascending order: walk the part again with: xnwalk -s B -b 3 --pipeline 1 shuffled 51 "
        "100"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // The first part fails only once the walk has taken the second part's
    // first batch (it has asked for the next one then).
    std::promise<void> secondAsked;
    std::shared_future<void> asked = secondAsked.get_future().share();
    auto waitForSecond = [asked] { asked.wait_for(std::chrono::seconds(60)); };
    xnt::ScriptedServer a, b;
    opening(a, c.name, 1, 50);
    if (c.first == First::closesAtOnce) {
      a.expect(wire::requestCrefs(0, 3), "the first request").run(waitForSecond).close();
    } else {
      a.expect(wire::requestCrefs(0, 3), "the first request")
          .sendAndFlush(wire::batch({1, 2, 3}))
          .expect(wire::requestCrefs(0, 3), "the second request");
      if (c.first == First::closes) a.run(waitForSecond).close();
      if (c.first == First::errs) {
        a.run(waitForSecond)
            .sendAndFlush(wire::error("disk gone"))
            .expect(wire::destroy(0), "the destroy")
            .sendAndFlush(wire::ok())
            .readToEnd();
      }
      if (c.first == First::staysSilent) a.waitGate().readToEnd();
    }
    opening(b, c.name, 51, 100)
        .expect(wire::requestCrefs(0, 3), "the first request")
        .sendAndFlush(wire::batch({51, 52, 53}))
        .expect(wire::requestCrefs(0, 3), "the second request")
        .run([&secondAsked] { secondAsked.set_value(); });
    // A walk that failed drops the other connections as they are.
    if (c.second == Second::finishes) b.sendAndFlush(wire::batch({}));
    b.readToEnd();
    a.start();
    b.start();
    std::vector<std::string> args = {"-s", a.address(), "-s", b.address(), "--split", "-b", "3", "--pipeline", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {c.name, "1", "100"});
    auto r = xnt_run(xnt_toolPath("xnwalk"), args, kRunMs, {"XN_SERVERS"});
    a.openGate();
    ASSERT_TRUE(a.join());
    ASSERT_TRUE(b.join());
    EXPECT_TRUE(b.matched()) << b.report();
    EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
    std::string want = joined(c.lines);
    for (auto const& [from, to] : {std::pair<std::string, std::string>{"A", a.address()}, {"B", b.address()}}) {
      for (size_t at = want.find(" " + from); at != std::string::npos; at = want.find(" " + from, at + 1)) {
        char after = at + 1 + from.size() < want.size() ? want[at + 1 + from.size()] : '\n';
        if (after == ')' || after == ' ' || after == ':') want.replace(at + 1, from.size(), to);
      }
    }
    EXPECT_EQ(r.err, want);
    std::vector<int> crefs = numbersIn(r.out);
    std::sort(crefs.begin(), crefs.end());
    EXPECT_EQ(crefs, c.first == First::closesAtOnce ? (std::vector<int>{51, 52, 53})
                                                    : (std::vector<int>{1, 2, 3, 51, 52, 53}));
  }
}

// The words after "resume with: " in a line, the program's name left out;
// every word of these lines is plain (no quotes).
std::vector<std::string> resumeWords(std::string const& line) {
  std::vector<std::string> words;
  size_t at = line.find("resume with: ");
  size_t skip = 13;
  if (at == std::string::npos) {
    at = line.find(" with: ");  // a part not started: walk it (them) with
    skip = 7;
  }
  if (at == std::string::npos) return words;
  std::istringstream in(line.substr(at + skip));
  std::string w;
  in >> w;  // xnwalk
  while (in >> w) words.push_back(w);
  return words;
}

std::vector<std::string> linesOf(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Real servers, one killed in the middle of the walk: the crefs printed and
// those of the resume lines (run against the server that lives on, and a new
// one in place of the one killed) are the range, each cref once.
TEST(ToolsWalkResumeParts, TheResumeLinesWalkExactlyWhatIsMissing) {
  struct Case {
    const char* what;
    int servers;
    std::vector<std::string> options;
    size_t parts;
  } cases[] = {
      {"--split over two servers, the second killed", 2, {"--split"}, 2},
      // Several connections take their server's parts, 4 a connection, as
      // they come free.
      {"--split and --connections 2", 2, {"--split", "--connections", "2"}, 16},
      {"--connections 3 on one server, killed", 1, {"--connections", "3"}, 12},
  };
  const int last = 3000000;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<xnt_Server>> servers;
    std::vector<std::string> args;
    for (int k = 0; k < c.servers; ++k) {
      servers.emplace_back(new xnt_Server);
      ASSERT_TRUE(servers.back()->start()) << servers.back()->error();
      args.insert(args.end(), {"-s", servers.back()->address()});
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-b", "100", "--pipeline", "1", "range", "1", std::to_string(last)});
    xnt_Program walk;
    walk.setEnvironment({"XN_SERVERS"});
    ASSERT_TRUE(walk.start(xnt_toolPath("xnwalk"), args)) << walk.error();
    ASSERT_TRUE(walk.waitForOutput(100000, kRunMs)) << walk.err();
    const std::string killed = servers.back()->address();
    ASSERT_TRUE(servers.back()->program().signal(SIGKILL));
    int status = walk.wait(kRunMs);
    ASSERT_EQ(xnt_exitCode(status), 1) << walk.err();
    std::vector<std::string> lines = linesOf(walk.err());
    ASSERT_GE(lines.size(), 2u) << walk.err();
    EXPECT_EQ(lines[0].find("xnwalk: " + killed + ": the "), 0u) << walk.err();
    // The walk stops at the first failure: every part but those that ended
    // has its line, and the killed server's parts are all among them.
    EXPECT_LE(lines.size() - 1, c.parts) << walk.err();
    std::vector<int> crefs = xnt_intsOf(walk.out());
    xnt_Server fresh;
    ASSERT_TRUE(fresh.start()) << fresh.error();
    int killedParts = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string> words = resumeWords(lines[i]);
      ASSERT_FALSE(words.empty()) << lines[i];
      ASSERT_EQ(words[0], "-s");
      if (words[1] == killed) {
        words[1] = fresh.address();
        ++killedParts;
      }
      auto rest = xnt_run(xnt_toolPath("xnwalk"), words, kRunMs, {"XN_SERVERS"});
      ASSERT_EQ(xnt_exitCode(rest.status), 0) << lines[i] << "\n" << rest.err;
      std::vector<int> more = xnt_intsOf(rest.out);
      crefs.insert(crefs.end(), more.begin(), more.end());
    }
    EXPECT_GE(killedParts, 1);
    std::sort(crefs.begin(), crefs.end());
    ASSERT_EQ(crefs.size(), static_cast<size_t>(last));
    bool exact = true;
    for (int k = 0; k < last && exact; ++k) exact = crefs[static_cast<size_t>(k)] == k + 1;
    EXPECT_TRUE(exact) << "a cref missing or repeated";
  }
}

}  // namespace
