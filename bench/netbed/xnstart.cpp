// xnstart: one walk of a server's "range" through the library, with the
// pipeline started where asked, for the network test bed: a walk that grows
// its requests in flight from xn_ClientEnum::xn_kFirstDepth against one that
// starts at full depth (xn_SetPipelineStart), which xnwalk has no option for.
//
//   xnstart HOST:PORT BATCH DEPTH START FIRST LAST
//     walks range FIRST LAST in batches of BATCH, DEPTH requests in flight at
//     most, START of them at the start ("grow" for the library's default),
//     and prints one line:
//     "crefs N seconds S crefs_per_s R requests Q"
//     where the time runs from first() to the end of the walk, as xnwalk's
//     walk does after its create, and Q is the batch requests the client sent
//     (its socket's bytes sent during the walk, 10 bytes a request: a
//     short code, the slot and the count). Exits 1
//     when the walk fails or yields other crefs than the range.
//
// Built by bench/netbed/walks.sh against a build's libraries:
//   c++ -std=c++17 -O2 -I. bench/netbed/xnstart.cpp -Lbuild-release/lib
//       -Wl,-rpath,build-release/lib -lQORxn -lQORkernel
// linux/tcp.h: glibc's tcp_info stops before tcpi_bytes_sent.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ko_File.h"
#include "kernel/ku_assert.h"
#include "protocol/xn_protocol.h"

namespace {

// The bytes the kernel has sent on `fd`, or -1 when it does not say.
long long bytesSent(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return static_cast<long long>(info.tcpi_bytes_sent);
}

bool gFailed = false;

void noteReport(const char* kind, ku_msgProj, ku_str const& tag, ku_str const& text) {
  std::fprintf(stderr, "xnstart: %s %s: %s\n", kind, tag.c_str(), text.c_str());
  gFailed = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: xnstart HOST:PORT BATCH DEPTH START|grow FIRST LAST\n");
    return 2;
  }
  const int batch = std::atoi(argv[2]);
  const int depth = std::atoi(argv[3]);
  const bool grow = std::strcmp(argv[4], "grow") == 0;
  const int start = grow ? 0 : std::atoi(argv[4]);
  const int first = std::atoi(argv[5]);
  const int last = std::atoi(argv[6]);
  ku_setErrorSink([](ku_msgProj p, ku_str const& tag, ku_str const& text) { noteReport("error", p, tag, text); });
  ku_setMessageSink([](ku_msgProj p, ku_str const& tag, ku_str const& text) { noteReport("message", p, tag, text); });

  ko_File* file = xn_connectToService(ku_str(argv[1]));
  if (file == nullptr) {
    std::fprintf(stderr, "xnstart: cannot connect to %s\n", argv[1]);
    return 1;
  }
  xn_ClientEnum* e = new xn_ClientEnum(file, nullptr, ku_str("range"));
  file->writeInt(first);
  file->writeInt(last);
  e->xn_DoneClientInfo();
  if (e->slot < 0 || gFailed) {
    std::fprintf(stderr, "xnstart: the server did not create range\n");
    return 1;
  }
  e->xn_SetBufferSize(batch);
  e->xn_SetPipelineDepth(depth);
  if (!grow) e->xn_SetPipelineStart(start);

  const long long sentBefore = bytesSent(file->fd());
  std::vector<db_Cref> chunk(65536);
  long long crefs = 0, sum = 0;
  const auto started = std::chrono::steady_clock::now();
  for (short ok = e->first(); ok;) {
    chunk[0] = e->cref();
    int got = 1 + e->fillCrefs(chunk.data() + 1, static_cast<int>(chunk.size()) - 1);
    for (int k = 0; k < got; ++k) sum += chunk[static_cast<size_t>(k)];
    crefs += got;
    if (got < static_cast<int>(chunk.size())) break;
    ok = e->next();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long long sentAfter = bytesSent(file->fd());
  xn_Enum* done = e;
  xn_kEnum(done);

  const long long n = last >= first ? static_cast<long long>(last) - first + 1 : 0;
  const long long expect = n * (static_cast<long long>(first) + last) / 2;
  if (gFailed || crefs != n || sum != expect) {
    std::fprintf(stderr, "xnstart: the walk yielded %lld crefs, not the %lld of the range\n", crefs, n);
    return 1;
  }
  const long long requests = sentBefore >= 0 && sentAfter >= 0 ? (sentAfter - sentBefore) / 10 : -1;
  std::printf("crefs %lld seconds %.4f crefs_per_s %.0f requests %lld\n", crefs, seconds,
              seconds > 0 ? static_cast<double>(crefs) / seconds : 0.0, requests);
  return 0;
}
