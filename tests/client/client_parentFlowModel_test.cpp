// The parent flow against a model: for every window (1, below a batch, about
// a batch, the default), every operation with a parent, parents from a local
// array and from another remote enumerator, plain walks, walks with skips and
// the parallel walk, the crefs are exactly those of the set operation; and
// the server holds no more of a parent than its window.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "enum/xn_enum.h"
#include "kernel/ko_memoryBudget.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"
#include "tests/support/xn_serverThread.h"

namespace {

enum class Op { minus, andParent, orParent };
const char* opName(Op op) {
  return op == Op::minus ? "rangeMinusParent" : op == Op::andParent ? "rangeAndParent" : "rangeOrParent";
}

std::vector<int> model(Op op, int first, int last, std::vector<int> const& parent) {
  std::set<int> p(parent.begin(), parent.end());
  std::set<int> out;
  for (int c = first; c <= last; ++c) {
    bool in = p.count(c) != 0;
    if ((op == Op::minus && !in) || (op != Op::minus && (op == Op::orParent || in))) out.insert(c);
  }
  if (op == Op::orParent) out.insert(p.begin(), p.end());
  return std::vector<int>(out.begin(), out.end());
}

class ServerWindow {
 public:
  explicit ServerWindow(int window) : before_(xn_parentFlowWindow()) { xn_setParentFlowWindow(window); }
  ~ServerWindow() { xn_setParentFlowWindow(before_); }
  ServerWindow(const ServerWindow&) = delete;
  ServerWindow& operator=(const ServerWindow&) = delete;

 private:
  int before_;
};

class ParentFlowModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new xnt_ServerThread(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static xnt_ServerThread* server;

  ko_File* connect() { return xn_connectToService(ku_str(server->address().c_str())); }

  // A parent: a local array, or a remote "list" of the same crefs.
  xn_Enum* makeParent(std::vector<int> const& crefs, bool remote) {
    if (!remote) return xn_cEnumArray(nullptr, const_cast<int*>(crefs.data()), static_cast<int>(crefs.size()), 1, 0);
    ko_File* f = connect();
    xn_ClientEnum* e = new xn_ClientEnum(f, nullptr, "list");
    f->writeInt(static_cast<int>(crefs.size()));
    for (int c : crefs) f->writeInt(c);
    e->xn_DoneClientInfo();
    e->xn_SetBufferSize(7);
    return e;
  }

  // At pipeline depth `depth`: a parent that flows lets requests go ahead.
  xn_ClientEnum* makeClient(Op op, int first, int last, xn_Enum* parent, int batch, int depth = 1) {
    ko_File* f = connect();
    xn_ClientEnum* e = new xn_ClientEnum(f, parent, opName(op));
    f->writeInt(first);
    f->writeInt(last);
    e->xn_DoneClientInfo();
    e->xn_SetBufferSize(batch);
    e->xn_SetPipelineDepth(depth);
    return e;
  }
};
xnt_ServerThread* ParentFlowModel::server = nullptr;

std::vector<int> randomParent(std::mt19937& rng, int first, int last, int every) {
  std::vector<int> p;
  std::uniform_int_distribution<int> pick(0, every - 1);
  // A little outside the range too: the union takes those, the others drop them.
  for (int c = first - 30; c <= last + 30; ++c)
    if (pick(rng) == 0) p.push_back(c);
  return p;
}

TEST_F(ParentFlowModel, EveryWindowWalksExactlyTheModel) {
  std::mt19937 rng(17);
  const int windows[] = {1, 3, 20, 100, 65536};
  for (int window : windows) {
    ServerWindow w(window);
    for (Op op : {Op::minus, Op::andParent, Op::orParent}) {
      for (bool remote : {false, true}) {
        for (int every : {1, 3, 40}) {
          int depth = every == 3 ? 16 : every == 40 ? 3 : 1;
          std::vector<int> crefs = randomParent(rng, 1, 600, every);
          xn_Enum* parent = makeParent(crefs, remote);
          xn_ClientEnum* e = makeClient(op, 1, 600, parent, 20, depth);
          std::vector<int> seen;
          for (short ok = e->first(); ok; ok = e->next()) seen.push_back(e->cref());
          std::string what = std::string(opName(op)) + " window " + std::to_string(window) +
                             (remote ? " remote" : " local") + " every " + std::to_string(every) + " depth " +
                             std::to_string(depth);
          EXPECT_TRUE(e->xn_parentFlows()) << what;
          EXPECT_FALSE(e->failed()) << what << ": " << e->failedText().str();
          EXPECT_EQ(seen, model(op, 1, 600, crefs)) << what;
          delete e;
          delete parent;
        }
      }
    }
  }
}

// The hint-carrying client takes the same crefs, its hints beside them.
TEST_F(ParentFlowModel, TheHintClientWalksTheModelToo) {
  std::mt19937 rng(3);
  for (int window : {1, 9, 65536}) {
    ServerWindow w(window);
    for (int depth : {1, 8}) {
      std::vector<int> crefs = randomParent(rng, 1, 800, 5);
      xn_Enum* parent = makeParent(crefs, false);
      ko_File* f = connect();
      auto* e = new xn_ClientHintEnum(f, parent, "rangeAndParent");
      f->writeInt(1);
      f->writeInt(800);
      e->xn_DoneClientInfo();
      e->xn_SetBufferSize(30);
      e->xn_SetPipelineDepth(depth);
      std::vector<int> seen;
      for (short ok = e->first(); ok; ok = e->next()) {
        seen.push_back(e->cref());
        ASSERT_EQ(e->fragIndex(), -1);
      }
      EXPECT_EQ(seen, model(Op::andParent, 1, 800, crefs)) << "window " << window << " depth " << depth;
      EXPECT_TRUE(e->xn_parentFlows());
      delete e;
      delete parent;
    }
  }
}

// Skips from the client reach the served enumerator, which skips its parent:
// the client's parent follows, and what it had sent below the target is dropped.
TEST_F(ParentFlowModel, SkipsLandWhereTheModelSays) {
  std::mt19937 rng(5);
  for (int window : {1, 7, 1000}) {
    ServerWindow w(window);
    for (Op op : {Op::minus, Op::andParent, Op::orParent}) {
      for (bool remote : {false, true}) {
        std::vector<int> crefs = randomParent(rng, 1, 3000, 4);
        std::vector<int> want = model(op, 1, 3000, crefs);
        xn_Enum* parent = makeParent(crefs, remote);
        xn_ClientEnum* e = makeClient(op, 1, 3000, parent, 16, remote ? 8 : 1);
        std::uniform_int_distribution<int> jump(1, 300);
        std::string what =
            std::string(opName(op)) + " window " + std::to_string(window) + (remote ? " remote" : " local");
        short ok = e->first();
        while (ok) {
          int at = e->cref();
          int target = at + jump(rng);
          auto it = std::lower_bound(want.begin(), want.end(), target);
          ok = e->skipCref(target);
          ASSERT_EQ(ok != 0, it != want.end()) << what << " skip to " << target;
          if (ok) {
            ASSERT_EQ(e->cref(), *it) << what << " skip to " << target;
            ok = e->next();
            if (ok) {
              ASSERT_EQ(e->cref(), *(it + 1)) << what;
            }
          }
        }
        EXPECT_FALSE(e->failed()) << what << ": " << e->failedText().str();
        delete e;
        delete parent;
      }
    }
  }
}

// The parallel walk over several connections, each with its own parent.
TEST_F(ParentFlowModel, TheParallelWalkTakesEveryPartOnce) {
  std::mt19937 rng(9);
  for (int window : {1, 5, 4096}) {
    ServerWindow w(window);
    for (Op op : {Op::minus, Op::andParent, Op::orParent}) {
      const int parts = 3;
      std::vector<int> want;
      std::vector<xn_Enum*> parents;
      ku_VecT<xn_ClientEnum*> clients;
      for (int k = 0; k < parts; ++k) {
        int first = 1 + k * 1000, last = first + 999;
        std::vector<int> crefs = randomParent(rng, first + 30, last - 30, 3);
        std::vector<int> m = model(op, first, last, crefs);
        want.insert(want.end(), m.begin(), m.end());
        parents.push_back(makeParent(crefs, k == 1));
        clients.ku_put(k) = makeClient(op, first, last, parents.back(), 50, k == 0 ? 1 : 8);
      }
      xn_ClientArrayEnum* all = new xn_ClientArrayEnum(&clients, nullptr);
      std::vector<int> seen;
      for (short ok = all->first(); ok; ok = all->next()) seen.push_back(all->cref());
      std::sort(seen.begin(), seen.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(seen, want) << opName(op) << " window " << window;
      for (int k = 0; k < parts; ++k) EXPECT_TRUE(all->clients[k]->xn_parentFlows()) << k;
      delete all;
      for (xn_Enum* p : parents) delete p;
    }
  }
}

// The merge over overlapping parts, each with its own parent: one ascending
// walk of them all.
TEST_F(ParentFlowModel, TheMergeTakesEveryPartInOrder) {
  std::mt19937 rng(11);
  for (int window : {1, 6, 4096}) {
    ServerWindow w(window);
    for (Op op : {Op::minus, Op::andParent, Op::orParent}) {
      std::vector<int> want;
      std::vector<xn_Enum*> parents;
      ku_VecT<xn_ClientEnum*> clients;
      for (int k = 0; k < 3; ++k) {
        int first = 1 + k * 500, last = first + 899;
        std::vector<int> crefs = randomParent(rng, first + 30, last - 30, 3);
        std::vector<int> m = model(op, first, last, crefs);
        want.insert(want.end(), m.begin(), m.end());
        parents.push_back(makeParent(crefs, k == 2));
        clients.ku_put(k) = makeClient(op, first, last, parents.back(), 40);
      }
      std::sort(want.begin(), want.end());
      std::vector<int> seen;
      {
        xn_ClientMergeEnum merge(&clients, nullptr, false);
        for (short ok = merge.first(); ok; ok = merge.next()) seen.push_back(merge.cref());
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(clients.ku_at(k)->xn_parentFlows()) << k;
      }
      EXPECT_EQ(seen, want) << opName(op) << " window " << window;
      for (xn_Enum* p : parents) delete p;
    }
  }
}

// A parent that records the most the server holds while the walk consumes it.
class HeldWatcher : public xn_Enum {
 public:
  HeldWatcher(int first, int last, int step)
      : xn_Enum(nullptr, nullptr, nullptr), first_(first), last_(last), step_(step) {}
  short first() override {
    cur_ = first_;
    return note();
  }
  short next() override {
    cur_ += step_;
    return note();
  }
  int cref() override { return cur_ <= last_ ? cur_ : 0; }
  long long most = 0;

 private:
  short note() {
    most = std::max(most, ko_memoryBudget::ko_serverHeld());
    return cur_ <= last_ ? 1 : 0;
  }
  int first_, last_, step_;
  int cur_ = 0;
};

// A window far beyond what the sockets hold: the crefs the socket cannot take
// wait in the client while the walk reads the replies of both servers.
TEST_F(ParentFlowModel, AFullSocketParksTheFlowAndTheWalkGoesOn) {
  ServerWindow w(1 << 20);
  HeldWatcher a(1, 2000000, 2), b(2000001, 4000000, 3);
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_put(0) = makeClient(Op::minus, 1, 2000000, &a, 10000, 64);
  clients.ku_put(1) = makeClient(Op::minus, 2000001, 4000000, &b, 10000, 64);
  xn_ClientArrayEnum* all = new xn_ClientArrayEnum(&clients, nullptr);
  long long count = 0;
  long long sum = 0;
  for (short ok = all->first(); ok; ok = all->next()) {
    ++count;
    sum += all->cref();
  }
  // 1..2000000 without its odd crefs, 2000001..4000000 without every third from 2000001.
  long long wantCount = 1000000 + (2000000 - 666667);
  EXPECT_EQ(count, wantCount);
  long long evens = 1000000LL * 1000001LL;
  long long all2 = (4000000LL * 4000001LL - 2000000LL * 2000001LL) / 2;
  long long thirds = 0;
  for (long long c = 2000001; c <= 4000000; c += 3) thirds += c;
  EXPECT_EQ(sum, evens + all2 - thirds);
  EXPECT_TRUE(all->clients[0]->xn_parentFlows());
  delete all;
}

// Half a million parent crefs through a window of 1024: the server holds the
// window and the batch buffers, never the parent.
TEST_F(ParentFlowModel, TheServerHoldsNoMoreThanTheWindow) {
  const int window = 1024;
  ServerWindow w(window);
  HeldWatcher parent(1, 1000000, 2);
  xn_ClientEnum* e = makeClient(Op::minus, 1, 1000000, &parent, 1000);
  long long count = 0;
  for (short ok = e->first(); ok; ok = e->next()) ++count;
  EXPECT_EQ(count, 500000);
  EXPECT_TRUE(e->xn_parentFlows());
  // The ring, the batch of 1000 crefs and what a connection holds besides.
  EXPECT_LE(parent.most, static_cast<long long>(window) * 4 + 64 * 1024) << "bytes held at most";
  EXPECT_GE(parent.most, static_cast<long long>(window) * 4) << "the ring is counted";
  delete e;
}

}  // namespace
