// Whether one of the process's standard streams is a terminal: programs show
// progress lines only there.
#pragma once

// which: 0 (input), 1 (output) or 2 (error).
bool ko_isTerminal(int which);

#include <cstddef>
#include <string>

// A line typed on the terminal of standard input without echo (a password):
// echo goes off before `prompt` shows on standard error and comes back
// before this returns, and also when a signal (Ctrl-C, a hang-up, ...) ends
// the program meanwhile. The line comes without its end ("\r\n" or "\n"),
// at most `limit` bytes. False, with *why, when standard input is no
// terminal, the terminal cannot be set, nothing was typed before its end, or
// the line is longer than `limit` (what was read is wiped then).
bool ko_readHiddenLine(const char* prompt, size_t limit, std::string* line, std::string* why);
