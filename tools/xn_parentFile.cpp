/*
 * Reads crefs from a text file or standard input line by line, trimming each line and appending
 * its number to the caller's vector until the input ends or a line fails to parse.
 */
#include "tools/xn_parentFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "tools/xn_cliArgs.h"

namespace {

std::string trimmed(std::string const& line) {
  // The carriage return counts as a blank, so files with CRLF line ends parse too.
  const char* blanks = " \t\r";
  size_t b = line.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  size_t e = line.find_last_not_of(blanks);
  return line.substr(b, e - b + 1);
}

}  // namespace

bool xn_readCrefFile(std::string const& path, std::vector<int>* crefs, std::string* why) {
  // "-" is standard input, as for the tools of the system.
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) {
      *why = path + ": " + std::strerror(errno);
      return false;
    }
  }
  std::istream& in = path == "-" ? std::cin : file;
  std::string line;
  long lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string word = trimmed(line);
    if (word.empty()) continue;
    int cref = 0;
    std::string reason;
    if (!xn_parseInt(word, &cref, &reason)) {
      *why = path + ":" + std::to_string(lineNo) + ": " + reason;
      return false;
    }
    crefs->push_back(cref);
  }
  // getline stops the loop at the end of the input and on a read error alike; bad() tells them
  // apart.
  if (in.bad()) {
    *why = path + ": read error";
    return false;
  }
  return true;
}
