// Internal to the library: not installed with the public headers.
// The items of the extension mechanism, written and read alike by both sides.
//
//   offer  (client): short XN_CLIENT_EXTENSIONS, int n (0..XN_MAX_EXTENSION_OFFERS),
//                    then n x (string name, int version)
//   answer (server): short XN_REPLY_OK, int m (0..n), then m x
//                    (string name, int version, string parameters),
//                    or XN_REPLY_ERROR and a string (a malformed offer; the
//                    server then ends the connection)
//
// A name is 1 to XN_MAX_EXTENSION_NAME bytes; a version is at least 1. The
// server grants only what was offered, at most one version of each name.
#pragma once

#include <string>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_rawFile.h"
#include "kernel/ku_str.h"

const int XN_MAX_EXTENSION_OFFERS = 32;
const int XN_MAX_EXTENSION_NAME = 64;
const int XN_MAX_EXTENSION_PARAMETERS = 4096;

// The extensions of this library.
extern const char XN_EXTENSION_LIST[];   // "list" v1, v2 (signatures): XN_CLIENT_LIST_ENUMS
extern const char XN_EXTENSION_SCRAM[];  // "scram-sha-256" v1: XN_CLIENT_AUTHENTICATE
// "packed" v1: batch replies carry their columns as blocks (protocol/xn_crefCodec.h).
extern const char XN_EXTENSION_PACKED[];
const int XN_PACKED_VERSION = 1;
// The bit of ko_File::agreedFeatures() that says "packed" was granted on
// the connection: its batch replies are packed.
const unsigned XN_AGREED_PACKED = 1u << 0;

// "parent-flow" v1: the client streams its parent's crefs ahead of the
// server's asks, within a window of crefs the server grants (the grant's
// parameters are the text "window=N"). Once the first flow message of a
// slot has arrived, that slot's parent is never asked for with
// XN_REPLY_PARENT_CREFS; a slot that never flows keeps the base exchange.
//   client: XN_CLIENT_PARENT_FLOW  slot, n (1..credit), n crefs
//           XN_CLIENT_PARENT_DONE  slot: the parent has no more crefs
//   server, interposed in the reply of a request of the slot:
//           XN_REPLY_PARENT_CREDIT n: n more crefs may be sent
//           XN_REPLY_PARENT_SKIP   target: the server needs no cref below it
// The client holds `window` crefs of credit at the start; it spends one per
// cref sent and gets it back as the server consumes (or drops) them.
extern const char XN_EXTENSION_PARENT_FLOW[];
const short XN_CLIENT_PARENT_FLOW = 0x5846;   // the bytes "XF"
const short XN_CLIENT_PARENT_DONE = 0x5844;   // the bytes "XD"
const short XN_REPLY_PARENT_CREDIT = 0x5843;  // the bytes "XC"
const short XN_REPLY_PARENT_SKIP = 0x5853;    // the bytes "XS"
// The window a server grants unless set otherwise, and the largest a client
// takes (crefs; the server holds 4 bytes per cref of it per parent).
const int XN_DEFAULT_PARENT_FLOW_WINDOW = 65536;
const int XN_MAX_PARENT_FLOW_WINDOW = 1 << 20;
// The grant's parameters for `window`, and their reading: false, with *why,
// for a text that is not "window=N" with N in 1..XN_MAX_PARENT_FLOW_WINDOW.
std::string xn_parentFlowParameters(int window);
bool xn_readParentFlowParameters(std::string const& parameters, int* window, std::string* why);

struct xn_extensionOffer {
  std::string name;
  int version = 0;
};

struct xn_extensionGrant {
  std::string name;
  int version = 0;
  std::string parameters;  // what the extension's text says they are; often empty
};

enum xn_extensionRead {
  xn_extensionReadOk,
  xn_extensionReadBad,     // the bytes arrived but break the rules (*why)
  xn_extensionReadFailed,  // the stream failed first
};

// The whole offer, its code first; not flushed.
bool xn_writeExtensionOffer(ko_rawFile* stream, std::vector<xn_extensionOffer> const& offers);
// The offer after its code. Reads nothing past the first item that breaks a rule.
xn_extensionRead xn_readExtensionOffer(ko_rawFile* stream, std::vector<xn_extensionOffer>* offers, std::string* why);
// The OK answer with its grants; not flushed.
bool xn_writeExtensionGrants(ko_rawFile* stream, std::vector<xn_extensionGrant> const& grants);
// The grants after an XN_REPLY_OK status. At most `offered` of them are taken.
xn_extensionRead xn_readExtensionGrants(ko_rawFile* stream, int offered, std::vector<xn_extensionGrant>* grants,
                                        std::string* why);

// What runs on each new connection of xn_connectToService(server), after the
// kernel's handshake: the client side installs it when credentials are set
// for the process. It returns the stream to use (the one given, or a new one
// when it had to connect again) or null, having raised why and closed what
// it opened. Null (the default): nothing runs.
typedef ko_File* (*xn_connectStep)(ko_File* stream, ku_str const& server);
void xn_setConnectStep(xn_connectStep step);
xn_connectStep xn_currentConnectStep();
