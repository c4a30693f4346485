// Which connections a walk opens, and what each one asks for.
//
// Each server is walked over `connections` connections. When the range is
// divided (--split over several servers, or more than one connection per
// server), the first two parameters are taken as the first and last cref of
// the range and divided into contiguous parts:
//   --split, S servers, N connections: S x N parts in order, server 0 taking
//     the first N of them, server 1 the next N, ...;
//   no --split, N > 1 connections: every server walks the whole range, in N
//     parts of its own.
// The other parameters go to every part as they are.
//
// With partsPerConnection K > 1 the division is finer: each server's share
// is cut into N x K parts, the first N of them go to its N connections, and
// the rest wait in an xn_partQueue, from which each connection of that
// server takes the next one when its own part ends. A connection that stalls
// then holds up one small part, not a quarter of the walk.
#pragma once

#include <deque>
#include <string>
#include <vector>

struct xn_walkPart {
  int server;               // index in the walk's list of servers
  std::vector<int> params;  // what this connection writes after the create head
  // The part's first and last cref, when the parameters say them (a divided
  // range, or an enumerator known to walk its first two parameters as a range).
  bool spanKnown = false;
  int first = 0;
  int last = -1;
};

struct xn_walkRequest {
  int servers = 1;
  std::vector<int> params;
  bool split = false;
  int connections = 1;
  // The enumerator walks the range of its first two parameters, ascending.
  bool rangeEnumerator = false;
  // Parts cut for each connection of a divided range (1: one part each, no queue).
  int partsPerConnection = 1;
};

// The parts of a divided range that no connection has taken yet, per server,
// in the order of the range.
class xn_partQueue {
 public:
  // The next part of server `server` into *part; false when none is left.
  bool take(int server, xn_walkPart* part);
  // Parts left for server `server`.
  size_t left(int server) const;

  std::vector<std::deque<xn_walkPart>> waiting;  // one queue per server
};

// The parts, one per connection, in the order of the servers; false, with
// *why (one line for the user), when the request makes no sense: a division
// without a first and last, or with a first above the last.
bool xn_planWalk(xn_walkRequest const& request, std::vector<xn_walkPart>* parts, std::string* why);
// The same, where the parts beyond the connections' first ones go to *rest
// (emptied first; nothing goes there unless the range is divided and
// request.partsPerConnection > 1). Parts without crefs are left out of it.
bool xn_planWalk(xn_walkRequest const& request, std::vector<xn_walkPart>* parts, xn_partQueue* rest, std::string* why);

// The crefs first..last spans (0 when first > last).
long long xn_spanOf(int first, int last);
