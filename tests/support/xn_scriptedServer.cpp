/*
 * Plays the server side of a connection from a prepared list of steps, so that a test can check a
 * client's exact bytes. The builder methods append to steps_ without a lock, so they must come
 * before start(), which hands the list to the thread running runScript(). That thread does the
 * reading and writing and stores its results under mu_: failures, received bytes, handshake
 * strings and the done flag. The test waits in join() and then asks matched(), report() or
 * received(), which take the same mutex.
 */
#include "tests/support/xn_scriptedServer.h"

#include <chrono>

#include "kernel/ko_File.h"
#include "kernel/ku_str.h"
#include "tests/support/xn_bytes.h"

namespace xnt {

namespace {

// Accepting goes in slices of 100 ms, up to a minute in total: one long wait would not notice
// stopping_ and would hold up the destructor.
const long kAcceptSliceUs = 100 * 1000;
const int kAcceptLimitMs = 60 * 1000;
// A read that waits longer than this for the client fails the step.
const long kReadLimitUs = 60L * 1000 * 1000;
const int kGateLimitMs = 60 * 1000;
// The longest handshake string accepted.
const int kMaxString = 4096;

}  // namespace

struct ScriptedServer::Step {
  enum Kind { kHandshake, kRefuse, kExpect, kSend, kSendFlush, kSilence, kGate, kRun, kReadToEnd, kClose, kAcceptNext };
  Kind kind;
  // The bytes to expect or to send; for kRefuse, the reason text.
  std::string bytes;
  std::string what;
  int ms = 0;
  std::function<void()> action;
};

// Without a listener port_ stays -1 and the failure is kept. A script started anyway accepts
// nothing and adds a second failure.
ScriptedServer::ScriptedServer() {
  ku_str reason;
  listener_.reset(ko_listener::open(ku_str("127.0.0.1:0"), &reason));
  if (listener_) {
    port_ = listener_->port();
  } else {
    failures_.push_back("cannot listen: " + reason.str());
  }
}

// The flag ends a wait for a client, the opened gate a wait in waitGate(). A read in progress is
// not cut short, so the join can last until the client sends, closes or the read limit passes.
// openGate() locks mu_ itself, so the block has to end before it.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  openGate();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

ScriptedServer& ScriptedServer::bareHandshake() {
  auto s = std::make_shared<Step>();
  s->kind = Step::kHandshake;
  steps_.push_back(s);
  return *this;
}

// This adds three steps, and failure lines count each of them: an expect() right after handshake()
// is reported as "step 4".
ScriptedServer& ScriptedServer::handshake() {
  return bareHandshake()
      .expect(wire::offer({{"packed", 1}}), "the default offer of extensions")
      .sendAndFlush(wire::grants({}));
}

ScriptedServer& ScriptedServer::refuseHandshake(const std::string& reason) {
  auto s = std::make_shared<Step>();
  s->kind = Step::kRefuse;
  s->bytes = reason;
  steps_.push_back(s);
  return *this;
}

ScriptedServer& ScriptedServer::expect(const std::string& bytes, const std::string& what) {
  auto s = std::make_shared<Step>();
  s->kind = Step::kExpect;
  s->bytes = bytes;
  s->what = what;
  steps_.push_back(s);
  return *this;
}

ScriptedServer& ScriptedServer::send(const std::string& bytes) {
  auto s = std::make_shared<Step>();
  s->kind = Step::kSend;
  s->bytes = bytes;
  steps_.push_back(s);
  return *this;
}

ScriptedServer& ScriptedServer::sendAndFlush(const std::string& bytes) {
  auto s = std::make_shared<Step>();
  s->kind = Step::kSendFlush;
  s->bytes = bytes;
  steps_.push_back(s);
  return *this;
}

ScriptedServer& ScriptedServer::silence(int ms) {
  auto s = std::make_shared<Step>();
  s->kind = Step::kSilence;
  s->ms = ms;
  steps_.push_back(s);
  return *this;
}

ScriptedServer& ScriptedServer::waitGate() {
  auto s = std::make_shared<Step>();
  s->kind = Step::kGate;
  steps_.push_back(s);
  return *this;
}

ScriptedServer& ScriptedServer::run(std::function<void()> action) {
  auto s = std::make_shared<Step>();
  s->kind = Step::kRun;
  s->action = std::move(action);
  steps_.push_back(s);
  return *this;
}

ScriptedServer& ScriptedServer::readToEnd() {
  auto s = std::make_shared<Step>();
  s->kind = Step::kReadToEnd;
  steps_.push_back(s);
  return *this;
}

ScriptedServer& ScriptedServer::close() {
  auto s = std::make_shared<Step>();
  s->kind = Step::kClose;
  steps_.push_back(s);
  return *this;
}

ScriptedServer& ScriptedServer::acceptNext() {
  auto s = std::make_shared<Step>();
  s->kind = Step::kAcceptNext;
  steps_.push_back(s);
  return *this;
}

void ScriptedServer::start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { runScript(); });
}

// The gate does not shut again: one call also releases waitGate() steps that the script reaches
// later.
void ScriptedServer::openGate() {
  std::lock_guard<std::mutex> lock(mu_);
  gateOpen_ = true;
  cv_.notify_all();
}

// Waits for done_, not for the thread itself, which the destructor joins. Before start() nothing
// sets done_, so the call runs out its timeout and returns false.
bool ScriptedServer::join(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

bool ScriptedServer::matched() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_ && failures_.empty();
}

std::string ScriptedServer::report() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  if (!done_) out += "script has not ended\n";
  for (auto& f : failures_) out += f + "\n";
  return out;
}

std::string ScriptedServer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::string ScriptedServer::restOfStream() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rest_;
}

std::vector<std::string> ScriptedServer::handshakeStrings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshake_;
}

// Both getters used here lock mu_, so it must not be held. A string took 4 length bytes plus its
// text: strings of 5, 3 and 0 bytes add 20 to the size of the offer. If less than that arrived,
// the result is empty.
std::string ScriptedServer::receivedAfterHandshake() const {
  std::string all = received();
  size_t skip = wire::offer({{"packed", 1}}).bytes().size();
  for (auto const& s : handshakeStrings()) skip += 4 + s.size();
  return skip <= all.size() ? all.substr(skip) : std::string();
}

// Must not be called with mu_ held, since the mutex is not recursive; the gate step therefore
// appends to failures_ directly.
void ScriptedServer::fail(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back(line);
}

// The bytes join received_ only once the read is over, so mu_ is free while the client is slow. A
// short read is kept there too.
bool ScriptedServer::readExact(ko_File* f, size_t n, std::string& out) {
  out.clear();
  // Byte by byte, so that a short read still shows what did arrive.
  while (out.size() < n) {
    char c;
    if (!f->readBytes(&c, 1)) break;
    out += c;
  }
  std::lock_guard<std::mutex> lock(mu_);
  received_ += out;
  return out.size() == n;
}

bool ScriptedServer::readString(ko_File* f, std::string& out) {
  std::string head;
  if (!readExact(f, 4, head)) return false;
  // The length is big-endian: 00 00 01 02 gives 258. Going through uint8_t keeps bytes from 0x80
  // up from being sign-extended. FF FF FF FF gives -1, and a negative length counts as an empty
  // string with no bytes after it.
  int n = static_cast<int>((uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                           (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3])));
  if (n < 0) {
    out.clear();
    return true;
  }
  if (n > kMaxString) return false;
  return readExact(f, static_cast<size_t>(n), out);
}

void ScriptedServer::runScript() {
  auto acceptOne = [this]() {
    std::unique_ptr<ko_File> f;
    if (!listener_) return f;
    auto start = std::chrono::steady_clock::now();
    while (!f && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kAcceptLimitMs)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The owner is going away without a client ever having come.
        if (stopping_) break;
      }
      f.reset(listener_->accept(kAcceptSliceUs));
    }
    return f;
  };
  std::unique_ptr<ko_File> f = acceptOne();
  if (!f) {
    fail("no connection was accepted");
  } else {
    f->setIdleLimit(kReadLimitUs);
    bool open = true;
    for (size_t k = 0; k < steps_.size() && open; ++k) {
      Step& s = *steps_[k];
      std::string step = "step " + std::to_string(k + 1) + ": ";
      switch (s.kind) {
        case Step::kHandshake:
        case Step::kRefuse: {
          std::vector<std::string> strs(3);
          // Reading stops at the first string that fails; those that did arrive are stored either
          // way. A later handshake step replaces them.
          bool ok = readString(f.get(), strs[0]) && readString(f.get(), strs[1]) && readString(f.get(), strs[2]);
          {
            std::lock_guard<std::mutex> lock(mu_);
            handshake_ = strs;
          }
          if (!ok) {
            fail(step + "handshake: the client's three strings did not arrive");
            open = false;
            break;
          }
          if (s.kind == Step::kHandshake) {
            f->writeInt(static_cast<short>(1));
          } else {
            f->writeInt(static_cast<short>(0));
            f->writeInt(static_cast<int>(s.bytes.size()));
            f->writeBytes(s.bytes.data(), s.bytes.size());
            open = false;
          }
          f->flush();
          break;
        }
        case Step::kExpect: {
          std::string got;
          bool complete = readExact(f.get(), s.bytes.size(), got);
          // Wrong bytes of the right length are recorded and the script goes on; only a short read
          // ends it.
          if (got != s.bytes) {
            fail(step + "expected " + (s.what.empty() ? "" : s.what + " ") + "[" + hex(s.bytes) + "], received [" +
                 hex(got) + "]" + (complete ? "" : " before the stream ended"));
          }
          if (!complete) open = false;
          break;
        }
        case Step::kSend: f->writeBytes(s.bytes.data(), s.bytes.size()); break;
        case Step::kSendFlush:
          f->writeBytes(s.bytes.data(), s.bytes.size());
          f->flush();
          break;
        case Step::kSilence:
          // Bytes from earlier send() steps must reach the client before the pause, not after it.
          f->flush();
          std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
          break;
        case Step::kGate: {
          f->flush();
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::milliseconds(kGateLimitMs), [this] { return gateOpen_; })) {
            failures_.push_back(step + "the gate was never opened");
          }
          break;
        }
        case Step::kRun:
          f->flush();
          // mu_ is not held here, so the action may call openGate() or received().
          s.action();
          break;
        case Step::kReadToEnd: {
          f->flush();
          std::string rest;
          char c;
          while (f->readBytes(&c, 1)) rest += c;
          std::lock_guard<std::mutex> lock(mu_);
          received_ += rest;
          rest_ += rest;
          break;
        }
        // Leaving the loop is enough: the code after it flushes what was sent and closes.
        case Step::kClose: open = false; break;
        case Step::kAcceptNext:
          f->flush();
          f->close();
          // On failure f is null, which the code after the loop checks before it flushes.
          f = acceptOne();
          if (!f) {
            fail(step + "no next connection was accepted");
            open = false;
          } else {
            f->setIdleLimit(kReadLimitUs);
          }
          break;
      }
    }
    if (f) {
      f->flush();
      f->close();
    }
  }
  // The connection is gone before done_ is set, so a join() that returns true means the client's
  // stream has ended.
  f.reset();
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  cv_.notify_all();
}

}  // namespace xnt
