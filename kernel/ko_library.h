// Shared libraries opened at run time (a host's plugins).
#pragma once

#include "kernel/ku_str.h"

// Opens the shared library at `path` with every symbol resolved now. Null,
// with the loader's reason in *why, when it cannot. A path without a '/' is
// looked for where the loader looks for libraries. It stays open for the
// life of the process.
void* ko_openLibrary(ku_str const& path, ku_str* why);
// The address of `name` in a library ko_openLibrary opened, or null with the
// reason in *why.
void* ko_librarySymbol(void* library, const char* name, ku_str* why);
