#include "server/xn_plugin.h"

#include "kernel/ko_library.h"
#include "server/xn_service.h"

bool xn_loadEnumPlugin(ku_str const& name, ku_str* why) {
  ku_str path;
  ku_str reason;
  if (!ko_pluginPath(name, &path, &reason)) {
    if (why) *why = reason;
    return false;
  }
  void* library = ko_openLibrary(path, &reason);
  if (!library) {
    if (why) *why = reason;
    return false;
  }
  void* entry = ko_librarySymbol(library, XN_PLUGIN_ENTRY_POINT, &reason);
  if (!entry) {
    if (why) *why = ku_str("has no entry point " XN_PLUGIN_ENTRY_POINT "()");
    return false;
  }
  int refusedBefore = xn_refusedRegistrations();
  reinterpret_cast<xn_pluginEntry>(entry)();
  if (xn_refusedRegistrations() != refusedBefore) {
    if (why) {
      *why = ku_str("registers the enumerator '").append(xn_lastRefusedName()).append("', which is already registered");
    }
    return false;
  }
  return true;
}
