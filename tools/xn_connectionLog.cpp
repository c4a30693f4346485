#include "tools/xn_connectionLog.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kernel/ko_log.h"
#include "tools/xn_reportCollector.h"

namespace {

std::string plural(long long n, const char* one, const char* many = nullptr) {
  std::string word = n == 1 ? one : (many ? many : std::string(one) + "s");
  return std::to_string(n) + " " + word;
}

// The value of field `name`, or null.
std::string const* field(ko_logEvent const& e, const char* name) {
  for (ko_logField const& f : e.fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

long long fieldNumber(ko_logEvent const& e, const char* name) {
  std::string const* value = field(e, name);
  return value != nullptr ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

// The log numbers the connections that reached the enumeration service, in
// the order it first hears of them serving: the loop's own ids count every
// connection it accepted, refused handshakes and silent peers included.
class ConnectionLog {
 public:
  ConnectionLog(xn_logLevel level, xn_logWriter writer) : level_(level), writer_(std::move(writer)) {}

  // The kernel's sink: runs on whichever serving thread logged the event.
  void take(ko_logEvent const& e) {
    if (e.conn != 0 && e.event == "refused") {
      std::lock_guard<std::mutex> guard(lock_);
      refused_.insert(e.conn);
    } else if (e.conn != 0 && e.event == "errorReply") {
      line(name(numberOf(e.conn)) + " error reply: " + xn_printable(field(e, "error") ? *field(e, "error") : ""));
    } else if (e.conn != 0 && e.event == "request") {
      request(e);
    } else if (e.conn != 0 && e.event == "closed") {
      closed(e);
    } else if (e.level == ko_logError) {
      // What the kernel's default sink would have written at this host's
      // threshold; connection events and warnings reach the log otherwise.
      std::string line = ko_formatLogEvent(e, ko_logFormatText) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }

 private:
  std::string name(uint64_t number) const { return "connection " + std::to_string(number); }
  void line(std::string const& text) const {
    if (writer_) writer_(text);
  }

  // The number of `conn`, given (and, verbose, its opening logged) at first sight.
  uint64_t numberOf(uint64_t conn) {
    uint64_t number = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = numbers_.find(conn);
      if (found != numbers_.end()) return found->second;
      number = ++lastNumber_;
      numbers_.emplace(conn, number);
    }
    if (level_ >= xn_logVerbose) line(name(number) + " opened");
    return number;
  }

  // Verbose only (the log then takes every request's event, and no errorReply).
  void request(ko_logEvent const& e) {
    uint64_t number = numberOf(e.conn);
    if (std::string const* error = field(e, "error")) {
      line(name(number) + " error reply: " + xn_printable(*error));
    } else {
      // The event comes from inside the request, where the kernel keeps its count.
      ko_logConnection const* counts = ko_currentLogConnection();
      long requests = counts != nullptr ? counts->requests : 0;
      std::string const* us = field(e, "us");
      // What it was, and of which enumerator: "request 3 (batch of range)".
      std::string const* kind = field(e, "kind");
      std::string const* enumName = field(e, "enum");
      std::string what = kind != nullptr ? *kind : std::string("request");
      if (enumName != nullptr) what += " of " + xn_printable(*enumName);
      line(name(number) + " request " + std::to_string(requests) + " (" + what + ") answered in " + (us ? *us : "0") +
           " us");
    }
  }

  void closed(ko_logEvent const& e) {
    bool known = false;
    bool refused = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      known = numbers_.count(e.conn) != 0;
      refused = refused_.erase(e.conn) != 0;
    }
    // Without a request it reached the service if the loop answered its
    // handshake (nothing else is written before) and did not refuse it.
    if (!known && (refused || fieldNumber(e, "bytesOut") <= 0)) return;
    uint64_t number = numberOf(e.conn);
    {
      std::lock_guard<std::mutex> guard(lock_);
      numbers_.erase(e.conn);
    }
    line(name(number) + " closed after " + plural(fieldNumber(e, "requests"), "request") + ", " +
         plural(fieldNumber(e, "errorReplies"), "error reply", "error replies"));
  }

  xn_logLevel const level_;
  xn_logWriter const writer_;
  // Guards numbers_, lastNumber_ and refused_: the sink runs on every serving thread.
  std::mutex lock_;
  std::unordered_map<uint64_t, uint64_t> numbers_;  // the loop's id -> this log's number, while open
  uint64_t lastNumber_ = 0;
  std::unordered_set<uint64_t> refused_;  // refused at the handshake, until closed
};

}  // namespace

void xn_installConnectionLog(xn_logLevel level, xn_logWriter writer) {
  if (level == xn_logQuiet) return;
  // Kept for the life of the process: the sink may run until the loop's last connection closes.
  static ConnectionLog* installed = nullptr;
  if (installed != nullptr) return;
  installed = new ConnectionLog(level, std::move(writer));
  ko_setLogSink([](ko_logEvent const& e) { installed->take(e); });
  // Error replies come at info, each request's time at debug: the plain log
  // builds no event for a request answered well.
  ko_setLogLevel(level >= xn_logVerbose ? ko_logDebug : ko_logInfo);
}
