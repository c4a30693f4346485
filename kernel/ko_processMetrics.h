// The figures of this process that every monitored program gives (the
// standard process metrics of Prometheus): when it started, the CPU it has
// used, its resident memory and its descriptors. Read from /proc when asked;
// a figure that cannot be read is -1.
#pragma once

struct ko_processFigures {
  double startTimeSeconds = -1;  // since the Unix epoch
  double cpuSeconds = -1;        // user and system
  long long residentBytes = -1;
  long long virtualBytes = -1;
  long long openFds = -1;
  long long maxFds = -1;
};

ko_processFigures ko_processMetrics();
