#include "tools/xn_enumListing.h"

#include <cerrno>

#include "protocol/xn_protocol.h"
#include "tools/xn_cliArgs.h"
#include "tools/xn_reportCollector.h"

namespace {

// A connection to `server`, or null with the reason in *why.
ko_File* connect(std::string const& server, std::string* why) {
  // The kernel reports why a connect failed; that is the line to show.
  xn_reportCollector reports;
  ko_File* f = xn_connectToService(ku_str(server.c_str()));
  if (f == nullptr) *why = reports.any() ? reports.firstText() : "cannot connect to " + server;
  return f;
}

void closeAndDelete(ko_File*& f) {
  if (f == nullptr) return;
  f->close();
  delete f;
  f = nullptr;
}

}  // namespace

std::string xn_listingLines(xn_enumList const& list, std::string const& prefix) {
  std::string out;
  for (auto const& e : list.enums) {
    out += prefix + xn_printable(e.name.str()) + " " + (e.paramCount < 0 ? "?" : std::to_string(e.paramCount)) + "\n";
  }
  return out;
}

int xn_printServerListings(std::vector<std::string> const& servers, double timeoutSeconds, std::FILE* out,
                           const char* program) {
  int status = 0;
  for (std::string const& server : servers) {
    std::string why;
    ko_File* f = connect(server, &why);
    if (f != nullptr) {
      xn_enumList list = xn_listServerEnums(f, xn_timeoutUs(timeoutSeconds));
      if (list.status == xn_listListed) {
        std::fputs(xn_listingLines(list, servers.size() > 1 ? server + " " : std::string()).c_str(), out);
        std::fflush(out);
      } else if (list.status == xn_listUnsupported) {
        why = server + ": the server does not list its enumerators";
      } else if (list.failureKind == ku_errKind::unauthenticated) {
        why = server + " requires a user (give --user)";
      } else {
        why = list.streamError == ETIMEDOUT ? "no answer from " + server + " within " + xn_secondsText(timeoutSeconds)
                                            : server + ": " + list.failure.str();
      }
      closeAndDelete(f);
    }
    if (!why.empty()) {
      std::fprintf(stderr, "%s: %s\n", program, why.c_str());
      status = 1;
    }
  }
  if (std::ferror(out)) {
    std::fprintf(stderr, "%s: cannot write the listing to standard output\n", program);
    status = 1;
  }
  return status;
}

xn_walkPreflight::~xn_walkPreflight() {
  for (ko_File*& f : kept_) closeAndDelete(f);
}

xn_walkPreflight::Outcome xn_walkPreflight::run(std::vector<std::string> const& servers, std::string const& name,
                                                size_t paramCount, double timeoutSeconds) {
  kept_.assign(servers.size(), nullptr);
  for (size_t i = 0; i < servers.size(); ++i) {
    ko_File* f = connect(servers[i], &text_);
    if (f == nullptr) return kFailed;
    xn_enumList list = xn_listServerEnums(f, xn_timeoutUs(timeoutSeconds));
    if (list.status != xn_listListed) {
      closeAndDelete(f);
      if (list.streamError == ETIMEDOUT) {
        text_ = "no answer from " + servers[i] + " within " + xn_secondsText(timeoutSeconds);
        return kFailed;
      }
      // No listing there (or none that can be read): the walk tells the rest.
      continue;
    }
    kept_[i] = f;
    int declared = xn_declaredParamCount(list, ku_str(name.c_str()));
    if (declared >= 0 && static_cast<size_t>(declared) != paramCount) {
      text_ = servers[i] + ": " + xn_printable(name) + " takes " + std::to_string(declared) +
              (declared == 1 ? " parameter, " : " parameters, ") + std::to_string(paramCount) + " given";
      return kRefused;
    }
  }
  return kReady;
}

ko_File* xn_walkPreflight::take(size_t i) {
  if (i >= kept_.size()) return nullptr;
  ko_File* f = kept_[i];
  kept_[i] = nullptr;
  return f;
}
