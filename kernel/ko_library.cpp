#include "kernel/ko_library.h"

#include <dlfcn.h>

#include <mutex>

namespace {

// dlerror's text is per thread, but its last-error slot is shared by the
// calls of one thread in between: one lock keeps each call with its own text.
std::mutex loaderLock;

ku_str loaderText(const char* fallback) {
  const char* text = dlerror();
  return ku_str(text ? text : fallback);
}

}  // namespace

void* ko_openLibrary(ku_str const& path, ku_str* why) {
  std::lock_guard<std::mutex> guard(loaderLock);
  dlerror();
  // Local: two plugins may each have their own helpers of the same name.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library && why) *why = loaderText("cannot be opened");
  return library;
}

void* ko_librarySymbol(void* library, const char* name, ku_str* why) {
  std::lock_guard<std::mutex> guard(loaderLock);
  dlerror();
  void* symbol = library ? dlsym(library, name) : nullptr;
  if (!symbol && why) *why = loaderText("no such symbol");
  return symbol;
}
