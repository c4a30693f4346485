// ko_stderr: the process's standard error as a stream (each write leaves at once).
#pragma once

#include "kernel/ko_rawFile.h"

extern ko_rawFile* const ko_stderr;
