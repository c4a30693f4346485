/*
 * Writes and reads the offer and the grants of the extension mechanism, and holds the process's
 * connect step. Each list goes over the stream as a count followed by its items. Both list readers
 * check the count before they loop, then take each item through readName and readVersion and stop
 * at the first result that is not xn_extensionReadOk. A broken rule fills *why, while a failed
 * stream leaves it untouched.
 */
#include "protocol/xn_extensions.h"

#include <atomic>

#include "kernel/ko_text.h"
#include "protocol/xn_protocol.h"

const char XN_EXTENSION_LIST[] = "list";
const char XN_EXTENSION_SCRAM[] = "scram-sha-256";
const char XN_EXTENSION_PARENT_FLOW[] = "parent-flow";

std::string xn_parentFlowParameters(int window) { return "window=" + std::to_string(window); }

bool xn_readParentFlowParameters(std::string const& parameters, int* window, std::string* why) {
  const std::string key = "window=";
  // At least one and at most 8 characters may follow the key, so n cannot pass 99999999 for digits
  // and the sum below cannot overflow.
  bool digits = parameters.size() > key.size() && parameters.size() <= key.size() + 8 &&
                parameters.compare(0, key.size(), key) == 0;
  long long n = 0;
  for (size_t i = key.size(); digits && i < parameters.size(); ++i) {
    digits = parameters[i] >= '0' && parameters[i] <= '9';
    // This also runs for a character that is no digit, but the loop then ends and n goes unused.
    n = n * 10 + (parameters[i] - '0');
  }
  if (!digits) {
    *why = "parent-flow: the parameters '" + parameters.substr(0, 64) + "' are not window=N";
    return false;
  }
  // With the largest window at 1048576, "window=1048576" passes, while "window=0" and
  // "window=1048577" are refused here although their digits are well formed.
  if (n < 1 || n > XN_MAX_PARENT_FLOW_WINDOW) {
    *why = "parent-flow: a window of " + std::to_string(n) + " crefs (1 to " +
           std::to_string(XN_MAX_PARENT_FLOW_WINDOW) + ")";
    return false;
  }
  *window = static_cast<int>(n);
  return true;
}

const char XN_EXTENSION_PACKED[] = "packed";

namespace {

// An empty name arrives as ko_textOk, so it needs its own check to be refused.
xn_extensionRead readName(ko_rawFile* stream, std::string* name, std::string* why) {
  int length = 0;
  switch (ko_readText(stream, name, XN_MAX_EXTENSION_NAME, &length)) {
    case ko_textOk:
      if (!name->empty()) return xn_extensionReadOk;
      *why = "an extension without a name";
      return xn_extensionReadBad;
    case ko_textTooLong:
      *why = "an extension name of " + std::to_string(length) + " bytes (at most " +
             std::to_string(XN_MAX_EXTENSION_NAME) + ")";
      return xn_extensionReadBad;
    case ko_textNegative: *why = "an extension name of length " + std::to_string(length); return xn_extensionReadBad;
    default: return xn_extensionReadFailed;
  }
}

xn_extensionRead readVersion(ko_rawFile* stream, std::string const& name, int* version, std::string* why) {
  if (!stream->readInt(*version)) return xn_extensionReadFailed;
  if (*version >= 1) return xn_extensionReadOk;
  *why = "the version " + std::to_string(*version) + " of extension " + name;
  return xn_extensionReadBad;
}

}  // namespace

bool xn_writeExtensionOffer(ko_rawFile* stream, std::vector<xn_extensionOffer> const& offers) {
  // Once a write fails, ok stays false and the && skips the writes that remain. The count is not
  // checked here: an offer of more than XN_MAX_EXTENSION_OFFERS would be written in full and
  // refused by the reader.
  bool ok = stream->writeInt(XN_CLIENT_EXTENSIONS) && stream->writeInt(static_cast<int>(offers.size()));
  for (auto const& o : offers) ok = ok && ko_writeText(stream, o.name) && stream->writeInt(o.version);
  return ok;
}

xn_extensionRead xn_readExtensionOffer(ko_rawFile* stream, std::vector<xn_extensionOffer>* offers, std::string* why) {
  offers->clear();
  int n = 0;
  if (!stream->readInt(n)) return xn_extensionReadFailed;
  if (n < 0 || n > XN_MAX_EXTENSION_OFFERS) {
    *why = "an offer of " + std::to_string(n) + " extensions (at most " + std::to_string(XN_MAX_EXTENSION_OFFERS) + ")";
    return xn_extensionReadBad;
  }
  for (int i = 0; i < n; ++i) {
    xn_extensionOffer o;
    xn_extensionRead r = readName(stream, &o.name, why);
    if (r == xn_extensionReadOk) r = readVersion(stream, o.name, &o.version, why);
    // Items read before this one stay in *offers, so the caller must look at the result before
    // using the list.
    if (r != xn_extensionReadOk) return r;
    offers->push_back(std::move(o));
  }
  return xn_extensionReadOk;
}

bool xn_writeExtensionGrants(ko_rawFile* stream, std::vector<xn_extensionGrant> const& grants) {
  bool ok = stream->writeInt(XN_REPLY_OK) && stream->writeInt(static_cast<int>(grants.size()));
  for (auto const& g : grants) {
    ok = ok && ko_writeText(stream, g.name) && stream->writeInt(g.version) && ko_writeText(stream, g.parameters);
  }
  return ok;
}

xn_extensionRead xn_readExtensionGrants(ko_rawFile* stream, int offered, std::vector<xn_extensionGrant>* grants,
                                        std::string* why) {
  grants->clear();
  int m = 0;
  if (!stream->readInt(m)) return xn_extensionReadFailed;
  // The caller's own count is the bound: after an offer of 2, an answer of 3 is refused before any
  // grant is read.
  if (m < 0 || m > offered) {
    *why = "a grant of " + std::to_string(m) + " extensions where " + std::to_string(offered) + " were offered";
    return xn_extensionReadBad;
  }
  for (int i = 0; i < m; ++i) {
    xn_extensionGrant g;
    xn_extensionRead r = readName(stream, &g.name, why);
    if (r == xn_extensionReadOk) r = readVersion(stream, g.name, &g.version, why);
    if (r != xn_extensionReadOk) return r;
    int length = 0;
    switch (ko_readText(stream, &g.parameters, XN_MAX_EXTENSION_PARAMETERS, &length)) {
      // Empty parameters are accepted, unlike an empty name.
      case ko_textOk: break;
      case ko_textNegative:
      case ko_textTooLong:
        *why = "parameters of " + std::to_string(length) + " bytes for extension " + g.name;
        return xn_extensionReadBad;
      default: return xn_extensionReadFailed;
    }
    grants->push_back(std::move(g));
  }
  return xn_extensionReadOk;
}

namespace {
// Atomic, so that a thread connecting while another sets the step loads either the old pointer or
// the new one without a lock.
std::atomic<xn_connectStep> connectStep{nullptr};
}  // namespace

void xn_setConnectStep(xn_connectStep step) { connectStep.store(step); }

xn_connectStep xn_currentConnectStep() { return connectStep.load(); }
