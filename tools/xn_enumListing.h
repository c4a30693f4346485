// What servers say about their enumerators, for xnwalk: the listing that
// --list prints, and the check of a walk's parameter count before any create
// (a typo in the count would otherwise leave the server waiting for
// parameters that never come, or fail at the marker).
//
//   xn_walkPreflight preflight;
//   if (preflight.run(servers, "range", params.size(), timeout) != xn_walkPreflight::kReady) fail(preflight.text());
//   ko_File* f = preflight.take(0);      // the listed connection, or null
//   if (f == nullptr) f = xn_connectToService(servers[0]);
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "client/xn_discovery.h"
#include "kernel/ko_File.h"

// One line per enumerator, "NAME COUNT" ("?" for a count not declared), each
// after `prefix`.
std::string xn_listingLines(xn_enumList const& list, std::string const& prefix);

// Lists the enumerators of each server on `out` (lines of xn_listingLines;
// with several servers each begins with the server). A server that cannot be
// reached, has no listing or fails gets one line on standard error after
// "<program>: ". The exit status: 0 when every server listed, else 1.
int xn_printServerListings(std::vector<std::string> const& servers, double timeoutSeconds, std::FILE* out,
                           const char* program);

class xn_walkPreflight {
 public:
  enum Outcome {
    kReady,    // walk: no server declares another count
    kRefused,  // a server declares another count for the enumerator
    kFailed,   // a server could not be reached, or did not answer in time
  };

  xn_walkPreflight() = default;
  // Closes the connections not taken.
  ~xn_walkPreflight();
  xn_walkPreflight(const xn_walkPreflight&) = delete;
  xn_walkPreflight& operator=(const xn_walkPreflight&) = delete;

  // Connects to each server in turn and asks for its enumerators; stops at the
  // first that refuses or fails. A server without the listing, or whose answer
  // is no listing, is walked as before: its own replies will tell. A time-out
  // of 0 or below waits without limit.
  Outcome run(std::vector<std::string> const& servers, std::string const& name, size_t paramCount,
              double timeoutSeconds);
  // Why, in one line (kRefused, kFailed).
  std::string const& text() const { return text_; }
  // The listed connection to server i, still open, which the caller then owns;
  // null when there is none (connect anew).
  ko_File* take(size_t i);

 private:
  std::vector<ko_File*> kept_;
  std::string text_;
};
