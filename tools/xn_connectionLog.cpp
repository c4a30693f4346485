#include "tools/xn_connectionLog.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "kernel/ko_service.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_connect.h"
#include "server/xn_service.h"
#include "tools/xn_reportCollector.h"

namespace {

struct LogTarget {
  xn_logLevel level;
  xn_logWriter writer;
  void line(std::string const& text) const {
    if (writer) writer(text);
  }
};

class LoggedConnection : public ko_client {
 public:
  LoggedConnection(xn_service* service, uint64_t id, LogTarget const* log)
      : connection_(service), id_(id), log_(log) {}
  ~LoggedConnection() override {
    if (log_->level >= xn_logNormal) {
      log_->line(name() + " closed after " + plural(requests_, "request") + ", " +
                 plural(errorReplies_, "error reply", "error replies"));
    }
  }
  LoggedConnection(const LoggedConnection&) = delete;
  LoggedConnection& operator=(const LoggedConnection&) = delete;

  bool serve(ko_File* stream) override {
    // The dispatcher sets the pending text for every request it reads; what it
    // holds afterwards is the text of the error reply, if one was sent.
    xn_errText = ku_str();
    auto started = std::chrono::steady_clock::now();
    bool done = connection_.serve(stream);
    bool errorReply = !xn_errText.empty();
    // A connection that ends without an error reply ended because the peer left.
    if (done && !errorReply) return true;
    ++requests_;
    if (errorReply) {
      ++errorReplies_;
      if (log_->level >= xn_logNormal) {
        log_->line(name() + " error reply: " + xn_printable(xn_errText.str()));
      }
    } else if (log_->level >= xn_logVerbose) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                    .count();
      log_->line(name() + " request " + std::to_string(requests_) + " answered in " + std::to_string(us) + " us");
    }
    return done;
  }

 private:
  std::string name() const { return "connection " + std::to_string(id_); }
  static std::string plural(long n, const char* one, const char* many = nullptr) {
    std::string word = n == 1 ? one : (many ? many : std::string(one) + "s");
    return std::to_string(n) + " " + word;
  }

  xn_connect connection_;
  uint64_t id_;
  LogTarget const* log_;
  long requests_ = 0;
  long errorReplies_ = 0;
};

class LoggingService : public ko_service {
 public:
  LoggingService(xn_service* service, LogTarget log)
      : ko_service(xn_funcName, xn_funcVersion), service_(service), log_(std::move(log)) {}

  bool serve(ko_File* stream) override {
    uint64_t id = ++accepted_;
    if (log_.level >= xn_logVerbose) log_.line("connection " + std::to_string(id) + " opened");
    ko_registerClient(stream, new LoggedConnection(service_, id, &log_), ko_dedicatedService);
    return false;
  }

 private:
  xn_service* service_;
  LogTarget log_;
  // Connections may be accepted on several serving threads at once.
  std::atomic<uint64_t> accepted_{0};
};

}  // namespace

bool xn_installConnectionLog(xn_logLevel level, xn_logWriter writer) {
  if (xn_theService == nullptr) return false;
  // Kept for the life of the process, as the enumeration service is.
  static LoggingService* installed = nullptr;
  if (installed != nullptr) return true;
  installed = new LoggingService(xn_theService, LogTarget{level, std::move(writer)});
  ko_registerServFunc(installed);
  return true;
}
