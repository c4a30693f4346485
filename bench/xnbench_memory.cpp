// Server memory: a fresh server's resident set before and after 1000 idle
// connections (handshake done), and after one live enumerator slot on each
// (created, one batch served).
#include <string>
#include <vector>

#include "bench/xnbench.h"
#include "client/xn_client.h"
#include "protocol/xn_protocol.h"

namespace {

// One round trip on `file`: the server has finished with everything sent
// before, the trimming of idle connections included, when its answer comes.
bool roundTrip(ko_File* file) {
  file->writeInt(XN_CLIENT_IS_BROWSE);
  file->writeInt(-1);  // no such slot: an error reply, the connection stays
  file->flush();
  short status = -1;
  ku_str text;
  return file->waitForInput(10000000) && file->readInt(status) && status == XN_REPLY_ERROR && xn_readStr(file, text);
}

void closeAll(std::vector<ko_File*>& files) {
  for (ko_File*& f : files) {
    if (!f) continue;
    f->close();
    delete f;
    f = nullptr;
  }
}

}  // namespace

bool xnb_measureMemory(int connections, xnb_Memory& m, std::string& error) {
  xnb_Child server;
  if (!server.start({"--serve"}, error)) return false;
  std::string address = server.address();
  m.connections = connections;

  // Warm up what any first connection costs once (the loop's tables, the
  // allocator's arenas), so that the figures are per connection.
  {
    xnb_Walk w;
    if (!xnb_plainWalk(address, 20, 1000, w, error)) return false;
  }
  std::vector<ko_File*> files;
  files.push_back(xn_connectToService(ku_str(address.c_str())));
  if (!files.back() || !roundTrip(files.back())) {
    error = "cannot reach the server for the memory figures";
    closeAll(files);
    return false;
  }
  m.baseKiB = xnb_rssKiB(server.pid());

  for (int i = 0; i < connections; ++i) {
    ko_File* f = xn_connectToService(ku_str(address.c_str()));
    if (!f) {
      xnb_takeLibraryError(error);
      error = "connection " + std::to_string(i) + " failed: " + error;
      closeAll(files);
      return false;
    }
    files.push_back(f);
  }
  if (!roundTrip(files.back())) {
    error = "the server stopped answering after the idle connections";
    closeAll(files);
    return false;
  }
  m.idleKiB = xnb_rssKiB(server.pid());

  // One slot on each new connection; the enumerators own their streams.
  std::vector<xn_Enum*> enums;
  bool ok = true;
  for (size_t i = 1; i < files.size() && ok; ++i) {
    xn_ClientEnum* e = new xn_ClientEnum(files[i], nullptr, "range");
    files[i] = nullptr;
    e->stream->writeInt(1);
    e->stream->writeInt(1000000);
    e->xn_DoneClientInfo();
    enums.push_back(e);
    ok = e->slot >= 0 && e->first() && e->cref() == 1;
  }
  ok = ok && roundTrip(files[0]);
  m.slotsKiB = xnb_rssKiB(server.pid());
  for (xn_Enum*& e : enums) xn_kEnum(e);
  closeAll(files);
  if (!ok || xnb_takeLibraryError(error)) {
    if (error.empty()) error = "the live slots could not be made";
    return false;
  }
  m.perIdleKiB = static_cast<double>(m.idleKiB - m.baseKiB) / connections;
  m.perSlotKiB = static_cast<double>(m.slotsKiB - m.idleKiB) / connections;
  return true;
}
