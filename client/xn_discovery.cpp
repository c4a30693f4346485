#include "client/xn_discovery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/xn_streamFailure.h"
#include "protocol/xn_errorReply.h"
#include "protocol/xn_protocol.h"

namespace {

// The names of one listing, in all: far beyond any real server's.
constexpr size_t kMaxListingBytes = 4u << 20;

void failWith(xn_enumList* list, std::string const& why, ku_errKind kind) {
  list->status = xn_listFailed;
  list->enums.clear();
  list->failure = ku_str(why.c_str());
  list->failureKind = kind;
}

// The stream broke or refused an item: why, and its kind.
void failOnStream(xn_enumList* list, ko_File* stream, long timeoutUs, std::string const& before = std::string()) {
  failWith(list, before + xn_streamFailure(stream, timeoutUs, &list->streamError), xn_streamFailureKind(stream));
}

// Reads the reply; the stream's limit is already set.
void readReply(ko_File* stream, long timeoutUs, xn_enumList* list) {
  short status = 0;
  if (!stream->readInt(status)) return failOnStream(list, stream, timeoutUs);
  if (status == XN_REPLY_ERROR) {
    ku_str text;
    if (!xn_readStr(stream, text)) return failOnStream(list, stream, timeoutUs);
    ku_errKind kind = xn_errorReplyKind(text.str());
    if (kind == ku_errKind::unimplemented) {
      list->status = xn_listUnsupported;
      list->failure = text;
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
  if (n < 0 || n > XN_MAX_LISTED_ENUMS) {
    return failWith(list, "a protocol error: a listing of " + std::to_string(n) + " enumerators",
                    ku_errKind::protocol);
  }
  // Grown as the entries arrive, never on the count's word alone, and never
  // past a bound on the names' bytes in all.
  size_t held = 0;
  for (int i = 0; i < n; ++i) {
    xn_enumInfo info{ku_str(), -1};
    if (!xn_readStr(stream, info.name) || !stream->readInt(info.paramCount)) {
      return failOnStream(list, stream, timeoutUs);
    }
    held += static_cast<size_t>(info.name.length());
    if (held > kMaxListingBytes) {
      return failWith(list,
                      "a protocol error: a listing of more than " + std::to_string(kMaxListingBytes >> 20) + " MiB",
                      ku_errKind::protocol);
    }
    if (info.paramCount < -1) {
      return failWith(list,
                      "a protocol error: " + info.name.str() + " takes " + std::to_string(info.paramCount) +
                          " parameters",
                      ku_errKind::protocol);
    }
    list->enums.push_back(std::move(info));
  }
  list->status = xn_listListed;
}

}  // namespace

const xn_enumInfo* xn_enumList::find(ku_str const& name) const {
  for (auto const& e : enums) {
    if (e.name.str() == name.str()) return &e;
  }
  return nullptr;
}

xn_enumList xn_listServerEnums(ko_File* stream, long timeoutUs) {
  xn_enumList list;
  if (stream == nullptr) {
    list.failure = "no connection";
    return list;
  }
  long before = stream->requestLimit();
  stream->setRequestLimit(timeoutUs < 0 ? -1 : timeoutUs);
  if (!stream->writeInt(XN_CLIENT_LIST_ENUMS) || !stream->flush()) {
    failOnStream(&list, stream, timeoutUs, "the request could not be sent: ");
  } else {
    readReply(stream, timeoutUs, &list);
  }
  stream->setRequestLimit(before);
  return list;
}

int xn_declaredParamCount(xn_enumList const& list, ku_str const& name) {
  if (list.status != xn_listListed) return -1;
  const xn_enumInfo* e = list.find(name);
  return e == nullptr ? -1 : e->paramCount;
}
