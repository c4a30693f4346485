#include "server/xn_connect.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "kernel/kj_errorFlag.h"
#include "kernel/ko_log.h"
#include "kernel/ko_text.h"
#include "kernel/ku_exceptionText.h"
#include "protocol/xn_errorReply.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_metrics.h"
#include "server/xn_remoteParentEnum.h"
#include "server/xn_service.h"

namespace {

// Sends whatever xn_errText holds at this moment, so the caller must set the text first. Write
// results are ignored.
void writeErrorReply(ko_rawFile* stream) {
  stream->writeInt(XN_REPLY_ERROR);
  xn_writeStr(stream, xn_errText);
  stream->flush();
}

// The parent exchanges of a new request start small again.
void startParentRequest(xn_enumController* controller) {
  // The cast relies on xn_createEnum, which makes the proxy as an xn_remoteParentEnum; it is null
  // when the client declared no parent.
  if (controller->parentProxy != nullptr) static_cast<xn_remoteParentEnum*>(controller->parentProxy)->xn_startRequest();
}

// A flowing parent's consumed crefs go back to the client before the final reply.
void endParentRequest(xn_enumController* controller) {
  auto* proxy = static_cast<xn_remoteParentEnum*>(controller->parentProxy);
  if (proxy != nullptr && proxy->flowing()) proxy->xn_returnCredit();
}

// The slot budget bites: one warning a second at most, however often.
void logSlotBudgetSpent(int limit) {
  static std::atomic<long long> lastMs{-1000000};
  long long nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  long long last = lastMs.load(std::memory_order_relaxed);
  if (nowMs - last < 1000 || !lastMs.compare_exchange_strong(last, nowMs, std::memory_order_relaxed)) return;
  ko_log(ko_logWarn, "budgetSpent", {ko_field("budget", "slots"), ko_field("limit", static_cast<long long>(limit))});
}

// The reply to XN_CLIENT_LIST_ENUMS: every registered enumerator, by name,
// with its declared parameter count, and in version 2 its signature. The
// request has no fields, so nothing can fail but the stream, and the
// connection goes on.
// On a server with users, only what the connection's user may create.
void writeEnumList(ko_rawFile* stream, xn_service* service, xn_users const* users, std::string const& user,
                   int version) {
  std::vector<xn_enumDescription> listed = service->xn_describeEnums();
  if (users != nullptr) {
    std::vector<xn_enumDescription> allowed;
    for (auto& e : listed)
      if (users->mayCreate(user, e.name.str())) allowed.push_back(std::move(e));
    listed.swap(allowed);
  }
  stream->writeInt(XN_REPLY_OK);
  stream->writeInt(static_cast<int>(listed.size()));
  for (auto const& e : listed) {
    xn_writeStr(stream, e.name);
    stream->writeInt(e.paramCount);
    if (version < 2) continue;
    stream->writeInt(e.shape);
    stream->writeInt(static_cast<int>(e.signature.params.size()));
    for (std::string const& p : e.signature.params) ko_writeText(stream, p);
    ko_writeText(stream, e.signature.description);
  }
  stream->flush();
}

// A fill or skip failed: the controller's kind tells an exception from an error raised.
int enumeratorFailure() { return xn_errKind == ku_errKind::threw ? xn_errException : xn_errEnumerator; }

}  // namespace

xn_connect::xn_connect(xn_service* served) : service(served), auth_(xn_currentAuthConfig()) {
  if (auth_->users) authState_ = authWanted;
}

bool xn_connect::xn_admitCertificate(std::string const& certName) {
  if (!auth_->users || certName.empty() || authState_ == authDone) return false;
  std::optional<std::string> user = auth_->users->certificateUser({certName});
  if (!user) return false;
  scram_.reset();
  user_ = *user;
  authState_ = authDone;
  xn_metricsAuthentication(true);
  ko_log(ko_logInfo, "authentication",
         {ko_field("user", user_), ko_field("result", "ok"), ko_field("method", "certificate")});
  return true;
}

void xn_connect::authenticationEnded(bool admitted, std::string why) {
  std::string user = scram_ ? scram_->user() : std::string();
  scram_.reset();
  xn_metricsAuthentication(admitted);
  std::vector<ko_logField> fields{ko_field("user", user), ko_field("result", admitted ? "ok" : "refused"),
                                  ko_field("method", "scram-sha-256")};
  if (!admitted && !why.empty()) fields.push_back(ko_field("reason", why));
  ko_log(ko_logInfo, "authentication", std::move(fields));
  if (admitted) {
    user_ = user;
    authState_ = authDone;
  } else {
    // The connection ends with this reply; nothing after it is served.
    authState_ = authWanted;
  }
}

bool xn_connect::xn_extensions(ko_File* stream) {
  std::vector<xn_extensionOffer> offers;
  std::string why;
  switch (xn_readExtensionOffer(stream, &offers, &why)) {
    case xn_extensionReadOk: break;
    case xn_extensionReadBad:
      xn_errText = ku_str("Protocol error: XN_CLIENT_EXTENSIONS: " + why);
      xn_errKind = ku_errKind::protocol;
      return false;
    default:
      xn_errText = "Protocol error: XN_CLIENT_EXTENSIONS";
      xn_errKind = ku_errKind::protocol;
      return false;
  }
  xn_grantContext context;
  context.usersConfigured = auth_->users != nullptr;
  context.authenticated = authState_ == authDone;
  context.packing = xn_serveCompression();
  std::vector<xn_extensionGrant> grants = xn_grantExtensions(offers, context);
  // A grant holds for the rest of the connection: a later offer (of the
  // parent flow, or after authenticating) adds to what is granted. Batch
  // replies are packed from the answer that granted "packed" on.
  for (auto const& g : grants) {
    if (g.name == XN_EXTENSION_LIST) listVersion_ = g.version;
    if (g.name == XN_EXTENSION_PACKED) packed_ = true;
    std::string unused;
    if (g.name == XN_EXTENSION_PARENT_FLOW) xn_readParentFlowParameters(g.parameters, &parentFlowWindow, &unused);
  }
  xn_writeExtensionGrants(stream, grants);
  stream->flush();
  return true;
}

bool xn_connect::xn_authenticate(ko_File* stream) {
  std::string message;
  int length = 0;
  ko_textStatus read = ko_readText(stream, &message, static_cast<int>(KO_SCRAM_MAX_MESSAGE), &length);
  if (read == ko_textNegative) {
    message.clear();
  } else if (read == ko_textTooLong) {
    xn_errText = (xn_fmt >> "Protocol error: an authentication message of %d bytes" << length).ku_flushStr();
    xn_errKind = ku_errKind::protocol;
    if (authState_ == authExchanging) authenticationEnded(false, "a message too long");
    return false;
  } else if (read != ko_textOk) {
    xn_errText = "Protocol error: XN_CLIENT_AUTHENTICATE";
    xn_errKind = ku_errKind::protocol;
    if (authState_ == authExchanging) authenticationEnded(false, "the stream ended");
    return false;
  }
  if (authState_ == authDone) {
    xn_errText = "Protocol error: the connection has authenticated already";
    xn_errKind = ku_errKind::protocol;
    return false;
  }
  std::string reply;
  if (authState_ == authWanted) {
    std::shared_ptr<const xn_users> users = auth_->users;
    scram_.reset(new ko_scramServer([users](std::string const& name) { return users->verifier(name); },
                                    auth_->serverNonce ? auth_->serverNonce() : std::string()));
    scram_->setDecoyIterations(auth_->decoyIterations);
    reply = scram_->onClientFirst(message);
    if (!scram_->failed()) {
      authState_ = authExchanging;
      stream->writeInt(XN_REPLY_OK);
      ko_writeText(stream, reply);
      stream->flush();
      return true;
    }
  } else {
    reply = scram_->onClientFinal(message);
    if (scram_->succeeded()) {
      authenticationEnded(true, std::string());
      stream->writeInt(XN_REPLY_OK);
      ko_writeText(stream, reply);
      stream->flush();
      return true;
    }
  }
  // The same reply for a wrong password and a name the server does not know.
  xn_errText = ku_str(XN_AUTH_FAILED_OPENING + reply);
  xn_errKind = ku_errKind::unauthenticated;
  authenticationEnded(false, scram_->error());
  return false;
}

xn_connect::~xn_connect() {
  for (int i = 0; i < slots.ku_size(); ++i) {
    // Balances the +1 counted in xn_createEnum; a free slot was already counted down by
    // xn_destroyEnum.
    if (slots.ku_at(i) != nullptr) xn_metricsEnumerators(-1);
    delete slots.ku_at(i);
    slots.ku_at(i) = nullptr;
  }
}

bool xn_connect::serve(ko_File* stream) {
  bool done = serveOne(stream);
  // The requests a client sent ahead while a flowing parent's crefs were
  // awaited, in their order, each a request of its own.
  while (!done && !stash_.empty()) {
    Stashed next = stash_.front();
    stash_.pop_front();
    replay_ = &next;
    stream->startRequest();
    done = serveOne(stream);
    replay_ = nullptr;
  }
  if (done) stash_.clear();
  return done;
}

bool xn_connect::readField(ko_rawFile* stream, int which, int& value) {
  if (replay_ == nullptr) return stream->readInt(value);
  value = which == 0 ? replay_->slot : replay_->value;
  return true;
}

short xn_connect::xn_stashRequest(ko_rawFile* stream, short code) {
  Stashed r;
  r.code = code;
  bool two = code == XN_CLIENT_REQUEST_CREFS || code == XN_CLIENT_REQUEST_HINT_CREFS || code == XN_CLIENT_SKIP_TO_CREF;
  bool one = code == XN_CLIENT_IS_BROWSE || code == XN_CLIENT_DESTROY_ENUM;
  if (!two && !one) return 0;
  if (!stream->readInt(r.slot) || (two && !stream->readInt(r.value))) {
    xn_errText = "Protocol error: a request cut short while a parent's crefs were awaited";
    return 0;
  }
  if (stash_.size() >= kMostStashed) {
    xn_errText =
        (xn_fmt >> "Protocol error: more than %d requests ahead of a parent's crefs" << static_cast<int>(kMostStashed))
            .ku_flushStr();
    return 0;
  }
  stash_.push_back(r);
  return 1;
}

bool xn_connect::serveOne(ko_File* stream) {
  // A failure flagged on this thread before this request (in one that did
  // not report it) is not this request's.
  kj_errorFlagHack(0);
  // The handlers set the pending text for every request they read; what it
  // holds afterwards is the text of the error reply, if one was sent.
  xn_errText = ku_str();
  xn_errKind = ku_errKind::failed;
  note_ = RequestNote();
  ko_takeMemoryRefusal();
  auto started = std::chrono::steady_clock::now();
  bool done = true;
  try {
    done = xn_dispatch(stream);
  } catch (...) {
    // Escaped every handler: where the request stood is unknown, so its
    // stream is not trusted for another one.
    ko_logEndReason("exception");
    note_.errorTag = xn_errException;
    try {
      ku_str what = ku_currentExceptionText();
      ko_log(ko_logWarn, "exception", {ko_field("what", what.str())});
      xn_errText = (xn_fmt >> "The server threw %s while serving a request" << what).ku_flushStr();
      xn_errKind = ku_errKind::threw;
      writeErrorReply(stream);
    } catch (...) {
      // Nothing more can be said; the connection ends all the same.
    }
    done = true;
  }
  if (note_.kind >= 0) {
    bool errorReply = !xn_errText.empty();
    // A charge a memory budget refused is why the request failed, whoever
    // caught the refusal on its way out.
    if (ko_takeMemoryRefusal() && errorReply) note_.errorTag = xn_errResource;
    if (errorReply && note_.errorTag < 0) note_.errorTag = xn_errProtocol;
    long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    xn_metricsRequest(note_.kind, errorReply ? note_.errorTag : -1, us, note_.crefs);
    ko_logCountRequest(errorReply);
    // Error replies are rarer and matter more: a log of info has them as
    // events of their own, and builds none for a request answered well.
    if (ko_logWants(ko_logDebug)) {
      logRequest(us, errorReply, ko_logDebug, "request");
    } else if (errorReply && ko_logWants(ko_logInfo)) {
      logRequest(us, errorReply, ko_logInfo, "errorReply");
    }
  }
  return done;
}

// Runs before xn_checkedSlot, on the number just as the client sent it, so a refused slot still
// shows up in the log; hence the bounds check of its own before the name lookup.
void xn_connect::noteSlot(int slot) {
  note_.slot = slot;
  if (slot >= 0 && static_cast<size_t>(slot) < slotNames_.size()) note_.name = slotNames_[static_cast<size_t>(slot)];
}

void xn_connect::logRequest(long long us, bool errorReply, ko_logLevel level, const char* event) {
  // The request's number on its connection: with the connection's id it names the request.
  ko_logConnection const* counts = ko_currentLogConnection();
  std::vector<ko_logField> fields;
  if (counts != nullptr) fields.push_back(ko_field("request", static_cast<long long>(counts->requests)));
  fields.push_back(ko_field("kind", xn_requestKindName(note_.kind)));
  if (note_.slot >= 0) fields.push_back(ko_field("slot", static_cast<long long>(note_.slot)));
  if (!note_.name.empty()) fields.push_back(ko_field("enum", note_.name));
  if (note_.crefs >= 0) fields.push_back(ko_field("crefs", note_.crefs));
  fields.push_back(ko_field("us", us));
  if (errorReply) fields.push_back(ko_field("error", xn_errText.str()));
  ko_log(level, event, std::move(fields));
}

bool xn_connect::xn_dispatch(ko_File* stream) {
  short code = 0;
  if (replay_ != nullptr) {
    code = replay_->code;
  } else if (!stream->readInt(code)) {
    return true;
  }
  refusedAuth_ = false;
  bool authCode = code == XN_CLIENT_EXTENSIONS || (code == XN_CLIENT_AUTHENTICATE && auth_->users);
  if (authCode) {
    note_.kind = code == XN_CLIENT_EXTENSIONS ? xn_reqExtensions : xn_reqAuthenticate;
    if (code == XN_CLIENT_EXTENSIONS ? xn_extensions(stream) : xn_authenticate(stream)) return false;
    note_.errorTag = xn_errKind == ku_errKind::unauthenticated ? xn_errAuth : xn_errProtocol;
    writeErrorReply(stream);
    ko_logEndReason(note_.errorTag == xn_errAuth ? "authentication failed" : "protocol error");
    return true;
  }
  if (awaitsAuthentication()) {
    // Nothing of the request is read: its fields (a create's parameters
    // above all) cannot be skipped without serving it, so the connection ends.
    switch (code) {
      case XN_CLIENT_CREATE_ENUM: note_.kind = xn_reqCreate; break;
      case XN_CLIENT_REQUEST_CREFS: note_.kind = xn_reqBatch; break;
      case XN_CLIENT_SKIP_TO_CREF: note_.kind = xn_reqSkip; break;
      case XN_CLIENT_IS_BROWSE: note_.kind = xn_reqIsBrowse; break;
      case XN_CLIENT_DESTROY_ENUM: note_.kind = xn_reqDestroy; break;
      case XN_CLIENT_REQUEST_HINT_CREFS: note_.kind = xn_reqHintBatch; break;
      case XN_CLIENT_LIST_ENUMS: note_.kind = xn_reqList; break;
      default: note_.kind = xn_reqUnknown; break;
    }
    note_.errorTag = xn_errAuth;
    xn_errText = XN_AUTH_REQUIRED_TEXT;
    writeErrorReply(stream);
    ko_logEndReason("authentication required");
    return true;
  }
  short handled = 0;
  switch (code) {
    case XN_CLIENT_CREATE_ENUM:
      note_.kind = xn_reqCreate;
      handled = xn_createEnum(stream);
      break;
    case XN_CLIENT_REQUEST_CREFS:
      note_.kind = xn_reqBatch;
      handled = xn_requestCrefs(stream, 0);
      break;
    case XN_CLIENT_SKIP_TO_CREF:
      note_.kind = xn_reqSkip;
      handled = xn_skipToCref(stream);
      break;
    case XN_CLIENT_IS_BROWSE:
      note_.kind = xn_reqIsBrowse;
      handled = xn_isBrowse(stream);
      break;
    case XN_CLIENT_DESTROY_ENUM:
      note_.kind = xn_reqDestroy;
      handled = xn_destroyEnum(stream);
      break;
    case XN_CLIENT_REQUEST_HINT_CREFS:
      note_.kind = xn_reqHintBatch;
      handled = xn_requestCrefs(stream, 1);
      break;
    case XN_CLIENT_LIST_ENUMS:
      note_.kind = xn_reqList;
      writeEnumList(stream, service, auth_->users.get(), user_, listVersion_);
      return false;
    case XN_CLIENT_PARENT_FLOW:
    case XN_CLIENT_PARENT_DONE:
      if (parentFlowWindow <= 0) break;
      // No reply: the crefs wait in the slot's proxy for its next request.
      if (xn_parentFlow(stream, code)) return false;
      note_.kind = xn_reqUnknown;
      writeErrorReply(stream);
      ko_logEndReason("protocol error");
      return true;
    default: break;
  }
  if (note_.kind < 0) {
    note_.kind = xn_reqUnknown;
    xn_errText = XN_UNKNOWN_REQUEST_TEXT;
    writeErrorReply(stream);
    ko_logEndReason("protocol error");
    return true;
  }
  if (handled) return false;
  writeErrorReply(stream);
  ko_logEndReason(outOfStep ? "exception" : refusedAuth_ ? "not allowed" : "protocol error");
  note_.errorTag = outOfStep ? xn_errException : refusedAuth_ ? xn_errAuth : xn_errProtocol;
  return true;
}

// Sets the text but writes nothing; the caller sends it. With a table of 3, slots 0 to 2 are in
// range, and a null entry among them is a free slot.
xn_enumController* xn_connect::xn_checkedSlot(int slot) {
  if (slot < 0 || slot >= slots.ku_size()) {
    xn_errText = (xn_fmt >> "Enumerator slot %d is out of range" << slot).ku_flushStr();
    note_.errorTag = xn_errSlot;
    return nullptr;
  }
  xn_enumController* controller = slots.ku_at(slot);
  if (controller == nullptr) {
    xn_errText = (xn_fmt >> "Enumerator slot %d is not allocated" << slot).ku_flushStr();
    note_.errorTag = xn_errSlot;
  }
  return controller;
}

short xn_connect::xn_createEnum(ko_File* stream) {
  ku_str name;
  short hasParent = 0;
  if (!xn_readStr(stream, name) || !stream->readInt(hasParent)) {
    xn_errText = "Protocol error: XN_CLIENT_CREATE_ENUM";
    return 0;
  }
  note_.name = name.str();
  xn_errText = ku_str();
  if (auth_->users && !auth_->users->mayCreate(user_, name.str())) {
    // The factory would read the parameters; without it they cannot be skipped.
    xn_errText = ku_str("the user '" + user_ + "' may not create '" + name.str() + "'");
    refusedAuth_ = true;
    return 0;
  }
  xn_Enum* parent = hasParent ? new xn_remoteParentEnum(stream, this) : nullptr;
  // What the factory charges belongs to the slot it fills.
  std::unique_ptr<ko_memoryHold> hold(new ko_memoryHold(&memory));
  bool threw = false;
  xn_Enum* created = nullptr;
  {
    ko_memoryHoldScope charging(hold.get());
    created = service->xn_createEnumByName(this, parent, stream, name, &threw);
  }
  // Ends what the factory made, with what it charged.
  auto discard = [&]() {
    {
      ko_memoryHoldScope charging(hold.get());
      delete created;
    }
    delete parent;
  };
  if (outOfStep) {
    // The factory walked its parent, and an exception cut the exchange short.
    discard();
    return 0;
  }
  int marker = 0;
  if (!stream->readInt(marker) || marker != XN_CLIENT_INFO_MAGIC) {
    // A factory that threw may have stopped anywhere in its parameters; its
    // exception says more than the missing marker would.
    if (!threw) {
      xn_errText =
          (xn_fmt >> "Protocol error: Failed to read magic number initializing enumerator %s" << name).ku_flushStr();
    }
    discard();
    return 0;
  }
  if (created == nullptr) {
    delete parent;
    note_.errorTag = threw ? xn_errException : xn_errFactory;
    writeErrorReply(stream);
    return 1;
  }
  int maxSlots = ko_maxSlots();
  if (liveSlots() >= maxSlots) {
    // The parameters are read by now, so the stream is in step: only this
    // create fails.
    discard();
    xn_errText = (xn_fmt >> "the connection's slot budget of %d enumerators is spent" << maxSlots).ku_flushStr();
    note_.errorTag = xn_errResource;
    xn_metricsSlotBudgetExceeded();
    logSlotBudgetSpent(maxSlots);
    writeErrorReply(stream);
    return 1;
  }
  int slot = slots.ku_size();
  if (!freeSlots_.empty()) {
    slot = freeSlots_.top();
    freeSlots_.pop();
  }
  slots.ku_put(slot) = new xn_enumController(created, parent, &memory, hold.release());
  xn_metricsEnumerators(1);
  if (slotNames_.size() <= static_cast<size_t>(slot)) slotNames_.resize(static_cast<size_t>(slot) + 1);
  slotNames_[static_cast<size_t>(slot)] = name.str();
  note_.slot = slot;
  stream->writeInt(XN_REPLY_OK);
  stream->writeInt(slot);
  stream->flush();
  return 1;
}

short xn_connect::xn_requestCrefs(ko_File* stream, short withHints) {
  int slot = 0;
  int wanted = 0;
  if (!readField(stream, 0, slot) || !readField(stream, 1, wanted)) {
    xn_errText = "Protocol error: XN_CLIENT_REQUEST_CREFS";
    return 0;
  }
  noteSlot(slot);
  xn_errText = ku_str();
  xn_enumController* controller = xn_checkedSlot(slot);
  if (controller != nullptr) {
    if (wanted < 0) {
      xn_errText = (xn_fmt >> "Enumerator count (%d) is out of range" << wanted).ku_flushStr();
      note_.errorTag = xn_errProtocol;
    } else {
      startParentRequest(controller);
      short filled = controller->xn_fillBatch(wanted, withHints);
      if (outOfStep) return 0;
      endParentRequest(controller);
      if (!filled) {
        // xn_errText holds the reason.
        note_.errorTag = enumeratorFailure();
      } else if (kj_errorFlagHack(0)) {
        note_.errorTag = xn_errResource;
        xn_errText = (xn_fmt >>
                      "Quorvane disk server was unable to complete the requested operation.  This problem may "
                      "be caused by insufficient resources on the server machine")
                         .ku_flushStr();
      } else {
        controller->xn_writeBatch(stream, withHints, packed_);
        note_.crefs = controller->batchCount;
      }
    }
  }
  if (!xn_errText.empty()) writeErrorReply(stream);
  return 1;
}

short xn_connect::xn_skipToCref(ko_File* stream) {
  int slot = 0;
  int target = 0;
  if (!readField(stream, 0, slot) || !readField(stream, 1, target)) {
    xn_errText = "Protocol error: XN_CLIENT_SKIP_TO_CREF";
    return 0;
  }
  noteSlot(slot);
  xn_errText = ku_str();
  xn_enumController* controller = xn_checkedSlot(slot);
  if (controller != nullptr) {
    startParentRequest(controller);
    short found = controller->xn_skip(target);
    if (outOfStep) return 0;
    endParentRequest(controller);
    if (!xn_errText.empty()) note_.errorTag = enumeratorFailure();
    if (found || xn_errText.empty()) {
      stream->writeInt(XN_REPLY_OK);
      stream->writeInt(found);
      stream->flush();
    }
  }
  if (!xn_errText.empty()) writeErrorReply(stream);
  return 1;
}

short xn_connect::xn_isBrowse(ko_File* stream) {
  int slot = 0;
  if (!readField(stream, 0, slot)) {
    xn_errText = "Protocol error: XN_CLIENT_IS_BROWSE";
    return 0;
  }
  noteSlot(slot);
  xn_errText = ku_str();
  xn_enumController* controller = xn_checkedSlot(slot);
  if (controller != nullptr) {
    short browse = controller->xn_browse();
    if (!xn_errText.empty()) {
      note_.errorTag = enumeratorFailure();
    } else {
      stream->writeInt(XN_REPLY_OK);
      stream->writeInt(static_cast<int>(browse));
      stream->flush();
    }
  }
  if (!xn_errText.empty()) writeErrorReply(stream);
  return 1;
}

short xn_connect::xn_destroyEnum(ko_File* stream) {
  int slot = 0;
  if (!readField(stream, 0, slot)) {
    xn_errText = "Protocol error: XN_CLIENT_DESTROY_ENUM";
    return 0;
  }
  noteSlot(slot);
  xn_errText = ku_str();
  xn_enumController* controller = xn_checkedSlot(slot);
  if (controller != nullptr) {
    delete controller;
    xn_metricsEnumerators(-1);
    slots.ku_put(slot) = nullptr;
    freeSlots_.push(slot);
    if (static_cast<size_t>(slot) < slotNames_.size()) slotNames_[static_cast<size_t>(slot)].clear();
    stream->writeInt(XN_REPLY_OK);
    stream->flush();
  }
  if (!xn_errText.empty()) writeErrorReply(stream);
  return 1;
}

short xn_connect::xn_parentCrefs(ko_rawFile* stream, xn_remoteParentEnum* asking) {
  int slot = 0;
  int n = 0;
  bool read = stream->readInt(slot) && stream->readInt(n);
  xn_errText = ku_str();
  if (!read) {
    xn_errText = "Protocol error: XN_CLIENT_PARENT_CREFS";
    return 0;
  }
  if (n < 0) {
    xn_errText = (xn_fmt >> "Sending %d db_Crefs is not legal" << n).ku_flushStr();
    return 0;
  }
  xn_enumController* controller = nullptr;
  if (n > asking->lastAsk) {
    xn_errText =
        (xn_fmt >> "Protocol error: a parent answer of %d crefs, where %d were asked for" << n << asking->lastAsk)
            .ku_flushStr();
  } else {
    controller = xn_checkedSlot(slot);
    if (controller != nullptr && controller->parentProxy == nullptr) {
      xn_errText = (xn_fmt >> "Enumerator slot %d has no parent" << slot).ku_flushStr();
      controller = nullptr;
    } else if (controller != nullptr && controller->parentProxy != asking) {
      // An answer goes only to the proxy that asked; taken by another slot's,
      // it would change that walk and starve this one.
      xn_errText =
          note_.slot >= 0
              ? (xn_fmt >> "Protocol error: a parent answer for slot %d in a request of slot %d" << slot << note_.slot)
                    .ku_flushStr()
              : (xn_fmt >> "Protocol error: a parent answer for slot %d in a create request" << slot).ku_flushStr();
      controller = nullptr;
    }
  }
  if (controller == nullptr) {
    // Refused: one error reply ends the request in progress, and the stream
    // stays in step for the requests after it.
    xn_discardInts(stream, n);
    return 0;
  }
  return asking->xn_readParentCrefs(n);
}

short xn_connect::xn_parentFlow(ko_rawFile* stream, short code) {
  int slot = 0;
  int count = -1;
  bool read = stream->readInt(slot) && (code == XN_CLIENT_PARENT_DONE || stream->readInt(count));
  xn_errText = ku_str();
  if (!read) {
    xn_errText = code == XN_CLIENT_PARENT_DONE ? "Protocol error: XN_CLIENT_PARENT_DONE"
                                               : "Protocol error: XN_CLIENT_PARENT_FLOW";
    return 0;
  }
  if (code == XN_CLIENT_PARENT_FLOW && count < 1) {
    xn_errText = (xn_fmt >> "Protocol error: a parent flow of %d crefs" << count).ku_flushStr();
    return 0;
  }
  // Not noteSlot: a flow message in the middle of a request leaves its note.
  xn_enumController* controller = xn_checkedSlot(slot);
  if (controller == nullptr) return 0;
  if (controller->parentProxy == nullptr) {
    xn_errText = (xn_fmt >> "Enumerator slot %d has no parent" << slot).ku_flushStr();
    return 0;
  }
  // The ring is charged to the connection, as the base answers are, and
  // returns when the slot ends.
  return static_cast<xn_remoteParentEnum*>(controller->parentProxy)->xn_takeFlow(count, parentFlowWindow);
}
