// The serving mode: a real host with the built-in factories and the benchmark
// one (busyRange) on 127.0.0.1, on a port the system picks, reported as
// "PORT <n>" on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/xnbench.h"
#include "kernel/ko_service.h"
#include "kernel/ko_signalWatch.h"
#include "kernel/ko_tls.h"
#include "server/xn_builtins.h"
#include "server/xn_server.h"
#include "server/xn_serverUsers.h"

// Sets the process up step by step, then serves until SIGTERM or SIGINT calls ko_stopServices.
// Factories, the optional users file, the optional TLS context, the thread count and the address
// are all in place before xn_startEnumService. The port is read and printed after that, and
// ko_runServices holds the function until the end. A setup step that fails returns 1.
int xnb_serveMain(int serveThreads) {
  if (!ko_watchSignals({SIGTERM, SIGINT}, [](int) { ko_stopServices(); })) {
    std::fprintf(stderr, "xnbench: cannot watch for signals\n");
    return 1;
  }
  xnb_raiseFileLimit();
  // A client that goes away makes the write to it fail instead of ending the whole server.
  std::signal(SIGPIPE, SIG_IGN);
  xn_registerBuiltinEnums();
  xn_registerBenchEnums();
  if (const char* users = std::getenv("XNB_USERS_FILE")) {
    std::string why;
    if (!xn_serveUsersFile(users, &why)) {
      std::fprintf(stderr, "xnbench: %s\n", why.c_str());
      return 1;
    }
  }
  const char* tlsCert = std::getenv("XNB_TLS_CERT");
  const char* tlsKey = std::getenv("XNB_TLS_KEY");
  if (tlsCert != nullptr && tlsKey != nullptr) {
    std::string why;
    std::shared_ptr<ko_tlsContext> tls = ko_tlsServerContext({tlsCert, tlsKey, ""}, &why);
    if (!tls) {
      std::fprintf(stderr, "xnbench: %s\n", why.c_str());
      return 1;
    }
    ko_setServiceTls(tls);
  }
  ko_setServeThreads(serveThreads);
  ko_setServiceAddress("127.0.0.1:0");
  xn_startEnumService();
  int port = ko_servicePort();
  if (port <= 0) {
    std::fprintf(stderr, "xnbench: the server could not bind 127.0.0.1\n");
    return 1;
  }
  std::printf("PORT %d\n", port);
  // Piped output is held in a buffer, so without this a parent waiting for the port would see
  // nothing.
  std::fflush(stdout);
  return ko_runServices() == 0 ? 0 : 1;
}
