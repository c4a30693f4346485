/*
 * Checks type, mode and size on one open descriptor, then reads in chunks; a failure leaves the
 * text empty and a reason that starts with the path, while success leaves *why untouched.
 */
#include "kernel/ko_secretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kernel/ko_posix.h"

bool ko_readSecretFile(std::string const& path, size_t limit, std::string* text, std::string* why) {
  text->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = path + ": " + ko_errnoText(errno);
    return false;
  }
  // The reason arrives as finished text, so errno has been read before close can change it.
  auto refuse = [&](std::string reason) {
    ::close(fd);
    text->clear();
    *why = path + ": " + reason;
    return false;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(ko_errnoText(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // 0640 & 077 leaves 040 and is refused; 0600 and 0400 leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("mode ") + mode +
                  " lets group or others in; a file of secrets must be 0600 or stricter (chmod 600)");
  }
  const std::string tooLong = "longer than " + std::to_string(limit) + " bytes";
  if (static_cast<unsigned long long>(st.st_size) > limit) return refuse(tooLong);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(ko_errnoText(errno));
    if (n == 0) break;
    // The file may have grown since fstat, so the limit is checked again before each append;
    // exactly `limit` bytes still pass.
    if (text->size() + static_cast<size_t>(n) > limit) return refuse(tooLong);
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}
