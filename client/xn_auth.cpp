/*
 * Opens connections to a named service, agrees on protocol extensions with the server and proves a
 * user's identity over SCRAM. A stream goes from connectPlain to authenticateOn, which sends one
 * offer, marks the stream when packed batches are granted, and runs the two-round exchange if that
 * extension was granted too. Connections opened by the kernel take the same path through
 * defaultStep, using process-wide credentials and the compression flag. The negotiating and
 * authenticating functions report failure in a result struct, and authenticateOn turns that into a
 * raised error and a null stream.
 */
#include "client/xn_auth.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/xn_streamFailure.h"
#include "kernel/ko_scram.h"
#include "kernel/ko_service.h"
#include "kernel/ko_text.h"
#include "protocol/xn_errorReply.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"

namespace {

const ku_str kTagAuthError("xnAuthError");

// Runs during static initialisation. kTagAuthError must stay defined above, since initialisers in
// one source file run in order of definition.
bool registerTemplates() {
  ku_setTagTemplate(kTagAuthError, "%s");
  return true;
}
[[maybe_unused]] const bool templatesRegistered = registerTemplates();

// The stream's request limit for the length of one call.
class LimitScope {
 public:
  // Saves the old limit before replacing it. Negative timeouts become -1, so -5 is set as -1,
  // while 0 goes through unchanged.
  LimitScope(ko_File* stream, long timeoutUs) : stream_(stream), before_(stream->requestLimit()) {
    stream->setRequestLimit(timeoutUs < 0 ? -1 : timeoutUs);
  }
  // Touches the stream, so the stream must outlive the scope; authenticateOn deletes it after the
  // functions holding a scope have returned.
  ~LimitScope() { stream_->setRequestLimit(before_); }

 private:
  ko_File* stream_;
  long before_;
};

// The process's default credentials; credentialsLock guards them.
std::mutex credentialsLock;
xn_credentials& defaultCredentials() {
  static xn_credentials* c = new xn_credentials;  // never destroyed: a late connect still finds it
  return *c;
}

// With a context of the caller's own, the connection runs TLS through it;
// without one, as the process's setting and the address say.
ko_File* connectPlain(ku_str const& server, std::shared_ptr<ko_tlsContext> const* tls = nullptr) {
  // The test is on the outer pointer: a caller passing an empty shared_ptr still lands here.
  if (tls != nullptr) return ko_connectToService(server, xn_findServiceName(), xn_funcName, xn_funcVersion, *tls);
  return ko_connectToService(server, xn_findServiceName(), xn_funcName, xn_funcVersion);
}

// Packed batches are offered unless the process turned them off.
std::atomic<bool> compression{true};

// Negotiates on a connection the kernel opened, and authenticates it; see
// xn_connectToService. One offer carries every extension wanted: "packed"
// when `compress`, "scram-sha-256" for a user.
ko_File* authenticateOn(ko_File* stream, ku_str const& server, xn_credentials const& who, bool compress,
                        std::shared_ptr<ko_tlsContext> const* tls = nullptr) {
  // Takes ownership of the stream. The caller gets back the same stream, a fresh one, or null
  // after an error was raised, and must not use the pointer it passed in.
  std::vector<xn_extensionOffer> offers;
  if (compress) offers.push_back({XN_EXTENSION_PACKED, XN_PACKED_VERSION});
  if (!who.user.empty()) offers.push_back({XN_EXTENSION_SCRAM, 1});
  // With no user and no compression nothing is sent, and the stream goes back untouched.
  if (offers.empty()) return stream;
  xn_extensionAnswer answer = xn_negotiateExtensions(stream, offers, who.timeoutUs);
  if (answer.status == xn_negotiateUnsupported) {
    // A server of the protocol alone: it packs nothing, admits everyone,
    // and has closed.
    delete stream;
    // The same tls pointer goes along, so the second connection uses the caller's context as the
    // first did.
    return connectPlain(server, tls);
  }
  if (answer.status == xn_negotiateFailed) {
    delete stream;
    std::string text = "cannot agree on extensions with " + server.str() + ": " + answer.failure;
    if (who.user.empty()) {
      // Without a user this is a protocol matter, and the text gets a leading ": "; with one it is
      // raised under the authentication tag.
      xn_err.ku_raiseErr(xn_tagProtocolError, answer.failureKind) << ku_str((": " + text).c_str());
    } else {
      xn_err.ku_raiseErr(kTagAuthError, answer.failureKind) << ku_str(text.c_str());
    }
    return nullptr;
  }
  if (answer.find(XN_EXTENSION_PACKED) != nullptr)
    stream->setAgreedFeatures(stream->agreedFeatures() | XN_AGREED_PACKED);
  if (answer.find(XN_EXTENSION_SCRAM) == nullptr) return stream;
  xn_authResult result = xn_authenticate(stream, who);
  if (result.status == xn_authOk) return stream;
  delete stream;
  std::string text = result.status == xn_authRefused
                         ? xn_authFailedText(who.user, server.str())
                         : "authentication with " + server.str() + " failed: " + result.failure;
  xn_err.ku_raiseErr(kTagAuthError, result.status == xn_authRefused ? ku_errKind::unauthenticated : result.failureKind)
      << ku_str(text.c_str());
  return nullptr;
}

ko_File* defaultStep(ko_File* stream, ku_str const& server) {
  xn_credentials who;
  {
    // Copies under the lock and releases it before any network traffic, so a slow server does not
    // hold up xn_setCredentials.
    std::lock_guard<std::mutex> guard(credentialsLock);
    who = defaultCredentials();
  }
  return authenticateOn(stream, server, who, compression.load(std::memory_order_relaxed));
}

// Every connection negotiates (packed batches by default), so the step is
// always in place.
[[maybe_unused]] const bool stepInstalled = (xn_setConnectStep(defaultStep), true);

// Reads the status. True for XN_REPLY_OK; else *failure says why and *kind
// what kind of failure it is (for an error reply, what its text says).
bool readStatus(ko_File* stream, long timeoutUs, short* status, std::string* failure, ku_errKind* kind,
                int* streamError) {
  // On an error reply *status stays XN_REPLY_ERROR, which lets callers tell a refusal by the
  // server from a broken stream.
  if (!stream->readInt(*status)) {
    *failure = xn_streamFailure(stream, timeoutUs, streamError);
    *kind = xn_streamFailureKind(stream);
    return false;
  }
  if (*status == XN_REPLY_ERROR) {
    ku_str text;
    if (!xn_readStr(stream, text)) {
      *failure = xn_streamFailure(stream, timeoutUs, streamError);
      *kind = xn_streamFailureKind(stream);
      return false;
    }
    *failure = text.empty() ? std::string("the server refused without saying why") : text.str();
    *kind = xn_errorReplyKind(text.str());
    return false;
  }
  if (*status != XN_REPLY_OK) {
    *failure = "a protocol error: the status " + std::to_string(*status);
    *kind = ku_errKind::protocol;
    return false;
  }
  return true;
}

}  // namespace

const xn_extensionGrant* xn_extensionAnswer::find(std::string const& name) const {
  // The pointer leads into grants and is valid until that vector changes.
  for (auto const& g : grants)
    if (g.name == name) return &g;
  return nullptr;
}

// Sets the granted status last, after checking each grant against the offers. Fewer grants than
// offers, even none, is still success, so callers look up what they need with find.
xn_extensionAnswer xn_negotiateExtensions(ko_File* stream, std::vector<xn_extensionOffer> const& offers,
                                          long timeoutUs) {
  xn_extensionAnswer answer;
  if (stream == nullptr) {
    answer.failure = "no connection";
    return answer;
  }
  LimitScope limit(stream, timeoutUs);
  if (!xn_writeExtensionOffer(stream, offers) || !stream->flush()) {
    answer.failure = "the offer could not be sent: " + xn_streamFailure(stream, timeoutUs, &answer.streamError);
    answer.failureKind = xn_streamFailureKind(stream);
    return answer;
  }
  short status = 0;
  if (!readStatus(stream, timeoutUs, &status, &answer.failure, &answer.failureKind, &answer.streamError)) {
    // An error reply of this kind means the server does not know the request, which authenticateOn
    // answers by connecting again without an offer.
    if (status == XN_REPLY_ERROR && answer.failureKind == ku_errKind::unimplemented) {
      answer.status = xn_negotiateUnsupported;
    }
    return answer;
  }
  std::string why;
  switch (xn_readExtensionGrants(stream, static_cast<int>(offers.size()), &answer.grants, &why)) {
    case xn_extensionReadOk: break;
    case xn_extensionReadBad:
      // Drops grants read before the failure, so a failed answer carries none.
      answer.grants.clear();
      answer.failure = "a protocol error: " + why;
      answer.failureKind = ku_errKind::protocol;
      return answer;
    default:
      answer.grants.clear();
      answer.failure = xn_streamFailure(stream, timeoutUs, &answer.streamError);
      answer.failureKind = xn_streamFailureKind(stream);
      return answer;
  }
  for (size_t i = 0; i < answer.grants.size(); ++i) {
    xn_extensionGrant const& g = answer.grants[i];
    // Compares with earlier grants: for packed, scram-sha-256, packed, the match comes at i = 2, j
    // = 0.
    for (size_t j = 0; j < i; ++j) {
      if (answer.grants[j].name == g.name) {
        // The text is built before grants is cleared, because g refers to an element of it.
        answer.failure = "a protocol error: the server granted " + g.name + " twice";
        answer.failureKind = ku_errKind::protocol;
        answer.grants.clear();
        return answer;
      }
    }
    bool offered = false;
    // Name and version must both match: scram-sha-256 v2 is rejected when v1 was offered.
    for (auto const& o : offers) offered = offered || (o.name == g.name && o.version == g.version);
    if (!offered) {
      answer.failure = "a protocol error: the server granted " + g.name + " v" + std::to_string(g.version) +
                       ", which was not offered";
      answer.failureKind = ku_errKind::protocol;
      answer.grants.clear();
      return answer;
    }
  }
  answer.status = xn_negotiateGranted;
  return answer;
}

xn_authResult xn_authenticate(ko_File* stream, xn_credentials const& credentials) {
  xn_authResult result;
  ko_scramClient scram(credentials.password, credentials.clientNonce);
  // An empty message signals failure; nothing has been sent by then.
  std::string message = scram.start(credentials.user);
  if (message.empty()) {
    result.failure = "the user name: " + scram.error();
    return result;
  }
  LimitScope limit(stream, credentials.timeoutUs);
  // Two rounds: client-first for server-first, client-final for server-final.
  for (int round = 0; round < 2; ++round) {
    // The command number precedes the message in both rounds, and the flush must come before
    // waiting for the status.
    stream->writeInt(XN_CLIENT_AUTHENTICATE);
    ko_writeText(stream, message);
    if (!stream->flush()) {
      result.failure = xn_streamFailure(stream, credentials.timeoutUs, nullptr);
      result.failureKind = xn_streamFailureKind(stream);
      return result;
    }
    short status = 0;
    if (!readStatus(stream, credentials.timeoutUs, &status, &result.failure, &result.failureKind, nullptr)) {
      // The server's refusal, the same for a wrong password and an unknown name.
      if (status == XN_REPLY_ERROR && result.failureKind == ku_errKind::unauthenticated) {
        result.status = xn_authRefused;
      }
      return result;
    }
    std::string answer;
    if (ko_readText(stream, &answer, static_cast<int>(KO_SCRAM_MAX_MESSAGE)) != ko_textOk) {
      result.failure = xn_streamFailure(stream, credentials.timeoutUs, nullptr);
      result.failureKind = xn_streamFailureKind(stream);
      return result;
    }
    if (round == 0) {
      // Overwrites message with the client's final message, which the second round sends.
      if (!scram.onServerFirst(answer, &message)) {
        result.failure = "the server's first message: " + scram.error();
        result.failureKind = ku_errKind::protocol;
        return result;
      }
    } else if (!scram.onServerFinal(answer)) {
      // An OK status is not enough: the server's final message must verify too. The status is not
      // xn_authRefused here, so authenticateOn reports this text rather than the refusal wording.
      result.failure = "the server did not prove it knows the user (" + scram.error() + ")";
      result.failureKind = ku_errKind::unauthenticated;
      return result;
    }
  }
  result.status = xn_authOk;
  return result;
}

ko_File* xn_connectToService(ku_str const& server, xn_credentials const& credentials) {
  return xn_connectToService(server, credentials, compression.load(std::memory_order_relaxed));
}

ko_File* xn_connectToService(ku_str const& server, xn_credentials const& credentials, bool compress) {
  ko_File* stream = connectPlain(server);
  return stream == nullptr ? nullptr : authenticateOn(stream, server, credentials, compress);
}

ko_File* xn_connectToService(ku_str const& server, xn_credentials const& credentials, bool compress,
                             std::shared_ptr<ko_tlsContext> const& tls) {
  ko_File* stream = connectPlain(server, &tls);
  return stream == nullptr ? nullptr : authenticateOn(stream, server, credentials, compress, &tls);
}

// Relaxed order suffices because the flag guards no other data. Connections already negotiated
// keep what they agreed.
void xn_setCompression(bool on) { compression.store(on, std::memory_order_relaxed); }

bool xn_compression() { return compression.load(std::memory_order_relaxed); }

void xn_setCredentials(std::string const& user, std::string const& password) {
  {
    // Both fields change under one lock, so defaultStep cannot copy a new user with an old
    // password. An empty user stops it offering authentication.
    std::lock_guard<std::mutex> guard(credentialsLock);
    defaultCredentials().user = user;
    defaultCredentials().password = password;
  }
  xn_setConnectStep(defaultStep);
}

std::string xn_authFailedText(std::string const& user, std::string const& server) {
  return "authentication failed for user '" + user + "' at " + server;
}
