// Which enumerators a server offers, and how many parameters each takes.
//
//   ko_File* f = xn_connectToService("127.0.0.1:7300");
//   xn_enumList list = xn_listServerEnums(f, 10 * 1000 * 1000);
//   if (list.status == xn_listListed) {
//     for (auto const& e : list.enums) ... e.name, e.paramCount (-1: not declared)
//   }
//
// This asks with XN_CLIENT_LIST_ENUMS, an extension of the protocol (see
// docs/protocol.md). A server without it answers its unknown-request error and
// ends the connection: that is xn_listUnsupported, not a failure. Nothing is
// raised; the result says what happened.
#pragma once

#include <string>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ku_errKind.h"
#include "kernel/ku_str.h"

enum xn_listStatus {
  xn_listListed,       // the server listed its enumerators; the stream goes on
  xn_listUnsupported,  // the server has no listing; it has ended the connection
  xn_listFailed,       // no usable answer (see failure); the stream is out of step
};

struct xn_enumInfo {
  ku_str name;
  int paramCount;  // as its factory was registered; -1 when not declared
};

struct xn_enumList {
  xn_listStatus status = xn_listFailed;
  // By name, in the order of their bytes (xn_listListed only).
  std::vector<xn_enumInfo> enums;
  // Why it failed, in one line: the server's error text, "the server closed
  // the connection", "no answer within 2 s", "a protocol error: ...".
  ku_str failure;
  // The stream's error when it broke (an errno value; ETIMEDOUT when the time
  // ran out), or -1.
  int streamError = -1;
  // The kind of that failure (unauthenticated for a server that admits users
  // only, timeout, ...); in what was padding, so the size stays.
  ku_errKind failureKind = ku_errKind::failed;

  // The entry of `name`, or null.
  const xn_enumInfo* find(ku_str const& name) const;
};

// Asks the server at the other end of `stream` (a connection of the
// enumeration service between two requests, no enumerator of it waiting for a
// reply) for its enumerators. The reply must come within timeoutUs
// microseconds (negative: no limit). A listing of more than XN_MAX_LISTED_ENUMS
// entries, or whose names come to more than 4 MiB, fails as a protocol error.
// The stream stays the caller's; after anything but xn_listListed it is fit
// only to be closed.
xn_enumList xn_listServerEnums(ko_File* stream, long timeoutUs);

// The parameter count of `name` in `list` when the list says it: -1 when the
// server did not list, does not offer `name`, or its factory declared none.
int xn_declaredParamCount(xn_enumList const& list, ku_str const& name);
