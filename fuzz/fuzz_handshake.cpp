// The client end of the kernel's handshake: ko_connectToService against a
// peer on loopback that reads the three handshake texts and answers with
// the fuzz bytes, then closes.
//
// What must hold: the connection is accepted exactly when the answer begins
// with the short 1; an accepted stream still delivers every byte the peer
// sent after that short (none may be lost to the handshake's buffering); a
// refusal reports its reason when the peer gave a readable one; and memory
// stays within a bound proportional to the bytes (a claimed reason length
// costs nothing beyond the bytes that arrive).
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/xn_fuzzSupport.h"
#include "kernel/ko_File.h"
#include "kernel/ko_service.h"
#include "kernel/ku_assert.h"

namespace {

const char kService[] = "qorD-fuzz";
const char kFunction[] = "XnEnumerator";
const char kVersion[] = "4";

ko_listener* peerListener() {
  static ko_listener* listener = [] {
    ku_str why;
    ko_listener* l = ko_listener::open("127.0.0.1:0", &why);
    if (!l) xn_fuzzFail("a listener", "cannot listen on loopback: %s", why.c_str());
    return l;
  }();
  return listener;
}

// The handshake as the client writes it.
std::string handshakeBytes() {
  std::string out;
  for (std::string text : {std::string(kService), std::string(kFunction), std::string(kVersion)}) {
    uint32_t n = static_cast<uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    out += text;
  }
  return out;
}

void peer(std::string answer, std::string* received) {
  ko_File* f = peerListener()->accept(10 * 1000 * 1000);
  if (!f) return;
  f->setIdleLimit(10 * 1000 * 1000);
  std::string expected = handshakeBytes();
  received->assign(expected.size(), '\0');
  if (!f->readBytes(&(*received)[0], received->size())) received->clear();
  f->writeBytes(answer.data(), answer.size());
  f->flush();
  // Everything the client sent has been read: the close is a plain end of stream.
  f->close();
  delete f;
}

std::string lastError;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    xn_fuzzQuietReports(true);
    ku_setErrorSink([](ku_msgProj, ku_str const&, ku_str const& text) { lastError = text.str(); });
    ko_setConnectTimeout(10 * 1000 * 1000);
    return true;
  }();
  (void)ready;
  std::string answer(reinterpret_cast<const char*>(data), size);
  std::string address = "127.0.0.1:" + std::to_string(peerListener()->port());

  xn_fuzzMemory::begin();
  {
    std::string received;
    std::thread server(peer, answer, &received);
    lastError.clear();
    ko_File* f = ko_connectToService(address.c_str(), kService, kFunction, kVersion);
    bool accepted = size >= 2 && data[0] == 0 && data[1] == 1;
    if (f) {
      XN_FUZZ_CHECK(accepted, "the answer %02x %02x is an accept", size > 0 ? data[0] : 0, size > 1 ? data[1] : 0);
      // The rest belongs to the service function, byte for byte.
      std::string rest(size - 2, '\0');
      XN_FUZZ_CHECK(rest.empty() || f->readBytes(&rest[0], rest.size()), "the bytes after the accept arrive");
      XN_FUZZ_CHECK(rest == answer.substr(2), "the bytes after the accept arrive unchanged");
      char extra;
      XN_FUZZ_CHECK(!f->readBytes(&extra, 1), "nothing arrives beyond what the peer sent");
      f->close();
      delete f;
    } else {
      XN_FUZZ_CHECK(!accepted, "an accepting answer refused: %s", lastError.c_str());
      XN_FUZZ_CHECK(!lastError.empty(), "a failed connect raises why");
      // A refusal with a readable reason reports it.
      if (size >= 6 && data[0] == 0 && data[1] == 0) {
        int32_t n = static_cast<int32_t>((uint32_t(data[2]) << 24) | (uint32_t(data[3]) << 16) |
                                         (uint32_t(data[4]) << 8) | uint32_t(data[5]));
        if (n > 0 && n <= 64 * 1024 && size - 6 >= static_cast<size_t>(n)) {
          std::string reason = answer.substr(6, static_cast<size_t>(n));
          XN_FUZZ_CHECK(lastError.find(reason) != std::string::npos, "the refusal's reason is reported: %s",
                        lastError.c_str());
        }
      }
    }
    server.join();
    XN_FUZZ_CHECK(received == handshakeBytes(), "the client sends the three texts of the handshake");
  }
  xn_fuzzMemory::end();
  xn_fuzzCheckMemory("handshake", size, 512 * 1024, 16);
  return 0;
}
