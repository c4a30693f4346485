// Walks against the real server loop, packed and unpacked, against a model:
// every walk kind (plain with skips, fills and browse questions, hints, the
// parallel walk, the ordered merge, one server over several connections) at
// every pipeline depth yields exactly the crefs the plain walk yields.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "client/xn_credentials.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_wireTest.h"

namespace {

using xnt::ReportCapture;

const int kDepths[] = {1, 3, 64, xn_ClientEnum::xn_kMaxPipelineDepth};

// The sets walked: a dense range (runs), a list with gaps of every width
// and negative crefs (Stream VByte of every byte count), and the hints.
struct Set {
  const char* kind;
  std::vector<int> crefs;  // ascending
};

std::vector<Set> sets() {
  std::mt19937 rng(11);
  std::vector<int> list;
  for (long long v = -2000000000; v < 2000000000 && list.size() < 6000;) {
    list.push_back(static_cast<int>(v));
    switch (rng() % 4) {
      case 0: v += 1; break;
      case 1: v += 1 + static_cast<long long>(rng() % 200); break;
      case 2: v += 1 + static_cast<long long>(rng() % 60000); break;
      default: v += 1 + static_cast<long long>(rng() % 3000000); break;
    }
  }
  std::vector<int> range;
  for (int c = -300; c <= 4000; ++c) range.push_back(c);
  std::vector<int> hinted;
  for (int c = 990; c <= 3500; ++c) hinted.push_back(c);
  return {{"range", range}, {"list", list}, {"hintRange", hinted}};
}

class ClientPackedModel : public xnt_ServerSuite {
 protected:
  // A client of `set` (or of its crefs first..last), packed or not, at depth.
  static xn_ClientEnum* open(Set const& set, int first, int last, bool packed, int depth, int batch) {
    ko_File* f = xn_connectToService(ku_str(server->address()), xn_credentials{}, packed);
    if (f == nullptr) return nullptr;
    bool hints = std::string(set.kind) == "hintRange";
    xn_ClientEnum* e =
        hints ? new xn_ClientHintEnum(f, nullptr, ku_str(set.kind)) : new xn_ClientEnum(f, nullptr, ku_str(set.kind));
    if (std::string(set.kind) == "list") {
      std::vector<int> part;
      for (int c : set.crefs)
        if (c >= first && c <= last) part.push_back(c);
      f->writeInt(static_cast<int>(part.size()));
      for (int c : part) f->writeInt(c);
    } else {
      f->writeInt(first);
      f->writeInt(last);
    }
    e->xn_DoneClientInfo();
    EXPECT_EQ(e->xn_packed(), packed);
    e->xn_SetPipelineDepth(depth);
    e->xn_SetPipelineStart(depth);
    e->xn_SetBufferSize(batch);
    return e;
  }
  static xn_ClientEnum* open(Set const& set, bool packed, int depth, int batch) {
    return open(set, set.crefs.front(), set.crefs.back(), packed, depth, batch);
  }

  // One random walk with skips, fills and browse questions, as a trace of
  // every result (hints included).
  static std::vector<long long> trace(xn_Enum* e, unsigned seed, bool hints) {
    std::mt19937 rng(seed);
    std::vector<long long> out;
    short ok = e->first();
    out.push_back(ok);
    std::vector<db_Cref> buf(300);
    for (int step = 0; ok && step < 600; ++step) {
      out.push_back(e->cref());
      if (hints) out.push_back(static_cast<long long>(e->fragIndex()) * 1000003 + e->confIndex() * 7 + e->mapIndex());
      int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        ok = e->next();
      } else if (op < 8) {
        int gap = op == 5 ? 1 + static_cast<int>(rng() % 4) : 1 + static_cast<int>(rng() % 5000);
        ok = e->skipCref(e->cref() + gap);
      } else if (op == 8) {
        int max = static_cast<int>(rng() % 300);
        int n = e->fillCrefs(buf.data(), max);
        out.push_back(n);
        for (int k = 0; k < n; ++k) out.push_back(buf[static_cast<size_t>(k)]);
        ok = n == max ? 1 : 0;
        if (!ok) break;
      } else {
        out.push_back(e->isBrowse());
      }
      out.push_back(ok);
    }
    out.push_back(e->next());
    return out;
  }
};

TEST_F(ClientPackedModel, PlainAndHintWalksYieldWhatTheUnpackedWalkYields) {
  ReportCapture reports;
  for (Set const& set : sets()) {
    bool hints = std::string(set.kind) == "hintRange";
    for (int batch : {1, 7, 1000}) {
      for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << set.kind << " batch " << batch << " seed " << seed);
        xn_ClientEnum* plain = open(set, false, 1, batch);
        ASSERT_NE(plain, nullptr);
        std::vector<long long> expected = trace(plain, seed, hints);
        delete plain;
        for (bool packed : {false, true}) {
          for (int depth : kDepths) {
            SCOPED_TRACE(testing::Message() << (packed ? "packed" : "unpacked") << " depth " << depth);
            xn_ClientEnum* e = open(set, packed, depth, batch);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(trace(e, seed, hints), expected);
            EXPECT_FALSE(e->failed()) << e->failedText().str();
            delete e;
          }
        }
      }
    }
  }
  EXPECT_EQ(reports.errorTags(), "");
}

// The whole walk of each set as the parallel walk (several servers' parts,
// here one server's connections with a part each, as xnwalk --connections
// and --split walk) and as the ordered merge gives it.
TEST_F(ClientPackedModel, ParallelAndMergedWalksYieldThePlainSet) {
  ReportCapture reports;
  for (Set const& set : sets()) {
    bool hints = std::string(set.kind) == "hintRange";
    std::vector<int> expected = set.crefs;
    for (int parts : {1, 4}) {
      // first..last in `parts` contiguous parts.
      std::vector<std::pair<int, int>> bounds;
      size_t per = (set.crefs.size() + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
      for (size_t at = 0; at < set.crefs.size(); at += per) {
        size_t end = std::min(set.crefs.size(), at + per) - 1;
        bounds.push_back({set.crefs[at], set.crefs[end]});
      }
      for (bool packed : {false, true}) {
        for (int depth : kDepths) {
          for (int kind = 0; kind < 2; ++kind) {
            const bool merge = kind == 1;
            if (merge && hints) continue;  // the merge walks crefs alone
            SCOPED_TRACE(testing::Message() << set.kind << (merge ? " merge" : " parallel") << " parts " << parts
                                            << (packed ? " packed" : " unpacked") << " depth " << depth);
            ku_VecT<xn_ClientEnum*> clients;
            for (auto const& b : bounds) {
              xn_ClientEnum* c = open(set, b.first, b.second, packed, depth, 500);
              ASSERT_NE(c, nullptr);
              clients.ku_append(c);
            }
            std::vector<int> got;
            std::vector<int> hintsBad;
            if (merge) {
              xn_ClientMergeEnum m(&clients, nullptr, false);
              for (short ok = m.first(); ok; ok = m.next()) got.push_back(m.cref());
              EXPECT_FALSE(m.failed()) << m.failedText().str();
              // The merge gives them in order.
              EXPECT_EQ(got, expected);
            } else {
              xn_ClientArrayEnum arr(&clients, nullptr);
              std::vector<db_Cref> buf(333);
              for (short ok = arr.first(); ok;) {
                got.push_back(arr.cref());
                if (hints) {
                  int c = arr.cref();
                  if (arr.fragIndex() != c / 1000 || arr.confIndex() != c % 1000 || arr.mapIndex() != c % 7) {
                    hintsBad.push_back(c);
                  }
                  ok = arr.next();
                } else {
                  // Bulk fills too, as xnwalk takes them.
                  int n = arr.fillCrefs(buf.data(), 333);
                  got.insert(got.end(), buf.begin(), buf.begin() + n);
                  ok = n == 333 ? arr.next() : 0;
                }
              }
              EXPECT_FALSE(arr.failed()) << arr.failedText().str();
              // Arrival order: the same set.
              std::sort(got.begin(), got.end());
              EXPECT_EQ(got, expected);
              EXPECT_EQ(hintsBad, std::vector<int>{});
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(reports.errorTags() + reports.messageTags(), "");
}

}  // namespace
