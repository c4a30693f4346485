// TLS over OpenSSL: the contexts and the sessions beneath ko_File.
#include "kernel/ko_tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/ko_tlsSession.h"

// Wraps OpenSSL so that a connected socket can carry TLS without a call ever blocking. A context
// is built once per side from certificate files and then shared; each session takes an SSL from it
// and puts a custom BIO over the caller's descriptor. The BIO's callbacks do the socket I/O and
// record errno and the peer's first byte in a SocketBio, which handshake(), read() and write()
// consult when OpenSSL's own answer is too vague. A session is created as client or server,
// stepped through handshake() until kDone, then read and written, with the caller waiting on the
// socket after kWantRead or kWantWrite. The descriptor stays the caller's to close.
class ko_tlsContext {
 public:
  explicit ko_tlsContext(SSL_CTX* ctx, bool server, bool clientCert)
      : ctx_(ctx), server_(server), clientCert_(clientCert) {}
  // Drops only this object's reference: SSL_new takes its own on the SSL_CTX, so sessions still
  // open keep working after the context is gone.
  ~ko_tlsContext() { SSL_CTX_free(ctx_); }
  ko_tlsContext(const ko_tlsContext&) = delete;
  ko_tlsContext& operator=(const ko_tlsContext&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  bool server() const { return server_; }
  bool clientCert() const { return clientCert_; }

 private:
  SSL_CTX* ctx_;
  bool server_;
  bool clientCert_;
};

namespace {

// OpenSSL's error queue as one line (and emptied): the most recent reason.
std::string opensslError() {
  unsigned long last = 0;
  // ERR_get_error pops the oldest entry first, so the loop both empties the queue and ends on the
  // newest code.
  for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
  if (last == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  const char* reason = ERR_reason_error_string(last);
  // The reason string is null for codes OpenSSL has no text for; the formatted code in `text`
  // stands in then.
  return reason != nullptr ? reason : text;
}

// The socket beneath a session, read and written without blocking and
// without SIGPIPE; it notes the first byte the peer sent, to tell a peer that
// speaks no TLS from a broken one.
struct SocketBio {
  int fd;
  // -1 means nothing has arrived yet, which no real byte (0 to 255) can be mistaken for.
  int firstByte = -1;
  // The errno of the last failed send or recv. Success leaves it alone, so an old EAGAIN may
  // linger; an end of stream sets it to 0.
  int lastErrno = 0;
};

int bioWrite(BIO* bio, const char* data, int n) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t k = send(s->fd, data, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A short count is fine: OpenSSL calls again with the remainder.
    if (k >= 0) return static_cast<int>(k);
    if (errno == EINTR) continue;
    s->lastErrno = errno;
    // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE; without it a full
    // socket buffer would look like a fatal SSL_ERROR_SYSCALL.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bioRead(BIO* bio, char* data, int n) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t k = recv(s->fd, data, static_cast<size_t>(n), MSG_DONTWAIT);
    if (k > 0 && s->firstByte < 0) s->firstByte = static_cast<unsigned char>(data[0]);
    if (k >= 0) {
      // Clears an errno left by an earlier call, so that a close by the peer is not reported as
      // that older error.
      if (k == 0) s->lastErrno = 0;
      return static_cast<int>(k);
    }
    if (errno == EINTR) continue;
    s->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Writes leave at once: nothing to flush. Everything else is not ours.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// Runs when SSL_free releases the BIO. It frees the SocketBio but leaves the descriptor open.
int bioDestroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* socketMethod() {
  // Built once, on first use, and kept for the life of the process; initialization of a
  // function-local static is thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ko socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

SSL_CTX* newContext(bool server, std::string* why) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    *why = "cannot set up TLS: " + opensslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Nothing of a connection's state outlives it.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // Batches are long runs of records: take what the socket has in one read
  // rather than a header and a body each, into a buffer that holds several.
  SSL_CTX_set_read_ahead(ctx, 1);
  // A record carries at most 16384 bytes of payload, so these 65536 bytes take three full records
  // with their overhead in one recv.
  SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
  // AES-128-GCM first: as safe for this use, and the fastest where the CPU
  // has AES instructions; the peers agree on another where one lacks it.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
  return ctx;
}

bool readable(std::string const& path, const char* what, std::string* why);

// The certificate goes in before the key, so that OpenSSL can compare the two as the key is
// loaded. On failure the caller still owns and frees `ctx`.
bool loadOwnCertificate(SSL_CTX* ctx, std::string const& certFile, std::string const& keyFile, std::string* why) {
  if (!readable(certFile, "the certificate", why) || !readable(keyFile, "the key", why)) return false;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    *why = "cannot read the certificate " + certFile + ": " + opensslError();
    return false;
  }
  bool loaded = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  // A mismatch is already detected while loading the key, and gets its own message below. The
  // error is only peeked at, so that opensslError() can still report any other cause.
  if (!loaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    *why = "cannot read the key " + keyFile + ": " + opensslError();
    return false;
  }
  if (!loaded || SSL_CTX_check_private_key(ctx) != 1) {
    *why = "the key " + keyFile + " does not belong to the certificate " + certFile;
    ERR_clear_error();
    return false;
  }
  return true;
}

// OpenSSL names a missing file "system lib": the system's own words say more.
bool readable(std::string const& path, const char* what, std::string* why) {
  if (access(path.c_str(), R_OK) == 0) return true;
  *why = std::string("cannot read ") + what + " " + path + ": " + strerror(errno);
  return false;
}

bool isIpAddress(std::string const& name) {
  unsigned char addr[16];
  return inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// Why the peer's certificate was not accepted, in words for the user.
std::string verifyFailure(long result, std::string const& name, bool server) {
  std::string whose = server ? "the client's certificate" : "the server's certificate";
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return whose + " has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return whose + " is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return whose + " is not for " + name;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return whose + " is not signed by a trusted CA";
    default: return whose + " was refused: " + X509_verify_cert_error_string(result);
  }
}

}  // namespace

std::shared_ptr<ko_tlsContext> ko_tlsClientContext(ko_tlsClientOptions const& options, std::string* why) {
  SSL_CTX* ctx = newContext(false, why);
  if (ctx == nullptr) return nullptr;
  if (!options.caFile.empty() && !readable(options.caFile, "the CA file", why)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // A given CA file replaces the system's store rather than adding to it.
  bool loaded = options.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                       : SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) == 1;
  if (!loaded) {
    *why = options.caFile.empty() ? "cannot load the system's trusted CAs: " + opensslError()
                                  : "cannot read the CA file " + options.caFile + ": " + opensslError();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!options.certFile.empty() || !options.keyFile.empty()) {
    // One file without the other is refused here, rather than silently connecting with no client
    // certificate.
    if (options.certFile.empty() || options.keyFile.empty()) {
      *why = "a client certificate needs both its certificate and its key";
      SSL_CTX_free(ctx);
      return nullptr;
    }
    if (!loadOwnCertificate(ctx, options.certFile, options.keyFile, why)) {
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  // From here the context object owns `ctx`; each failing return above has to free it by hand.
  return std::make_shared<ko_tlsContext>(ctx, false, false);
}

std::shared_ptr<ko_tlsContext> ko_tlsServerContext(ko_tlsServerOptions const& options, std::string* why) {
  if (options.certFile.empty() || options.keyFile.empty()) {
    *why = "a TLS server needs both its certificate and its key";
    return nullptr;
  }
  SSL_CTX* ctx = newContext(true, why);
  if (ctx == nullptr) return nullptr;
  if (!loadOwnCertificate(ctx, options.certFile, options.keyFile, why)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  bool clientCert = !options.clientCaFile.empty();
  if (clientCert && !readable(options.clientCaFile, "the client CA file", why)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (clientCert) {
    // The file is used twice: its subject names are sent to clients as a hint for choosing a
    // certificate, and load_verify_locations makes its CAs the ones that are trusted.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.clientCaFile.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx, options.clientCaFile.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      *why = "cannot read the client CA file " + options.clientCaFile + ": " + opensslError();
      SSL_CTX_free(ctx);
      return nullptr;
    }
    // Takes ownership of `names`, which is why only the failure path above frees them.
    SSL_CTX_set_client_CA_list(ctx, names);
    // With SSL_VERIFY_PEER alone, a client that shows no certificate would still be let in.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return std::make_shared<ko_tlsContext>(ctx, true, clientCert);
}

bool ko_tlsRequiresClientCert(ko_tlsContext const& context) { return context.clientCert(); }

struct ko_tlsSession::State {
  SSL* ssl = nullptr;
  SocketBio* bio = nullptr;  // owned by the BIO, which the SSL owns
  bool server = false;
  // The name the client dialled, kept for error messages; empty on a server session.
  std::string name;
};

namespace {

ko_tlsSession::State* newState(ko_tlsContext const& context, int fd, std::string* why) {
  SSL* ssl = SSL_new(context.ctx());
  BIO* bio = ssl != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) {
    // SSL_free accepts null, so this serves both a failed SSL_new and a failed BIO_new.
    SSL_free(ssl);
    *why = "cannot set up TLS: " + opensslError();
    return nullptr;
  }
  auto* socket = new SocketBio{fd};
  BIO_set_data(bio, socket);
  // OpenSSL refuses to read or write through a BIO not marked initialized, so this follows once
  // its data is in place.
  BIO_set_init(bio, 1);
  // The SSL takes over the BIO. Passing the same one for both directions uses up a single
  // reference, so SSL_free alone releases the BIO and its SocketBio.
  SSL_set_bio(ssl, bio, bio);
  auto* state = new ko_tlsSession::State;
  state->ssl = ssl;
  state->bio = socket;
  state->server = context.server();
  return state;
}

}  // namespace

ko_tlsSession* ko_tlsSession::client(ko_tlsContext const& context, int fd, std::string const& name, std::string* why) {
  State* state = newState(context, fd, why);
  if (state == nullptr) return nullptr;
  state->name = name;
  bool named = true;
  if (isIpAddress(name)) {
    // An address is matched against the certificate's IP entries. It is not sent as a server name,
    // since that TLS extension carries DNS names only.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), name.c_str()) == 1;
  } else {
    // The name is checked against the certificate, and tells a server with
    // several names which one is meant.
    named = SSL_set1_host(state->ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(state->ssl, name.c_str()) == 1;
  }
  if (!named) {
    *why = "cannot verify the server's name " + name + ": " + opensslError();
    // No session exists yet whose destructor would clean up, so both parts are released here.
    SSL_free(state->ssl);
    delete state;
    return nullptr;
  }
  SSL_set_connect_state(state->ssl);
  return new ko_tlsSession(state);
}

ko_tlsSession* ko_tlsSession::server(ko_tlsContext const& context, int fd, std::string* why) {
  State* state = newState(context, fd, why);
  if (state == nullptr) return nullptr;
  SSL_set_accept_state(state->ssl);
  return new ko_tlsSession(state);
}

ko_tlsSession::~ko_tlsSession() {
  SSL_free(state_->ssl);
  delete state_;
}

ko_tlsSession::Step ko_tlsSession::handshake(std::string* why) {
  // SSL_get_error also looks at this thread's error queue, so an entry left by other work would
  // turn a mere wait into a failure. read() and write() clear it for the same reason.
  ERR_clear_error();
  int rc = SSL_do_handshake(state_->ssl);
  if (rc == 1) return kDone;
  int err = SSL_get_error(state_->ssl, rc);
  if (err == SSL_ERROR_WANT_READ) return kWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return kWantWrite;
  errno_ = EPROTO;
  int first = state_->bio->firstByte;
  std::string peer = state_->server ? "the client" : "the server";
  // Checked before the other causes, because OpenSSL's own error for this is obscure. A peer that
  // answers with "HTTP/1.1" has first byte 'H' (0x48) and ends here.
  if (first >= 0 && first != ko_kTlsHandshakeRecord && first != 0x15) {
    // A record of TLS begins with its type; anything else is another protocol.
    *why = peer + " does not speak TLS";
    if (!state_->server) *why += " (it answered in plain text)";
    ERR_clear_error();
    return kFailed;
  }
  // The result stays X509_V_OK when no certificate was examined, so failures of other kinds fall
  // through to the checks below.
  long verified = SSL_get_verify_result(state_->ssl);
  if (verified != X509_V_OK) {
    *why = verifyFailure(verified, state_->name, state_->server);
    ERR_clear_error();
    return kFailed;
  }
  if (err == SSL_ERROR_SYSCALL || (err == SSL_ERROR_SSL && ERR_peek_last_error() == 0) || first < 0) {
    // Replaces the EPROTO set above: ECONNRESET after a reset, 0 after an orderly close, in which
    // case the message gets no suffix.
    errno_ = state_->bio->lastErrno;
    *why = peer + " closed the connection in the TLS handshake";
    if (state_->bio->lastErrno != 0) *why += std::string(" (") + strerror(state_->bio->lastErrno) + ")";
    ERR_clear_error();
    return kFailed;
  }
  *why = "the TLS handshake failed: " + opensslError();
  return kFailed;
}

ko_tlsSession::Step ko_tlsSession::read(void* dst, size_t max, size_t* got) {
  ERR_clear_error();
  int rc = SSL_read_ex(state_->ssl, dst, max, got);
  if (rc == 1) return kDone;
  int err = SSL_get_error(state_->ssl, rc);
  if (err == SSL_ERROR_WANT_READ) return kWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return kWantWrite;
  ERR_clear_error();
  if (err == SSL_ERROR_ZERO_RETURN) {
    errno_ = 0;
    return kEnd;
  }
  // A peer that closes without close_notify ends the stream as a plain one would.
  int sys = state_->bio->lastErrno;
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
    // EAGAIN counts as no socket error, since it may be left from an earlier wait. So
    // SSL_ERROR_SYSCALL with 0 or EAGAIN is kEnd, SSL_ERROR_SSL with either is kFailed with
    // EPROTO, and ECONNRESET is kFailed with ECONNRESET.
    if (sys == 0 || sys == EAGAIN || sys == EWOULDBLOCK) {
      errno_ = err == SSL_ERROR_SSL ? EPROTO : 0;
      return errno_ == 0 ? kEnd : kFailed;
    }
    errno_ = sys;
    return kFailed;
  }
  errno_ = EPROTO;
  return kFailed;
}

ko_tlsSession::Step ko_tlsSession::write(const void* src, size_t n, size_t* put) {
  ERR_clear_error();
  // The context enables neither partial writes nor a moving buffer. kDone therefore means all `n`
  // bytes were taken, and after kWantRead or kWantWrite the caller must repeat the call with the
  // same `src` and `n`.
  int rc = SSL_write_ex(state_->ssl, src, n, put);
  if (rc == 1) return kDone;
  int err = SSL_get_error(state_->ssl, rc);
  if (err == SSL_ERROR_WANT_READ) return kWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return kWantWrite;
  ERR_clear_error();
  int sys = state_->bio->lastErrno;
  // A lingering EAGAIN says nothing about this failure, so it becomes EPROTO; a real socket error
  // such as EPIPE is passed on.
  errno_ = sys != 0 && sys != EAGAIN && sys != EWOULDBLOCK ? sys : EPROTO;
  return kFailed;
}

bool ko_tlsSession::hasPending() const {
  // Read ahead, TLS may hold whole records not yet decrypted: SSL_pending() would miss them.
  return SSL_has_pending(state_->ssl) == 1;
}

std::string ko_tlsSession::peerCommonName() const {
  X509* cert = SSL_get1_peer_certificate(state_->ssl);
  if (cert == nullptr) return std::string();
  char cn[256] = "";
  // Copies at most 255 bytes and returns the length copied, or -1 when the subject has no common
  // name, which yields an empty string.
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return n > 0 ? std::string(cn, static_cast<size_t>(n)) : std::string();
}

void ko_tlsSession::shutdown() {
  // OpenSSL treats a shutdown during the handshake as an error, hence the check. A single call
  // sends our close_notify without waiting for the peer's, and its result is ignored because the
  // stream is ending anyway.
  if (SSL_is_init_finished(state_->ssl)) SSL_shutdown(state_->ssl);
  ERR_clear_error();
}
