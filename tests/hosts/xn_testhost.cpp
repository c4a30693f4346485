// A server host for tests: the built-in and test enumerators on one address.
//
//   xn_testhost [--listen ADDR]      (default 127.0.0.1:0: a port the kernel picks)
//
// Prints "PORT <n>" once it listens, serves until SIGTERM or SIGINT, exits 0.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/ko_service.h"
#include "server/xn_server.h"
#include "tests/support/xn_testFactories.h"

namespace {

void onStopSignal(int) { ko_stopServices(); }

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      listen = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--listen ADDR]\n", argv[0]);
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
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  return ko_runServices() == 0 ? 0 : 1;
}
