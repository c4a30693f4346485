// The TLS handshake of an accepted connection, a step at a time as its bytes
// come, in the loop like the service handshake that follows it.
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "kernel/ko_log.h"
#include "kernel/ko_loopState.h"
#include "kernel/ko_tls.h"

namespace ko_loop {

bool Loop::stepTls(Connection* c) {
  if (!c->stream->isTls()) {
    // A TLS connection opens with a handshake record: anything else is told, in plain text.
    unsigned char first = 0;
    ssize_t k = recv(c->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      arm(c);
      return false;
    }
    if (k <= 0) {
      finish(c, "peer left");
      return false;
    }
    if (first != ko_kTlsHandshakeRecord) {
      refuseHere(c, "this server speaks only TLS: connect with TLS (tls://HOST:PORT, or xnwalk --tls)");
      return false;
    }
  }
  std::string why;
  int stepped = c->stream->stepTlsServer(tls_, &why);
  if (stepped == 0) {
    arm(c, c->stream->tlsWantsWrite());
    return false;
  }
  if (stepped < 0) {
    ko_logAbout(ko_logInfo, c->log.id, c->log.peer, "tlsRefused", {ko_field("reason", why)});
    finish(c, "tls handshake");
    return false;
  }
  c->tlsDone = true;
  return true;
}

}  // namespace ko_loop
