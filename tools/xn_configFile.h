// A program's settings in a file (xnserve --config FILE): its long options,
// one a line, each named without its dashes.
//
//   # where walkers reach this machine
//   listen = 10.0.0.11:7300
//   threads = 8
//   bench-enums            a flag alone is on; "= true" too, "= false" off
//
// Blank lines, and lines whose first non-blank character is '#', say nothing.
// A value runs to the end of its line, the blanks around it trimmed: a '#'
// after a value is part of it. A name given twice is refused, unless its
// option is one that repeats (xnserve --load): each line is then one more.
//
// The file only lists options; what they mean, and which values they take,
// is the command line's parser's to say (xn_configWords gives it the words).
#pragma once

#include <string>
#include <vector>

struct xn_configSetting {
  std::string name;   // "listen"
  std::string value;  // "10.0.0.11:7300"; empty without one
  bool hasValue = false;
  int line = 0;
};

// Reads the settings of `text`, the contents of the file `fileName`. False,
// with *why ("FILE:LINE: reason"), at the first line that is no setting or
// repeats one; `repeatable` names the settings that may repeat.
bool xn_parseConfig(std::string const& text, std::string const& fileName, std::vector<std::string> const& repeatable,
                    std::vector<xn_configSetting>* settings, std::string* why);
// The same for the file at `path` ("FILE: reason" when it cannot be read).
bool xn_readConfigFile(std::string const& path, std::vector<std::string> const& repeatable,
                       std::vector<xn_configSetting>* settings, std::string* why);

// The command-line words a setting stands for: {"--name=value"} for an option
// that takes a value, {"--name"} for a flag that is on, none for one that is
// off. False, with *why (without the place), when a flag is given another
// value than true or false, or an option none.
bool xn_configWords(xn_configSetting const& setting, bool isFlag, std::vector<std::string>* words, std::string* why);

// "FILE:LINE: ", where a setting's message begins.
std::string xn_configPlace(std::string const& fileName, int line);
