// Uses only the server side: registers the built-in factories and binds.
#include <cstdio>

#include "kernel/ko_service.h"
#include "server/xn_builtins.h"
#include "server/xn_server.h"

int main() {
  xn_registerBuiltinEnums();
  ko_setServiceAddress("127.0.0.1:0");
  xn_startEnumService();
  int port = ko_servicePort();
  std::printf("consumer: %s (server only, port %d)\n", port > 0 ? "ok" : "WRONG", port);
  return port > 0 ? 0 : 1;
}
