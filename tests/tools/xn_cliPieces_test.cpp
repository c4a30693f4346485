// The command-line pieces of the host programs: strict numbers, ranges,
// seconds, options, and the division of a range among servers.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/xn_cliArgs.h"
#include "tools/xn_serverList.h"
#include "tools/xn_splitRange.h"
#include "tools/xn_walkPlan.h"
#include "tools/xn_walkTicker.h"

namespace {

// Checks the argument parsers, the range splitter, the walk planner and the progress texts by
// calling them directly, without a server or a child process. The parsers return a bool and write
// through pointers, so the tests look at the written value and the reason as well as at the
// result. The tests share no state. expectPartition holds the rules of a correct split, and the
// planner test then checks how such splits are dealt out to servers and connections.
struct IntCase {
  const char* text;
  bool ok;
  int value;
};

TEST(ToolsCli, IntsAreStrict) {
  const IntCase cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"+7", true, 7},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"12x", false, 0},
      {"x12", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"1.0", false, 0},
  };
  for (auto const& c : cases) {
    // 12345 is no value of the table, so it shows both a success that wrote nothing and a refusal
    // that wrote something.
    int v = 12345;
    std::string why;
    EXPECT_EQ(xn_parseInt(c.text, &v, &why), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      EXPECT_EQ(v, 12345) << "a refused text leaves the value alone: " << c.text;
      EXPECT_NE(why.find(c.text), std::string::npos) << "the reason names the text: " << why;
    }
  }
}

TEST(ToolsCli, RangesAndSeconds) {
  int a = 0;
  int b = 0;
  std::string why;
  EXPECT_TRUE(xn_parseCrefRange("3:8", &a, &b, &why));
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 8);
  EXPECT_TRUE(xn_parseCrefRange("-5:-1", &a, &b, &why));
  EXPECT_EQ(a, -5);
  EXPECT_EQ(b, -1);
  // A range is two integers around exactly one colon. The dash of "3-8" is no separator, as a dash
  // may be the sign of a number.
  for (const char* bad : {"", "3", "3:", ":8", "3-8", "a:b", "1:2:3"}) {
    EXPECT_FALSE(xn_parseCrefRange(bad, &a, &b, &why)) << bad;
  }

  double s = -1;
  EXPECT_TRUE(xn_parseSeconds("2", &s, &why));
  EXPECT_EQ(s, 2.0);
  EXPECT_TRUE(xn_parseSeconds("0.5", &s, &why));
  EXPECT_EQ(s, 0.5);
  EXPECT_TRUE(xn_parseSeconds("0", &s, &why));
  // Several of these are numbers to strtod (-1, 1e3, nan, inf) and still refused. 86401 is well
  // formed, so its refusal shows an upper bound.
  for (const char* bad : {"", "-1", "1s", ".", "1..2", "1e3", "86401", "nan", "inf"}) {
    EXPECT_FALSE(xn_parseSeconds(bad, &s, &why)) << bad;
  }
}

TEST(ToolsCli, OptionsTakeTheirValuesEitherWay) {
  // The calls below must follow the order of argv, because each match consumes its words from the
  // front. "--batch 50" takes two words, "--timeout=3" one.
  const char* argv[] = {"prog", "--batch", "50", "--timeout=3", "-5", "--count", "--server"};
  xn_cliArgs args(7, const_cast<char**>(argv));
  std::string value;
  ASSERT_TRUE(args.option("--batch", &value));
  EXPECT_EQ(value, "50");
  ASSERT_TRUE(args.option("--timeout", &value));
  EXPECT_EQ(value, "3");
  EXPECT_FALSE(args.isOption()) << "a negative number is a parameter, not an option";
  EXPECT_EQ(args.take(), "-5");
  // Names are compared whole, and a miss consumes nothing: --count is still there for the next
  // call.
  EXPECT_FALSE(args.option("--countx", &value));
  EXPECT_TRUE(args.flag("--count"));
  // The name matches, so this returns true even though the value is missing. Callers learn of the
  // error from failed(), not from this result.
  EXPECT_TRUE(args.option("--server", &value));
  EXPECT_TRUE(args.failed()) << "an option at the end without its value";
  EXPECT_NE(args.failure().find("--server"), std::string::npos);
  EXPECT_TRUE(args.done());
}

// The parts cover first..last in order, without gaps or overlaps, and their
// sizes differ by at most one.
void expectPartition(int first, int last, int parts) {
  auto p = xn_splitRange(first, last, parts);
  ASSERT_EQ(p.size(), static_cast<size_t>(parts));
  // 64 bits, because the cref after a part that ends at INT_MAX does not fit an int. The whole int
  // range also has 2^32 crefs.
  int64_t expectNext = first;
  int64_t total = static_cast<int64_t>(last) - first + 1;
  int64_t smallest = INT64_MAX;
  int64_t largest = 0;
  for (auto const& part : p) {
    // A part with first > second is empty. It counts as size 0 in the balance check, but its
    // bounds are not compared with expectNext.
    int64_t size = part.first <= part.second ? static_cast<int64_t>(part.second) - part.first + 1 : 0;
    smallest = std::min(smallest, size);
    largest = std::max(largest, size);
    if (size == 0) continue;
    EXPECT_EQ(part.first, expectNext) << first << ".." << last << " in " << parts;
    expectNext = static_cast<int64_t>(part.second) + 1;
  }
  EXPECT_EQ(expectNext, static_cast<int64_t>(last) + 1) << "every cref is in a part";
  EXPECT_LE(largest - smallest, 1);
  // The largest part is the total divided by the parts, rounded up: 10 crefs in 3 parts give (10 +
  // 2) / 3 = 4.
  EXPECT_EQ(largest, (total + parts - 1) / parts);
}

TEST(ToolsSplit, ContiguousEqualParts) {
  auto two = xn_splitRange(1, 1000000, 2);
  EXPECT_EQ(two, (std::vector<std::pair<int, int>>{{1, 500000}, {500001, 1000000}}));
  auto three = xn_splitRange(1, 10, 3);
  // The remainder goes to the front: 10 = 3 * 3 + 1, so the first part has 4 crefs and the others
  // 3.
  EXPECT_EQ(three, (std::vector<std::pair<int, int>>{{1, 4}, {5, 7}, {8, 10}}));
  EXPECT_EQ(xn_splitRange(5, 9, 1), (std::vector<std::pair<int, int>>{{5, 9}}));

  expectPartition(1, 1000000, 2);
  expectPartition(1, 10, 3);
  expectPartition(-10, 10, 4);
  expectPartition(7, 7, 1);
  // 2^32 crefs in 3 parts are 1431655765 each and one over, so a total kept in an int would
  // overflow.
  expectPartition(INT_MIN, INT_MAX, 3);
  expectPartition(INT_MAX - 5, INT_MAX, 4);
}

TEST(ToolsSplit, FewerCrefsThanPartsLeavesEmptyParts) {
  auto p = xn_splitRange(1, 2, 4);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], std::make_pair(1, 1));
  EXPECT_EQ(p[1], std::make_pair(2, 2));
  EXPECT_GT(p[2].first, p[2].second);
  EXPECT_GT(p[3].first, p[3].second);
  // The empty part cannot be written as starting at INT_MAX + 1, so the test asks only that first
  // > second.
  auto top = xn_splitRange(INT_MAX, INT_MAX, 2);
  EXPECT_EQ(top[0], std::make_pair(INT_MAX, INT_MAX));
  EXPECT_GT(top[1].first, top[1].second);

  // A reversed range is an empty one: it still gives parts, all of them empty.
  for (auto const& part : xn_splitRange(10, 1, 3)) EXPECT_GT(part.first, part.second);
}

}  // namespace

namespace {

TEST(ToolsCli, AWalkIsPlannedOnePartPerConnection) {
  struct Case {
    const char* what;
    int servers;
    bool split;
    int connections;
    std::vector<std::vector<int>> parts;  // server, first, last of each part
  };
  // When split, the range is divided once by servers times connections: 1..10 in 4 parts is 3, 3,
  // 2, 2. Dividing by server first would give 1..5 and then 1..3, 4..5. Unsplit, each server gets
  // the whole range, divided among its own connections only.
  const Case cases[] = {
      {"split, 2 x 2", 2, true, 2, {{0, 1, 3}, {0, 4, 6}, {1, 7, 8}, {1, 9, 10}}},
      {"unsplit, 2 x 2", 2, false, 2, {{0, 1, 5}, {0, 6, 10}, {1, 1, 5}, {1, 6, 10}}},
      {"split over one server", 1, true, 1, {{0, 1, 10}}},
      {"one server, 3", 1, false, 3, {{0, 1, 4}, {0, 5, 7}, {0, 8, 10}}},
  };
  for (auto const& c : cases) {
    xn_walkRequest request;
    request.servers = c.servers;
    request.split = c.split;
    request.connections = c.connections;
    // Only the first two parameters are a range to divide; 77 must reach each part unchanged.
    request.params = {1, 10, 77};
    std::vector<xn_walkPart> parts;
    std::string why;
    ASSERT_TRUE(xn_planWalk(request, &parts, &why)) << c.what << ": " << why;
    ASSERT_EQ(parts.size(), c.parts.size()) << c.what;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].server, c.parts[i][0]) << c.what << " part " << i;
      EXPECT_EQ(parts[i].params, (std::vector<int>{c.parts[i][1], c.parts[i][2], 77})) << c.what << " part " << i;
    }
  }
  // Several servers, unsplit: each walks the parameters as given; the span is
  // known only for an enumerator that walks its range.
  xn_walkRequest plain;
  plain.servers = 2;
  plain.params = {5, 1};
  std::vector<xn_walkPart> parts;
  std::string why;
  ASSERT_TRUE(xn_planWalk(plain, &parts, &why));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].params, (std::vector<int>{5, 1}));
  EXPECT_FALSE(parts[0].spanKnown);
  plain.rangeEnumerator = true;
  ASSERT_TRUE(xn_planWalk(plain, &parts, &why));
  EXPECT_TRUE(parts[0].spanKnown);
  // The span of the reversed range 5..1 is 0, not 1 - 5 + 1 = -3.
  EXPECT_EQ(xn_spanOf(parts[0].first, parts[0].last), 0);
}

}  // namespace

namespace {

TEST(ToolsCli, ProgressTextsAndServerLists) {
  // A negative share or time left means unknown, and its piece is left out of the text.
  EXPECT_EQ(xn_progressText(1200, 2.0, -1, -1), "1200 crefs, 2.0 s, 600 crefs/s");
  EXPECT_EQ(xn_progressText(1200, 2.0, 0.4, 3.2), "1200 crefs, 40.0%, 2.0 s, 600 crefs/s, 3 s left");
  EXPECT_EQ(xn_progressText(5, 1.0, 1.7, -1), "5 crefs, 100.0%, 1.0 s, 5 crefs/s") << "a share is at most all";
  // No time has passed yet: the rate is shown as 0 instead of dividing by zero.
  EXPECT_EQ(xn_progressText(0, 0.0, 0.0, 0.0), "0 crefs, 0.0%, 0.0 s, 0 crefs/s, 0 s left");
  EXPECT_EQ(xn_durationText(59.4), "59 s");
  EXPECT_EQ(xn_durationText(185), "3 min 05 s");
  // 7620 s is 2 * 3600 + 7 * 60. From hours on, the text has no seconds.
  EXPECT_EQ(xn_durationText(7620), "2 h 07 min");

  EXPECT_EQ(xn_splitServerList("a:1,b:2"), (std::vector<std::string>{"a:1", "b:2"}));
  // Blanks and tabs around a name are trimmed, and entries left empty are dropped, so a trailing
  // comma does no harm.
  EXPECT_EQ(xn_splitServerList(" a:1 , ,\tb ,"), (std::vector<std::string>{"a:1", "b"}));
  // Only commas separate servers; the colons of an IPv6 address stay in its entry.
  EXPECT_EQ(xn_splitServerList("[::1]:7300"), (std::vector<std::string>{"[::1]:7300"}));
  EXPECT_TRUE(xn_splitServerList("").empty());
  EXPECT_TRUE(xn_splitServerList(" , ").empty());
}

}  // namespace
