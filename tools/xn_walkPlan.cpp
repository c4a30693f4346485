/*
 * Turns a walk request into the parts its connections ask for. xn_planWalk() checks the range, has
 * xn_splitRange() cut it, and gives each server a run of neighbouring parts: the first ones open
 * its connections, the others wait in xn_partQueue until take() hands them out in range order. The
 * queue has no lock of its own, so threads sharing it must take turns.
 */
#include "tools/xn_walkPlan.h"

#include "tools/xn_splitRange.h"

// Widened before subtracting, since the whole int range holds 4294967296 crefs.
long long xn_spanOf(int first, int last) { return first > last ? 0 : static_cast<long long>(last) - first + 1; }

bool xn_partQueue::take(int server, xn_walkPart* part) {
  if (server < 0 || static_cast<size_t>(server) >= waiting.size() || waiting[static_cast<size_t>(server)].empty())
    return false;
  *part = waiting[static_cast<size_t>(server)].front();
  waiting[static_cast<size_t>(server)].pop_front();
  return true;
}

size_t xn_partQueue::left(int server) const {
  if (server < 0 || static_cast<size_t>(server) >= waiting.size()) return 0;
  return waiting[static_cast<size_t>(server)].size();
}

bool xn_planWalk(xn_walkRequest const& request, std::vector<xn_walkPart>* parts, std::string* why) {
  return xn_planWalk(request, parts, nullptr, why);
}

bool xn_planWalk(xn_walkRequest const& request, std::vector<xn_walkPart>* parts, xn_partQueue* rest, std::string* why) {
  // Emptied before the checks, so a refused request leaves no old parts behind.
  parts->clear();
  if (rest != nullptr) rest->waiting.clear();
  const int servers = request.servers < 1 ? 1 : request.servers;
  const int connections = request.connections < 1 ? 1 : request.connections;
  const bool splitServers = request.split && servers > 1;
  const bool divided = splitServers || connections > 1;
  if (divided) {
    const char* by = splitServers ? "--split" : "--connections";
    if (request.params.size() < 2) {
      *why = std::string(by) + " needs the first and last cref as the first two parameters";
      return false;
    }
    if (request.params[0] > request.params[1]) {
      *why = std::string(by) + ": the first cref " + std::to_string(request.params[0]) + " is above the last " +
             std::to_string(request.params[1]) + "; give them in order";
      return false;
    }
  }
  // Each server's share is `perServer` parts in a row: its connections take
  // the first of them, the rest wait in its queue.
  const int k = divided && rest != nullptr && request.partsPerConnection > 1 ? request.partsPerConnection : 1;
  // With 2 connections and 3 parts for each, perServer is 6: parts 0 and 1 open, 2 to 5 wait.
  const int perServer = connections * k;
  std::vector<std::pair<int, int>> ranges;
  if (splitServers) {
    ranges = xn_splitRange(request.params[0], request.params[1], servers * perServer);
  } else if (divided) {
    ranges = xn_splitRange(request.params[0], request.params[1], perServer);
  }
  auto partOf = [&](int s, int c) {
    xn_walkPart part;
    part.server = s;
    part.params = request.params;
    if (divided) {
      // With --split and perServer 6, server 1's part 2 is ranges[8]; otherwise every server reads
      // the same perServer ranges.
      auto const& r = ranges[static_cast<size_t>(splitServers ? s * perServer + c : c)];
      part.params[0] = r.first;
      part.params[1] = r.second;
    }
    if (divided || (request.rangeEnumerator && part.params.size() >= 2)) {
      part.spanKnown = true;
      part.first = part.params[0];
      part.last = part.params[1];
    }
    return part;
  };
  if (rest != nullptr) rest->waiting.resize(static_cast<size_t>(servers));
  for (int s = 0; s < servers; ++s) {
    for (int c = 0; c < connections; ++c) parts->push_back(partOf(s, c));
    // Without a queue k is 1, so this loop does not run and a null rest is not touched.
    for (int c = connections; c < perServer; ++c) {
      xn_walkPart part = partOf(s, c);
      // Only the queue drops empty parts; a connection keeps its own, such as 4..3 when 1..3 is
      // cut in four.
      if (part.first <= part.last) rest->waiting[static_cast<size_t>(s)].push_back(part);
    }
  }
  return true;
}
