// ko_stderr: the process's standard error as a stream (each write leaves at once).
//
// Shared by every thread: writeBytes, flush and close take one lock, so each
// piece written leaves whole. The item writers (writeInt, writeInts) bypass
// it and are not for this stream; diagnostics are text.
#pragma once

#include "kernel/ko_rawFile.h"

extern ko_rawFile* const ko_stderr;
