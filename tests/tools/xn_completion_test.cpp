// The bash completion of the programs: sourced in a real bash, it offers the
// options each program's own --help lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 60000;

// What completing `line` (its last word) offers, one word a line.
std::string complete(std::string const& program, std::string const& line) {
  std::string path = xnt_toolPath(program.c_str());
  std::string script = "PATH=\"" + path.substr(0, path.rfind('/')) + ":$PATH\"; source \"" +
                       std::string(QORXN_SOURCE_DIR) + "/tools/completion/qorxn.bash\"; COMP_WORDS=(" + line +
                       "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qorxn_complete; printf '%s\\n' \"${COMPREPLY[@]}\"";
  auto r = xnt_run("/bin/bash", {"-c", script}, kRunMs);
  return r.out;
}

TEST(ToolsCompletion, OffersTheOptionsEachProgramLists) {
  EXPECT_EQ(complete("xnwalk", "xnwalk --cou"), "--count\n");
  EXPECT_EQ(complete("xnwalk", "xnwalk --tls-c"), "--tls-ca\n--tls-cert\n");
  EXPECT_EQ(complete("xnserve", "xnserve --max-conn"),
            "--max-connection-memory\n--max-connections\n--max-connections-per-peer\n");
}

}  // namespace
