// A local parent enumerator read from a text file: one cref per line.
#pragma once

#include <string>
#include <vector>

// The crefs of `path`, in file order. Blank lines are skipped; anything else
// that is not one int (blanks around it allowed) fails, and *why names the
// file and the line.
bool xn_readCrefFile(std::string const& path, std::vector<int>* crefs, std::string* why);
