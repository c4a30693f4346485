// Enumerators from a shared library of their own, which a host loads when it
// starts (xnserve --load /path/to/PLUGIN.so).
//
// The library declares the plugin ABI it was built against, once, and
// defines one entry point, with C linkage, that registers its factories:
//
//   XN_PLUGIN_ABI;
//
//   extern "C" void xn_registerPlugin() {
//     xn_RegisterServerEnum("evens", evensFactory);
//   }
//
// and is linked against libQORxn. It is called once, when the library is
// loaded, before the server loop runs.
#pragma once

#include "kernel/ku_str.h"

// The plugin ABI: the shape of what a plugin shares with the server it is
// loaded into. A plugin's classes derive from the library's (xn_Enum and the
// enumerators it offers), so their object layout and vtables, and the
// factory and registration signatures, are compiled into the plugin.
//
// This number changes whenever the layout or the vtable of a public class
// changes (a virtual operation or a field added, removed or moved), or the
// entry point's or a factory's signature does. A server refuses a plugin
// built for another number: it would call slots that the plugin does not
// have.
//
//   1  up to 1.0.0 (plugins then declared no ABI)
//   2  xn_Enum's fillCrefs and fillHintCrefs, after all the other operations
#define XN_PLUGIN_ABI_VERSION 2

// The symbol that carries a plugin's ABI number, a `const int`.
#define XN_PLUGIN_ABI_SYMBOL "xn_pluginAbi"

// The name of the entry point.
#define XN_PLUGIN_ENTRY_POINT "xn_registerPlugin"
typedef void (*xn_pluginEntry)();

// Put once, at namespace scope, in the source that defines the entry point,
// and followed by a semicolon. It defines xn_pluginAbi with the number these
// headers speak, and declares the entry point, so that a definition with
// another signature does not compile.
#define XN_PLUGIN_ABI                  \
  extern "C" void xn_registerPlugin(); \
  extern "C" __attribute__((visibility("default"), used)) const int xn_pluginAbi = XN_PLUGIN_ABI_VERSION

// The plugin ABI this library speaks: XN_PLUGIN_ABI_VERSION as it was built.
int xn_pluginAbiVersion();

// Loads the plugin `name` and calls its entry point. `name` is an absolute
// path, or a bare name in the plugin folder (ko_setPluginDirectory); the
// file is opened only after the checks of ko_openLibrary (kernel/ko_library.h).
// False, with a one-line reason in *why, when the name is refused, the file
// is refused or cannot be opened, the library has no entry point, declares
// no plugin ABI or another one than this library's (the entry point is not
// called then), or registers a name that is already registered (that
// registration is refused; the others it made stand).
bool xn_loadEnumPlugin(ku_str const& name, ku_str* why);
