// Text values and formatting.
#include <gtest/gtest.h>

#include <climits>

#include "kernel/ku_str.h"
#include "kernel/ku_strFormat.h"

namespace {

// Checks how text values are built and appended, and how a template is filled: >> gives
// ku_strFormat its template, << supplies operands in order, and ku_flushStr() hands back the text
// and leaves the object empty for the next one.
TEST(KuStr, Constructors) {
  EXPECT_EQ(ku_str().str(), "");
  EXPECT_EQ(ku_str(static_cast<const char*>(nullptr)).str(), "");
  EXPECT_EQ(ku_str('.').str(), ".");
  EXPECT_EQ(ku_str(-1).str(), "-1");
  EXPECT_EQ(ku_str(INT_MIN).str(), "-2147483648");
  // The count decides the length, so a zero byte inside the text is kept.
  EXPECT_EQ(ku_str(3, "a\0b").length(), 3);
  EXPECT_EQ(ku_str(0, "abc").length(), 0);
}

TEST(KuStr, AppendCopies) {
  ku_str a("qorD-");
  ku_str b = a;
  b.append(ku_str(6)).append(ku_str('.'));
  EXPECT_EQ(a.str(), "qorD-");
  EXPECT_EQ(b.str(), "qorD-6.");
}

struct FormatCase {
  const char* templ;
  int number;
  const char* text;
  const char* expected;
};

class KuStrFormatCases : public ::testing::TestWithParam<FormatCase> {};

TEST_P(KuStrFormatCases, FillsInOrder) {
  const FormatCase& c = GetParam();
  ku_strFormat fmt;
  fmt >> c.templ << c.number << ku_str(c.text);
  EXPECT_EQ(fmt.ku_flushStr().str(), c.expected);
}

// Operands left without a conversion are added at the end, and an unknown one such as %x stays as
// text without taking an operand: 2 goes to the %d after it.
INSTANTIATE_TEST_SUITE_P(
    Templates, KuStrFormatCases,
    ::testing::Values(FormatCase{"Enumerator slot %d is %s", 3, "free", "Enumerator slot 3 is free"},
                      FormatCase{"%d%%%s", -3, "x", "-3%x"}, FormatCase{"no conversions", 1, "b", "no conversions1b"},
                      FormatCase{"only %d here", 5, "tail", "only 5 heretail"},
                      FormatCase{"%x stays %d", 2, "", "%x stays 2"}, FormatCase{"trailing %", 9, "", "trailing %9"}));

TEST(KuStrFormat, FlushStartsOver) {
  ku_strFormat fmt;
  fmt >> "No enumerator named '%s' is registered" << ku_str("nosuch");
  EXPECT_EQ(fmt.ku_flushStr().str(), "No enumerator named 'nosuch' is registered");
  EXPECT_EQ(fmt.ku_flushStr().str(), "");
  fmt >> "plain";
  EXPECT_EQ(fmt.ku_flushStr().str(), "plain");
}

}  // namespace
