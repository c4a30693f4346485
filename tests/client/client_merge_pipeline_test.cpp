// xn_ClientMergeEnum with several batch requests in flight on every server:
// random walks, fills and skips at depths 1, 2, 7 and 256 give exactly the
// crefs of the merge at depth 1 and of the model, over a real server; the
// exact bytes of scripted servers show every server asked for several
// batches before any answers, and a server that fails while the others'
// replies are kept ends the walk where depth 1 ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/xn_clientMerge.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"
#include "tests/client/xn_clientScript.h"
#include "tests/client/xn_mergeFailureCheck.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"

namespace {

using xnt::expectMergeFailure;
using xnt::finish;
using xnt::openClient;
using xnt::opened;
using xnt::ReportCapture;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

// The crefs of the parameters: 0 first last step (first, first + step, ...
// up to last), or 1 count crefs... (as given, repeats kept).
xn_Enum* pipelineSetFactory(ko_client*, xn_Enum*, ko_File* stream) {
  int mode = 0;
  if (!stream->readInt(mode)) return nullptr;
  std::vector<int> crefs;
  if (mode == 0) {
    int first = 0, last = 0, step = 0;
    if (!stream->readInt(first) || !stream->readInt(last) || !stream->readInt(step) || step <= 0) return nullptr;
    for (long long c = first; c <= last; c += step) crefs.push_back(static_cast<int>(c));
  } else {
    int count = 0;
    if (!stream->readInt(count) || count < 0 || count > 200000) return nullptr;
    crefs.resize(static_cast<size_t>(count));
    if (!xn_readInts(stream, crefs.data(), count)) return nullptr;
  }
  return xn_cEnumArray(nullptr, crefs.data(), static_cast<int>(crefs.size()), 1, 0);
}

void registerPipelineSet() {
  static std::once_flag once;
  std::call_once(once, [] { xn_RegisterServerEnum(ku_str("mergePipelineSet"), pipelineSetFactory); });
}

enum class Kind { range, dealt, repeats };

const char* kindName(Kind k) { return k == Kind::range ? "split range" : k == Kind::dealt ? "dealt" : "repeats"; }

// Server i's part of the set: the parameters it is asked with, and its crefs.
struct Part {
  std::vector<int> params;
  std::vector<int> crefs;
};

Part makePart(Kind kind, int i, int servers, int perServer, std::mt19937& rng) {
  Part p;
  if (kind == Kind::dealt) {
    // Every servers'th cref, starting at 1 + i: the set dealt out.
    int last = servers * perServer;
    p.params = {0, 1 + i, last, servers};
    for (int c = 1 + i; c <= last; c += servers) p.crefs.push_back(c);
    return p;
  }
  if (kind == Kind::range) {
    // Consecutive stretches that overlap by a few crefs at their ends.
    int first = i * perServer - (i > 0 ? 3 : 0);
    int last = (i + 1) * perServer - 1;
    p.params = {0, first, last, 1};
    for (int c = first; c <= last; ++c) p.crefs.push_back(c);
    return p;
  }
  // Spread over one range, repeats within a server and across servers.
  int spread = 2 * perServer + 1;
  for (int k = 0; k < perServer; ++k) p.crefs.push_back(static_cast<int>(rng() % static_cast<unsigned>(spread)));
  if (rng() % 3 == 0) p.crefs.push_back(INT_MAX);
  std::sort(p.crefs.begin(), p.crefs.end());
  p.params = {1, static_cast<int>(p.crefs.size())};
  p.params.insert(p.params.end(), p.crefs.begin(), p.crefs.end());
  return p;
}

// One walk's steps: a next(), a fill of `value` crefs, or a skip to the
// cref stood on plus `value` (INT_MAX: to INT_MAX).
struct Op {
  enum What { next, fill, skip } what;
  int value;
  int target(int at) const {
    if (value == INT_MAX) return INT_MAX;
    return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, 1LL * at + value)));
  }
};

// What a merge gave at each step, every cref included, as one list.
std::vector<long long> walk(xn_ClientMergeEnum& merge, std::vector<Op> const& ops, int servers) {
  std::vector<long long> trace;
  short ok = merge.first();
  trace.push_back(ok);
  size_t at = 0;
  std::vector<db_Cref> buf;
  while (ok) {
    trace.push_back(merge.cref());
    Op op = at < ops.size() ? ops[at++] : Op{Op::fill, 4096};
    if (op.what == Op::next) {
      ok = merge.next();
    } else if (op.what == Op::skip) {
      long long before = merge.skipRequests();
      ok = merge.skipCref(op.target(merge.cref()));
      // One skip request per server at most, whatever the distance.
      EXPECT_LE(merge.skipRequests() - before, servers);
    } else {
      buf.assign(static_cast<size_t>(op.value), 0);
      int n = merge.fillCrefs(buf.data(), op.value);
      trace.push_back(-n);
      trace.insert(trace.end(), buf.begin(), buf.begin() + n);
      // A short fill is the end; a full one stands on its last cref.
      ok = n == op.value ? 1 : 0;
      if (!ok) {
        EXPECT_EQ(merge.next(), 0);
      }
    }
    trace.push_back(ok);
  }
  EXPECT_EQ(merge.cref(), -1);
  EXPECT_FALSE(merge.failed());
  return trace;
}

// The same steps on the model: the sorted crefs (each once with distinct).
std::vector<long long> model(std::vector<int> const& seq, std::vector<Op> const& ops) {
  std::vector<long long> trace;
  size_t pos = 0;
  short ok = seq.empty() ? 0 : 1;
  trace.push_back(ok);
  size_t at = 0;
  while (ok) {
    trace.push_back(seq[pos]);
    Op op = at < ops.size() ? ops[at++] : Op{Op::fill, 4096};
    if (op.what == Op::next) {
      ++pos;
    } else if (op.what == Op::skip) {
      int t = op.target(seq[pos]);
      if (seq[pos] < t) pos = static_cast<size_t>(std::lower_bound(seq.begin(), seq.end(), t) - seq.begin());
    } else {
      size_t n = std::min(static_cast<size_t>(op.value), seq.size() - pos - 1);
      trace.push_back(-static_cast<long long>(n));
      for (size_t k = 1; k <= n; ++k) trace.push_back(seq[pos + k]);
      pos += n;
      if (n < static_cast<size_t>(op.value)) pos = seq.size();
    }
    ok = pos < seq.size() ? 1 : 0;
    trace.push_back(ok);
  }
  return trace;
}

class ClientMergePipeline : public testing::Test {
 protected:
  void SetUp() override { registerPipelineSet(); }
  ReportCapture reports_;
  xnt_ServerThread server_;
};

// A table of depths, batch sizes, set shapes (a range split over the
// servers, a dealt set, crefs with repeats), 1 to 5 servers and distinct on
// and off, each walked with random next(), fills and skips (back, within a
// batch, over a few batches, far beyond the batches in flight, past the
// end): the crefs are those of the merge at depth 1, step by step, and the
// model's. Deep pipelines start at full depth half the time, so that skips
// meet many batches in flight and kept.
TEST_F(ClientMergePipeline, EveryDepthGivesTheCrefsOfDepthOne) {
  std::mt19937 rng(20270102);
  int round = 0;
  for (int depth : {1, 2, 7, 256}) {
    for (int batch : {1, 5, 64, 1000}) {
      for (Kind kind : {Kind::range, Kind::dealt, Kind::repeats}) {
        ++round;
        int servers = 1 + round % 5;
        bool distinct = round % 2 == 0;
        bool fullStart = depth > 2 && round % 3 != 0;
        int perServer = std::min(20000, 40 * batch);
        SCOPED_TRACE("depth " + std::to_string(depth) + (fullStart ? " from the start" : "") + ", batch " +
                     std::to_string(batch) + ", " + kindName(kind) + ", " + std::to_string(servers) + " servers" +
                     (distinct ? ", distinct" : ""));
        std::vector<Part> parts;
        std::multiset<int> all;
        for (int i = 0; i < servers; ++i) {
          parts.push_back(makePart(kind, i, servers, perServer, rng));
          all.insert(parts.back().crefs.begin(), parts.back().crefs.end());
        }
        std::vector<int> seq;
        if (distinct) {
          std::set<int> once(all.begin(), all.end());
          seq.assign(once.begin(), once.end());
        } else {
          seq.assign(all.begin(), all.end());
        }
        int span = seq.empty() ? 1
                               : std::max(1, static_cast<int>(std::min<long long>(
                                                 INT_MAX, static_cast<long long>(seq.back()) - seq.front() + 1)));
        std::vector<Op> ops;
        for (int k = 0; k < 600; ++k) {
          int r = static_cast<int>(rng() % 20);
          if (r < 12) {
            ops.push_back({Op::next, 0});
          } else if (r < 15) {
            ops.push_back({Op::fill, 1 + static_cast<int>(rng() % 700)});
          } else if (r == 19 && k > 500 && rng() % 4 == 0) {
            ops.push_back({Op::skip, INT_MAX});
          } else {
            // Back or to where it stands, within a batch, over a few
            // batches, or far ahead.
            int reach = r == 15 ? 8 : r == 16 ? 8 : r == 17 ? 8 * batch : std::max(2, span / 12);
            int delta = static_cast<int>(rng() % static_cast<unsigned>(reach)) - (r == 15 ? 6 : 0);
            ops.push_back({Op::skip, delta});
          }
        }
        auto run = [&](int d) {
          ku_VecT<xn_ClientEnum*> clients;
          for (Part const& p : parts) {
            xn_ClientEnum* e = xnt_openClient(server_.address(), "mergePipelineSet", p.params);
            EXPECT_NE(e, nullptr);
            e->xn_SetBufferSize(batch);
            e->xn_SetPipelineDepth(d);
            if (d > 2 && fullStart) e->xn_SetPipelineStart(d);
            clients.ku_append(e);
          }
          xn_ClientMergeEnum merge(&clients, nullptr, distinct);
          return walk(merge, ops, servers);
        };
        std::vector<long long> plain = run(1);
        std::vector<long long> deep = depth == 1 ? plain : run(depth);
        EXPECT_EQ(plain, model(seq, ops));
        ASSERT_EQ(deep.size(), plain.size());
        auto differ = std::mismatch(deep.begin(), deep.end(), plain.begin());
        ASSERT_TRUE(differ.first == deep.end()) << "first difference at step entry " << (differ.first - deep.begin());
      }
    }
  }
  EXPECT_EQ(reports_.messageTags(), "");
  EXPECT_EQ(reports_.errorTags(), "");
}

// Parts with parents of their own ("rangeMinusParent", "rangeAndParent":
// the range without, or within, its parent's crefs), at depth 8: a parent
// that flows lets the requests go ahead, one answered as asked keeps one
// request in flight (a second would be read by the server where it waits
// for a parent answer, and the walk would break). Either way the crefs are
// the model's, under random next(), fills and skips.
TEST_F(ClientMergePipeline, PartsWithParentsGiveTheModelAtDepth) {
  std::mt19937 rng(7);
  for (bool flow : {true, false}) {
    for (const char* name : {"rangeMinusParent", "rangeAndParent"}) {
      SCOPED_TRACE(std::string(name) + (flow ? ", the parents flow" : ", the parents answered as asked"));
      bool minus = std::string(name) == "rangeMinusParent";
      std::vector<std::vector<int>> parents(3);
      std::multiset<int> all;
      for (int k = 0; k < 3; ++k) {
        int first = 1 + k * 700, last = first + 999;
        std::set<int> p;
        for (int c = first - 20; c <= last + 20; ++c) {
          if (rng() % 3 == 0) p.insert(c);
        }
        parents[static_cast<size_t>(k)].assign(p.begin(), p.end());
        for (int c = first; c <= last; ++c) {
          if ((p.count(c) != 0) != minus) all.insert(c);
        }
      }
      std::vector<int> seq(all.begin(), all.end());
      std::vector<Op> ops;
      for (int k = 0; k < 200; ++k) {
        int r = static_cast<int>(rng() % 10);
        ops.push_back(r < 6   ? Op{Op::next, 0}
                      : r < 8 ? Op{Op::fill, 1 + static_cast<int>(rng() % 90)}
                              : Op{Op::skip, static_cast<int>(rng() % 120)});
      }
      std::vector<xn_Enum*> locals;
      ku_VecT<xn_ClientEnum*> clients;
      for (int k = 0; k < 3; ++k) {
        std::vector<int>& p = parents[static_cast<size_t>(k)];
        locals.push_back(xn_cEnumArray(nullptr, p.data(), static_cast<int>(p.size()), 1, 0));
        ko_File* f = xn_connectToService(ku_str(server_.address()));
        xn_ClientEnum* e = new xn_ClientEnum(f, locals.back(), ku_str(name));
        f->writeInt(1 + k * 700);
        f->writeInt(1 + k * 700 + 999);
        e->xn_DoneClientInfo();
        e->xn_SetBufferSize(16);
        e->xn_SetPipelineDepth(8);
        e->xn_SetParentFlow(flow);
        clients.ku_append(e);
      }
      {
        xn_ClientMergeEnum merge(&clients, nullptr, false);
        EXPECT_EQ(walk(merge, ops, 3), model(seq, ops));
      }
      for (xn_Enum* p : locals) delete p;
    }
  }
  EXPECT_EQ(reports_.messageTags(), "");
  EXPECT_EQ(reports_.errorTags(), "");
}

// Replies back to back, as one send.
std::string cat(std::initializer_list<xnt::Bytes> replies) {
  std::string all;
  for (xnt::Bytes const& r : replies) all += std::string(r);
  return all;
}

// A client asking 4 batches of 3 ahead, from the start.
xn_ClientEnum* deepClient(ScriptedServer& s) { return openClient(s, "range", 4, 3); }

// Every server gets its 4 batch requests back to back before it answers
// anything: all of them are asked at once, not one after the other's reply.
// Each batch walked brings its server's requests back up to 4 (one more),
// and the requests sent ahead of a server's end are answered and read
// before its destroy, which then runs in step.
TEST(ClientMergePipelineWire, EveryServerHasItsRequestsInFlightAtOnce) {
  ReportCapture reports;
  ScriptedServer servers[3];
  for (int i = 0; i < 3; ++i) {
    // Server i holds i+1, i+4, ... : a set dealt out over three.
    std::vector<std::vector<int>> batches;
    for (int b = 0; b < 3; ++b) batches.push_back({1 + i + 9 * b, 4 + i + 9 * b, 7 + i + 9 * b});
    xnt::Bytes replies;
    for (auto const& b : batches) replies.raw(wire::batch(b));
    replies.raw(wire::batch({}));
    opened(servers[i], "range", 0)
        .expect(xnt::requests(4, 0, 3), "four requests before any reply")
        .sendAndFlush(replies)
        .expect(xnt::requests(3, 0, 3), "one more for each batch walked")
        .sendAndFlush(cat({wire::batch({}), wire::batch({}), wire::batch({})}));
    xnt::closed(servers[i]);
    servers[i].start();
  }
  ku_VecT<xn_ClientEnum*> clients;
  for (ScriptedServer& s : servers) clients.ku_append(deepClient(s));
  {
    xn_ClientMergeEnum merge(&clients, nullptr, false);
    std::vector<int> got;
    for (short ok = merge.first(); ok; ok = merge.next()) got.push_back(merge.cref());
    EXPECT_EQ(got, xnt::iota(1, 27));
    EXPECT_FALSE(merge.failed());
  }
  for (ScriptedServer& s : servers) {
    finish(s);
    EXPECT_EQ(s.restOfStream(), "");
  }
  EXPECT_EQ(reports.messageTags(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// One server answers its first batch and then an error, while the others
// have all their batches read and kept: the walk gives what depth 1 gives
// up to the failing server's error (every cref up to the end of its batch),
// then ends with the one message about that server. The others, their
// requests still outstanding, go with their connections: no destroy.
TEST(ClientMergePipelineWire, AServerFailsWhileTheOthersRepliesAreKept) {
  ReportCapture reports;
  ScriptedServer first, failing, last;
  opened(first, "range", 0)
      .expect(xnt::requests(4, 0, 3))
      .sendAndFlush(
          cat({wire::batch({1, 3, 5}), wire::batch({7, 9, 11}), wire::batch({13, 15, 17}), wire::batch({19, 21, 23})}))
      .readToEnd();
  opened(failing, "range", 0)
      .expect(xnt::requests(4, 0, 3))
      .sendAndFlush(cat({wire::batch({2, 4, 6}), wire::error("disk on fire")}))
      .readToEnd();
  opened(last, "range", 0)
      .expect(xnt::requests(4, 0, 3))
      .sendAndFlush(cat({wire::batch({100, 101, 102}), wire::batch({103, 104, 105}), wire::batch({106, 107, 108}),
                         wire::batch({109, 110, 111})}))
      .readToEnd();
  for (ScriptedServer* s : {&first, &failing, &last}) s->start();
  ku_VecT<xn_ClientEnum*> clients;
  for (ScriptedServer* s : {&first, &failing, &last}) clients.ku_append(deepClient(*s));
  {
    xn_ClientMergeEnum merge(&clients, nullptr, false);
    std::vector<int> got;
    for (short ok = merge.first(); ok; ok = merge.next()) got.push_back(merge.cref());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(merge.next(), 0);
    EXPECT_EQ(merge.skipCref(INT_MIN), 0);
    auto msgs = reports.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].tag, "xnServerError");
    EXPECT_EQ(msgs[0].text, ku_formatReport(ku_str("xnServerError"), {ku_str("disk on fire")}).str());
    EXPECT_EQ(msgs[0].server, failing.address());
    EXPECT_TRUE(merge.failed());
    EXPECT_EQ(merge.failedClient(), 1);
  }
  for (ScriptedServer* s : {&first, &failing, &last}) {
    finish(*s);
    // Only batch requests follow (one per batch walked): the connection
    // closed without a destroy.
    std::string rest = s->restOfStream();
    std::string one = wire::requestCrefs(0, 3);
    EXPECT_EQ(rest.size() % one.size(), 0u);
    for (size_t at = 0; at + one.size() <= rest.size(); at += one.size()) EXPECT_EQ(rest.substr(at, one.size()), one);
  }
  EXPECT_EQ(reports.errorTags(), "");
}

// The failures of depth 1 (ClientMergeWire.FailuresNameTheServer) with 4
// requests in flight on each server: the walk gives the same crefs and the
// same one message, or none after a kill. The failed server, its requests
// still outstanding, goes with its connection; the other, at its end, has
// the replies behind its end read and gets its destroy (none after a kill).
TEST(ClientMergePipelineWire, FailuresNameTheServerAtDepth) {
  enum Then { dropped, closes, killed };
  struct Case {
    const char* name;
    std::string reply;    // the failing server's answer after its first batch; empty: none
    std::string message;  // empty: no message
    Then then;
  };
  const std::string protocolText =
      "Protocol error between client and server.  Please see qorDisk server's log file for details";
  const Case cases[] = {
      {"error reply", wire::error("disk on fire"), "disk on fire", dropped},
      {"unexpected status", xnt::Bytes().s16(7), protocolText, dropped},
      {"batch cut short", xnt::Bytes().s16(1).i32(3).i32(1), protocolText, closes},
      {"silent past the time-out", "", "No reply from the server within 1 seconds", dropped},
      {"killed while silent", "", "", killed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReportCapture reports;
    kt_asyncProcessBox box;
    ScriptedServer good, bad;
    // The first batch of each comes back short, so no request follows it;
    // the first server ends at its second reply.
    opened(good, "range", 0)
        .expect(xnt::requests(4, 0, 20))
        .sendAndFlush(cat({wire::batch({1, 2}), wire::batch({}), wire::batch({}), wire::batch({})}));
    if (k.then != killed) good.expect(wire::destroy(0)).sendAndFlush(wire::ok());
    good.readToEnd();
    opened(bad, "range", 0).expect(xnt::requests(4, 0, 20)).sendAndFlush(wire::batch({3}));
    if (!k.reply.empty()) bad.sendAndFlush(k.reply);
    if (k.then == closes) {
      bad.close();
    } else {
      bad.readToEnd();
    }
    good.start();
    bad.start();
    ku_VecT<xn_ClientEnum*> clients;
    for (ScriptedServer* s : {&good, &bad}) {
      xn_ClientEnum* e = openClient(*s, "range", 4, 20);
      e->xn_SetTimeout(1);
      clients.ku_append(e);
    }
    expectMergeFailure(&clients, &box, k.then == killed, k.message, bad, reports);
    for (ScriptedServer* s : {&good, &bad}) finish(*s);
    EXPECT_EQ(good.restOfStream(), "");
    EXPECT_EQ(bad.restOfStream(), "");
    EXPECT_EQ(reports.errorTags(), "");
  }
}

}  // namespace
