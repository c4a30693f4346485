// Uses the installed library from both sides: a local walk, then a server
// loop on a thread of its own and a client that walks one of its enumerators.
#include <cstdio>
#include <string>
#include <thread>

#include "client/xn_client.h"
#include "enum/xn_enum.h"
#include "kernel/ko_service.h"
#include "protocol/xn_protocol.h"
#include "server/xn_builtins.h"
#include "server/xn_server.h"

namespace {

std::string walk(xn_Enum* e) {
  std::string out;
  for (short ok = e->first(); ok; ok = e->next()) out += std::to_string(e->cref()) + " ";
  return out;
}

}  // namespace

int main() {
  int odd[] = {5, 1, 3};
  xn_Enum* local = xn_cEnumSubtract(xn_cEnumDummy(nullptr, 1, 6), xn_cEnumArray(nullptr, odd, 3, 0, 0));
  std::string localCrefs = walk(local);
  xn_krEnum(local);

  xn_registerBuiltinEnums();
  ko_setServiceAddress("127.0.0.1:0");
  xn_startEnumService();
  int port = ko_servicePort();
  if (port <= 0) {
    std::printf("consumer: no port\n");
    return 1;
  }
  std::thread loop([] { ko_runServices(); });
  std::string remoteCrefs;
  ko_File* f = xn_connectToService(("127.0.0.1:" + std::to_string(port)).c_str());
  if (f != nullptr) {
    xn_ClientEnum* c = new xn_ClientEnum(f, nullptr, "range");
    f->writeInt(7);
    f->writeInt(9);
    c->xn_DoneClientInfo();
    xn_Enum* e = c;
    remoteCrefs = walk(e);
    xn_kEnum(e);
  }
  ko_stopServices();
  loop.join();

  bool ok = localCrefs == "2 4 6 " && remoteCrefs == "7 8 9 ";
  std::printf("consumer: %s (local %s, remote %s, service %s)\n", ok ? "ok" : "WRONG", localCrefs.c_str(),
              remoteCrefs.c_str(), xn_findServiceName().c_str());
  return ok ? 0 : 1;
}
