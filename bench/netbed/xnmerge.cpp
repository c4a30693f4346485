// xnmerge: one walk of several servers through the library, each server
// with parameters of its own, for the network test bed: the ordered merge
// (xn_ClientMergeEnum) against the parallel walk (xn_ClientArrayEnum) of
// the same servers and sets, which xnwalk cannot give (it asks every server
// with the same parameters, or splits the first two).
//
//   xnmerge [--no-compress] ordered|parallel BATCH DEPTH ENUM ADDR/P1,P2,... [ADDR/P1,...]...
//     walks ENUM on every server ADDR with its parameters, BATCH crefs per
//     request and DEPTH requests in flight at most (grown from the library's
//     start, as xnwalk's walk grows them), and prints one line:
//     "crefs N seconds S crefs_per_s R"
//     where the time runs from first() to the end of the walk, as xnwalk's
//     walk does after its create; the crefs are counted only, as xnwalk
//     --count does (the tests check what they are). --no-compress offers
//     no packed batches, as xnwalk's. Exits 1 when the walk fails.
//
// Built by bench/netbed/merge.sh against a build's libraries:
//   c++ -std=c++17 -O2 -I. bench/netbed/xnmerge.cpp -Lbuild-release/lib
//       -Wl,-rpath,build-release/lib -lQORxn -lQORkernel
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "client/xn_credentials.h"
#include "kernel/ko_File.h"
#include "kernel/ku_assert.h"
#include "protocol/xn_protocol.h"

namespace {

bool gFailed = false;

void noteReport(const char* kind, ku_msgProj, ku_str const& tag, ku_str const& text) {
  std::fprintf(stderr, "xnmerge: %s %s: %s\n", kind, tag.c_str(), text.c_str());
  gFailed = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--no-compress") == 0) {
    xn_setCompression(false);
    --argc;
    ++argv;
  }
  if (argc < 6 || (std::strcmp(argv[1], "ordered") != 0 && std::strcmp(argv[1], "parallel") != 0)) {
    std::fprintf(stderr,
                 "usage: xnmerge [--no-compress] ordered|parallel BATCH DEPTH ENUM ADDR/P1,P2,... [ADDR/P1,...]...\n");
    return 2;
  }
  const bool ordered = std::strcmp(argv[1], "ordered") == 0;
  const int batch = std::atoi(argv[2]);
  const int depth = std::atoi(argv[3]);
  const ku_str name(argv[4]);
  ku_setErrorSink([](ku_msgProj p, ku_str const& tag, ku_str const& text) { noteReport("error", p, tag, text); });
  ku_setMessageSink([](ku_msgProj p, ku_str const& tag, ku_str const& text) { noteReport("message", p, tag, text); });

  ku_VecT<xn_ClientEnum*> clients;
  for (int a = 5; a < argc; ++a) {
    std::string arg(argv[a]);
    size_t slash = arg.find('/');
    std::string addr = arg.substr(0, slash);
    ko_File* file = xn_connectToService(ku_str(addr.c_str()));
    if (file == nullptr) {
      std::fprintf(stderr, "xnmerge: cannot connect to %s\n", addr.c_str());
      return 1;
    }
    xn_ClientEnum* e = new xn_ClientEnum(file, nullptr, name);
    if (slash != std::string::npos) {
      std::stringstream params(arg.substr(slash + 1));
      for (std::string v; std::getline(params, v, ',');) file->writeInt(std::atoi(v.c_str()));
    }
    e->xn_DoneClientInfo();
    if (e->slot < 0 || gFailed) {
      std::fprintf(stderr, "xnmerge: %s did not create the enumerator\n", addr.c_str());
      return 1;
    }
    e->xn_SetBufferSize(batch);
    e->xn_SetPipelineDepth(depth);
    clients.ku_append(e);
  }
  xn_Enum* walk = ordered ? static_cast<xn_Enum*>(new xn_ClientMergeEnum(&clients, nullptr, false))
                          : static_cast<xn_Enum*>(new xn_ClientArrayEnum(&clients, nullptr));

  std::vector<db_Cref> chunk(65536);
  long long crefs = 0;
  const auto started = std::chrono::steady_clock::now();
  for (short ok = walk->first(); ok;) {
    chunk[0] = walk->cref();
    int got = 1 + walk->fillCrefs(chunk.data() + 1, static_cast<int>(chunk.size()) - 1);
    crefs += got;
    if (got < static_cast<int>(chunk.size())) break;
    ok = walk->next();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  xn_kEnum(walk);
  if (gFailed) {
    std::fprintf(stderr, "xnmerge: the walk failed\n");
    return 1;
  }
  std::printf("crefs %lld seconds %.4f crefs_per_s %.0f\n", crefs, seconds,
              seconds > 0 ? static_cast<double>(crefs) / seconds : 0.0);
  return 0;
}
