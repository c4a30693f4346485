// The kernel's log: events of the server loop and of the services it runs,
// one line each, for an operator.
//
//   ko_setLogLevel(ko_logDebug);
//   ko_setLogFormat(ko_logJson);          // the default sink's format
//   ko_log(ko_logInfo, "opened", {});     // conn and peer: the current connection's
//
// An event has a level, a time (UTC, milliseconds), the connection it is about
// (an id the loop gives each connection, and the peer's address; 0 and empty
// outside one), a name and fields. Events above the threshold (default
// ko_logWarn) cost one relaxed atomic load and are dropped. The sink is called
// with each event on the thread that logged it; the default one writes one
// line on standard error in the chosen format.
//
// Text:  2026-12-22T10:01:02.345Z info conn=3 peer=127.0.0.1:41783 closed requests=4 why="peer left"
// JSON:  {"time":"2026-12-22T10:01:02.345Z","level":"info","conn":3,"peer":"127.0.0.1:41783","event":"closed",...}
// A text value is written bare when it is all printable and has no space,
// quote or '='; otherwise in double quotes with \" \\ \n \r \t and \xNN. JSON
// strings escape what JSON requires; a byte that is not part of valid UTF-8
// becomes \u00NN. Outside a connection, text omits conn and peer and JSON
// writes them as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

enum ko_logLevel { ko_logError = 0, ko_logWarn = 1, ko_logInfo = 2, ko_logDebug = 3 };
enum ko_logFormat { ko_logFormatText = 0, ko_logFormatJson = 1 };

struct ko_logField {
  std::string name;
  std::string value;
  bool number;  // JSON writes it bare
};
ko_logField ko_field(const char* name, std::string const& value);
ko_logField ko_field(const char* name, const char* value);
ko_logField ko_field(const char* name, long long value);

struct ko_logEvent {
  ko_logLevel level;
  long long timeMs;  // since the epoch
  uint64_t conn;     // 0: none
  std::string peer;  // "HOST:PORT", "[V6]:PORT", or empty
  std::string event;
  std::vector<ko_logField> fields;
};

typedef std::function<void(ko_logEvent const& event)> ko_logSink;

// Returns the previous sink; an empty function restores the default.
ko_logSink ko_setLogSink(ko_logSink sink);
// Events at `level` and more severe ones are logged.
void ko_setLogLevel(ko_logLevel level);
ko_logLevel ko_logThreshold();
bool ko_logWants(ko_logLevel level);
// The default sink's format (default text).
void ko_setLogFormat(ko_logFormat format);

// Logs an event about the current connection of this thread (if any).
void ko_log(ko_logLevel level, const char* event, std::vector<ko_logField> fields);
// Logs an event about the connection given.
void ko_logAbout(ko_logLevel level, uint64_t conn, std::string const& peer, const char* event,
                 std::vector<ko_logField> fields);

// Repeated events, held back: the first of each key goes out at once, then at
// most one per interval per key; the one that goes out says how many of its
// key were held back since the last. At most maxKeys keys are told apart;
// beyond them (once the stale ones are gone) new keys share one allowance.
// Thread-safe: its table has one lock, its own.
class ko_logRateLimit {
 public:
  explicit ko_logRateLimit(long long intervalMs = 1000, size_t maxKeys = 256);
  // True when an event of `key` at nowMs (a monotonic clock) goes out;
  // *heldBack is then the count held back since the last one that went out.
  bool admit(std::string const& key, long long nowMs, long long* heldBack);

 private:
  static constexpr long long kNever = -(1LL << 62);
  struct Entry {
    long long lastOutMs;
    long long heldBack;
  };
  const long long intervalMs_;
  const size_t maxKeys_;
  std::mutex lock_;  // guards keys_ and others_
  std::map<std::string, Entry> keys_;
  Entry others_{kNever, 0};
};

// ko_log for events that may come in floods (assertions, diagnostics): held
// back per key by the log's own ko_logRateLimit (1 s); the one that goes out
// has a field "suppressed" with the count held back, when there were any.
void ko_logLimited(ko_logLevel level, const char* event, std::string const& key, std::vector<ko_logField> fields);

// One line, without its newline.
std::string ko_formatLogEvent(ko_logEvent const& event, ko_logFormat format);
// "2026-12-22T10:01:02.345Z".
std::string ko_isoTime(long long timeMs);
const char* ko_logLevelName(ko_logLevel level);
// "error", "warn", "info", "debug"; false for anything else.
bool ko_parseLogLevel(std::string const& text, ko_logLevel* level);
std::string ko_jsonString(std::string const& text);

// The connection a serving thread works for: set by the server loop around
// each request (and the handshake). The counts are the service code's to
// keep (ko_logCountRequest); the loop logs them when the connection closes.
struct ko_logConnection {
  uint64_t id = 0;
  std::string peer;
  long requests = 0;
  long errorReplies = 0;
  // Why the service code ends the connection ("protocol error", ...), when
  // it knows better than the stream; null otherwise.
  const char* endReason = nullptr;
};
class ko_logConnectionScope {
 public:
  explicit ko_logConnectionScope(ko_logConnection* connection);
  ~ko_logConnectionScope();
  ko_logConnectionScope(const ko_logConnectionScope&) = delete;
  ko_logConnectionScope& operator=(const ko_logConnectionScope&) = delete;

 private:
  ko_logConnection* outer_;
};
// Null outside a request of the server loop.
ko_logConnection* ko_currentLogConnection();
// The service code answered one request (with an error reply or not).
void ko_logCountRequest(bool errorReply);
// The service code ends the connection for this reason (a literal).
void ko_logEndReason(const char* why);
