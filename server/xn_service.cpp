/*
 * Keeps the table of named enumerator factories for the process and runs them for clients. The
 * first registration creates the one service and hands it to the kernel; each registration then
 * goes through addEntry, which files the entry both in the hash table for lookup by name and in a
 * vector for listings. For a new connection, serve builds a connection object and gives it to the
 * kernel, and a create request ends in xn_createEnumByName, which looks up the factory and runs it
 * under error capture. registryLock guards table, vector and refusal fields, but is released
 * before a factory or an assertion runs.
 */
#include "server/xn_service.h"

#include <algorithm>
#include <atomic>

#include "kernel/ku_assert.h"
#include "kernel/ku_errHdlr.h"
#include "kernel/ku_exceptionText.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_connect.h"

xn_service* xn_theService = nullptr;

namespace {

// Guards the creation of xn_theService by the first registration.
std::mutex serviceCreation;

// Whether "packed" is granted; read at each offer.
std::atomic<bool> serveCompression{true};

}  // namespace

xn_strFunc::xn_strFunc(ku_str name, xn_enumFactory make) : ku_strHte(std::move(name), 0), factory(make) {}

// Folds each negative count into -1, the single value that means "not declared".
xn_strFunc::xn_strFunc(ku_str name, xn_enumFactory make, int params)
    : ku_strHte(std::move(name), 0), factory(make), paramCount(params < 0 ? -1 : params) {}

// paramCount and shape read `declared` before signature moves it away, which relies on the order
// the members have in the class. Two names without `counted` give count 2 and XN_SHAPE_FIXED;
// {"count", "crefs"} with `counted` gives -1 and XN_SHAPE_COUNTED.
xn_strFunc::xn_strFunc(ku_str name, xn_enumFactory make, xn_EnumSignature declared)
    : ku_strHte(std::move(name), 0),
      factory(make),
      paramCount(declared.counted ? -1 : static_cast<int>(declared.params.size())),
      shape(declared.counted ? XN_SHAPE_COUNTED : XN_SHAPE_FIXED),
      signature(std::move(declared)) {}

xn_strFunc::~xn_strFunc() {}

// Reports the first limit broken, so a signature with several problems names just one. A fixed
// signature without names passes and declares 0 parameters, which differs from the undeclared -1.
// Lengths are counted in bytes, not characters.
std::string xn_signatureProblem(xn_EnumSignature const& signature) {
  if (signature.params.size() > static_cast<size_t>(XN_MAX_SIGNATURE_PARAMS)) {
    return std::to_string(signature.params.size()) + " parameter names (at most " +
           std::to_string(XN_MAX_SIGNATURE_PARAMS) + ")";
  }
  for (std::string const& p : signature.params) {
    if (p.empty() || p.size() > static_cast<size_t>(XN_MAX_PARAM_NAME)) {
      return "a parameter name of " + std::to_string(p.size()) + " bytes (1 to " + std::to_string(XN_MAX_PARAM_NAME) +
             ")";
    }
  }
  if (signature.counted && signature.params.size() != 2) {
    return "a counted signature names the count and the values: 2 names, not " +
           std::to_string(signature.params.size());
  }
  if (signature.description.size() > static_cast<size_t>(XN_MAX_ENUM_DESCRIPTION)) {
    return "a description of " + std::to_string(signature.description.size()) + " bytes (at most " +
           std::to_string(XN_MAX_ENUM_DESCRIPTION) + ")";
  }
  if (signature.description.find_first_of("\r\n") != std::string::npos) return "a description of several lines";
  return std::string();
}

xn_service::xn_service() : ko_service(xn_funcName, xn_funcVersion), registry(ku_strHash, ku_strComp, ku_hashInitSize) {}

xn_service::~xn_service() {}

bool xn_service::serve(ko_File* stream) {
  xn_connect* connection = new xn_connect(this);
  // A verified client certificate may stand for a user of the users file.
  if (stream->isTls()) connection->xn_admitCertificate(stream->tlsPeerName());
  // Comes after the certificate check, so the connection already has its user when the kernel
  // takes it over.
  ko_registerClient(stream, connection, ko_dedicatedService);
  return false;
}

void xn_service::xn_registerEnumByName(ku_str name, xn_enumFactory factory) {
  xn_registerEnumByName(std::move(name), factory, -1);
}

void xn_service::xn_registerEnumByName(ku_str name, xn_enumFactory factory, int paramCount) {
  addEntry(new xn_strFunc(std::move(name), factory, paramCount));
}

void xn_service::xn_registerEnumByName(ku_str name, xn_enumFactory factory, xn_EnumSignature const& signature) {
  std::string problem = xn_signatureProblem(signature);
  if (!problem.empty()) {
    // Built while `name` still holds its text; the fallback registration below moves it away.
    std::string text = "xn_RegisterServerEnum: the signature of '" + name.str() + "': " + problem + "\n";
    kuaf_g.ku_assertFail(text.c_str());
    // The factory stays reachable by name, and listings show it with count -1 and an undeclared
    // shape.
    addEntry(new xn_strFunc(std::move(name), factory, -1));
    return;
  }
  addEntry(new xn_strFunc(std::move(name), factory, signature));
}

void xn_service::addEntry(xn_strFunc* entry) {
  bool added = false;
  {
    std::lock_guard<std::mutex> guard(registryLock);
    // A null result means the table took the entry. The vector is filled under the same lock, so a
    // listing cannot miss an entry that a lookup already finds.
    added = registry.ku_aHash(entry) == nullptr;
    if (added) entries.push_back(entry);
  }
  if (!added) {
    {
      // Records the refusal before the assertion, and drops the lock again first: an assertion
      // handler that calls xn_lastRefusedName takes this same non-recursive mutex and would
      // otherwise deadlock. The name is copied here because `entry` is deleted below.
      std::lock_guard<std::mutex> guard(registryLock);
      ++refusedCount;
      lastRefused = entry->key;
    }
    kuaf_g.ku_assertFail("xn_service::xn_registerEnumByName: enumerator already registered\n");
    // The table did not take the entry; the first registration stands.
    delete entry;
  }
}

std::vector<xn_enumListing> xn_service::xn_listEnums() {
  std::vector<xn_enumListing> listed;
  {
    std::lock_guard<std::mutex> guard(registryLock);
    listed.reserve(entries.size());
    for (const xn_strFunc* entry : entries) listed.emplace_back(entry->key, entry->paramCount);
  }
  // Sorting works on copies, so it needs no lock and does not hold up registrations or lookups.
  // The order of `entries` itself stays that of registration.
  std::sort(listed.begin(), listed.end(),
            [](xn_enumListing const& a, xn_enumListing const& b) { return a.first.str() < b.first.str(); });
  return listed;
}

std::vector<xn_enumDescription> xn_service::xn_describeEnums() {
  std::vector<xn_enumDescription> listed;
  {
    std::lock_guard<std::mutex> guard(registryLock);
    listed.reserve(entries.size());
    for (const xn_strFunc* entry : entries) {
      listed.push_back(xn_enumDescription{entry->key, entry->paramCount, entry->shape, entry->signature});
    }
  }
  std::sort(listed.begin(), listed.end(),
            [](xn_enumDescription const& a, xn_enumDescription const& b) { return a.name.str() < b.name.str(); });
  return listed;
}

// This and xn_lastRefusedName lock separately, so a refusal between the two calls can make the
// name newer than the count.
int xn_refusedRegistrations() {
  if (xn_theService == nullptr) return 0;
  std::lock_guard<std::mutex> guard(xn_theService->registryLock);
  return xn_theService->refusedCount;
}

ku_str xn_lastRefusedName() {
  if (xn_theService == nullptr) return ku_str();
  std::lock_guard<std::mutex> guard(xn_theService->registryLock);
  return xn_theService->lastRefused;
}

// The result alone does not tell the failures apart: null comes back for an unknown name, a raised
// error, a foreign exception and a factory that simply returns null. In that last case xn_errText
// keeps whatever it held before the call.
xn_Enum* xn_service::xn_createEnumByName(ko_client* client, xn_Enum* parent, ko_File* stream, ku_str name,
                                         bool* threw) {
  if (threw != nullptr) *threw = false;
  xn_enumFactory factory = nullptr;
  {
    // A key-only entry for the lookup, built before the lock is taken to keep the locked section
    // short.
    xn_strFunc probe(name, nullptr);
    std::lock_guard<std::mutex> guard(registryLock);
    // Entries are never removed, so the factory stays valid once found.
    const xn_strFunc* entry = static_cast<const xn_strFunc*>(registry.ku_iHash(&probe));
    if (entry != nullptr) factory = entry->factory;
  }
  // An entry registered with a null factory ends here too and is reported as not registered.
  if (factory == nullptr) {
    xn_errText = (xn_fmt >> "No enumerator named '%s' is registered" << name).ku_flushStr();
    return nullptr;
  }
  xn_Enum* result = nullptr;
  try {
    // Installs xn_captureErr for this call only; the scope restores the handler on return and on a
    // throw alike. The registry lock is already released, so a slow factory does not block other
    // connections, and one that registers an enumerator does not deadlock.
    ku_conHdlrScope capture(xn_captureErr);
    result = factory(client, parent, stream);
  } catch (PROTECTEXCEPTION&) {
    // xn_captureErr has the error's message in xn_errText.
    result = nullptr;
  } catch (...) {
    // The host's code failed, not the request: say so and serve on.
    xn_errText =
        (xn_fmt >> "The factory of enumerator '%s' threw %s" << name << ku_currentExceptionText()).ku_flushStr();
    // Set for exceptions other than PROTECTEXCEPTION, so the caller can tell broken host code from
    // an error the factory raised on purpose.
    if (threw != nullptr) *threw = true;
    result = nullptr;
  }
  return result;
}

void xn_captureErr(ku_msgProj, ku_str const&, ku_str const& message) {
  // Text and kind are stored together, so both describe the same error.
  xn_errText = message;
  xn_errKind = ku_reportKind();
  ku_sysErrors().ku_errHandled();
}

void xn_RegisterServerEnum(ku_str name, xn_enumFactory factory) { xn_RegisterServerEnum(std::move(name), factory, -1); }

namespace {

// The process's service, created by the first registration.
xn_service* serviceForRegistration() {
  // Held across both the creation and the hand-over to the kernel, so two threads that register
  // first at the same moment still produce one service. The entry itself is added later, under
  // registryLock.
  std::lock_guard<std::mutex> guard(serviceCreation);
  if (xn_theService == nullptr) {
    xn_theService = new xn_service();
    ko_registerServFunc(xn_theService);
  }
  return xn_theService;
}

}  // namespace

void xn_RegisterServerEnum(ku_str name, xn_enumFactory factory, int paramCount) {
  serviceForRegistration()->xn_registerEnumByName(std::move(name), factory, paramCount);
}

void xn_RegisterServerEnum(ku_str name, xn_enumFactory factory, xn_EnumSignature const& signature) {
  serviceForRegistration()->xn_registerEnumByName(std::move(name), factory, signature);
}

void xn_startEnumService() {
  ku_str serviceName = xn_findServiceName();
  ko_registerService(serviceName);
}

// Relaxed order is enough because the flag stands alone: no other data is published through it.
void xn_setServeCompression(bool on) { serveCompression.store(on, std::memory_order_relaxed); }

bool xn_serveCompression() { return serveCompression.load(std::memory_order_relaxed); }
