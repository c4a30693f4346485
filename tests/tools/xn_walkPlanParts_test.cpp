// The parts of a divided range handed out as connections come free
// (xn_planWalk with partsPerConnection, xn_partQueue): the connections'
// first parts and each server's queue together hold every cref of the range
// once, in order, and a server's connections take only that server's parts.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tools/xn_walkPlan.h"

namespace {

// Every part of server s, in the order the range holds them: its
// connections' first parts, then its queue.
std::vector<xn_walkPart> partsOf(int s, std::vector<xn_walkPart> const& first, xn_partQueue queue) {
  std::vector<xn_walkPart> out;
  for (auto const& p : first)
    if (p.server == s) out.push_back(p);
  xn_walkPart p;
  while (queue.take(s, &p)) {
    EXPECT_EQ(p.server, s);
    out.push_back(p);
  }
  return out;
}

// The crefs the parts cover, in order, each exactly once: the parts follow
// each other without gap or overlap from `from`; the next cref after them.
long long expectContiguous(std::vector<xn_walkPart> const& parts, long long from, std::string const& what) {
  long long at = from;
  for (auto const& p : parts) {
    EXPECT_TRUE(p.spanKnown) << what;
    if (p.first > p.last) continue;  // a connection's empty first part
    EXPECT_EQ(p.first, at) << what;
    EXPECT_EQ(p.params[0], p.first) << what;
    EXPECT_EQ(p.params[1], p.last) << what;
    EXPECT_EQ(p.params.back(), 42) << what;
    at = static_cast<long long>(p.last) + 1;
  }
  return at;
}

TEST(ToolsWalkPlanParts, EveryCrefOnceOverConnectionsAndParts) {
  struct Range {
    int first, last;
  };
  const Range ranges[] = {{1, 1000}, {1, 3}, {-50, 50}, {INT_MAX - 9, INT_MAX}, {INT_MIN, INT_MIN + 30}, {7, 7}};
  for (int servers : {1, 3}) {
    for (bool split : {false, true}) {
      for (int connections = 1; connections <= 8; ++connections) {
        for (int k : {1, 2, 4, 7}) {
          for (auto const& r : ranges) {
            const std::string what = std::to_string(servers) + " servers" + (split ? " split, " : ", ") +
                                     std::to_string(connections) + " connections, " + std::to_string(k) +
                                     " parts each, " + std::to_string(r.first) + ".." + std::to_string(r.last);
            xn_walkRequest request;
            request.servers = servers;
            request.split = split;
            request.connections = connections;
            request.partsPerConnection = k;
            request.params = {r.first, r.last, 42};
            std::vector<xn_walkPart> first;
            xn_partQueue queue;
            std::string why;
            ASSERT_TRUE(xn_planWalk(request, &first, &queue, &why)) << what << ": " << why;
            ASSERT_EQ(first.size(), static_cast<size_t>(servers * connections)) << what;
            const bool divided = (split && servers > 1) || connections > 1;
            long long at = r.first;
            for (int s = 0; s < servers; ++s) {
              auto parts = partsOf(s, first, queue);
              if (!divided) {
                ASSERT_EQ(parts.size(), 1u) << what;
                EXPECT_EQ(parts[0].params, (std::vector<int>{r.first, r.last, 42})) << what;
                continue;
              }
              // A queue only where the range is divided in more than one part a connection.
              if (k == 1) {
                EXPECT_EQ(queue.left(s), 0u) << what;
              }
              for (size_t q = 0; q < queue.left(s); ++q)
                EXPECT_LE(queue.waiting[static_cast<size_t>(s)][q].first,
                          queue.waiting[static_cast<size_t>(s)][q].last);
              // Unsplit, every server walks the whole range; split, each its share in turn.
              long long end = expectContiguous(parts, split && servers > 1 ? at : r.first, what);
              if (split && servers > 1) {
                at = end;
              } else {
                EXPECT_EQ(end, static_cast<long long>(r.last) + 1) << what;
              }
            }
            if (divided && split && servers > 1) {
              EXPECT_EQ(at, static_cast<long long>(r.last) + 1) << what;
            }
          }
        }
      }
    }
  }
}

// The first part of each connection comes first in its server's share, so
// a walk that takes no part from the queue walks the start of the range;
// without a queue to fill the plan is the one of one part a connection.
TEST(ToolsWalkPlanParts, FirstPartsLeadAndTheQueueFollows) {
  xn_walkRequest request;
  request.connections = 2;
  request.partsPerConnection = 3;
  request.params = {1, 12};
  std::vector<xn_walkPart> first;
  xn_partQueue queue;
  std::string why;
  ASSERT_TRUE(xn_planWalk(request, &first, &queue, &why)) << why;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].params, (std::vector<int>{1, 2}));
  EXPECT_EQ(first[1].params, (std::vector<int>{3, 4}));
  ASSERT_EQ(queue.left(0), 4u);
  xn_walkPart p;
  std::vector<std::vector<int>> rest;
  while (queue.take(0, &p)) rest.push_back(p.params);
  EXPECT_EQ(rest, (std::vector<std::vector<int>>{{5, 6}, {7, 8}, {9, 10}, {11, 12}}));
  EXPECT_FALSE(queue.take(0, &p));
  EXPECT_FALSE(queue.take(1, &p));
  EXPECT_FALSE(queue.take(-1, &p));

  std::vector<xn_walkPart> plain;
  ASSERT_TRUE(xn_planWalk(request, &plain, &why));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].params, (std::vector<int>{1, 6}));
  EXPECT_EQ(plain[1].params, (std::vector<int>{7, 12}));
}

}  // namespace
