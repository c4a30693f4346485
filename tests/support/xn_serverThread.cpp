/*
 * Runs the service loop on a background thread. start() binds the shared port if needed and
 * launches the loop; stop() ends it and joins. port() and address() also bind on demand, so they
 * work before start().
 */
#include "tests/support/xn_serverThread.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/ko_service.h"
#include "server/xn_server.h"
#include "tests/support/xn_testFactories.h"

namespace {

int boundPort() {
  // A function-local static binds once, even when several threads ask first.
  static const int port = [] {
    xnt_registerTestEnums();
    ko_setServiceAddress("127.0.0.1:0");
    xn_startEnumService();
    int p = ko_servicePort();
    if (p <= 0) {
      std::fprintf(stderr, "xnt_ServerThread: the service address could not be bound\n");
      std::abort();
    }
    return p;
  }();
  return port;
}

}  // namespace

int xnt_serveThreadsFromEnvironment() {
  const char* text = std::getenv("XNT_SERVE_THREADS");
  // atoi yields 0 for non-numeric text, so "abc" and "-3" both become 1.
  int n = text ? std::atoi(text) : 1;
  return n < 1 ? 1 : n;
}

xnt_ServerThread::xnt_ServerThread(bool startNow) {
  if (startNow) start();
}

xnt_ServerThread::~xnt_ServerThread() { stop(); }

void xnt_ServerThread::start() {
  // Assigning over a joinable std::thread would terminate the process.
  if (thread_.joinable()) return;
  boundPort();
  ko_setServeThreads(xnt_serveThreadsFromEnvironment());
  thread_ = std::thread([] { ko_runServices(); });
}

void xnt_ServerThread::stop() {
  if (!thread_.joinable()) return;
  // A stop that arrives before the loop has begun still ends it at once.
  ko_stopServices();
  thread_.join();
}

int xnt_ServerThread::port() const { return boundPort(); }

std::string xnt_ServerThread::address() const { return "127.0.0.1:" + std::to_string(port()); }
