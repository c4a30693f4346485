// A peer that plays a server by script, for wire tests that need exact bytes.
//
//   xnt::ScriptedServer srv;
//   srv.handshake()
//       .expect(Bytes().s16(0).str("range").s16(0).i32(1).i32(9).i32(XN_CLIENT_INFO_MAGIC), "create")
//       .sendAndFlush(Bytes().s16(1).i32(0))
//       .readToEnd();
//   srv.start();
//   ... a client connects to srv.address() ...
//   EXPECT_TRUE(srv.join()) ; EXPECT_TRUE(srv.matched()) << srv.report();
//
// It listens on 127.0.0.1 with a port the kernel picks, accepts one
// connection on its own thread and runs the steps in order (acceptNext() moves
// them to the next connection). A step that
// cannot read (the peer is gone) ends the script; at the end the connection is
// closed, so a client waiting for a reply sees the end of the stream and
// nothing hangs. Every byte read is kept for received().
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "enum/xn_enum.h"
#include "kernel/ku_assert.h"
#include "kernel/ku_err.h"
#include "tests/support/xn_bytes.h"

class ko_File;
class ko_listener;

namespace xnt {

class ScriptedServer {
 public:
  ScriptedServer();
  // Opens the gate and waits for the script to end.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the server text for xn_connectToService.
  std::string address() const;

  // Steps; each returns *this. Add them all before start().
  // The kernel's handshake: reads three strings, answers the short 1; then
  // the offer a client of the library makes by default (packed batches),
  // answered with no grant, so that the rest of the script is the base
  // protocol's.
  ScriptedServer& handshake();
  // The kernel's handshake alone: for a client that offers nothing (packing
  // turned off) or that offers more than the default.
  ScriptedServer& bareHandshake();
  // Reads three strings, answers the short 0 and `reason`, and closes.
  ScriptedServer& refuseHandshake(const std::string& reason);
  // Reads exactly bytes.size() bytes; a difference is recorded with hex dumps.
  ScriptedServer& expect(const std::string& bytes, const std::string& what = std::string());
  // Writes without flushing (the bytes leave with a later flush or the close).
  ScriptedServer& send(const std::string& bytes);
  ScriptedServer& sendAndFlush(const std::string& bytes);
  // Writes nothing for `ms` milliseconds.
  ScriptedServer& silence(int ms);
  // Writes nothing until openGate() (at most a minute, then records a failure).
  ScriptedServer& waitGate();
  // Runs `action` on the server thread.
  ScriptedServer& run(std::function<void()> action);
  // Reads until the peer closes; the bytes go to received() and restOfStream().
  ScriptedServer& readToEnd();
  // Closes the connection now; later steps do not run.
  ScriptedServer& close();
  // Closes the connection and accepts the next one; later steps run on it.
  ScriptedServer& acceptNext();

  void start();
  void openGate();
  // Waits for the script to end; false when it did not within timeoutMs.
  bool join(int timeoutMs = 60000);

  // Every expect matched and every step could read what it needed.
  bool matched() const;
  // What went wrong, one line per failure.
  std::string report() const;
  // Every byte read from the client, handshake included.
  std::string received() const;
  // The bytes readToEnd() collected.
  std::string restOfStream() const;
  // The three handshake strings: service name, function name, version.
  std::vector<std::string> handshakeStrings() const;
  // What the client sent after the steps of handshake(): the three strings
  // and the default offer of extensions.
  std::string receivedAfterHandshake() const;

 private:
  struct Step;
  void runScript();
  bool readExact(ko_File* f, size_t n, std::string& out);
  bool readString(ko_File* f, std::string& out);
  void fail(const std::string& line);

  std::unique_ptr<ko_listener> listener_;
  int port_ = -1;
  std::vector<std::shared_ptr<Step>> steps_;
  std::thread thread_;
  bool started_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gateOpen_ = false;
  bool stopping_ = false;
  bool done_ = false;
  std::vector<std::string> failures_;
  std::string received_;
  std::string rest_;
  std::vector<std::string> handshake_;
};

// The messages of the enumeration protocol as bytes, for expect() and send().
namespace wire {
inline Bytes create(const std::string& name, int hasParent, const std::string& params = std::string()) {
  return Bytes().s16(0).str(name).s16(hasParent).raw(params).i32(0x584E4531);
}
inline Bytes requestCrefs(int slot, int wanted) { return Bytes().s16(1).i32(slot).i32(wanted); }
inline Bytes requestHints(int slot, int wanted) { return Bytes().s16(6).i32(slot).i32(wanted); }
inline Bytes parentAnswer(int slot, const std::vector<int>& crefs) { return Bytes().s16(2).i32(slot).counted(crefs); }
inline Bytes skipTo(int slot, int target) { return Bytes().s16(3).i32(slot).i32(target); }
inline Bytes isBrowse(int slot) { return Bytes().s16(4).i32(slot); }
inline Bytes destroy(int slot) { return Bytes().s16(5).i32(slot); }

// The listing extension: the request (the bytes "XL") and its reply.
inline Bytes listEnums() { return Bytes().s16(0x584C); }
inline Bytes enumList(const std::vector<std::pair<std::string, int>>& entries) {
  Bytes b = Bytes().s16(1).i32(static_cast<int>(entries.size()));
  for (auto const& e : entries) b.str(e.first).i32(e.second);
  return b;
}
// A listing in version 2: each entry with its count, shape, parameter names
// and description.
struct SignedEntry {
  std::string name;
  int count;
  int shape;  // -1 undeclared, 0 fixed, 1 counted
  std::vector<std::string> params;
  std::string description;
};
inline Bytes enumListV2(const std::vector<SignedEntry>& entries) {
  Bytes b = Bytes().s16(1).i32(static_cast<int>(entries.size()));
  for (auto const& e : entries) {
    b.str(e.name).i32(e.count).i32(e.shape).i32(static_cast<int>(e.params.size()));
    for (auto const& p : e.params) b.str(p);
    b.str(e.description);
  }
  return b;
}
// How a client asks for the listing's signatures first: the offer of
// extension "list" in versions 2 and 1 (the bytes "XE" and then the offers),
// and the grant of one version (0: none).
inline Bytes listOffer() { return Bytes().s16(0x5845).i32(2).str("list").i32(2).str("list").i32(1); }
inline Bytes listGrant(int version) {
  Bytes b = Bytes().s16(1).i32(version > 0 ? 1 : 0);
  if (version > 0) b.str("list").i32(version).i32(-1);
  return b;
}
// The negotiation: an offer of (name, version) pairs, and the grants
// (name, version, empty parameters).
inline Bytes offer(const std::vector<std::pair<std::string, int>>& offers) {
  Bytes b = Bytes().s16(0x5845).i32(static_cast<int>(offers.size()));
  for (auto const& o : offers) b.str(o.first).i32(o.second);
  return b;
}
inline Bytes grants(const std::vector<std::pair<std::string, int>>& granted) {
  Bytes b = Bytes().s16(1).i32(static_cast<int>(granted.size()));
  for (auto const& g : granted) b.str(g.first).i32(g.second).i32(-1);
  return b;
}
// What a server without the extension answers before it closes.
inline Bytes unknownRequest() { return Bytes().s16(0).str("Protocol error: unknown request"); }

inline Bytes ok() { return Bytes().s16(1); }
inline Bytes okSlot(int slot) { return Bytes().s16(1).i32(slot); }
inline Bytes batch(const std::vector<int>& crefs) { return Bytes().s16(1).counted(crefs); }
inline Bytes hintBatch(const std::vector<int>& crefs, const std::vector<int>& frag, const std::vector<int>& conf,
                       const std::vector<int>& map) {
  return Bytes().s16(1).counted(crefs).ints(frag).ints(conf).ints(map);
}
inline Bytes found(int flag) { return Bytes().s16(1).s16(flag); }
inline Bytes browse(int value) { return Bytes().s16(1).i32(value); }
inline Bytes error(const std::string& text) { return Bytes().s16(0).str(text); }
inline Bytes parentRequest(int wanted) { return Bytes().s16(2).i32(wanted); }
using xnt::iota;
}  // namespace wire

// The range lo..hi that counts how often it is driven: a client's parent
// whose use can be checked exactly.
class CountingRange : public xn_Enum {
 public:
  CountingRange(int lo, int hi) : xn_Enum(nullptr, nullptr, nullptr), lo_(lo), hi_(hi), cur_(hi + 1) {}
  short first() override {
    ++firsts;
    cur_ = lo_;
    return cur_ <= hi_ ? 1 : 0;
  }
  short next() override {
    ++nexts;
    if (cur_ <= hi_) ++cur_;
    return cur_ <= hi_ ? 1 : 0;
  }
  int cref() override { return cur_ <= hi_ ? cur_ : 0; }
  int firsts = 0;
  int nexts = 0;

 private:
  int lo_, hi_, cur_;
};

// Collects the errors and messages that reach the kernel's sinks while it
// lives, and restores the previous sinks after, with the subject each was
// raised about (ku_reportSubject). onError runs for each error, on the
// raising thread.
class ReportCapture {
 public:
  struct Report {
    std::string tag;
    std::string text;
    std::string server;           // of the report's subject; empty without one
    const void* about = nullptr;  // the object it is about
    ku_errKind kind = ku_errKind::failed;
  };
  static Report make(ku_str const& tag, ku_str const& text) {
    Report r{tag.str(), text.str(), std::string(), nullptr, ku_reportKind()};
    if (const ku_reportSubjectInfo* subject = ku_reportSubject()) {
      r.server = subject->server.str();
      r.about = subject->about;
    }
    return r;
  }
  ReportCapture() {
    prevErrors_ = ku_setErrorSink([this](ku_msgProj, ku_str const& tag, ku_str const& text) {
      std::function<void(const Report&)> hook;
      Report r = make(tag, text);
      {
        std::lock_guard<std::mutex> lock(mu_);
        errors_.push_back(r);
        hook = onError;
      }
      if (hook) hook(r);
    });
    prevMessages_ = ku_setMessageSink([this](ku_msgProj, ku_str const& tag, ku_str const& text) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(make(tag, text));
    });
  }
  ~ReportCapture() {
    ku_setErrorSink(prevErrors_);
    ku_setMessageSink(prevMessages_);
  }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  std::vector<Report> errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  std::vector<Report> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  // The tags of the errors, in order, joined by blanks.
  std::string errorTags() const {
    std::string out;
    for (auto& r : errors()) out += (out.empty() ? "" : " ") + r.tag;
    return out;
  }
  std::string messageTags() const {
    std::string out;
    for (auto& r : messages()) out += (out.empty() ? "" : " ") + r.tag;
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.clear();
    messages_.clear();
  }
  void setOnError(std::function<void(const Report&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    onError = std::move(fn);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Report> errors_;
  std::vector<Report> messages_;
  std::function<void(const Report&)> onError;
  ku_reportSink prevErrors_;
  ku_reportSink prevMessages_;
};

}  // namespace xnt
