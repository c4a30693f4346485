/*
 * Builds the paths of host programs, reads integers out of their output, and starts an xnserve on
 * port 0, whose first output line then gives the address and port that tests connect to.
 */
#include "tests/tools/xn_toolProcess.h"

#include <cstdlib>
#include <sstream>

std::string xnt_toolPath(const char* name) { return std::string(XNT_TOOLS_BIN_DIR) + "/" + name; }

std::vector<int> xnt_intsOf(std::string const& out) {
  std::vector<int> v;
  std::istringstream in(out);
  int c;
  while (in >> c) v.push_back(c);
  return v;
}

bool xnt_Server::start(std::vector<std::string> const& extra) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!program_.start(xnt_toolPath("xnserve"), args)) {
    error_ = program_.error();
    return false;
  }
  std::string line;
  if (!program_.readLine(&line, 30000)) {
    program_.pump();
    error_ = "no 'listening on' line from xnserve; its log: " + program_.err();
    return false;
  }
  const std::string prefix = "listening on ";
  if (line.compare(0, prefix.size(), prefix) != 0) {
    error_ = "unexpected first line from xnserve: '" + line + "'";
    return false;
  }
  address_ = line.substr(prefix.size());
  port_ = std::atoi(address_.substr(address_.rfind(':') + 1).c_str());
  return port_ > 0;
}
