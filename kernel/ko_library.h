// Shared libraries opened at run time (a host's plugins).
//
// A host that loads code as root must not load what someone else could have
// written: ko_openLibrary opens only a regular file that it has checked,
// with every folder of its path, on descriptors it holds, and hands the
// loader that very file, never a name the loader would look for itself.
#pragma once

#include "kernel/ku_str.h"

// The one folder where a bare name (no '/') given to ko_pluginPath is
// looked for: an absolute path, or the empty text for none (the default).
// Set it before plugins are loaded.
void ko_setPluginDirectory(ku_str const& dir);
ku_str ko_pluginDirectory();

// The absolute path that `name` stands for: an absolute path is itself; a
// bare name is the file of that name in the plugin folder. False, with a
// one-line reason in *why, for a relative path with a '/', for a bare name
// when no plugin folder is set, and for "." and "..".
bool ko_pluginPath(ku_str const& name, ku_str* path, ku_str* why);

// Opens the shared library at the absolute path `path` with every symbol
// resolved now. Before the loader sees it, the path's symbolic links are
// resolved, and the file and each folder of that real path up to / are
// opened one by one without following links and checked on the open
// descriptor: each must be owned by root or by this process's effective
// user and be writable by neither group nor others, and the file must be a
// regular file. The loader then opens that same file through the descriptor
// (/proc/self/fd/N). Null, with a one-line reason naming the offending path
// in *why, when it refuses or cannot open it. It stays open for the life of
// the process.
void* ko_openLibrary(ku_str const& path, ku_str* why);
// The address of `name` in a library ko_openLibrary opened, or null with the
// reason in *why.
void* ko_librarySymbol(void* library, const char* name, ku_str* why);
