/*
 * Checks a walk request and lays out one part per connection, server by server. When the range is
 * divided, the sub-ranges are computed first and each part then gets its own in place of the first
 * two parameters.
 */
#include "tools/xn_walkPlan.h"

#include "tools/xn_splitRange.h"

// Widened before the subtraction, as the full int range spans more than an int holds.
long long xn_spanOf(int first, int last) { return first > last ? 0 : static_cast<long long>(last) - first + 1; }

bool xn_planWalk(xn_walkRequest const& request, std::vector<xn_walkPart>* parts, std::string* why) {
  parts->clear();
  const int servers = request.servers < 1 ? 1 : request.servers;
  const int connections = request.connections < 1 ? 1 : request.connections;
  // With one server, a split alone divides nothing and needs no range parameters.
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
  std::vector<std::pair<int, int>> ranges;
  if (splitServers) {
    ranges = xn_splitRange(request.params[0], request.params[1], servers * connections);
  } else if (divided) {
    ranges = xn_splitRange(request.params[0], request.params[1], connections);
  }
  for (int s = 0; s < servers; ++s) {
    for (int c = 0; c < connections; ++c) {
      xn_walkPart part;
      part.server = s;
      part.params = request.params;
      if (divided) {
        // For 1..10 with --split, 2 servers and 2 connections, the ranges are 1..3, 4..6, 7..8 and
        // 9..10; server 1, connection 0 takes index 2, so 7..8. Without a split, each server uses
        // the same ranges.
        auto const& r = ranges[static_cast<size_t>(splitServers ? s * connections + c : c)];
        part.params[0] = r.first;
        part.params[1] = r.second;
      }
      // An undivided walk has not been checked for order, so first may be above last here;
      // xn_spanOf() counts that as 0.
      if (divided || (request.rangeEnumerator && part.params.size() >= 2)) {
        part.spanKnown = true;
        part.first = part.params[0];
        part.last = part.params[1];
      }
      parts->push_back(part);
    }
  }
  return true;
}
