// The command-line pieces of the host programs: strict numbers, ranges,
// seconds, options, and the division of a range among servers.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/xn_cliArgs.h"
#include "tools/xn_splitRange.h"

namespace {

struct IntCase {
  const char* text;
  bool ok;
  int value;
};

TEST(ToolsCli, IntsAreStrict) {
  const IntCase cases[] = {
      {"0", true, 0},           {"42", true, 42},          {"-7", true, -7},           {"+7", true, 7},
      {"2147483647", true, INT_MAX}, {"-2147483648", true, INT_MIN}, {"2147483648", false, 0},
      {"-2147483649", false, 0}, {"99999999999999999999", false, 0}, {"", false, 0},
      {"-", false, 0},          {"12x", false, 0},         {"x12", false, 0},          {" 1", false, 0},
      {"1 ", false, 0},         {"0x10", false, 0},        {"1e3", false, 0},          {"1.0", false, 0},
  };
  for (auto const& c : cases) {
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
  for (const char* bad : {"", "3", "3:", ":8", "3-8", "a:b", "1:2:3"}) {
    EXPECT_FALSE(xn_parseCrefRange(bad, &a, &b, &why)) << bad;
  }

  double s = -1;
  EXPECT_TRUE(xn_parseSeconds("2", &s, &why));
  EXPECT_EQ(s, 2.0);
  EXPECT_TRUE(xn_parseSeconds("0.5", &s, &why));
  EXPECT_EQ(s, 0.5);
  EXPECT_TRUE(xn_parseSeconds("0", &s, &why));
  for (const char* bad : {"", "-1", "1s", ".", "1..2", "1e3", "86401", "nan", "inf"}) {
    EXPECT_FALSE(xn_parseSeconds(bad, &s, &why)) << bad;
  }
}

TEST(ToolsCli, OptionsTakeTheirValuesEitherWay) {
  const char* argv[] = {"prog", "--batch", "50", "--timeout=3", "-5", "--count", "--server"};
  xn_cliArgs args(7, const_cast<char**>(argv));
  std::string value;
  ASSERT_TRUE(args.option("--batch", &value));
  EXPECT_EQ(value, "50");
  ASSERT_TRUE(args.option("--timeout", &value));
  EXPECT_EQ(value, "3");
  EXPECT_FALSE(args.isOption()) << "a negative number is a parameter, not an option";
  EXPECT_EQ(args.take(), "-5");
  EXPECT_FALSE(args.option("--countx", &value));
  EXPECT_TRUE(args.flag("--count"));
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
  int64_t expectNext = first;
  int64_t total = static_cast<int64_t>(last) - first + 1;
  int64_t smallest = INT64_MAX;
  int64_t largest = 0;
  for (auto const& part : p) {
    int64_t size = part.first <= part.second ? static_cast<int64_t>(part.second) - part.first + 1 : 0;
    smallest = std::min(smallest, size);
    largest = std::max(largest, size);
    if (size == 0) continue;
    EXPECT_EQ(part.first, expectNext) << first << ".." << last << " in " << parts;
    expectNext = static_cast<int64_t>(part.second) + 1;
  }
  EXPECT_EQ(expectNext, static_cast<int64_t>(last) + 1) << "every cref is in a part";
  EXPECT_LE(largest - smallest, 1);
  EXPECT_EQ(largest, (total + parts - 1) / parts);
}

TEST(ToolsSplit, ContiguousEqualParts) {
  auto two = xn_splitRange(1, 1000000, 2);
  EXPECT_EQ(two, (std::vector<std::pair<int, int>>{{1, 500000}, {500001, 1000000}}));
  auto three = xn_splitRange(1, 10, 3);
  EXPECT_EQ(three, (std::vector<std::pair<int, int>>{{1, 4}, {5, 7}, {8, 10}}));
  EXPECT_EQ(xn_splitRange(5, 9, 1), (std::vector<std::pair<int, int>>{{5, 9}}));

  expectPartition(1, 1000000, 2);
  expectPartition(1, 10, 3);
  expectPartition(-10, 10, 4);
  expectPartition(7, 7, 1);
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
  auto top = xn_splitRange(INT_MAX, INT_MAX, 2);
  EXPECT_EQ(top[0], std::make_pair(INT_MAX, INT_MAX));
  EXPECT_GT(top[1].first, top[1].second);

  for (auto const& part : xn_splitRange(10, 1, 3)) EXPECT_GT(part.first, part.second);
}

}  // namespace
