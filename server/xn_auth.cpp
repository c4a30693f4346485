/*
 * Holds the configuration that new connections authenticate against, and decides which offered
 * extensions a connection is granted. Setting users builds a complete new configuration and swaps
 * it in under the lock; a reader takes its own shared reference, so a replaced configuration lives
 * until its last holder lets go. Granting does not consult that configuration: it walks a fixed
 * table, picks a version for each entry and lets the entry's function judge the caller's context.
 */
#include "server/xn_auth.h"

#include <map>
#include <mutex>

#include "server/xn_server.h"
#include "server/xn_serverUsers.h"

namespace {

// The service's one configuration; authLock guards the pointer, and what it
// points to is never changed once set.
std::mutex authLock;
std::shared_ptr<const xn_authConfig>& current() {
  static std::shared_ptr<const xn_authConfig> config = std::make_shared<const xn_authConfig>();
  return config;
}

// Entries by certificate are left out. The map runs in ascending order and only a larger tally
// wins, so a tie goes to the lower count: two users at 4096 and two at 10000 give 4096. With
// nobody to count, the default stands.
int mostCommonIterations(xn_users const& users) {
  std::map<int, int> counts;
  for (xn_userEntry const* e : users.entries())
    if (!e->byCertificate) ++counts[e->verifier.iterations];
  int best = KO_SCRAM_DEFAULT_ITERATIONS;
  int seen = 0;
  for (auto const& c : counts) {
    if (c.second > seen) {
      best = c.first;
      seen = c.second;
    }
  }
  return best;
}

struct RegistryEntry {
  const char* name;
  int version;  // the highest spoken
  // The parameters when the extension is granted on such a connection.
  std::optional<std::string> (*grant)(xn_grantContext const&);
  int oldest = 1;  // the lowest spoken
};

const RegistryEntry kRegistry[] = {
    // Version 2 of the listing adds each enumerator's signature.
    {XN_EXTENSION_LIST, 2, [](xn_grantContext const&) -> std::optional<std::string> { return std::string(); }},
    {XN_EXTENSION_SCRAM, 1,
     [](xn_grantContext const& c) -> std::optional<std::string> {
       if (!c.usersConfigured || c.authenticated) return std::nullopt;
       return std::string();
     }},
    {XN_EXTENSION_PARENT_FLOW, 1,
     [](xn_grantContext const&) -> std::optional<std::string> {
       int window = xn_parentFlowWindow();
       if (window <= 0) return std::nullopt;
       return xn_parentFlowParameters(window);
     }},
    {XN_EXTENSION_PACKED, XN_PACKED_VERSION,
     [](xn_grantContext const& c) -> std::optional<std::string> {
       if (!c.packing) return std::nullopt;
       return std::string();
     }},
};

}  // namespace

void xn_setServerUsers(std::shared_ptr<const xn_users> users, std::function<std::string()> serverNonce) {
  auto config = std::make_shared<xn_authConfig>();
  // Must precede the move below, which leaves users null.
  if (users) config->decoyIterations = mostCommonIterations(*users);
  config->users = std::move(users);
  config->serverNonce = std::move(serverNonce);
  std::lock_guard<std::mutex> guard(authLock);
  current() = std::move(config);
}

std::shared_ptr<const xn_authConfig> xn_currentAuthConfig() {
  std::lock_guard<std::mutex> guard(authLock);
  return current();
}

std::vector<xn_extensionGrant> xn_grantExtensions(std::vector<xn_extensionOffer> const& offers,
                                                  xn_grantContext const& context) {
  std::vector<xn_extensionGrant> grants;
  for (RegistryEntry const& entry : kRegistry) {
    int best = 0;
    for (auto const& o : offers) {
      // If "list" is offered at 1, 2 and 3, best ends at 2, since 3 is above the entry's range.
      if (o.name == entry.name && o.version >= entry.oldest && o.version <= entry.version && o.version > best) {
        best = o.version;
      }
    }
    if (best == 0) continue;
    // An empty string still grants, just without parameters; only nullopt withholds the extension.
    std::optional<std::string> parameters = entry.grant(context);
    if (parameters) grants.push_back(xn_extensionGrant{entry.name, best, *parameters});
  }
  return grants;
}

bool xn_serveUsersFile(std::string const& path, std::string* why) {
  auto users = std::make_shared<xn_users>();
  if (!users->load(path, why)) return false;
  // An empty set is still non-null, so connections would have to authenticate with no user to
  // match. Returning here keeps the configuration in force.
  if (users->size() == 0) {
    *why = path + ": no user in it";
    return false;
  }
  xn_setServerUsers(std::move(users));
  return true;
}

void xn_serveWithoutUsers() { xn_setServerUsers(nullptr); }
