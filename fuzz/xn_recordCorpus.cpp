// Records the fuzz targets' starting corpora from real exchanges: the
// library's client walks enumerators of the library's server (the real
// server loop, on a thread), through a relay on loopback that keeps every
// byte each side sends.
//
//   xn_recordCorpus OUTDIR     writes OUTDIR/<target>/<exchange> files
//
// What each target's seed holds:
//   fuzz_server     the client's bytes after the handshake
//   fuzz_client     the target's header for the same walk, then the server's
//                   bytes after the handshake answer
//   fuzz_handshake  the server's bytes from the handshake answer on
//   fuzz_items      a reader script, then the client's bytes of a create
//   fuzz_serverLoop a mode byte, then the client's bytes, handshake included
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ko_File.h"
#include "kernel/ko_service.h"
#include "kernel/ku_assert.h"
#include "protocol/xn_protocol.h"
#include "server/xn_builtins.h"
#include "server/xn_server.h"

namespace {

std::string outDir;

void writeSeed(std::string const& target, std::string const& name, std::string const& bytes) {
  std::string dir = outDir + "/" + target;
  mkdir(outDir.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// Copies what is ready on `from` to `to`, keeping a copy; false once `from` ended.
bool pump(ko_File* from, ko_File* to, std::string* kept) {
  if (!from->waitForInput(1000)) return true;
  std::string got;
  char c;
  do {
    if (!from->readBytes(&c, 1)) {
      if (!got.empty()) {
        to->writeBytes(got.data(), got.size());
        to->flush();
        *kept += got;
      }
      return false;
    }
    got.push_back(c);
  } while (from->hasBufferedInput());
  to->writeBytes(got.data(), got.size());
  to->flush();
  *kept += got;
  return true;
}

// One relayed connection: client to relay to server.
struct Relay {
  std::string fromClient, fromServer;
  std::thread thread;
};

class Recorder {
 public:
  explicit Recorder(int serverPort) : serverPort_(serverPort) {
    ku_str why;
    listener_.reset(ko_listener::open("127.0.0.1:0", &why));
    if (!listener_) {
      std::fprintf(stderr, "cannot listen: %s\n", why.c_str());
      std::exit(1);
    }
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_->port()); }

  // Accepts the next client connection on a relay thread.
  Relay* expect() {
    relays_.emplace_back(new Relay);
    Relay* r = relays_.back().get();
    r->thread = std::thread([this, r] {
      std::unique_ptr<ko_File> client(listener_->accept(10 * 1000 * 1000));
      ku_str why;
      std::unique_ptr<ko_File> server(ko_File::connectTcp(("127.0.0.1:" + std::to_string(serverPort_)).c_str(), &why));
      if (!client || !server) return;
      bool open = true;
      while (open) {
        open = pump(client.get(), server.get(), &r->fromClient);
        if (!pump(server.get(), client.get(), &r->fromServer)) open = false;
      }
      server->close();
      client->close();
    });
    return r;
  }
  void finish() {
    for (auto& r : relays_)
      if (r->thread.joinable()) r->thread.join();
  }

 private:
  int serverPort_;
  std::unique_ptr<ko_listener> listener_;
  std::vector<std::unique_ptr<Relay>> relays_;
};

// A client's whole stream for fuzz_serverLoop, whose server offers
// "smallRange" (first, last) in place of "range".
void writeLoopSeed(std::string const& name, std::string const& fromClient) {
  std::string from = std::string("\0\0\0\x05range", 9);
  std::string to = std::string("\0\0\0\x0asmallRange", 14);
  std::string bytes = fromClient;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
    bytes.replace(at, from.size(), to);
  // First byte 0: the bytes are sent as they are, handshake included.
  writeSeed("fuzz_serverLoop", name, std::string(1, '\0') + bytes);
}

// The bytes after the three handshake texts of a client's stream.
std::string afterHandshake(std::string const& fromClient) {
  size_t pos = 0;
  for (int i = 0; i < 3 && pos + 4 <= fromClient.size(); ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(fromClient.data()) + pos;
    int n = static_cast<int>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
    pos += 4 + (n > 0 ? static_cast<size_t>(n) : 0);
  }
  return pos <= fromClient.size() ? fromClient.substr(pos) : std::string();
}

std::string be16(int v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }

// The fuzz_client header: mode, batch size index, parent size, script.
std::string clientHeader(int mode, int bufferIndex, int parentSize, std::vector<int> const& script) {
  std::string h;
  h.push_back(static_cast<char>(mode));
  h.push_back(static_cast<char>(bufferIndex));
  h.push_back(static_cast<char>(parentSize));
  h.push_back(static_cast<char>(script.size()));
  for (int op : script) h.push_back(static_cast<char>(op));
  return h;
}

// The walk fuzz_client makes, on a real server: "range" 1..100.
struct Walk {
  std::string name;
  int mode;         // fuzz_client's mode byte (kind | parent | handler | chunk)
  int bufferIndex;  // into fuzz_client's batch sizes: 1, 2, 3, 5, 20, 20, 50, 1000
  int parentSize;
  std::vector<int> script;
};

const int kBufferSizes[] = {1, 2, 3, 5, 20, 20, 50, 1000};

void runWalk(Recorder& rec, Walk const& w) {
  int kind = (w.mode & 3) % 3;
  int clients = kind == 2 ? 2 : 1;
  std::vector<Relay*> relays;
  xn_Enum* parent = (w.mode & 4) ? xn_cEnumDummy(nullptr, 1, w.parentSize) : nullptr;
  std::vector<xn_ClientEnum*> enums;
  for (int i = 0; i < clients; ++i) {
    relays.push_back(rec.expect());
    ko_File* f = xn_connectToService(rec.address().c_str());
    bool hint = kind == 1 || (kind == 2 && ((w.mode >> (4 + i)) & 1));
    xn_ClientEnum* e = hint ? new xn_ClientHintEnum(f, parent, "range") : new xn_ClientEnum(f, parent, "range");
    f->writeInt(1);
    f->writeInt(100);
    e->xn_SetBufferSize(kBufferSizes[w.bufferIndex]);
    e->xn_DoneClientInfo();
    enums.push_back(e);
  }
  if (kind != 2) {
    xn_ClientEnum* e = enums[0];
    short r = e->first();
    std::vector<int> script = w.script.empty() ? std::vector<int>{0} : w.script;
    for (size_t step = 0; step < 400 && (r || step < script.size()); ++step) {
      int op = script[step % script.size()];
      switch (op & 3) {
        case 0: r = e->next(); break;
        case 1: r = e->skipCref(e->cref() + (op >> 2)); break;  // crefs stay far below the int limit
        case 2: e->isBrowse(); break;
        default: e->xn_SetBufferSize(1 + (op >> 2));
      }
    }
    delete e;
  } else {
    ku_VecT<xn_ClientEnum*> vec;
    for (xn_ClientEnum* e : enums) vec.ku_append(e);
    xn_ClientArrayEnum* walk = new xn_ClientArrayEnum(&vec, nullptr);
    for (short r = walk->first(); r; r = walk->next()) {
    }
    delete walk;
  }
  delete parent;
  rec.finish();
  std::string header = clientHeader(w.mode, w.bufferIndex, w.parentSize, w.script);
  std::string served;
  if (clients == 1) {
    served = relays[0]->fromServer.substr(2);
  } else {
    std::string first = relays[0]->fromServer.substr(2);
    header.push_back(static_cast<char>(clients - 1));
    header += be16(static_cast<int>(first.size()));
    served = first + relays[1]->fromServer.substr(2);
  }
  writeSeed("fuzz_client", w.name, header + served);
  for (size_t i = 0; i < relays.size(); ++i) {
    std::string suffix = relays.size() > 1 ? "-" + std::to_string(i) : "";
    writeSeed("fuzz_server", "walk-" + w.name + suffix, afterHandshake(relays[i]->fromClient));
    writeLoopSeed("walk-" + w.name + suffix, relays[i]->fromClient);
    writeSeed("fuzz_handshake", "walk-" + w.name + suffix, relays[i]->fromServer);
  }
}

// A session of hand-made requests for the server target, sent by a client
// that speaks the protocol through the stream items directly.
// The server's bytes after the handshake answer.
std::string runRequests(Recorder& rec, std::string const& name, std::function<void(ko_File*)> const& script) {
  Relay* relay = rec.expect();
  ko_File* f = xn_connectToService(rec.address().c_str());
  script(f);
  f->close();
  delete f;
  rec.finish();
  std::string requests = afterHandshake(relay->fromClient);
  writeSeed("fuzz_server", name, requests);
  writeLoopSeed(name, relay->fromClient);
  writeSeed("fuzz_handshake", name, relay->fromServer);
  return relay->fromServer.size() > 2 ? relay->fromServer.substr(2) : std::string();
}

// Writes a request and waits for the server's answer to it (and to the parent
// requests it interposes, answered with `parent` crefs, 20 at a time).
void request(ko_File* f, std::function<void()> const& write, std::vector<int> parent = {}) {
  write();
  f->flush();
  size_t sent = 0;
  for (;;) {
    if (!f->waitForInput(10 * 1000 * 1000)) return;
    short status = 0;
    if (!f->readInt(status)) return;
    if (status == XN_REPLY_PARENT_CREFS) {
      int wanted = 0;
      f->readInt(wanted);
      int n = static_cast<int>(std::min(parent.size() - sent, static_cast<size_t>(wanted)));
      f->writeInt(XN_CLIENT_PARENT_CREFS);
      f->writeInt(0);
      xn_writeCountedInts(f, parent.data() + sent, n);
      sent += static_cast<size_t>(n);
      f->flush();
      continue;
    }
    // The final reply: whatever follows is read by the relay; give it a moment to arrive.
    char c;
    while (f->waitForInput(20 * 1000) && f->readBytes(&c, 1)) {
    }
    return;
  }
}

void createHead(ko_File* f, const char* name, short hasParent) {
  f->writeInt(XN_CLIENT_CREATE_ENUM);
  xn_writeStr(f, name);
  f->writeInt(hasParent);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  outDir = argv[1];
  ku_setErrorSink([](ku_msgProj, ku_str const& tag, ku_str const& text) {
    std::fprintf(stderr, "recorded error %s: %s\n", tag.c_str(), text.c_str());
  });
  xn_registerBuiltinEnums();
  ko_setServiceAddress("127.0.0.1:0");
  xn_startEnumService();
  std::thread loop([] { ko_runServices(); });
  Recorder rec(ko_servicePort());

  // Walks of the client target, on "range" 1..100.
  runWalk(rec, {"plain-20", 0x00, 4, 0, {0}});
  runWalk(rec, {"plain-3-skips", 0x00, 2, 0, {0, 1 | (7 << 2), 2, 0}});
  runWalk(rec, {"plain-resize", 0x10, 3, 0, {0, 3 | (9 << 2), 0}});
  runWalk(rec, {"hint-50", 0x01, 6, 0, {0, 1 | (30 << 2)}});
  runWalk(rec, {"plain-parent-25", 0x04, 4, 25, {0}});
  runWalk(rec, {"hint-parent-63", 0x25, 5, 63, {0, 2}});
  runWalk(rec, {"handler-plain", 0x08, 4, 0, {0, 2}});
  runWalk(rec, {"array-mixed", 0x22, 4, 0, {}});
  runWalk(rec, {"array-parent", 0x06, 4, 30, {}});

  // Hand-made sessions for the server target.
  const int magic = XN_CLIENT_INFO_MAGIC;
  runRequests(rec, "session-range", [&](ko_File* f) {
    request(f, [&] {
      createHead(f, "range", 0);
      f->writeInt(1);
      f->writeInt(45);
      f->writeInt(magic);
    });
    for (int i = 0; i < 4; ++i)
      request(f, [&] {
        f->writeInt(XN_CLIENT_REQUEST_CREFS);
        f->writeInt(0);
        f->writeInt(20);
      });
    request(f, [&] {
      f->writeInt(XN_CLIENT_IS_BROWSE);
      f->writeInt(0);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_DESTROY_ENUM);
      f->writeInt(0);
    });
  });
  runRequests(rec, "session-slots", [&](ko_File* f) {
    for (int i = 0; i < 3; ++i)
      request(f, [&] {
        createHead(f, "range", 0);
        f->writeInt(i);
        f->writeInt(i + 30);
        f->writeInt(magic);
      });
    request(f, [&] {
      f->writeInt(XN_CLIENT_DESTROY_ENUM);
      f->writeInt(1);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_REQUEST_CREFS);
      f->writeInt(1);
      f->writeInt(5);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_REQUEST_CREFS);
      f->writeInt(3);
      f->writeInt(5);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_REQUEST_CREFS);
      f->writeInt(0);
      f->writeInt(-1);
    });
    request(f, [&] {
      createHead(f, "browse", 0);
      f->writeInt(magic);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_IS_BROWSE);
      f->writeInt(1);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_SKIP_TO_CREF);
      f->writeInt(2);
      f->writeInt(10);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_REQUEST_HINT_CREFS);
      f->writeInt(2);
      f->writeInt(7);
    });
  });
  std::string parentReplies = runRequests(rec, "session-parent", [&](ko_File* f) {
    std::vector<int> parent;
    for (int c = 2; c <= 60; c += 3) parent.push_back(c);
    for (int c = 61; c <= 70; ++c) parent.push_back(c);
    request(f, [&] {
      createHead(f, "rangeMinusParent", 1);
      f->writeInt(1);
      f->writeInt(80);
      f->writeInt(magic);
    });
    request(
        f,
        [&] {
          f->writeInt(XN_CLIENT_REQUEST_CREFS);
          f->writeInt(0);
          f->writeInt(20);
        },
        parent);
    request(
        f,
        [&] {
          f->writeInt(XN_CLIENT_SKIP_TO_CREF);
          f->writeInt(0);
          f->writeInt(50);
        },
        parent);
    request(
        f,
        [&] {
          f->writeInt(XN_CLIENT_REQUEST_HINT_CREFS);
          f->writeInt(0);
          f->writeInt(40);
        },
        parent);
    request(f, [&] {
      f->writeInt(XN_CLIENT_DESTROY_ENUM);
      f->writeInt(0);
    });
  });
  // The same replies, parent requests and all, for a client with a parent.
  writeSeed("fuzz_client", "parent-requests", clientHeader(0x04, 4, 40, {0, 1 | (5 << 2), 0}) + parentReplies);
  runRequests(rec, "session-list-hints", [&](ko_File* f) {
    request(f, [&] {
      createHead(f, "list", 0);
      int crefs[] = {9, 3, 3, 7, -5, 100, 42};
      xn_writeCountedInts(f, crefs, 7);
      f->writeInt(magic);
    });
    request(f, [&] {
      createHead(f, "hintRange", 0);
      f->writeInt(1995);
      f->writeInt(2010);
      f->writeInt(magic);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_REQUEST_HINT_CREFS);
      f->writeInt(0);
      f->writeInt(20);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_REQUEST_HINT_CREFS);
      f->writeInt(1);
      f->writeInt(8);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_SKIP_TO_CREF);
      f->writeInt(1);
      f->writeInt(2008);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_REQUEST_HINT_CREFS);
      f->writeInt(1);
      f->writeInt(8);
    });
  });
  runRequests(rec, "session-errors", [&](ko_File* f) {
    request(f, [&] {
      createHead(f, "noSuchEnum", 1);
      f->writeInt(magic);
    });
    request(f, [&] {
      createHead(f, "list", 0);
      f->writeInt(-4);
      f->writeInt(magic);
    });
    request(f, [&] {
      createHead(f, "range", 0);
      f->writeInt(5);
      f->writeInt(1);
      f->writeInt(magic);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_REQUEST_CREFS);
      f->writeInt(0);
      f->writeInt(0);
    });
    request(f, [&] {
      f->writeInt(XN_CLIENT_PARENT_CREFS);
      f->writeInt(0);
      f->writeInt(0);
    });
  });
  runRequests(rec, "session-bad-magic", [&](ko_File* f) {
    request(f, [&] {
      createHead(f, "range", 0);
      f->writeInt(1);
      f->writeInt(2);
      f->writeInt(3);
      f->writeInt(magic);
    });
  });

  // A refused handshake.
  {
    Relay* relay = rec.expect();
    ko_File* f = ko_connectToService(rec.address().c_str(), "qorD-none", "XnEnumerator", "4");
    delete f;
    rec.finish();
    writeSeed("fuzz_handshake", "refused-service", relay->fromServer);
    writeLoopSeed("refused-service", relay->fromClient);
  }
  {
    Relay* relay = rec.expect();
    ko_File* f = ko_connectToService(rec.address().c_str(), xn_findServiceName(), "XnEnumerator", "3");
    delete f;
    rec.finish();
    writeSeed("fuzz_handshake", "refused-version", relay->fromServer);
    writeLoopSeed("refused-version", relay->fromClient);
  }

  // The item readers over create requests: a string, then ints.
  {
    std::ifstream in(outDir + "/fuzz_server/session-list-hints", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the code: the name (a string), then whatever the script reads.
    std::string items = bytes.size() > 2 ? bytes.substr(2) : bytes;
    writeSeed("fuzz_items", "create-list", std::string("\x00\x03\x00\x03\x11", 5) + items);
    writeSeed("fuzz_items", "create-list-bytewise", std::string("\x01\x02\x00\x0f", 4) + items);
  }
  ko_stopServices();
  loop.join();
  return 0;
}
