// Internal to the server side: not installed with the public headers.
// xn_connect: one accepted connection of the enumeration service, with its
// slot table and the handlers of the requests that arrive on it.
//
// Every handler answers a well-formed request with exactly one reply (OK or
// error) and returns 1; it returns 0, writing nothing, when it could not read
// its fields, and the dispatcher then answers with the error and ends the
// connection. Failures are texts in xn_errText.
//
// A C++ exception out of a factory or a served enumerator ends its request
// with an error reply, and the connection goes on while the stream is still in
// step; one that cut a parent exchange short ends the connection too, as does
// one that escapes a handler anywhere else.
//
// What a connection may spend: at most ko_maxSlots() enumerators at once, and
// the bytes of its memory budget (batch buffers, parent answers, what its
// factories and enumerators charge). A request over a budget gets an error
// reply that names it, and the connection, with its other slots, goes on.
//
// Who the client is (server/xn_auth.h): on a server with users, every request
// but the extension offer and the authentication exchange gets the error
// reply XN_AUTH_REQUIRED_TEXT until the connection has authenticated, and
// the connection ends (a create's parameters cannot be skipped without its
// factory). A failed exchange ends it too, after its error reply, and so does
// a create of an enumerator the user may not create.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_log.h"
#include "kernel/ko_memoryBudget.h"
#include "kernel/ko_scram.h"
#include "kernel/ko_service.h"
#include "kernel/ku_VecT.h"
#include "server/xn_auth.h"
#include "server/xn_enumController.h"

class xn_remoteParentEnum;
class xn_service;

class xn_connect : public ko_client {
 public:
  // Takes the service's authentication configuration as it is now.
  explicit xn_connect(xn_service* service);
  // Destroys the controllers still in the slots (a client that leaves without
  // destroying its enumerators), then the table.
  ~xn_connect() override;

  // Reads one request code and runs its handler. True when the connection is
  // over: the code was unreadable or unknown, the request could not be read,
  // or an exception left the stream out of step. Never throws.
  bool serve(ko_File* stream) override;

  short xn_createEnum(ko_File* stream);
  short xn_requestCrefs(ko_File* stream, short withHints);
  short xn_skipToCref(ko_File* stream);
  short xn_isBrowse(ko_File* stream);
  short xn_destroyEnum(ko_File* stream);
  // Reads one XN_CLIENT_PARENT_CREFS answer (after its code) into `asking`,
  // the parent proxy that wrote the request for it, in the middle of a fill
  // or skip. 0, with the reason in xn_errText and nothing written, when the
  // answer cannot be read or is refused: a negative count, more crefs than
  // asked for, a slot that is not valid, has no parent, or is not the one
  // asking, or a buffer the memory budget refuses. The crefs of a refused
  // answer are read and dropped in bounded pieces, so that the stream stays
  // in step and nothing beyond the ask is held.
  short xn_parentCrefs(ko_rawFile* stream, xn_remoteParentEnum* asking);
  // One parent-flow message (XN_CLIENT_PARENT_FLOW or _DONE, after its
  // code), between requests or in the middle of one: into the proxy of the
  // slot it names. 0, with the reason in xn_errText and nothing written, when
  // it cannot be read or placed (a slot that is not valid or has no parent,
  // an overrun window); the connection then ends.
  short xn_parentFlow(ko_rawFile* stream, short code);
  // A request met where a flowing parent's crefs are awaited: a client that
  // walks ahead sends its next requests before the crefs the server needs.
  // A batch, hint batch, skip, browse or destroy request (after its code) is
  // read and kept, to be served in order after the request in progress; 0,
  // with the reason in xn_errText, for any other code, a request cut short,
  // or more than kMostStashed kept.
  short xn_stashRequest(ko_rawFile* stream, short code);
  static constexpr size_t kMostStashed = 1024;
  // The window of "parent-flow" granted on this connection; 0: not granted,
  // and its codes are unknown requests.
  int parentFlowWindow = 0;

  // The hook for TLS client certificates: given the name of the stream's
  // verified client certificate (ko_File::tlsPeerName()), admits the
  // connection as the user a "cert" entry of the users file names, without
  // SCRAM. True when it did; false, changing nothing, on a server without
  // users, for an empty name, a name no "cert" entry has, or a connection
  // that has authenticated already.
  bool xn_admitCertificate(std::string const& certName);
  // Whether requests must wait for an authentication, and whom it admitted
  // (empty before, and on a server without users).
  bool awaitsAuthentication() const { return authState_ == authWanted || authState_ == authExchanging; }
  std::string const& user() const { return user_; }

  xn_service* service;  // not owned
  // What the connection holds (its controllers' buffers, their proxies' and
  // what their enumerators charge), counted also in the server's budget.
  // Declared before the slots: their holds return to it.
  ko_memoryBudget memory;
  ku_VecT<xn_enumController*> slots;  // null for a free slot; owned
  // Set by a parent proxy when an exception cut one of its exchanges short:
  // the request in progress ends the connection.
  bool outOfStep = false;

 private:
  // What the request being served was, for the log: set as it is read.
  struct RequestNote {
    int kind = -1;      // an xn_requestKind once a request code was read
    int errorTag = -1;  // an xn_errorTag once something failed
    int slot = -1;
    std::string name;  // the enumerator's
    long long crefs = -1;
  };
  RequestNote note_;
  // The name each slot's enumerator was created under (parallel to slots).
  std::vector<std::string> slotNames_;
  void noteSlot(int slot);
  void logRequest(long long us, bool errorReply, ko_logLevel level, const char* event);

  // The free slots below slots.ku_size(), lowest first: a create takes the
  // lowest free slot, or the next new one, in O(log n).
  std::priority_queue<int, std::vector<int>, std::greater<int>> freeSlots_;
  int liveSlots() const { return slots.ku_size() - static_cast<int>(freeSlots_.size()); }

  bool xn_dispatch(ko_File* stream);
  // One request: read from the stream, or the kept one replay_ points to.
  bool serveOne(ko_File* stream);
  struct Stashed {
    short code = 0;
    int slot = 0;
    int value = 0;  // wanted, or the target of a skip
  };
  std::deque<Stashed> stash_;
  const Stashed* replay_ = nullptr;
  // Field `which` (0: the slot, 1: the next) of the request being served.
  bool readField(ko_rawFile* stream, int which, int& value);
  // XN_CLIENT_EXTENSIONS and XN_CLIENT_AUTHENTICATE, after their codes: true
  // when the connection goes on (an answer was sent), false when it ends
  // (xn_errText holds the reply still to send, if one is).
  bool xn_extensions(ko_File* stream);
  bool xn_authenticate(ko_File* stream);
  // One exchange ended: counted, logged, and remembered.
  void authenticationEnded(bool admitted, std::string why);

  // Set when the connection opens; shared with later connections, never changed.
  std::shared_ptr<const xn_authConfig> auth_;
  enum AuthState { authNotNeeded, authWanted, authExchanging, authDone };
  AuthState authState_ = authNotNeeded;
  std::unique_ptr<ko_scramServer> scram_;  // the exchange in progress
  std::string user_;
  // The request in progress was refused for who the client is (note_'s tag is auth).
  bool refusedAuth_ = false;
  // The listing's version: 1 unless a grant of "list" on this connection said another.
  int listVersion_ = 1;
  // "packed" was granted: batch replies carry blocks (protocol/xn_crefCodec.h).
  bool packed_ = false;
  // The controller of a valid slot, or null with the reason in xn_errText.
  xn_enumController* xn_checkedSlot(int slot);
};
