// What servers say about their enumerators, for xnwalk: the listing that
// --list prints, and the check of a walk's enumerator and parameters before
// any create (a typo in the count would otherwise leave the server waiting
// for parameters that never come, or fail at the marker).
//
//   xn_walkPreflight preflight;
//   if (preflight.run(servers, "range", params, timeout) != xn_walkPreflight::kReady) fail(preflight.text());
//   ko_File* f = preflight.take(0);      // the listed connection, or null
//   if (f == nullptr) f = xn_connectToService(servers[0]);
//
// Both ask for version 2 of the listing (names and shapes), and take version 1
// (counts alone) from a server that grants no more.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "client/xn_discovery.h"
#include "kernel/ko_File.h"

// The parameters of an entry as a user types them: "first last",
// "count crefs..." for a counted shape, "(2 parameters)" or "(not declared)"
// where the server named none.
std::string xn_paramsText(xn_enumEntry const& e);

// The listing as text: one line per enumerator, each after `prefix`, with
// its name, parameters and description in aligned columns.
std::string xn_listingText(xn_enumCatalog const& list, std::string const& prefix);

// The listing of `server` as one JSON object on one line:
// {"server":"ADDR","version":2,"enumerators":[{"name":"range","shape":"fixed",
//  "parameterCount":2,"parameters":["first","last"],"description":"..."},...]}
// where "shape" is "fixed", "counted" or null (undeclared), and
// "parameterCount" null when the server declares none.
std::string xn_listingJson(xn_enumCatalog const& list, std::string const& server);

// Text as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string xn_jsonString(std::string const& text);

// Lists the enumerators of each server on `out`, as text (xn_listingText;
// with several servers each line begins with the server) or, with `json`,
// one line of xn_listingJson per server. A server that cannot be reached,
// has no listing or fails gets one line on standard error after
// "<program>: ". The exit status: 0 when every server listed, else 1.
int xn_printServerListings(std::vector<std::string> const& servers, double timeoutSeconds, std::FILE* out,
                           const char* program, bool json = false);

class xn_walkPreflight {
 public:
  enum Outcome {
    kReady,    // walk: no server declares otherwise
    kRefused,  // a server has no such enumerator, or declares other parameters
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
  // With `namesComplete` false (a user's listing, which leaves out what the
  // user may not create), a name not listed is left to the server to refuse.
  Outcome run(std::vector<std::string> const& servers, std::string const& name, std::vector<int> const& params,
              double timeoutSeconds, bool namesComplete = true);
  // Why, in one line (kRefused, kFailed).
  std::string const& text() const { return text_; }
  // The listed connection to server i, still open, which the caller then owns;
  // null when there is none (connect anew).
  ko_File* take(size_t i);

 private:
  std::vector<ko_File*> kept_;
  std::string text_;
};

// Why `params` do not fit what `list` says of `name` on `server` (empty when
// they fit, or the listing says nothing to check them by).
std::string xn_checkWalkParams(xn_enumCatalog const& list, std::string const& server, std::string const& name,
                               std::vector<int> const& params, bool namesComplete = true);
