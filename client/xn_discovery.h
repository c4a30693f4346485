// Which enumerators a server offers, and how many parameters each takes.
//
//   ko_File* f = xn_connectToService("127.0.0.1:7300");
//   xn_enumList list = xn_listServerEnums(f, 10 * 1000 * 1000);
//   if (list.status == xn_listListed) {
//     for (auto const& e : list.enums) ... e.name, e.paramCount (-1: not declared)
//   }
//
// Or with what each factory declares of its parameters (their names, fixed or
// counted, a description), where the server speaks version 2 of the listing:
//
//   xn_enumCatalog c = xn_describeServerEnums(f, 10 * 1000 * 1000);
//   if (c.status == xn_listNoExtensions) { close f; connect again; xn_listServerEnums(...) }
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
#include "protocol/xn_protocol.h"

enum xn_listStatus {
  xn_listListed,       // the server listed its enumerators; the stream goes on
  xn_listUnsupported,  // the server has no listing; it has ended the connection
  xn_listFailed,       // no usable answer (see failure); the stream is out of step
  // xn_describeServerEnums: the server negotiates no extensions and has ended
  // the connection; a new one may still list (xn_listServerEnums).
  xn_listNoExtensions,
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

// One enumerator as a listing of either version gives it.
struct xn_enumEntry {
  std::string name;
  int paramCount = -1;              // as in xn_enumInfo
  int shape = XN_SHAPE_UNDECLARED;  // XN_SHAPE_FIXED or XN_SHAPE_COUNTED when declared (version 2)
  // Fixed: one name per parameter. Counted: the count's name, then the
  // values' ("count", "crefs").
  std::vector<std::string> params;
  std::string description;
};

struct xn_enumCatalog {
  xn_listStatus status = xn_listFailed;
  int version = 0;  // of the listing read: 1 or 2 (xn_listListed only)
  // By name, as the server sent them (xn_listListed only).
  std::vector<xn_enumEntry> enums;
  std::string failure;  // as in xn_enumList
  int streamError = -1;
  ku_errKind failureKind = ku_errKind::failed;  // as in xn_enumList

  // The entry of `name`, or null.
  const xn_enumEntry* find(std::string const& name) const;
};

// Offers the extension "list" in versions 2 and 1 on `stream` (as
// xn_listServerEnums takes it), then lists in the version granted; a server
// that grants neither lists in version 1, as it does unoffered. Within
// timeoutUs for each of the two exchanges. Beyond the limits of
// xn_listServerEnums, an entry of version 2 with a parameter name of more
// than XN_MAX_PARAM_NAME bytes (or none), more than XN_MAX_SIGNATURE_PARAMS
// names, a description of more than XN_MAX_ENUM_DESCRIPTION bytes, or names
// that do not fit its shape fails as a protocol error. A server without the
// negotiation gives xn_listNoExtensions.
xn_enumCatalog xn_describeServerEnums(ko_File* stream, long timeoutUs);
