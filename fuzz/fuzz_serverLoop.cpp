// The server loop and its handshake reader: arbitrary bytes sent on a real
// loopback connection to this process's server loop (on a thread of its
// own), with or without a valid handshake in front, after which the client
// ends its side of the stream.
//
// What must hold: the server ends every such connection (the client reads
// to the end of the stream), frees it (the loop's connection count comes
// back to zero), answers a valid handshake with the short 1 and anything
// else with a refusal or silence, and its memory stays within a bound
// proportional to the bytes. The enumerators served are small ones of this
// target: the loop and the handshake are what is fuzzed here (fuzz_server
// covers the requests and the built-in factories).
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/xn_fuzzSupport.h"
#include "kernel/ko_File.h"
#include "kernel/ko_service.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"

namespace {

const long kReadLimitUs = 10L * 1000 * 1000;

// first..last, at most 1000 crefs, never left by a skip (a range
// enumerator takes any skip target as its cref, which would make it endless).
class SmallRange : public xn_Enum {
 public:
  SmallRange(int first, int last) : xn_Enum(nullptr, nullptr, nullptr), first_(first), last_(last), cur_(first) {
    if (static_cast<long long>(last_) > static_cast<long long>(first_) + 999) last_ = first_ + 999;
  }
  short first() override {
    cur_ = first_;
    return first_ <= last_ ? 1 : 0;
  }
  short next() override {
    if (cur_ >= last_) {
      cur_ = last_;
      return 0;
    }
    ++cur_;
    return 1;
  }
  int cref() override { return cur_; }
  short skipCref(int target) override {
    if (target > last_) return 0;
    if (target > cur_) cur_ = target;
    return 1;
  }

 private:
  int first_, last_, cur_;
};

xn_Enum* smallRange(ko_client*, xn_Enum*, ko_File* stream) {
  int first = 0;
  int last = 0;
  if (!stream->readInt(first) || !stream->readInt(last)) {
    ku_err(0, 8).ku_raiseErr("xnFuzzFactory") << "smallRange: missing parameter";
    return nullptr;
  }
  return new SmallRange(first, last);
}

// The client's parent, cref for cref.
class Echo : public xn_Enum {
 public:
  explicit Echo(xn_Enum* parent) : xn_Enum(nullptr, parent, nullptr) {}
  short first() override { return parentEnum ? parentEnum->first() : 0; }
  short next() override { return parentEnum ? parentEnum->next() : 0; }
  int cref() override { return parentEnum ? parentEnum->cref() : 0; }
};

xn_Enum* echo(ko_client*, xn_Enum* parent, ko_File*) { return new Echo(parent); }

std::string text(std::string const& s) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  return out + s;
}

int serverPort() {
  static int port = [] {
    xn_RegisterServerEnum("smallRange", smallRange);
    xn_RegisterServerEnum("echo", echo);
    ko_setServiceAddress("127.0.0.1:0");
    ko_setIdleLimit(kReadLimitUs);
    xn_startEnumService();
    std::thread([] { ko_runServices(); }).detach();
    return ko_servicePort();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (xn_fuzzQuietReports(false), true);
  (void)quiet;
  if (size == 0) return 0;
  int port = serverPort();
  bool handshake = (data[0] & 1) != 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (handshake) bytes = text(xn_findServiceName().str()) + text("XnEnumerator") + text("4") + bytes;

  xn_fuzzMemory::begin();
  size_t received = 0;
  {
    ku_str why;
    ko_File* f = ko_File::connectTcp(("127.0.0.1:" + std::to_string(port)).c_str(), &why);
    XN_FUZZ_CHECK(f != nullptr, "a connection to the server loop: %s", why.c_str());
    f->setIdleLimit(kReadLimitUs);
    // Bytes are written while the replies are read, so that neither side
    // waits on a full socket buffer.
    std::thread writer([&] {
      f->writeBytes(bytes.data(), bytes.size());
      f->flush();
      shutdown(f->fd(), SHUT_WR);
    });
    std::string answer;
    char c;
    while (f->waitForInput(kReadLimitUs) && f->readBytes(&c, 1)) answer.push_back(c);
    writer.join();
    XN_FUZZ_CHECK(f->lastError() == 0, "the server ends the connection (read failed with errno %d after %zu bytes)",
                  f->lastError(), answer.size());
    if (handshake)
      XN_FUZZ_CHECK(answer.size() >= 2 && answer[0] == 0 && answer[1] == 1, "a valid handshake is accepted");
    if (!handshake && answer.size() >= 2) {
      XN_FUZZ_CHECK(answer[0] == 0 && (answer[1] == 0 || answer[1] == 1), "a handshake answer");
      // The bytes may happen to hold the valid handshake; nothing else is accepted.
      std::string valid = text(xn_findServiceName().str()) + text("XnEnumerator") + text("4");
      if (answer[1] == 1)
        XN_FUZZ_CHECK(bytes.compare(0, valid.size(), valid) == 0, "only the valid handshake is accepted");
    }
    received = answer.size();
    f->close();
    delete f;
  }
  // The loop frees the connection once it has seen the end of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ko_connectionCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  XN_FUZZ_CHECK(ko_connectionCount() == 0, "the loop frees a finished connection (%d held)", ko_connectionCount());
  xn_fuzzMemory::end();
  xn_fuzzCheckMemory("serverLoop", size + received, 1024 * 1024, 32);
  return 0;
}
