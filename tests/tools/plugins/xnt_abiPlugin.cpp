// A plugin that declares another plugin ABI than the server's, or none at
// all, as one built before the declaration existed: xnserve must refuse it
// before its entry point runs. Built twice: once without XNT_DECLARED_ABI,
// once with it set to the number it declares.
#include <cstdlib>

#include "server/xn_plugin.h"

#ifdef XNT_DECLARED_ABI
extern "C" __attribute__((visibility("default"))) const int xn_pluginAbi = XNT_DECLARED_ABI;
#endif

// Called only by a loader that skipped the check: the abort shows as a
// signal instead of the refusal's exit status 1.
extern "C" void xn_registerPlugin() { std::abort(); }
