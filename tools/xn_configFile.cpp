/*
 * Reads a text of "name = value" lines into settings and turns a setting into the long option it
 * stands for. xn_readConfigFile() loads the text within a size limit and hands it to
 * xn_parseConfig(), which splits and checks it and stops at the first bad line. xn_configWords()
 * comes afterwards, one setting at a time, from a caller that knows whether the name is a flag.
 */
#include "tools/xn_configFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Far beyond any file of settings: a larger one is not one.
const size_t kMaxConfigBytes = 1 << 20;

std::string trimmed(std::string const& text) {
  // The carriage return counts as a blank, so a file with CRLF line ends reads the same.
  const char* blanks = " \t\r";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// A long option's name without its dashes: a letter, then letters, digits and '-'.
bool isSettingName(std::string const& name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

std::string xn_configPlace(std::string const& fileName, int line) {
  return fileName + ":" + std::to_string(line) + ": ";
}

bool xn_parseConfig(std::string const& text, std::string const& fileName, std::vector<std::string> const& repeatable,
                    std::vector<xn_configSetting>* settings, std::string* why) {
  // Filled aside and moved out at the end, so a bad line leaves the caller's list as it was.
  std::vector<xn_configSetting> read;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    ++number;
    std::string line = trimmed(raw);
    // A '#' opens a comment only at the start of a line: in "a = b # c" the value is "b # c".
    if (line.empty() || line[0] == '#') continue;
    xn_configSetting s;
    s.line = number;
    // The first '=' splits, so a value may hold more of them. "name =" has an empty value, while
    // "name" has none.
    size_t equals = line.find('=');
    s.name = trimmed(line.substr(0, equals));
    if (equals != std::string::npos) {
      s.hasValue = true;
      s.value = trimmed(line.substr(equals + 1));
    }
    if (s.name.empty()) {
      *why = xn_configPlace(fileName, number) + "a setting's name is missing before '='";
      return false;
    }
    if (!isSettingName(s.name)) {
      *why = xn_configPlace(fileName, number) + "'" + s.name + "' is not a setting's name (name = value)";
      return false;
    }
    if (std::find(repeatable.begin(), repeatable.end(), s.name) == repeatable.end()) {
      for (xn_configSetting const& earlier : read) {
        if (earlier.name == s.name) {
          *why = xn_configPlace(fileName, number) + s.name + " is set again (first on line " +
                 std::to_string(earlier.line) + ")";
          return false;
        }
      }
    }
    read.push_back(std::move(s));
  }
  *settings = std::move(read);
  return true;
}

bool xn_readConfigFile(std::string const& path, std::vector<std::string> const& repeatable,
                       std::vector<xn_configSetting>* settings, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[4096];
  // The last read usually comes up short and fails, yet its bytes count: 5000 bytes arrive as 4096
  // and then 904.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // Checked inside the loop, so that an endless source is given up after at most one buffer too
    // many.
    if (text.size() > kMaxConfigBytes) {
      *why = path + ": longer than " + std::to_string(kMaxConfigBytes) + " bytes, not a file of settings";
      return false;
    }
  }
  // Reaching the end sets the fail state as well, so bad() is what tells a read error from it.
  if (in.bad()) {
    *why = path + ": cannot be read";
    return false;
  }
  return xn_parseConfig(text, path, repeatable, settings, why);
}

bool xn_configWords(xn_configSetting const& setting, bool isFlag, std::vector<std::string>* words, std::string* why) {
  words->clear();
  if (isFlag) {
    // A flag set to false succeeds with no words, the same as leaving it out. "name =" is refused,
    // as its empty value is neither true nor false.
    if (!setting.hasValue || setting.value == "true") {
      words->push_back("--" + setting.name);
    } else if (setting.value != "false") {
      *why = setting.name + " is on or off: give true or false, not '" + setting.value + "'";
      return false;
    }
    return true;
  }
  if (!setting.hasValue) {
    *why = setting.name + " needs a value (" + setting.name + " = VALUE)";
    return false;
  }
  // One word rather than two, so a value that is empty or begins with '-' stays attached to its
  // name.
  words->push_back("--" + setting.name + "=" + setting.value);
  return true;
}
