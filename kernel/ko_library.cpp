#include "kernel/ko_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kernel/ko_threadSafety.h"

namespace {

// dlerror's text is per thread, but its last-error slot is shared by the
// calls of one thread in between: one lock keeps each call with its own text.
ko_mutex loaderLock;

// settingsLock guards pluginDir.
ko_mutex settingsLock;
std::string pluginDir GUARDED_BY(settingsLock);

ku_str loaderText(const char* fallback) {
  const char* text = dlerror();
  return ku_str(text ? text : fallback);
}

std::string errnoText() { return std::strerror(errno); }

// Closes a descriptor when it goes out of scope, unless released.
class fdHolder {
 public:
  explicit fdHolder(int fd = -1) : fd_(fd) {}
  ~fdHolder() { reset(-1); }
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Why `what` (the folder or file at `path`, described by `st`) may not be
// trusted with this process's rights, or the empty text when it may.
// A folder with the sticky bit (as /tmp) may be writable by all: nobody but
// an entry's owner can then rename or remove it, and the entry that follows
// on the path is checked in its turn.
std::string untrusted(std::string const& what, struct stat const& st) {
  bool stickyFolder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (!stickyFolder && (st.st_mode & (S_IWGRP | S_IWOTH))) return what + " is writable by group or others";
  uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self) {
    std::string owner = what + " is owned by uid " + std::to_string(st.st_uid) + ", not by root";
    if (self != 0) owner += " or by this process's uid " + std::to_string(self);
    return owner;
  }
  return "";
}

// Opens the file at the absolute path `real` (no "." or ".." in it) one
// folder at a time from /, each without following a link, and checks each
// folder and then the file on its descriptor. The file's descriptor (O_PATH:
// opening it has no effect on the file), or -1 with the reason in *why.
int openTrusted(std::string const& real, std::string* why) {
  fdHolder dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    *why = "cannot be opened: /: " + errnoText();
    return -1;
  }
  std::string walked = "/";
  size_t at = 1;
  for (;;) {
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) {
      *why = "cannot be opened: " + walked + ": " + errnoText();
      return -1;
    }
    std::string reason = untrusted("the folder " + walked, st);
    if (!reason.empty()) {
      *why = reason;
      return -1;
    }
    size_t slash = real.find('/', at);
    std::string name = real.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    std::string path = (walked == "/" ? "/" : walked + "/") + name;
    if (slash == std::string::npos) {
      fdHolder file(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
        *why = "cannot be opened: " + path + ": " + errnoText();
        return -1;
      }
      if (!S_ISREG(st.st_mode)) {
        *why = path + " is not a regular file";
        return -1;
      }
      reason = untrusted(path, st);
      if (!reason.empty()) {
        *why = reason;
        return -1;
      }
      return file.release();
    }
    // A folder that became a link after the path was resolved fails here
    // (ELOOP or ENOTDIR) instead of leading somewhere unchecked.
    int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      *why = "cannot be opened: " + path + ": " + errnoText();
      return -1;
    }
    dir.reset(next);
    walked = path;
    at = slash + 1;
  }
}

}  // namespace

void ko_setPluginDirectory(ku_str const& dir) {
  ko_lockGuard guard(settingsLock);
  pluginDir = dir.str();
}

ku_str ko_pluginDirectory() {
  ko_lockGuard guard(settingsLock);
  return ku_str(pluginDir);
}

bool ko_pluginPath(ku_str const& name, ku_str* path, ku_str* why) {
  std::string const& text = name.str();
  if (!text.empty() && text[0] == '/') {
    *path = name;
    return true;
  }
  if (text.find('/') != std::string::npos) {
    if (why) *why = "is a relative path: give an absolute path, or a bare name with --plugin-dir DIR";
    return false;
  }
  if (text.empty() || text == "." || text == "..") {
    if (why) *why = "is not the name of a file";
    return false;
  }
  std::string dir = ko_pluginDirectory().str();
  if (dir.empty()) {
    if (why) *why = "is a bare name and no plugin folder is set: give an absolute path or --plugin-dir DIR";
    return false;
  }
  *path = ku_str(dir.back() == '/' ? dir + text : dir + "/" + text);
  return true;
}

void* ko_openLibrary(ku_str const& path, ku_str* why) {
  std::string reason;
  void* library = nullptr;
  if (path.empty() || path.c_str()[0] != '/') {
    if (why) *why = ku_str(path.str() + " is not an absolute path");
    return nullptr;
  }
  // The real path has no links, "." or "..": each of its folders is the one
  // the file is actually in.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    if (why) *why = ku_str("cannot be opened: " + path.str() + ": " + errnoText());
    return nullptr;
  }
  std::string real(resolved);
  std::free(resolved);
  fdHolder file(openTrusted(real, &reason));
  if (file.get() < 0) {
    if (why) *why = ku_str(reason);
    return nullptr;
  }

  // The loader opens the checked file itself through its descriptor. Without
  // /proc it is given the real path instead: every folder of it was just
  // found writable by root or this user only, so no one else can have put
  // another file there since.
  std::string byFd = "/proc/self/fd/" + std::to_string(file.get());
  struct stat held;
  struct stat seen;
  bool throughFd = ::fstat(file.get(), &held) == 0 && ::stat(byFd.c_str(), &seen) == 0 && held.st_dev == seen.st_dev &&
                   held.st_ino == seen.st_ino;
  std::string loaded = throughFd ? byFd : real;
  {
    ko_lockGuard guard(loaderLock);
    dlerror();
    // Local: two plugins may each have their own helpers of the same name.
    library = ::dlopen(loaded.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      reason = loaderText("cannot be opened").str();
      // The loader names the file by the name it was given: say the real one.
      if (reason.compare(0, loaded.size(), loaded) == 0) reason = real + reason.substr(loaded.size());
    }
  }
  if (!library) {
    if (why) *why = ku_str("cannot be opened: " + reason);
    return nullptr;
  }
  // The loader knows a library by the name it was opened under: were the
  // descriptor closed, a later library opened through the same number would
  // be taken for this one. The library stays open for good, so does it.
  if (throughFd) file.release();
  return library;
}

void* ko_librarySymbol(void* library, const char* name, ku_str* why) {
  ko_lockGuard guard(loaderLock);
  dlerror();
  void* symbol = library ? dlsym(library, name) : nullptr;
  if (!symbol && why) *why = loaderText("no such symbol");
  return symbol;
}
