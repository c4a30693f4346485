/*
 * Sorts the text of an error reply into a kind by comparing it with the protocol's fixed texts and
 * openings.
 */
#include "protocol/xn_errorReply.h"

#include "protocol/xn_protocol.h"

namespace {

bool opensWith(std::string const& text, const char* opening, size_t length) {
  return text.compare(0, length, opening) == 0;
}

}  // namespace

ku_errKind xn_errorReplyKind(std::string const& text) {
  // This text itself begins with "Protocol error", so it has to be compared before that opening,
  // or it would come out as badRequest.
  if (text == XN_UNKNOWN_REQUEST_TEXT) return ku_errKind::unimplemented;
  if (opensWith(text, XN_PROTOCOL_ERROR_OPENING, sizeof XN_PROTOCOL_ERROR_OPENING - 1)) return ku_errKind::badRequest;
  if (text == XN_AUTH_REQUIRED_TEXT || opensWith(text, XN_AUTH_FAILED_OPENING, sizeof XN_AUTH_FAILED_OPENING - 1)) {
    return ku_errKind::unauthenticated;
  }
  return ku_errKind::failed;
}
