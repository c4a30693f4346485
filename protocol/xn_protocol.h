// The enumeration protocol: codes, statuses, the stream items, and the service name.
//
// Items: short (2 bytes) and int (4 bytes), big-endian; a string is an int
// length n then n bytes, the empty text the int -1 alone; a cref list is an
// int count n then n ints; an index array is n ints with no count.
#pragma once

#include "kernel/ko_File.h"
#include "kernel/ko_rawFile.h"
#include "kernel/ku_str.h"

// Requests (client to server), each opening with its code as a short.
const short XN_CLIENT_CREATE_ENUM = 0;         // name, hasParent, parameters, magic
const short XN_CLIENT_REQUEST_CREFS = 1;       // slot, wanted
const short XN_CLIENT_PARENT_CREFS = 2;        // slot, n, n crefs (answer to a parent request)
const short XN_CLIENT_SKIP_TO_CREF = 3;        // slot, target
const short XN_CLIENT_IS_BROWSE = 4;           // slot
const short XN_CLIENT_DESTROY_ENUM = 5;        // slot
const short XN_CLIENT_REQUEST_HINT_CREFS = 6;  // slot, wanted
// An extension (docs/protocol.md): the enumerators a server offers. No fields;
// the reply is XN_REPLY_OK, an int count n, then n entries of the name
// (string) and the parameter count (int; -1: not declared), by name. A server
// without the extension answers "Protocol error: unknown request" and closes.
// The code is far from the others, where no request of the protocol will land.
const short XN_CLIENT_LIST_ENUMS = 0x584C;  // (none); the bytes "XL"
// The extension mechanism (protocol/xn_extensions.h): the client offers the
// extensions it speaks, the server answers with those it grants.
const short XN_CLIENT_EXTENSIONS = 0x5845;  // n, n x (name, version); the bytes "XE"
// One message of an authentication exchange an extension granted (for
// "scram-sha-256" v1, a SCRAM message); answered XN_REPLY_OK and the next
// message, or an error reply that ends the connection.
const short XN_CLIENT_AUTHENTICATE = 0x5841;  // message (string); the bytes "XA"

// Replies (server to client), each opening with its status as a short.
const short XN_REPLY_ERROR = 0;         // message string
const short XN_REPLY_OK = 1;            // payload of the request
const short XN_REPLY_PARENT_CREFS = 2;  // wanted

// The text of the error reply to a request code a server does not know; a
// client that sent XN_CLIENT_LIST_ENUMS or XN_CLIENT_EXTENSIONS and gets it
// knows that the server has no such extension (rather than that the request
// failed).
const char XN_UNKNOWN_REQUEST_TEXT[] = "Protocol error: unknown request";

// The error reply of a server that admits users only, to any request but
// XN_CLIENT_EXTENSIONS and XN_CLIENT_AUTHENTICATE before an authentication
// succeeded; the connection then ends.
const char XN_AUTH_REQUIRED_TEXT[] = "authentication required: this server admits users only (see --user)";

// Closes every create request.
const int XN_CLIENT_INFO_MAGIC = 0x584E4531;

// The most crefs a server puts in one batch, whatever the request asks for.
// A shorter batch than asked does not end a walk (only an empty one does), so
// a huge wanted count costs the server one bounded batch at a time.
const int XN_MAX_BATCH_CREFS = 1 << 16;

// The most entries a client accepts in the reply to XN_CLIENT_LIST_ENUMS.
const int XN_MAX_LISTED_ENUMS = 1 << 16;
// What a client accepts of one entry of a version-2 listing: parameter names
// of 1 to XN_MAX_PARAM_NAME bytes, at most XN_MAX_SIGNATURE_PARAMS of them,
// and a description of at most XN_MAX_ENUM_DESCRIPTION bytes.
const int XN_MAX_PARAM_NAME = 64;
const int XN_MAX_SIGNATURE_PARAMS = 64;
const int XN_MAX_ENUM_DESCRIPTION = 256;
// The shapes of a version-2 listing's entry.
const int XN_SHAPE_UNDECLARED = -1;
const int XN_SHAPE_FIXED = 0;
const int XN_SHAPE_COUNTED = 1;

// The longest string a reader accepts; a longer declared length fails the read.
const int XN_MAX_STRING_LENGTH = 1 << 20;

bool xn_writeStr(ko_rawFile* stream, ku_str const& text);
// A negative length gives the empty text.
bool xn_readStr(ko_rawFile* stream, ku_str& text);
bool xn_writeInts(ko_rawFile* stream, const int* values, int n);
bool xn_writeCountedInts(ko_rawFile* stream, const int* values, int n);
bool xn_readInts(ko_rawFile* stream, int* values, int n);
// Reads and drops n ints, a bounded piece at a time (nothing for n <= 0):
// the rest of a message that is refused, so that the stream stays in step.
bool xn_discardInts(ko_rawFile* stream, long long n);

// The naming constants: "qorD-", "XnEnumerator", "4".
extern const ku_str xn_servicePrefix;
extern const ku_str xn_funcName;
extern const ku_str xn_funcVersion;

// "qorD-<major>.<minor>" from the kernel's version numbers, at every call.
ku_str xn_findServiceName();
// A connection to the enumeration service on `server`, or null (the kernel raised why).
ko_File* xn_connectToService(ku_str const& server);
