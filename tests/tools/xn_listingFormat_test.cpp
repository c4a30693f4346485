// The pieces of xnwalk's listing that need no server: the checks of a walk
// against a listing, the parameters as text, and JSON strings from bytes a
// server chose.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/xn_protocol.h"
#include "tools/xn_enumListing.h"

namespace {

// Builds catalogs by hand, as if a server had sent them, and compares the exact text that the
// listing functions make of them. The helper sets the status to listed, so that walks are checked
// against the entries; a default-made catalog raises no complaint. The same entry shapes (fixed,
// counted, undeclared) decide how parameters are checked, how they are shown to a user and how
// wide the columns of the listing become.
xn_enumCatalog catalog(int version, std::vector<xn_enumEntry> entries) {
  xn_enumCatalog c;
  c.status = xn_listListed;
  c.version = version;
  c.enums = std::move(entries);
  return c;
}

TEST(ToolsListingChecks, EachShapeAndEachMismatch) {
  // An entry is its name, parameter count, shape, parameter names and description. A count of -1
  // means that the number is not fixed: "list" carries its own count, and "free" says nothing, so
  // any parameters pass. "old" gives a number without names, so only the number can be checked.
  const xn_enumCatalog c = catalog(2, {{"range", 2, XN_SHAPE_FIXED, {"first", "last"}, ""},
                                       {"one", 1, XN_SHAPE_FIXED, {"x"}, ""},
                                       {"browse", 0, XN_SHAPE_FIXED, {}, ""},
                                       {"list", -1, XN_SHAPE_COUNTED, {"count", "crefs"}, ""},
                                       {"old", 3, XN_SHAPE_UNDECLARED, {}, ""},
                                       {"free", -1, XN_SHAPE_UNDECLARED, {}, ""}});
  struct Case {
    std::string name;
    std::vector<int> params;
    std::string text;  // "" when it fits
  };
  // For a counted shape the first parameter must equal the number of those after it: {2, 7, 8}
  // fits, {3, 7} has 1 cref instead of 3, and {0} is complete by itself. A near name such as
  // "rnage" gets a suggestion, "zzzzzz" is too far from them all. The escape byte in a name is
  // printed as \x1b, so that it cannot drive the terminal.
  const Case cases[] = {
      {"range", {1, 2}, ""},
      {"range", {1}, "S: range takes 2 parameters (first last): got 1"},
      {"one", {}, "S: one takes 1 parameter (x): got 0"},
      {"browse", {}, ""},
      {"browse", {4, 5}, "S: browse takes no parameters: got 2"},
      {"list", {0}, ""},
      {"list", {2, 7, 8}, ""},
      {"list", {}, "S: list takes a count, then that many crefs: got no count"},
      {"list", {3, 7}, "S: list takes a count, then that many crefs: got count 3 and 1 crefs"},
      {"list", {-2}, "S: list takes a count, then that many crefs: got count -2 and 0 crefs"},
      {"old", {1, 2, 3}, ""},
      {"old", {1}, "S: old takes 3 parameters, 1 given"},
      {"free", {1, 2, 3, 4}, ""},
      {"rnage", {1, 2}, "no enumerator 'rnage' on S (did you mean 'range'? see --list)"},
      {"lsit", {}, "no enumerator 'lsit' on S (did you mean 'list'? see --list)"},
      {"zzzzzz", {}, "no enumerator 'zzzzzz' on S (see --list)"},
      {"bad\x1b[2J", {}, "no enumerator 'bad\\x1b[2J' on S (see --list)"},
  };
  for (auto const& k : cases) {
    EXPECT_EQ(xn_checkWalkParams(c, "S", k.name, k.params), k.text) << k.name;
  }
  // A user's listing leaves names out; and no listing checks nothing.
  EXPECT_EQ(xn_checkWalkParams(c, "S", "rnage", {}, false), "");
  // The false silences only the complaint about an unknown name; a listed name still has its
  // parameters checked.
  EXPECT_EQ(xn_checkWalkParams(c, "S", "range", {1}, false), "S: range takes 2 parameters (first last): got 1");
  xn_enumCatalog none;
  EXPECT_EQ(xn_checkWalkParams(none, "S", "anything", {}), "");
}

TEST(ToolsListingChecks, ParametersAsAUserTypesThem) {
  EXPECT_EQ(xn_paramsText({"r", 2, XN_SHAPE_FIXED, {"first", "last"}, ""}), "first last");
  // The dots mark the last name as repeated. Without names, the entries below fall back to the
  // count, in brackets to set it apart from parameter names.
  EXPECT_EQ(xn_paramsText({"l", -1, XN_SHAPE_COUNTED, {"count", "crefs"}, ""}), "count crefs...");
  EXPECT_EQ(xn_paramsText({"b", 0, XN_SHAPE_FIXED, {}, ""}), "");
  EXPECT_EQ(xn_paramsText({"o", 1, XN_SHAPE_UNDECLARED, {}, ""}), "(1 parameter)");
  EXPECT_EQ(xn_paramsText({"o", 4, XN_SHAPE_UNDECLARED, {}, ""}), "(4 parameters)");
  EXPECT_EQ(xn_paramsText({"f", -1, XN_SHAPE_UNDECLARED, {}, ""}), "(not declared)");
}

TEST(ToolsListingChecks, JsonStringsAreValidWhateverTheBytes) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
      // form, a surrogate, a code point past U+10FFFF, bytes never used.
      {"\x80", "\"\\ufffd\""},
      {"\xc3", "\"\\ufffd\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xff\xfe", "\"\\ufffd\\ufffd\""},
  };
  for (auto const& k : cases) EXPECT_EQ(xn_jsonString(k.bytes), k.json) << k.json;
}

TEST(ToolsListingChecks, TextColumnsAlignOverTheLongestOfEach) {
  const xn_enumCatalog c = catalog(2, {{"a", 2, XN_SHAPE_FIXED, {"first", "last"}, "two"},
                                       {"longer", 0, XN_SHAPE_FIXED, {}, "none"},
                                       {"mid", -1, XN_SHAPE_UNDECLARED, {}, ""}});
  // Each column is as wide as its longest text plus two blanks: 6 + 2 for "longer", 14 + 2 for
  // "(not declared)". The prefix starts each line, and a row without a description ends without
  // trailing blanks.
  EXPECT_EQ(xn_listingText(c, "P "),
            "P a       first last      two\n"
            "P longer                  none\n"
            "P mid     (not declared)\n");
  EXPECT_EQ(xn_listingText(catalog(2, {}), ""), "");
}

}  // namespace
