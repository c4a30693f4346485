// Where the servers of a walk come from: --server options, files of
// addresses (--servers-file), the XN_SERVERS environment variable.
#pragma once

#include <string>
#include <vector>

// The addresses of a servers file, in file order: one per line; blank lines
// and everything from a '#' to the end of its line are skipped. False, with
// *why naming the file (and the line), when it cannot be read, a line holds
// more than one word, or it names no server at all.
bool xn_readServersFile(std::string const& path, std::vector<std::string>* servers, std::string* why);

// The addresses of a comma-separated list ("a:7301, b:7302"): blanks around
// each are dropped, empty entries skipped.
std::vector<std::string> xn_splitServerList(std::string const& text);
