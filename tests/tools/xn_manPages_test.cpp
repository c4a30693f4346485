// The manual pages (docs/man, as configured into the build) against the
// programs they describe: each option that a program's --help lists is an
// entry of its page's OPTIONS, with the same argument and in the same order,
// and the page lists no option the program lacks. Every page has the
// sections a reader looks for, names the other pages and never itself,
// passes mandoc's lint, and shows no line wider than 80 columns in man.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 60000;

struct Page {
  const char* file;     // in the configured folder
  const char* program;  // whose --help it mirrors; null for a file format
};

const Page kProgramPages[] = {
    {"xnserve.1", "xnserve"},
    {"xnwalk.1", "xnwalk"},
    {"xnpasswd.1", "xnpasswd"},
};
const Page kPages[] = {
    kProgramPages[0],
    kProgramPages[1],
    kProgramPages[2],
    {"xnserve.conf.5", nullptr},
};

// Test names and failures show a page by its file.
void PrintTo(Page const& page, std::ostream* out) { *out << page.file; }

std::string pagePath(const char* file) { return std::string(XNT_MAN_DIR) + "/" + file; }

std::string readFile(std::string const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A program of PATH, or empty when there is none.
std::string onPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::string();
}

// The lines of a section, from its .SH line (not included) to the next.
std::vector<std::string> sectionOf(std::vector<std::string> const& roff, std::string const& name) {
  std::vector<std::string> out;
  bool in = false;
  for (std::string const& line : roff) {
    if (line.compare(0, 4, ".SH ") == 0) {
      std::string title = line.substr(4);
      if (title.size() >= 2 && title.front() == '"' && title.back() == '"') title = title.substr(1, title.size() - 2);
      in = title == name;
      continue;
    }
    if (in) out.push_back(line);
  }
  return out;
}

// What a line of roff shows: the macro's arguments (alternating fonts join
// theirs without a blank), the font changes and escapes taken out.
std::string plainText(std::string line) {
  if (!line.empty() && line[0] == '.') {
    size_t space = line.find(' ');
    std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    bool joined = macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
                  std::string("BIR").find(macro[1]) != std::string::npos;
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false;
    bool any = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\' && i + 1 < rest.size()) {
        arg += c;
        arg += rest[++i];
        any = true;
      } else if (c == '"') {
        quoted = !quoted;
        any = true;
      } else if (c == ' ' && !quoted) {
        if (any) args.push_back(arg);
        arg.clear();
        any = false;
      } else {
        arg += c;
        any = true;
      }
    }
    if (any) args.push_back(arg);
    line.clear();
    for (size_t i = 0; i < args.size(); ++i) line += (i > 0 && !joined ? " " : "") + args[i];
  }
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    char e = line[++i];
    if (e == 'f') {
      // \fB, \fI, \fR, \fP, or \f[NAME]
      if (i + 1 < line.size() && line[i + 1] == '[') {
        size_t close = line.find(']', i);
        i = close == std::string::npos ? line.size() : close;
      } else {
        ++i;
      }
    } else if (e == '-') {
      out += '-';
    } else if (e == ' ') {
      out += ' ';
    } else if (e == 'e') {
      out += '\\';
    } else if (e == '&' || e == 'c') {
      // zero width, or a joined line
    } else {
      out += '\\';
      out += e;
    }
  }
  return out;
}

// One option as a help line or a page's entry names it: "-s, --server ADDR"
// gives -s and --server, both taking ADDR.
struct Option {
  std::string name;
  std::string argument;  // empty: a flag
};

bool isArgument(std::string const& word) {
  if (word.empty() || word[0] < 'A' || word[0] > 'Z') return false;
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_')) return false;
  }
  return true;
}

// The options at the head of one line: names (with their arguments, if
// any) separated by commas; what follows them is the description.
std::vector<Option> optionsAtHead(std::string const& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  std::vector<Option> out;
  std::vector<size_t> sharing;  // names before a comma, waiting for the group's argument
  for (size_t i = 0; i < words.size();) {
    std::string word = words[i];
    if (word.size() < 2 || word[0] != '-') break;
    bool comma = word.back() == ',';
    if (comma) word.pop_back();
    out.push_back({word, ""});
    ++i;
    if (comma) {
      sharing.push_back(out.size() - 1);
      continue;
    }
    std::string arg = i < words.size() ? words[i] : std::string();
    bool argComma = !arg.empty() && arg.back() == ',';
    if (argComma) arg.pop_back();
    if (!isArgument(arg)) {
      sharing.clear();
      break;
    }
    out.back().argument = arg;
    for (size_t s : sharing) out[s].argument = arg;
    sharing.clear();
    ++i;
    if (!argComma) break;
  }
  return out;
}

// The options of --help: its lines that begin with two blanks and a dash
// (continuations and examples are indented further, or begin otherwise).
std::vector<Option> helpOptions(std::string const& help) {
  std::vector<Option> out;
  for (std::string const& line : linesOf(help)) {
    if (line.compare(0, 3, "  -") != 0) continue;
    for (Option const& o : optionsAtHead(line)) out.push_back(o);
  }
  return out;
}

// The options of a page: the tags of the entries of its OPTIONS section
// (the line after each .TP, or .TQ for a second tag).
std::vector<Option> pageOptions(std::vector<std::string> const& roff) {
  std::vector<Option> out;
  std::vector<std::string> section = sectionOf(roff, "OPTIONS");
  for (size_t i = 0; i + 1 < section.size(); ++i) {
    if (section[i] != ".TP" && section[i] != ".TQ") continue;
    for (Option const& o : optionsAtHead(plainText(section[i + 1]))) out.push_back(o);
  }
  return out;
}

std::string namesOf(std::vector<Option> const& options) {
  std::string out;
  for (Option const& o : options) out += (out.empty() ? "" : " ") + o.name;
  return out;
}

class ManPage : public ::testing::TestWithParam<Page> {
 protected:
  void SetUp() override {
    text = readFile(pagePath(GetParam().file));
    ASSERT_FALSE(text.empty()) << "no page at " << pagePath(GetParam().file);
    roff = linesOf(text);
  }

  std::string text;
  std::vector<std::string> roff;
};

std::string pageName(::testing::TestParamInfo<Page> const& info) {
  std::string name = info.param.file;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

TEST(ManPageParsing, HelpAndTagLinesGiveTheirOptions) {
  struct Case {
    std::string line;
    std::string names;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"  --listen ADDR    where to listen", "--listen", {"ADDR"}},
      // The description may start one blank after the argument.
      {"  --max-requests N at most N requests", "--max-requests", {"N"}},
      {"  --idle-timeout S close a connection", "--idle-timeout", {"S"}},
      {"  -s, --server ADDR    a server: HOST:PORT", "-s --server", {"ADDR", "ADDR"}},
      {"  -h, --help           this text", "-h --help", {"", ""}},
      {"  --metrics-tls-cert FILE, --metrics-tls-key FILE", "--metrics-tls-cert --metrics-tls-key", {"FILE", "FILE"}},
      {"  --parent-range A:B   a local parent", "--parent-range", {"A:B"}},
      {"  --bench-enums    also serve", "--bench-enums", {""}},
      {"  --request-limit S", "--request-limit", {"S"}},
  };
  for (Case const& c : cases) {
    std::vector<Option> got = helpOptions(c.line);
    EXPECT_EQ(namesOf(got), c.names) << c.line;
    for (size_t i = 0; i < got.size() && i < c.arguments.size(); ++i) {
      EXPECT_EQ(got[i].argument, c.arguments[i]) << c.line << ": " << got[i].name;
    }
  }
  // Lines of --help that are no option of their own.
  EXPECT_TRUE(helpOptions("                   --plugin-dir folder; it is refused").empty());
  EXPECT_TRUE(helpOptions("         --parent-file every7th.txt --count rangeMinusParent 1 10").empty());
  EXPECT_TRUE(helpOptions("  xnwalk --server 127.0.0.1:7300 range 1 10").empty());

  const std::vector<std::pair<std::string, std::string>> tags = {
      {".BI \\-\\-listen \" ADDR\"", "--listen ADDR"},
      {".BR \\-s \", \" \\-\\-server \" \\fIADDR\\fP\"", "-s, --server ADDR"},
      {".B \\-\\-bench\\-enums", "--bench-enums"},
      {".BR \\-c \", \" \\-\\-count", "-c, --count"},
  };
  for (auto const& t : tags) EXPECT_EQ(plainText(t.first), t.second) << t.first;
}

// The pages of programs, whose options follow --help.
class ProgramPage : public ManPage {};

TEST_P(ProgramPage, OptionsAreThoseOfHelpWithTheirArgumentsInItsOrder) {
  std::string program = GetParam().program;
  xnt_RunResult help = xnt_run(xnt_toolPath(program.c_str()), {"--help"}, kRunMs);
  ASSERT_EQ(xnt_exitCode(help.status), 0) << help.err;
  std::vector<Option> fromHelp = helpOptions(help.out);
  ASSERT_GE(fromHelp.size(), 3u) << "too few options found in " << program << " --help:\n" << help.out;
  std::vector<Option> fromPage = pageOptions(roff);

  std::map<std::string, std::string> helpArgument;
  for (Option const& o : fromHelp) helpArgument[o.name] = o.argument;
  std::map<std::string, std::string> pageArgument;
  for (Option const& o : fromPage) {
    EXPECT_TRUE(pageArgument.emplace(o.name, o.argument).second) << GetParam().file << " lists " << o.name << " twice";
  }

  for (Option const& o : fromHelp) {
    auto at = pageArgument.find(o.name);
    if (at == pageArgument.end()) {
      ADD_FAILURE() << GetParam().file << " has no entry for " << o.name << ", which " << program << " --help lists";
      continue;
    }
    EXPECT_EQ(at->second, o.argument) << o.name << ": the argument of --help, and of " << GetParam().file;
  }
  std::vector<Option> inBoth;
  for (Option const& o : fromPage) {
    if (helpArgument.count(o.name) != 0) {
      inBoth.push_back(o);
    } else {
      ADD_FAILURE() << GetParam().file << " lists " << o.name << ", which " << program << " --help does not";
    }
  }
  EXPECT_EQ(namesOf(inBoth), namesOf(fromHelp)) << "the options of " << GetParam().file << " in the order of --help";
}

TEST_P(ManPage, HasTheSectionsOfAManualPage) {
  std::vector<std::string> wanted = {"NAME",        "SYNOPSIS", "DESCRIPTION", "EXIT STATUS",
                                     "ENVIRONMENT", "FILES",    "EXAMPLES",    "SEE ALSO"};
  if (GetParam().program != nullptr) {
    wanted.insert(wanted.begin() + 3, "OPTIONS");
  } else {
    // A file has no exit status or environment of its own.
    wanted = {"NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXAMPLES", "SEE ALSO"};
  }
  std::vector<std::string> titles;
  for (std::string const& line : roff) {
    if (line.compare(0, 4, ".SH ") == 0) titles.push_back(plainText(line.substr(4)));
  }
  size_t next = 0;
  for (std::string const& title : titles) {
    if (next < wanted.size() && title == wanted[next]) ++next;
  }
  EXPECT_EQ(next, wanted.size()) << GetParam().file << " lacks, or has out of order, the section "
                                 << (next < wanted.size() ? wanted[next] : "");
  for (std::string const& w : wanted) EXPECT_FALSE(sectionOf(roff, w).empty()) << w << " is empty";

  // The title line names the page as it installs: "xnserve.conf.5" is .TH xnserve.conf 5.
  std::string file = GetParam().file;
  size_t dot = file.rfind('.');
  std::string title = ".TH " + file.substr(0, dot) + " " + file.substr(dot + 1) + " ";
  EXPECT_NE(text.find("\n" + title), std::string::npos) << "no title line " << title;
  // Filled in from the build: no placeholder is left.
  std::smatch placeholder;
  EXPECT_FALSE(std::regex_search(text, placeholder, std::regex("@[A-Z_]+@")))
      << GetParam().file << " keeps the placeholder " << placeholder.str();
}

TEST_P(ManPage, SeeAlsoNamesTheOtherPagesAndNotItself) {
  std::string seeAlso;
  for (std::string const& line : sectionOf(roff, "SEE ALSO")) seeAlso += plainText(line) + "\n";
  for (Page const& other : kPages) {
    std::string file = other.file;
    size_t dot = file.rfind('.');
    std::string reference = file.substr(0, dot) + "(" + file.substr(dot + 1) + ")";
    if (file == GetParam().file) {
      EXPECT_EQ(seeAlso.find(reference), std::string::npos) << GetParam().file << " refers to itself";
    } else {
      EXPECT_NE(seeAlso.find(reference), std::string::npos) << GetParam().file << " does not name " << reference;
    }
  }
  EXPECT_NE(seeAlso.find("/share/doc/"), std::string::npos) << "SEE ALSO does not say where the documents are";
}

TEST_P(ManPage, MandocFindsNothingToWarnAbout) {
  std::string mandoc = onPath("mandoc");
  if (mandoc.empty()) GTEST_SKIP() << "mandoc is not installed (scripts/deps.sh test installs it): the lint is skipped";
  xnt_RunResult lint = xnt_run(mandoc, {"-Tlint", "-Wwarning", pagePath(GetParam().file)}, kRunMs);
  EXPECT_EQ(xnt_exitCode(lint.status), 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "");
}

TEST_P(ManPage, FitsEightyColumnsInMan) {
  std::string man = onPath("man");
  if (man.empty()) GTEST_SKIP() << "man is not installed: the width of the pages is not checked";
  xnt_RunResult shown = xnt_run(man, {"-l", pagePath(GetParam().file)}, kRunMs,
                                {"MANWIDTH=80", "MAN_KEEP_FORMATTING", "MANPAGER", "PAGER"});
  ASSERT_EQ(xnt_exitCode(shown.status), 0) << shown.err;
  std::vector<std::string> lines = linesOf(shown.out);
  ASSERT_GT(lines.size(), 20u) << shown.out << shown.err;
  for (std::string const& line : lines) {
    // Columns are characters: count the bytes that begin a UTF-8 sequence.
    size_t columns = 0;
    for (char ch : line) columns += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    EXPECT_LE(columns, 80u) << "too wide: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, ::testing::ValuesIn(kPages), pageName);
INSTANTIATE_TEST_SUITE_P(Pages, ProgramPage, ::testing::ValuesIn(kProgramPages), pageName);

}  // namespace
