// Whether one of the process's standard streams is a terminal: programs show
// progress lines only there.
#pragma once

// which: 0 (input), 1 (output) or 2 (error).
bool ko_isTerminal(int which);
