// Uses only the client side: a connection to a port where nobody listens.
#include <cstdio>

#include "client/xn_client.h"
#include "protocol/xn_protocol.h"

int main() {
  ko_File* f = xn_connectToService("127.0.0.1:1");
  if (f != nullptr) {
    // Somebody serves there after all: the client side still works.
    xn_Enum* e = new xn_ClientEnum(f, nullptr, "range");
    xn_kEnum(e);
  }
  std::printf("consumer: ok (client only, %s)\n", f ? "connected" : "refused, as expected");
  return 0;
}
