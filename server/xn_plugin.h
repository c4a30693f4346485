// Enumerators from a shared library of their own, which a host loads when it
// starts (xnserve --load /path/to/PLUGIN.so).
//
// The library defines one entry point, with C linkage, that registers its
// factories:
//
//   extern "C" void xn_registerPlugin() {
//     xn_RegisterServerEnum("evens", evensFactory);
//   }
//
// and is linked against libQORxn. It is called once, when the library is
// loaded, before the server loop runs.
#pragma once

#include "kernel/ku_str.h"

// The name of the entry point.
#define XN_PLUGIN_ENTRY_POINT "xn_registerPlugin"
typedef void (*xn_pluginEntry)();

// Loads the plugin `name` and calls its entry point. `name` is an absolute
// path, or a bare name in the plugin folder (ko_setPluginDirectory); the
// file is opened only after the checks of ko_openLibrary (kernel/ko_library.h).
// False, with a one-line reason in *why, when the name is refused, the file
// is refused or cannot be opened, the library has no entry point, or
// registers a name that is already registered (that registration is refused;
// the others it made stand).
bool xn_loadEnumPlugin(ku_str const& name, ku_str* why);
