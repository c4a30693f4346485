/*
 * Turns a failed stream's flags and last error into a line for the user and an error kind; the two
 * functions branch separately, so their cases must stay in step.
 */
#include "client/xn_streamFailure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string xn_streamFailure(ko_File* stream, long timeoutUs, int* error) {
  // The stream itself is fine: the item was refused (a string past its limit).
  if (!stream->readFailed() && !stream->writeFailed()) return "a protocol error: a text longer than allowed";
  int e = stream->lastError();
  // Not reached for a refused item, which leaves *error as the caller set it.
  if (error != nullptr) *error = e;
  if (e == 0) return "the server closed the connection";
  // A limit of 2500000 reads "2.5 s"; a negative one falls through to strerror's text.
  if (e == ETIMEDOUT && timeoutUs >= 0) {
    char text[64];
    std::snprintf(text, sizeof text, "no answer within %g s", static_cast<double>(timeoutUs) / 1e6);
    return text;
  }
  if (e == ECANCELED) return "interrupted";
  return std::string("the connection broke: ") + std::strerror(e);
}

ku_errKind xn_streamFailureKind(ko_File* stream) {
  if (!stream->readFailed() && !stream->writeFailed()) return ku_errKind::protocol;
  switch (stream->lastError()) {
    case ETIMEDOUT: return ku_errKind::timeout;
    case ECANCELED: return ku_errKind::failed;
    // Error 0, the closed connection, lands here too.
    default: return ku_errKind::disconnected;
  }
}
