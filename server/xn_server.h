// The server side of remote enumeration, as a host program uses it.
//
// A host registers one factory per kind of enumerator, announces the service
// and runs the kernel's server loop:
//
//   xn_RegisterServerEnum("myEnum", myFactory);
//   ko_setServiceAddress("127.0.0.1:7300");  // optional, before announcing
//   xn_startEnumService();
//   ko_runServices();
//
// Every connection then gets its own slot table; each create request builds
// an enumerator with the factory registered under the requested name.
#pragma once

#include <string>
#include <vector>

#include "enum/xn_enum.h"
#include "kernel/ko_File.h"
#include "kernel/ko_service.h"
#include "kernel/ku_str.h"
#include "protocol/xn_protocol.h"

// A factory builds the enumerator a client asked for by name.
//   client  the connection object the request came on; it may be kept.
//   parent  the proxy of the client's parent enumerator, or null. Use it as
//           the input of the enumerator built; never destroy it (the server
//           destroys it after the enumerator) and never iterate it inside the
//           factory (the client answers parent requests only while it waits
//           for a batch or a skip).
//   stream  positioned on the enumerator's parameters: read exactly those
//           the client writes, and stop before the marker that follows.
// Returns a new enumerator, which the server owns from then on, or null. To
// tell the client why, raise an error through a ku_err (ku_raiseErr, then the
// operands): its message text becomes the text of the error reply.
// Memory it holds on the client's behalf (a list it reads, say) it charges to
// the connection's budget with ko_chargeMemory (kernel/ko_memoryBudget.h),
// reading the rest of its parameters before it refuses.
// The server destroys the one enumerator returned (then the parent proxy). A
// factory that composes enumerators returns the tree inside an owner, which
// ends the whole tree but the proxy (enum/xn_enumOwner.h):
//   return xn_cEnumOwner(xn_cEnumSubtract(xn_cEnumDummy(nullptr, 1, 9), parent), parent);
typedef xn_Enum* (*xn_enumFactory)(ko_client* client, xn_Enum* parent, ko_File* stream);

// Registers `factory` under `name` (each name once). The first call creates the
// process's one enumeration service and hands it to the kernel.
void xn_RegisterServerEnum(ku_str name, xn_enumFactory factory);
// The same, declaring how many parameters the factory reads when that number
// is fixed (ints, for clients such as xnwalk: "range" reads 2). Clients may
// ask a server for its enumerators and these counts (XN_CLIENT_LIST_ENUMS) and
// refuse a create that would not match. A negative count declares nothing, as
// the call above does: use that for parameters of varying number.
void xn_RegisterServerEnum(ku_str name, xn_enumFactory factory, int paramCount);

// What a factory reads, told so that clients can say it to their users and
// check a create before they send it (the listing's version 2, see
// docs/protocol.md). Either a fixed number of ints, one per name in `params`
// ("range": {"first", "last"}), or, with `counted`, a count and then that
// many ints, `params` then naming the two: {"count", "crefs"} for "list".
struct xn_EnumSignature {
  std::vector<std::string> params;
  bool counted = false;
  std::string description;  // one line
};

// The same, declaring the factory's signature, within the limits that clients
// hold a listing to (protocol/xn_protocol.h: XN_MAX_PARAM_NAME,
// XN_MAX_SIGNATURE_PARAMS, XN_MAX_ENUM_DESCRIPTION). A fixed signature declares its
// number of names as the count above; a counted one declares no count. A
// signature beyond the limits, a counted one without exactly two names, or a
// description with a line break fails an assertion, and the factory is
// registered as by the call without a count.
void xn_RegisterServerEnum(ku_str name, xn_enumFactory factory, xn_EnumSignature const& signature);

// Announces the enumeration service under xn_findServiceName(); this binds the
// service address. Independent of the registrations: either may come first.
void xn_startEnumService();

// The most crefs the server asks a client's parent for in one exchange. Every
// batch or skip request starts at 20 and doubles with each exchange it needs,
// up to this, so a walk that consumes much of its parent over a slow link
// takes few round trips. The default, 20, asks for 20 every time. Values are
// held within 20..65536; an enumerator takes the value in force when it is
// created.
void xn_setParentBatchMax(int max);
// The window of crefs a server grants with the extension "parent-flow", in
// which a client streams its parent ahead of the asks (1 to 1048576; default
// 65536); 0: the extension is never granted, and every parent is asked for
// as without it. Read at each offer of extensions.
void xn_setParentFlowWindow(int window);
int xn_parentFlowWindow();
int xn_parentBatchMax();

// Whether the server grants packed batches ("packed" v1, docs/protocol.md)
// to a client that offers them: on by default. Off, every batch reply is
// unpacked, whatever a client offers. Applies to offers from now on; a
// connection keeps what it was granted.
void xn_setServeCompression(bool on);
bool xn_serveCompression();
