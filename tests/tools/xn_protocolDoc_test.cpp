// The example exchanges in docs/protocol.md are real ones: a client of the
// library walks on an xnserve through a relay that records every byte, and
// the document's hex must be exactly those bytes, turn by turn. The base
// protocol's exchange (rangeMinusParent, a client that offers nothing) and
// the packed batches' (range and hintRange, the client's default offer).
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/xn_client.h"
#include "client/xn_credentials.h"
#include "kernel/ko_File.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_parentFlowOff.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

// One direction's bytes between two turns of the other: 'C' client to server, 'S' back.
typedef std::vector<std::pair<char, std::string>> Turns;

// Passes bytes both ways between one client and `upstream`, keeping them.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::string upstream) : upstream_(std::move(upstream)) {
    ku_str why;
    listener_.reset(ko_listener::open("127.0.0.1:0", &why));
    if (listener_) thread_ = std::thread([this] { run(); });
  }
  ~RecordingRelay() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_ ? listener_->port() : -1); }
  // Waits for both sides to have ended.
  Turns turns() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    return turns_;
  }

 private:
  void record(char dir, std::string const& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!turns_.empty() && turns_.back().first == dir) {
      turns_.back().second += bytes;
    } else {
      turns_.emplace_back(dir, bytes);
    }
  }
  // Moves what src has to dst; false once src has ended.
  bool pass(ko_File* src, ko_File* dst, char dir) {
    if (!src->waitForInput(1000)) return true;
    std::string chunk;
    char b;
    if (!src->readBytes(&b, 1)) return false;
    chunk += b;
    while (src->hasBufferedInput() && src->readBytes(&b, 1)) chunk += b;
    record(dir, chunk);
    dst->writeBytes(chunk.data(), chunk.size());
    dst->flush();
    return true;
  }
  void run() {
    std::unique_ptr<ko_File> down(listener_->accept(30 * 1000 * 1000));
    if (!down) return;
    ku_str why;
    std::unique_ptr<ko_File> up(ko_File::connectTcp(ku_str(upstream_.c_str()), &why));
    if (!up) return;
    while (!stop_.load()) {
      if (!pass(down.get(), up.get(), 'C') || !pass(up.get(), down.get(), 'S')) break;
    }
    down->close();
    up->close();
  }

  std::string upstream_;
  std::unique_ptr<ko_listener> listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  Turns turns_;
};

// The turns written in the document's block `marker` ("exchange" for the
// lines between <!-- exchange --> and <!-- /exchange -->): lines
// "C hex..  note" and "S hex..  note"; consecutive lines of one direction
// form one turn.
Turns documentedTurns(std::string const& path, std::string const& marker, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return {};
  }
  Turns turns;
  std::string line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (line.find("<!-- " + marker + " -->") != std::string::npos) {
      inBlock = true;
      continue;
    }
    if (line.find("<!-- /" + marker + " -->") != std::string::npos) break;
    if (!inBlock || line.size() < 3 || (line[0] != 'C' && line[0] != 'S') || line[1] != ' ') continue;
    // The bytes end where the note begins, after two blanks.
    size_t note = line.find("  ", 2);
    std::string hex = line.substr(2, note == std::string::npos ? std::string::npos : note - 2);
    std::istringstream words(hex);
    std::string word;
    std::string bytes;
    while (words >> word) bytes += static_cast<char>(std::stoi(word, nullptr, 16));
    if (!turns.empty() && turns.back().first == line[0]) {
      turns.back().second += bytes;
    } else {
      turns.emplace_back(line[0], bytes);
    }
  }
  if (turns.empty()) *why = "no " + marker + " block in " + path;
  return turns;
}

std::string render(Turns const& turns) {
  std::string out;
  for (auto const& t : turns) {
    for (size_t i = 0; i < t.second.size(); i += 16) {
      out += t.first;
      out += ' ';
      out += xnt::hex(t.second.substr(i, 16));
      out += '\n';
    }
  }
  return out;
}

TEST(ToolsProtocolDoc, TheExampleExchangeIsTheRealOne) {
  xnt_Server server;
  ASSERT_TRUE(server.start()) << server.error();
  RecordingRelay relay(server.address());

  // The base parent exchange: no parent flow is offered.
  xnt_BaseParentExchange baseExchange;
  int parentCrefs[] = {3, 5};
  xn_Enum* parent = xn_cEnumArray(nullptr, parentCrefs, 2, 1, 0);
  // The base protocol alone: the client offers no extension.
  ko_File* f = xn_connectToService(ku_str(relay.address().c_str()), xn_credentials{}, false);
  ASSERT_NE(f, nullptr);
  xn_Enum* e = nullptr;
  {
    xn_ClientEnum* c = new xn_ClientEnum(f, parent, "rangeMinusParent");
    f->writeInt(1);
    f->writeInt(10);
    c->xn_DoneClientInfo();
    c->xn_SetBufferSize(3);
    e = c;
  }
  std::vector<int> walked;
  // Two batches of three; the walk stops before it would ask for a third.
  for (short ok = e->first(); ok; ok = e->next()) {
    walked.push_back(e->cref());
    if (walked.size() == 6) break;
  }
  EXPECT_EQ(walked, (std::vector<int>{1, 2, 4, 6, 7, 8}));
  xn_kEnum(e);
  xn_kEnum(parent);

  Turns real = relay.turns();
  std::string why;
  Turns documented = documentedTurns(std::string(QORXN_SOURCE_DIR) + "/docs/protocol.md", "exchange", &why);
  ASSERT_FALSE(documented.empty()) << why << "; the exchange as it happened:\n" << render(real);
  EXPECT_EQ(render(documented), render(real)) << "the exchange as it happened:\n" << render(real);
}

// A walk of `name` first..last in batches of `batch` with the client's
// default offer, through a relay: its turns, and the crefs (with the hints
// for a hint-carrying client).
template <class E>
Turns packedWalk(std::string const& upstream, const char* name, int first, int last, int batch,
                 std::vector<std::vector<int>>* walked) {
  RecordingRelay relay(upstream);
  ko_File* f = xn_connectToService(ku_str(relay.address().c_str()));
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  EXPECT_NE(f->agreedFeatures() & XN_AGREED_PACKED, 0u) << "the server granted no packing";
  xn_Enum* e = nullptr;
  {
    E* c = new E(f, nullptr, name);
    f->writeInt(first);
    f->writeInt(last);
    c->xn_DoneClientInfo();
    c->xn_SetBufferSize(batch);
    e = c;
  }
  for (short ok = e->first(); ok; ok = e->next()) {
    walked->push_back({e->cref(), e->fragIndex(), e->confIndex(), e->mapIndex()});
  }
  xn_kEnum(e);
  return relay.turns();
}

TEST(ToolsProtocolDoc, ThePackedExchangesAreTheRealOnes) {
  xnt_Server server;
  ASSERT_TRUE(server.start()) << server.error();
  const std::string doc = std::string(QORXN_SOURCE_DIR) + "/docs/protocol.md";
  {
    SCOPED_TRACE("packed batches");
    std::vector<std::vector<int>> walked;
    Turns real = packedWalk<xn_ClientEnum>(server.address(), "range", 1, 25, 10, &walked);
    ASSERT_EQ(walked.size(), 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(walked[static_cast<size_t>(i)][0], i + 1);
    std::string why;
    Turns documented = documentedTurns(doc, "packed exchange", &why);
    ASSERT_FALSE(documented.empty()) << why << "; the exchange as it happened:\n" << render(real);
    EXPECT_EQ(render(documented), render(real)) << "the exchange as it happened:\n" << render(real);
  }
  {
    SCOPED_TRACE("packed hint batches");
    std::vector<std::vector<int>> walked;
    Turns real = packedWalk<xn_ClientHintEnum>(server.address(), "hintRange", 998, 1005, 8, &walked);
    ASSERT_EQ(walked.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      int c = 998 + i;
      EXPECT_EQ(walked[static_cast<size_t>(i)], (std::vector<int>{c, c / 1000, c % 1000, c % 7}));
    }
    std::string why;
    Turns documented = documentedTurns(doc, "packed hint exchange", &why);
    ASSERT_FALSE(documented.empty()) << why << "; the exchange as it happened:\n" << render(real);
    EXPECT_EQ(render(documented), render(real)) << "the exchange as it happened:\n" << render(real);
  }
}

}  // namespace
