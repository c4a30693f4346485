/*
 * Gathers the figures from /proc and the resource limits into a struct whose fields start at -1,
 * so a source that fails leaves just its own figures unset. CPU time, start time and memory come
 * from one read of /proc/self/stat; the start time also needs the boot time from /proc/stat.
 */
#include "kernel/ko_processMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The system's boot time (seconds since the epoch), from /proc/stat's btime.
double bootTime() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return -1;
  char line[256];
  double boot = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long t = 0;
    if (std::sscanf(line, "btime %llu", &t) == 1) {
      boot = static_cast<double>(t);
      break;
    }
  }
  std::fclose(f);
  return boot;
}

}  // namespace

ko_processFigures ko_processMetrics() {
  ko_processFigures p;
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  if (std::FILE* f = std::fopen("/proc/self/stat", "r")) {
    char buf[1024];
    // One byte is kept back for the terminator that the string functions below need.
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command may hold spaces and parentheses: the fields follow the last ')'.
    if (const char* rest = std::strrchr(buf, ')')) {
      unsigned long utime = 0, stime = 0, vsize = 0;
      unsigned long long start = 0;
      long rss = 0;
      // Fields 14, 15 (CPU), 22 (start, in ticks after boot), 23 (vsize), 24 (rss, pages).
      if (std::sscanf(rest + 2,
                      "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %llu %lu %ld",
                      &utime, &stime, &start, &vsize, &rss) == 5 &&
          ticks > 0) {
        // Ticks to seconds: 250 ticks at 100 a second are 2.5 s.
        p.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
        double boot = bootTime();
        // The start is counted from boot, so without a boot time it stays -1 while the other
        // figures are still set.
        if (boot >= 0) p.startTimeSeconds = boot + static_cast<double>(start) / static_cast<double>(ticks);
        p.virtualBytes = static_cast<long long>(vsize);
        if (page > 0) p.residentBytes = static_cast<long long>(rss) * page;
      }
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    long long count = 0;
    while (struct dirent* e = readdir(d)) {
      // Skips "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    p.openFds = count - 1;  // the directory's own descriptor
  }
  struct rlimit files {};
  // With no limit set, maxFds stays -1.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    p.maxFds = static_cast<long long>(files.rlim_cur);
  }
  return p;
}
