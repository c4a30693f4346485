/*
 * Asks isatty about descriptors 0 to 2 and answers false for others.
 */
#include "kernel/ko_terminal.h"

#include <unistd.h>

bool ko_isTerminal(int which) { return which >= 0 && which <= 2 && isatty(which) == 1; }
