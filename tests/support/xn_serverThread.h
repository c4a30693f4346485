// The real server loop of this process on a thread of its own.
//
//   xnt_ServerThread server;             // serving from here on
//   ko_File* f = xn_connectToService(server.address().c_str());
//
// The test factories (xnt_registerTestEnums) are registered and the service
// announced on 127.0.0.1 with a port the kernel picks; the port is bound once
// per process, so every server thread of one test program has the same
// address. One server thread at a time; it may be started and stopped again.
// The destructor stops the loop and joins the thread; the loop's connections
// end with it. The loop serves up to xnt_serveThreadsFromEnvironment()
// requests at once, so that one test program runs in either serving mode.
#pragma once

#include <string>
#include <thread>

// XNT_SERVE_THREADS from the environment (a count of serving threads), or 1.
int xnt_serveThreadsFromEnvironment();

class xnt_ServerThread {
 public:
  explicit xnt_ServerThread(bool startNow = true);
  ~xnt_ServerThread();
  xnt_ServerThread(const xnt_ServerThread&) = delete;
  xnt_ServerThread& operator=(const xnt_ServerThread&) = delete;

  void start();
  // Ends the loop after the request in progress and joins the thread.
  void stop();
  bool running() const { return thread_.joinable(); }

  int port() const;
  // "127.0.0.1:<port>".
  std::string address() const;

 private:
  std::thread thread_;
};
