// A server host for tests: the built-in and test enumerators on one address.
//
//   xn_testhost [--listen ADDR] [--idle-limit-ms N] [--request-limit-ms N]
//               [--threads N] [--max-requests N] [--max-fds N] [--stop-grace-ms N]
//               [--handshake-timeout-ms N] [--max-connections N]
//               [--max-connections-per-peer N] [--idle-timeout-ms N]
//               [--request-deadline-ms N]
//
// --listen defaults to 127.0.0.1:0 (a port the kernel picks); --threads
// serves up to N requests at once (default: XNT_SERVE_THREADS from the
// environment, else 1); --max-fds lowers the process's descriptor limit
// (RLIMIT_NOFILE) to N; --stop-grace-ms is how long a stop waits for the
// requests in progress.
// Prints "PORT <n>" once it listens, serves until SIGTERM or SIGINT, exits 0.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/ko_service.h"
#include "kernel/ko_signalWatch.h"
#include "server/xn_server.h"
#include "tests/support/xn_serverThread.h"
#include "tests/support/xn_testFactories.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every one leaves the stop to the watch.
  if (!ko_watchSignals({SIGTERM, SIGINT}, [](int) { ko_stopServices(); })) {
    std::fprintf(stderr, "%s: cannot watch for signals\n", argv[0]);
    return 1;
  }
  std::string listen = "127.0.0.1:0";
  ko_setServeThreads(xnt_serveThreadsFromEnvironment());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      listen = argv[++i];
    } else if (std::strcmp(argv[i], "--idle-limit-ms") == 0 && i + 1 < argc) {
      ko_setIdleLimit(std::atol(argv[++i]) * 1000L);
    } else if (std::strcmp(argv[i], "--request-limit-ms") == 0 && i + 1 < argc) {
      ko_setRequestLimit(std::atol(argv[++i]) * 1000L);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      ko_setServeThreads(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--max-requests") == 0 && i + 1 < argc) {
      ko_setMaxRequestsInProgress(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--stop-grace-ms") == 0 && i + 1 < argc) {
      ko_setStopGrace(std::atol(argv[++i]) * 1000L);
    } else if (std::strcmp(argv[i], "--handshake-timeout-ms") == 0 && i + 1 < argc) {
      ko_setHandshakeTimeout(std::atol(argv[++i]) * 1000L);
    } else if (std::strcmp(argv[i], "--max-connections") == 0 && i + 1 < argc) {
      ko_setMaxConnections(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--max-connections-per-peer") == 0 && i + 1 < argc) {
      ko_setMaxConnectionsPerPeer(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--idle-timeout-ms") == 0 && i + 1 < argc) {
      ko_setIdleTimeout(std::atol(argv[++i]) * 1000L);
    } else if (std::strcmp(argv[i], "--request-deadline-ms") == 0 && i + 1 < argc) {
      ko_setRequestDeadline(std::atol(argv[++i]) * 1000L);
    } else if (std::strcmp(argv[i], "--max-fds") == 0 && i + 1 < argc) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(std::atol(argv[++i]));
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 1;
      }
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--listen ADDR] [--idle-limit-ms N] [--request-limit-ms N] [--threads N] "
          "[--max-requests N] [--max-fds N] [--stop-grace-ms N] [--handshake-timeout-ms N] [--max-connections N] "
          "[--max-connections-per-peer N] [--idle-timeout-ms N] [--request-deadline-ms N]\n",
          argv[0]);
      return 2;
    }
  }
  xnt_registerTestEnums();
  ko_setServiceAddress(listen.c_str());
  xn_startEnumService();
  int port = ko_servicePort();
  if (port <= 0) {
    std::fprintf(stderr, "%s: cannot listen on %s\n", argv[0], listen.c_str());
    return 1;
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  return ko_runServices() == 0 ? 0 : 1;
}
