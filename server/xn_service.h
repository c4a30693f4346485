// Internal to the server side: not installed with the public headers.
// The enumeration service: the registry of named factories, the acceptance
// of connections, and the capture of errors raised by server-side code.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "kernel/ku_err.h"
#include "kernel/ku_hash.h"
#include "server/xn_server.h"

// A registry entry: an enumerator name and its factory (null in a probe).
class xn_strFunc : public ku_strHte {
 public:
  xn_strFunc(ku_str name, xn_enumFactory factory);
  xn_strFunc(ku_str name, xn_enumFactory factory, int paramCount);
  // A valid signature (xn_validSignature).
  xn_strFunc(ku_str name, xn_enumFactory factory, xn_EnumSignature signature);
  ~xn_strFunc() override;

  xn_enumFactory factory;
  // How many parameters the factory reads, as registered; -1: not declared.
  int paramCount = -1;
  // XN_SHAPE_UNDECLARED unless registered with a signature.
  int shape = XN_SHAPE_UNDECLARED;
  xn_EnumSignature signature;
};

// One enumerator as a listing gives it: its name and declared parameter count (-1: none).
typedef std::pair<ku_str, int> xn_enumListing;

// One enumerator as version 2 of the listing gives it.
struct xn_enumDescription {
  ku_str name;
  int paramCount = -1;
  int shape = XN_SHAPE_UNDECLARED;
  xn_EnumSignature signature;  // empty when undeclared
};

// Empty when `signature` is within the limits of a listing, else why not.
std::string xn_signatureProblem(xn_EnumSignature const& signature);

class xn_service : public ko_service {
 public:
  // The service function "XnEnumerator", version "4".
  xn_service();
  ~xn_service() override;

  // Accepts a new connection: hands it to a new connection object; never ends
  // it. A TLS stream whose verified client certificate a "cert" entry of the
  // users file names is admitted as that user (xn_connect::xn_admitCertificate).
  bool serve(ko_File* stream) override;

  // Adds one entry; a name registered twice fails an assertion.
  void xn_registerEnumByName(ku_str name, xn_enumFactory factory);
  // The same with a declared parameter count (negative: none).
  void xn_registerEnumByName(ku_str name, xn_enumFactory factory, int paramCount);
  // The same with a signature; an invalid one fails an assertion and declares nothing.
  void xn_registerEnumByName(ku_str name, xn_enumFactory factory, xn_EnumSignature const& signature);
  // Every registered enumerator, ordered by the bytes of its name.
  std::vector<xn_enumListing> xn_listEnums();
  // The same, with each one's signature.
  std::vector<xn_enumDescription> xn_describeEnums();
  // Calls the factory registered under `name` under error capture. Null when
  // the name is unknown (xn_errText says so) or the factory failed: xn_errText
  // then holds the message it raised, if it raised one, or, when it threw a
  // C++ exception, "The factory of enumerator '<name>' threw <what>" (and
  // *threw, when given, becomes true). Never clears xn_errText.
  xn_Enum* xn_createEnumByName(ko_client* client, xn_Enum* parent, ko_File* stream, ku_str name, bool* threw = nullptr);

  ku_hash registry;
  // Held for each registration, each lookup and each listing (not while a
  // factory runs), so that a host may register while other threads serve
  // requests. It guards registry, entries and the refusal fields below.
  std::mutex registryLock;
  // The entries the registry took, in registration order: the table itself
  // cannot be walked. The registry owns them (under registryLock).
  std::vector<const xn_strFunc*> entries;
  // Registrations refused as duplicates, and the name of the last one (under registryLock).
  int refusedCount = 0;
  ku_str lastRefused;

 private:
  // Takes `entry` into the registry, or refuses it as a duplicate and deletes it.
  void addEntry(xn_strFunc* entry);
};

// How many registrations were refused because the name was taken, and the
// last such name (a host that loads plugins tells its operator which).
int xn_refusedRegistrations();
ku_str xn_lastRefusedName();

// The process's one service; null until the first registration. Never destroyed.
extern xn_service* xn_theService;

// The console error handler around calls into enumerator code: records the
// message text of the error in xn_errText and marks the error handled, so the
// raise ends in PROTECTEXCEPTION.
void xn_captureErr(ku_msgProj project, ku_str const& text, ku_str const& message);
