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
extern const char XN_EXTENSION_LIST[];   // "list" v1: XN_CLIENT_LIST_ENUMS
extern const char XN_EXTENSION_SCRAM[];  // "scram-sha-256" v1: XN_CLIENT_AUTHENTICATE
// "packed" v1: batch replies carry their columns as blocks (protocol/xn_crefCodec.h).
extern const char XN_EXTENSION_PACKED[];
const int XN_PACKED_VERSION = 1;
// The bit of ko_File::agreedFeatures() that says "packed" was granted on
// the connection: its batch replies are packed.
const unsigned XN_AGREED_PACKED = 1u << 0;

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
xn_extensionRead xn_readExtensionOffer(ko_rawFile* stream, std::vector<xn_extensionOffer>* offers,
                                       std::string* why);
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
