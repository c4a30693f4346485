/*
 * Asks a server over an open stream which enumerators it offers and reads the reply into a
 * catalog. The plain listing sends its request at once and reads names and parameter counts; the
 * describing one first negotiates the listing's version, and version 2 adds a shape, parameter
 * names and a description to each entry. Both share one request and one reader. Failures found
 * here come back in the result's status, text and kind, so a caller checks the status before using
 * the entries.
 */
#include "client/xn_discovery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/xn_auth.h"
#include "client/xn_streamFailure.h"
#include "kernel/ko_text.h"
#include "protocol/xn_errorReply.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_protocol.h"

namespace {

// The texts of one listing, in all: far beyond any real server's.
constexpr size_t kMaxListingBytes = 4u << 20;

// Entries read before the failure are dropped, so a failed listing never looks like a short one.
// streamError is left as it is, since failOnStream fills it before this runs.
void failWith(xn_enumCatalog* list, std::string const& why, ku_errKind kind = ku_errKind::protocol) {
  list->status = xn_listFailed;
  list->enums.clear();
  list->failure = why;
  list->failureKind = kind;
}

// The stream broke or refused an item: why, and its kind.
void failOnStream(xn_enumCatalog* list, ko_File* stream, long timeoutUs, std::string const& before = std::string()) {
  failWith(list, before + xn_streamFailure(stream, timeoutUs, &list->streamError), xn_streamFailureKind(stream));
}

// One text of an entry of version 2 within `limit` bytes; false with the
// failure set.
bool readEntryText(ko_File* stream, long timeoutUs, std::string* text, int limit, const char* what,
                   std::string const& who, xn_enumCatalog* list) {
  int length = 0;
  switch (ko_readText(stream, text, limit, &length)) {
    case ko_textOk: return true;
    case ko_textTooLong:
      failWith(list, std::string("a protocol error: ") + what + " of " + std::to_string(length) + " bytes (at most " +
                         std::to_string(limit) + ") for " + who);
      return false;
    case ko_textNegative:
      failWith(list, std::string("a protocol error: ") + what + " of length " + std::to_string(length) + " for " + who);
      return false;
    // Whatever is neither a good text nor a bad length is put down to the stream, which supplies
    // the reason.
    default: failOnStream(list, stream, timeoutUs); return false;
  }
}

// What version 2 adds to an entry: the shape, the parameter names, the
// description. False with the failure set.
bool readSignature(ko_File* stream, long timeoutUs, xn_enumEntry* e, xn_enumCatalog* list) {
  int names = 0;
  if (!stream->readInt(e->shape) || !stream->readInt(names)) {
    failWith(list, xn_streamFailure(stream, timeoutUs, &list->streamError));
    return false;
  }
  // The entry's name and paramCount must already be read: the name goes into the messages, the
  // count into the check of the names below.
  std::string const& who = e->name;
  if (e->shape != XN_SHAPE_UNDECLARED && e->shape != XN_SHAPE_FIXED && e->shape != XN_SHAPE_COUNTED) {
    failWith(list, "a protocol error: the shape " + std::to_string(e->shape) + " for " + who);
    return false;
  }
  // Checked before the loop, so a negative or oversized count is refused before any name is read.
  if (names < 0 || names > XN_MAX_SIGNATURE_PARAMS) {
    failWith(list, "a protocol error: " + std::to_string(names) + " parameter names (at most " +
                       std::to_string(XN_MAX_SIGNATURE_PARAMS) + ") for " + who);
    return false;
  }
  // A fixed shape names each parameter, so a paramCount of 3 needs exactly 3 names and a
  // paramCount of -1 can never fit. A counted shape needs two names and a paramCount of -1; an
  // undeclared one has no names.
  bool fits = e->shape == XN_SHAPE_FIXED     ? names == e->paramCount
              : e->shape == XN_SHAPE_COUNTED ? names == 2 && e->paramCount == -1
                                             : names == 0;
  if (!fits) {
    failWith(list, "a protocol error: " + std::to_string(names) + " parameter names for " + who + " of shape " +
                       std::to_string(e->shape) + " and count " + std::to_string(e->paramCount));
    return false;
  }
  for (int i = 0; i < names; ++i) {
    std::string name;
    if (!readEntryText(stream, timeoutUs, &name, XN_MAX_PARAM_NAME, "a parameter name", who, list)) return false;
    if (name.empty()) {
      failWith(list, "a protocol error: an empty parameter name for " + who);
      return false;
    }
    e->params.push_back(std::move(name));
  }
  return readEntryText(stream, timeoutUs, &e->description, XN_MAX_ENUM_DESCRIPTION, "a description", who, list);
}

// Reads the reply to XN_CLIENT_LIST_ENUMS in `version`; the stream's limit is already set.
void readReply(ko_File* stream, long timeoutUs, int version, xn_enumCatalog* list) {
  short status = 0;
  if (!stream->readInt(status)) return failOnStream(list, stream, timeoutUs);
  if (status == XN_REPLY_ERROR) {
    ku_str text;
    if (!xn_readStr(stream, text)) return failOnStream(list, stream, timeoutUs);
    ku_errKind kind = xn_errorReplyKind(text.str());
    // A server that does not implement the request gets a status of its own and its text
    // unprefixed, so callers can tell it from a refusal or a broken reply.
    if (kind == ku_errKind::unimplemented) {
      list->status = xn_listUnsupported;
      list->failure = text.str();
      list->failureKind = kind;
      return;
    }
    return failWith(list, "the server refused the listing: " + text.str(), kind);
  }
  if (status != XN_REPLY_OK) {
    return failWith(list, "a protocol error: the status " + std::to_string(status) + " in reply to the listing",
                    ku_errKind::protocol);
  }
  int n = 0;
  if (!stream->readInt(n)) return failOnStream(list, stream, timeoutUs);
  // Zero is a valid count and ends as a successful, empty listing.
  if (n < 0 || n > XN_MAX_LISTED_ENUMS) {
    return failWith(list, "a protocol error: a listing of " + std::to_string(n) + " enumerators", ku_errKind::protocol);
  }
  // Grown as the entries arrive, never on the count's word alone, and never
  // past a bound on the texts' bytes in all.
  size_t held = 0;
  for (int i = 0; i < n; ++i) {
    xn_enumEntry e;
    ku_str name;
    if (!xn_readStr(stream, name) || !stream->readInt(e.paramCount)) {
      return failOnStream(list, stream, timeoutUs);
    }
    e.name = name.str();
    // -1 is let through as a count that is not fixed, the one a counted shape must carry; anything
    // lower is refused.
    if (e.paramCount < -1) {
      return failWith(list, "a protocol error: " + e.name + " takes " + std::to_string(e.paramCount) + " parameters");
    }
    // A version 1 entry ends after its count, so reading a signature there would consume the bytes
    // of the next entry.
    if (version >= 2 && !readSignature(stream, timeoutUs, &e, list)) return;
    held += e.name.size() + e.description.size();
    for (std::string const& p : e.params) held += p.size();
    // Tested after each whole entry and before it is stored. Exactly 4194304 bytes still pass; one
    // more fails, and the shift by 20 turns the limit into the 4 of the message.
    if (held > kMaxListingBytes) {
      return failWith(list,
                      "a protocol error: a listing of more than " + std::to_string(kMaxListingBytes >> 20) + " MiB",
                      ku_errKind::protocol);
    }
    list->enums.push_back(std::move(e));
  }
  list->version = version;
  // Set only once every entry has been read and checked.
  list->status = xn_listListed;
}

// Sends the request and reads its reply under a time limit of its own. Both branches run on to the
// end, so the stream gets its former limit back on failure as well; any negative timeoutUs is
// passed on as -1.
xn_enumCatalog listIn(ko_File* stream, long timeoutUs, int version) {
  xn_enumCatalog list;
  long before = stream->requestLimit();
  stream->setRequestLimit(timeoutUs < 0 ? -1 : timeoutUs);
  if (!stream->writeInt(XN_CLIENT_LIST_ENUMS) || !stream->flush()) {
    failOnStream(&list, stream, timeoutUs, "the request could not be sent: ");
  } else {
    readReply(stream, timeoutUs, version, &list);
  }
  stream->setRequestLimit(before);
  return list;
}

}  // namespace

// The first entry wins if a name is listed twice. The pointer refers into enums, so it lasts only
// as long as the list is alive and unchanged.
const xn_enumInfo* xn_enumList::find(ku_str const& name) const {
  for (auto const& e : enums) {
    if (e.name.str() == name.str()) return &e;
  }
  return nullptr;
}

const xn_enumEntry* xn_enumCatalog::find(std::string const& name) const {
  for (auto const& e : enums) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

xn_enumList xn_listServerEnums(ko_File* stream, long timeoutUs) {
  xn_enumList list;
  if (stream == nullptr) {
    list.failure = "no connection";
    return list;
  }
  // Version 1 needs no negotiation, so the request is the first thing sent here.
  xn_enumCatalog read = listIn(stream, timeoutUs, 1);
  list.status = read.status;
  list.failure = ku_str(read.failure.c_str());
  list.streamError = read.streamError;
  list.failureKind = read.failureKind;
  for (auto const& e : read.enums) list.enums.push_back(xn_enumInfo{ku_str(e.name.c_str()), e.paramCount});
  return list;
}

xn_enumCatalog xn_describeServerEnums(ko_File* stream, long timeoutUs) {
  xn_enumCatalog list;
  if (stream == nullptr) {
    list.failure = "no connection";
    return list;
  }
  // Offers version 2 ahead of version 1. Without a grant no listing request is sent, and an
  // unsupported negotiation is reported apart from a failed one.
  xn_extensionAnswer answer =
      xn_negotiateExtensions(stream, {{XN_EXTENSION_LIST, 2}, {XN_EXTENSION_LIST, 1}}, timeoutUs);
  if (answer.status == xn_negotiateUnsupported) {
    list.status = xn_listNoExtensions;
    list.failure = answer.failure;
    return list;
  }
  if (answer.status != xn_negotiateGranted) {
    list.failure = answer.failure;
    list.failureKind = answer.failureKind;
    list.streamError = answer.streamError;
    return list;
  }
  const xn_extensionGrant* grant = answer.find(XN_EXTENSION_LIST);
  // The granted version decides how the reply is parsed; with no grant found for the listing, the
  // shorter version 1 form is read.
  return listIn(stream, timeoutUs, grant != nullptr ? grant->version : 1);
}

// -1 has three sources: the listing did not succeed, the name is not in it, or the entry itself
// carries -1. A caller that must tell them apart has to look at the status and at find().
int xn_declaredParamCount(xn_enumList const& list, ku_str const& name) {
  if (list.status != xn_listListed) return -1;
  const xn_enumInfo* e = list.find(name);
  return e == nullptr ? -1 : e->paramCount;
}
