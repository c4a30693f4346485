/*
 * Loads a shared library and has it register its enumerators. The name is resolved to a path, the
 * library opened, and both the entry point and the ABI number looked up before any call to the
 * entry point. A failed step returns false, with its reason in *why when the caller passed one.
 */
#include "server/xn_plugin.h"

#include <string>

#include "kernel/ko_library.h"
#include "server/xn_service.h"

int xn_pluginAbiVersion() { return XN_PLUGIN_ABI_VERSION; }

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
  // The entry point runs only in a plugin built against these classes: one
  // built for another ABI would be called through slots it does not have.
  std::string speaks = std::to_string(xn_pluginAbiVersion());
  auto* abi = static_cast<const int*>(ko_librarySymbol(library, XN_PLUGIN_ABI_SYMBOL, &reason));
  if (!abi) {
    if (why) {
      *why = ku_str("declares no plugin ABI (" XN_PLUGIN_ABI_SYMBOL
                    "): built for plugin ABI 1 or without XN_PLUGIN_ABI, this server speaks " +
                    speaks);
    }
    return false;
  }
  if (*abi != xn_pluginAbiVersion()) {
    if (why) *why = ku_str("built for plugin ABI " + std::to_string(*abi) + ", this server speaks " + speaks);
    return false;
  }
  // The entry point returns nothing, so a clash shows only as a change in this count. It is
  // compared with its earlier value because previous registrations may have raised it already.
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
