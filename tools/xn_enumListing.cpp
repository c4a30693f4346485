/*
 * Asks enumeration servers what they offer, then prints the answer or checks a planned walk
 * against it. Both public paths, xn_printServerListings and xn_walkPreflight::run, go server by
 * server through listOn, which opens the connection and settles on a listing version. Printing
 * closes each connection after use, while the preflight keeps the listed ones in kept_ until
 * take() hands them over or the destructor closes them. Names and texts from a server pass through
 * xn_printable or xn_jsonString before they are shown.
 */
#include "tools/xn_enumListing.h"

#include <algorithm>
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
  // The collector has to be alive during the connect to catch the kernel's report, and its text is
  // copied out before it goes out of scope.
  if (f == nullptr) *why = reports.any() ? reports.firstText() : "cannot connect to " + server;
  return f;
}

// Takes the pointer by reference and nulls it, so a second call on the same variable, or on a slot
// that was never filled, does nothing.
void closeAndDelete(ko_File*& f) {
  if (f == nullptr) return;
  f->close();
  delete f;
  f = nullptr;
}

// The listing of `server` in the highest version both speak, on *f (which it
// may replace by a new connection, or close and null). Null *f and a failure
// with *why when it could not connect.
xn_enumCatalog listOn(std::string const& server, double timeoutSeconds, ko_File** f, std::string* why) {
  *f = connect(server, why);
  if (*f == nullptr) return xn_enumCatalog();
  xn_enumCatalog list = xn_describeServerEnums(*f, xn_timeoutUs(timeoutSeconds));
  // Every other status is final, failures and time-outs included, and the connection stays open in
  // *f for the caller to close. Only xn_listNoExtensions leads to the second attempt, which gets
  // the full time-out again.
  if (list.status != xn_listNoExtensions) return list;
  // A server from before the negotiation: it ended that connection, and may
  // still list in version 1 on a new one.
  closeAndDelete(*f);
  *f = connect(server, why);
  if (*f == nullptr) return xn_enumCatalog();
  xn_enumList old = xn_listServerEnums(*f, xn_timeoutUs(timeoutSeconds));
  list = xn_enumCatalog();
  list.status = old.status;
  list.failure = old.failure.str();
  list.streamError = old.streamError;
  if (old.status == xn_listListed) list.version = 1;
  // Version 1 carries a name and a count per enumerator, so the other fields of each entry keep
  // their defaults.
  for (auto const& e : old.enums) {
    xn_enumEntry entry;
    entry.name = e.name.str();
    entry.paramCount = e.paramCount;
    list.enums.push_back(std::move(entry));
  }
  return list;
}

std::string joined(std::vector<std::string> const& words) {
  std::string out;
  for (std::string const& w : words) out += (out.empty() ? "" : " ") + xn_printable(w);
  return out;
}

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string xn_paramsText(xn_enumEntry const& e) {
  // A counted shape needs exactly two names, the count and the repeated value, giving for example
  // "count crefs...". With any other number of names it falls through to the bare parameter count.
  if (e.shape == XN_SHAPE_COUNTED && e.params.size() == 2) {
    return xn_printable(e.params[0]) + " " + xn_printable(e.params[1]) + "...";
  }
  if (e.shape == XN_SHAPE_FIXED) return joined(e.params);
  if (e.paramCount >= 0) return "(" + plural(static_cast<size_t>(e.paramCount), "parameter", "parameters") + ")";
  return "(not declared)";
}

std::string xn_listingText(xn_enumCatalog const& list, std::string const& prefix) {
  // The first pass builds the cells and finds the widest of each column, since no row can be
  // padded before all are known.
  size_t nameWidth = 0;
  size_t paramsWidth = 0;
  std::vector<std::pair<std::string, std::string>> rows;
  for (auto const& e : list.enums) {
    rows.emplace_back(xn_printable(e.name), xn_paramsText(e));
    nameWidth = std::max(nameWidth, rows.back().first.size());
    paramsWidth = std::max(paramsWidth, rows.back().second.size());
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Pads to the widest name plus two blanks: beside a name of 8 characters, "range" is followed
    // by 8 - 5 + 2 = 5 blanks.
    std::string line = prefix + rows[i].first + std::string(nameWidth - rows[i].first.size() + 2, ' ') + rows[i].second;
    std::string const& description = list.enums[i].description;
    if (!description.empty()) {
      line += std::string(paramsWidth - rows[i].second.size() + 2, ' ') + xn_printable(description);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string xn_jsonString(std::string const& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One UTF-8 sequence whole, or U+FFFD for its first byte.
    size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    // The length test comes first, so the loop below never reads past the end of the text.
    // Continuation bytes and 0xc0 or 0xc1 in first place have length 0 and fail here too.
    bool valid = length > 0 && c < 0xf5 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (valid && length >= 3) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      // Overlong forms, surrogates and code points past U+10FFFF.
      if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0) || (c == 0xf0 && d < 0x90) || (c == 0xf4 && d >= 0x90)) {
        valid = false;
      }
    }
    if (valid) {
      out += text.substr(i, length);
      i += length;
    } else {
      // Advances one byte only, so decoding resumes at the very next one: a text ending in the cut
      // sequence e2 82 yields two replacement characters.
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

std::string xn_listingJson(xn_enumCatalog const& list, std::string const& server) {
  std::string out =
      "{\"server\":" + xn_jsonString(server) + ",\"version\":" + std::to_string(list.version) + ",\"enumerators\":[";
  for (size_t i = 0; i < list.enums.size(); ++i) {
    xn_enumEntry const& e = list.enums[i];
    out += i == 0 ? "{" : ",{";
    out += "\"name\":" + xn_jsonString(e.name);
    out += ",\"shape\":";
    out += e.shape == XN_SHAPE_FIXED ? "\"fixed\"" : e.shape == XN_SHAPE_COUNTED ? "\"counted\"" : "null";
    out += ",\"parameterCount\":" + (e.paramCount >= 0 ? std::to_string(e.paramCount) : std::string("null"));
    out += ",\"parameters\":[";
    for (size_t k = 0; k < e.params.size(); ++k) out += (k == 0 ? "" : ",") + xn_jsonString(e.params[k]);
    out += "],\"description\":" + xn_jsonString(e.description) + "}";
  }
  return out + "]}";
}

int xn_printServerListings(std::vector<std::string> const& servers, double timeoutSeconds, std::FILE* out,
                           const char* program, bool json) {
  int status = 0;
  for (std::string const& server : servers) {
    std::string why;
    ko_File* f = nullptr;
    xn_enumCatalog list = listOn(server, timeoutSeconds, &f, &why);
    if (f != nullptr) {
      if (list.status == xn_listListed) {
        // The JSON object has no line end of its own, so it is added here. The server's name goes
        // before text rows only when several servers would otherwise be mixed up.
        std::string text = json ? xn_listingJson(list, server) + "\n"
                                : xn_listingText(list, servers.size() > 1 ? server + " " : std::string());
        std::fputs(text.c_str(), out);
        // Flushed per server, so a finished listing is visible while the next server is still
        // being waited for.
        std::fflush(out);
      } else if (list.status == xn_listUnsupported) {
        why = server + ": the server does not list its enumerators";
      } else if (list.failureKind == ku_errKind::unauthenticated) {
        why = server + " requires a user (give --user)";
      } else {
        why = list.streamError == ETIMEDOUT ? "no answer from " + server + " within " + xn_secondsText(timeoutSeconds)
                                            : server + ": " + xn_printable(list.failure);
      }
      closeAndDelete(f);
    }
    // Reached with a reason both when no connection was made and when the listing failed. The loop
    // goes on to the next server, and the exit status remembers the failure.
    if (!why.empty()) {
      std::fprintf(stderr, "%s: %s\n", program, why.c_str());
      status = 1;
    }
  }
  // The stream's error flag stays set once a write fails, so one test after the loop covers every
  // server.
  if (std::ferror(out)) {
    std::fprintf(stderr, "%s: cannot write the listing to standard output\n", program);
    status = 1;
  }
  return status;
}

std::string xn_checkWalkParams(xn_enumCatalog const& list, std::string const& server, std::string const& name,
                               std::vector<int> const& params, bool namesComplete) {
  if (list.status != xn_listListed) return std::string();
  const xn_enumEntry* e = list.find(name);
  // An empty result means no objection. An incomplete listing cannot prove that a name does not
  // exist, so only a complete one goes on to the refusal and the suggestion of a close name.
  if (e == nullptr && !namesComplete) return std::string();
  if (e == nullptr) {
    std::vector<std::string> names;
    for (auto const& other : list.enums) names.push_back(other.name);
    std::string close = xn_closestName(name, names);
    std::string text = "no enumerator '" + xn_printable(name) + "' on " + server;
    return text + (close.empty() ? " (see --list)" : " (did you mean '" + xn_printable(close) + "'? see --list)");
  }
  std::string who = server + ": " + xn_printable(name);
  size_t given = params.size();
  if (e->shape == XN_SHAPE_COUNTED && e->params.size() == 2) {
    std::string count = xn_printable(e->params[0]);
    std::string values = xn_printable(e->params[1]);
    std::string shape = who + " takes a " + count + ", then that many " + values + ": got ";
    if (given == 0) return shape + "no " + count;
    // The first parameter must equal the number of those after it: 3 5 6 7 fits, while 3 5 6 is
    // refused as count 3 and 2 values. The sign is tested before the cast, which would turn a
    // negative count into a huge one.
    if (params[0] < 0 || static_cast<size_t>(params[0]) != given - 1) {
      return shape + count + " " + std::to_string(params[0]) + " and " + std::to_string(given - 1) + " " + values;
    }
    return std::string();
  }
  if (e->shape == XN_SHAPE_FIXED) {
    if (given == e->params.size()) return std::string();
    if (e->params.empty()) return who + " takes no parameters: got " + std::to_string(given);
    return who + " takes " + plural(e->params.size(), "parameter", "parameters") + " (" + joined(e->params) +
           "): got " + std::to_string(given);
  }
  // Without a usable shape only the number of parameters can be checked, and a negative paramCount
  // means that not even this was declared.
  if (e->paramCount >= 0 && static_cast<size_t>(e->paramCount) != given) {
    return who + " takes " + std::to_string(e->paramCount) + (e->paramCount == 1 ? " parameter, " : " parameters, ") +
           std::to_string(given) + " given";
  }
  return std::string();
}

xn_walkPreflight::~xn_walkPreflight() {
  for (ko_File*& f : kept_) closeAndDelete(f);
}

xn_walkPreflight::Outcome xn_walkPreflight::run(std::vector<std::string> const& servers, std::string const& name,
                                                std::vector<int> const& params, double timeoutSeconds,
                                                bool namesComplete) {
  // One slot per server, null at first, so that take(i) matches servers[i] even where a server was
  // skipped.
  kept_.assign(servers.size(), nullptr);
  for (size_t i = 0; i < servers.size(); ++i) {
    ko_File* f = nullptr;
    xn_enumCatalog list = listOn(servers[i], timeoutSeconds, &f, &text_);
    if (f == nullptr) return kFailed;
    if (list.status != xn_listListed) {
      // This connection is not kept, so take() returns null for the server and the caller connects
      // anew. A time-out alone ends the preflight, because a walk would meet the same silence.
      closeAndDelete(f);
      if (list.streamError == ETIMEDOUT) {
        text_ = "no answer from " + servers[i] + " within " + xn_secondsText(timeoutSeconds);
        return kFailed;
      }
      // No listing there (or none that can be read): the walk tells the rest.
      continue;
    }
    // Stored before the check, so that the destructor also closes it when the walk is refused.
    kept_[i] = f;
    text_ = xn_checkWalkParams(list, servers[i], name, params, namesComplete);
    if (!text_.empty()) return kRefused;
  }
  return kReady;
}

ko_File* xn_walkPreflight::take(size_t i) {
  if (i >= kept_.size()) return nullptr;
  ko_File* f = kept_[i];
  // Clearing the slot passes ownership to the caller: the destructor skips it, and a second
  // take(i) returns null.
  kept_[i] = nullptr;
  return f;
}
