/*
 * Turns logged events into lines of text or JSON and hands them to a replaceable sink. ko_log adds
 * the thread's current connection and passes on to ko_logAbout, which stamps the time, copies the
 * sink under its lock and calls the copy once the lock is released; without a sink, writeDefault
 * formats the event for standard error. ko_logLimited puts a per-key limiter in front of ko_log.
 * The threshold and the default format are shared by all threads as atomics, while the current
 * connection is thread-local and set by ko_logConnectionScope.
 */
#include "kernel/ko_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "kernel/ko_threadSafety.h"

namespace {

std::atomic<int> threshold{ko_logWarn};
std::atomic<int> defaultFormat{ko_logFormatText};
thread_local ko_logConnection* current = nullptr;

// Built on first use, so code that logs while another file's statics are being initialised finds
// the lock ready.
ko_mutex& sinkLock() {
  static ko_mutex m;
  return m;
}
ko_logSink& sinkSlot() REQUIRES(sinkLock()) {
  static ko_logSink sink;
  return sink;
}

void writeDefault(ko_logEvent const& event) {
  std::string line = ko_formatLogEvent(event, static_cast<ko_logFormat>(defaultFormat.load()));
  line += '\n';
  // One call, so that lines of different threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Bytes from 0x80 up count as bare, so UTF-8 text stays unquoted. An empty value does not, so
// textValue writes it as "" and the value stays visible.
bool bareInText(std::string const& value) {
  if (value.empty()) return false;
  for (char ch : value) {
    // Where char is signed, a byte such as 0xc3 would be negative and pass for a control character
    // without this cast.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '=' || c == '\\') return false;
  }
  return true;
}

std::string textValue(std::string const& value) {
  if (bareInText(value)) return value;
  std::string out = "\"";
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// The length of the valid UTF-8 sequence at text[i], or 0.
size_t utf8Length(std::string const& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n;
  unsigned min;
  unsigned cp;
  // The lead byte fixes the length and the smallest code point that needs it. For e2 82 ac, cp
  // starts at 2, becomes 0x82, then 0x20ac, which is at least 0x800, so the result is 3.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past a sequence cut off by the end of the
  // text.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  // Refuses overlong forms (e0 80 af gives 0x2f, below 0x800), surrogates and values past the end
  // of Unicode.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

ko_logField ko_field(const char* name, std::string const& value) { return ko_logField{name, value, false}; }
// A null value becomes an empty string, since building a std::string from null is undefined.
ko_logField ko_field(const char* name, const char* value) { return ko_logField{name, value ? value : "", false}; }
ko_logField ko_field(const char* name, long long value) { return ko_logField{name, std::to_string(value), true}; }

ko_logSink ko_setLogSink(ko_logSink sink) {
  ko_lockGuard guard(sinkLock());
  // The swap leaves the previous sink in the parameter for returning. Another thread may still be
  // calling its own copy of that sink after this returns.
  std::swap(sinkSlot(), sink);
  return sink;
}

void ko_setLogLevel(ko_logLevel level) { threshold.store(level, std::memory_order_relaxed); }
ko_logLevel ko_logThreshold() { return static_cast<ko_logLevel>(threshold.load(std::memory_order_relaxed)); }
// Lower numbers are more severe: at ko_logWarn (1), ko_logError (0) passes and ko_logInfo (2) does
// not.
bool ko_logWants(ko_logLevel level) { return level <= threshold.load(std::memory_order_relaxed); }
void ko_setLogFormat(ko_logFormat format) { defaultFormat.store(format); }

void ko_log(ko_logLevel level, const char* event, std::vector<ko_logField> fields) {
  // The caller has built the fields by now, so ones that are costly to make are worth guarding
  // with ko_logWants.
  if (!ko_logWants(level)) return;
  if (current != nullptr) {
    ko_logAbout(level, current->id, current->peer, event, std::move(fields));
  } else {
    ko_logAbout(level, 0, std::string(), event, std::move(fields));
  }
}

void ko_logAbout(ko_logLevel level, uint64_t conn, std::string const& peer, const char* event,
                 std::vector<ko_logField> fields) {
  if (!ko_logWants(level)) return;
  ko_logEvent e;
  e.level = level;
  e.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  e.conn = conn;
  e.peer = peer;
  e.event = event;
  e.fields = std::move(fields);
  // The sink is called on a copy, outside the lock, so a slow one does not hold up other threads
  // and one that logs does not meet a held lock. Several threads may thus be in the sink at once.
  ko_logSink sink;
  {
    ko_lockGuard guard(sinkLock());
    sink = sinkSlot();
  }
  if (sink) {
    sink(e);
  } else {
    writeDefault(e);
  }
}

ko_logRateLimit::ko_logRateLimit(long long intervalMs, size_t maxKeys)
    : intervalMs_(intervalMs), maxKeys_(maxKeys < 1 ? 1 : maxKeys) {}

// With an interval of 1000, a key let out at 0 is held back at 300 and 900, then goes out at 1200
// with *heldBack 2, and the next interval runs from 1200. On false, *heldBack is left untouched.
bool ko_logRateLimit::admit(std::string const& key, long long nowMs, long long* heldBack) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = keys_.find(key);
  if (it == keys_.end() && keys_.size() >= maxKeys_) {
    // Keys whose interval has passed with nothing held back would go out at
    // once anyway: forgetting them loses nothing.
    for (auto k = keys_.begin(); k != keys_.end();) {
      // An entry with a count is kept even when stale, so that its next event can still report it.
      // Erasing leaves `it` valid, because it is the end iterator here.
      if (k->second.heldBack == 0 && nowMs - k->second.lastOutMs >= intervalMs_) {
        k = keys_.erase(k);
      } else {
        ++k;
      }
    }
  }
  Entry* e;
  if (it != keys_.end()) {
    e = &it->second;
  } else if (keys_.size() < maxKeys_) {
    keys_.emplace(key, Entry{nowMs, 0});
    *heldBack = 0;
    return true;
  } else {
    // A flood of distinct keys: those the table cannot hold share one allowance.
    e = &others_;
  }
  // Only others_ starts at kNever, which lets its first event out at once. Its count covers all
  // the keys that share it.
  if (e->lastOutMs != kNever && nowMs - e->lastOutMs < intervalMs_) {
    ++e->heldBack;
    return false;
  }
  *heldBack = e->heldBack;
  e->lastOutMs = nowMs;
  e->heldBack = 0;
  return true;
}

void ko_logLimited(ko_logLevel level, const char* event, std::string const& key, std::vector<ko_logField> fields) {
  // Tested before the limiter, so an event dropped for its level does not use up its key's
  // allowance.
  if (!ko_logWants(level)) return;
  // The log's own limiter: never destroyed, so that events logged while the
  // process exits still find it.
  static ko_logRateLimit* limit = new ko_logRateLimit;
  // The steady clock does not jump when the system time is set; a jump backwards would keep keys
  // held back for longer than the interval.
  long long nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  long long heldBack = 0;
  if (!limit->admit(key, nowMs, &heldBack)) return;
  if (heldBack > 0) fields.push_back(ko_field("suppressed", heldBack));
  ko_log(level, event, std::move(fields));
}

std::string ko_isoTime(long long timeMs) {
  long long seconds = timeMs / 1000;
  long long ms = timeMs % 1000;
  // Division truncates towards zero, so times before the epoch need a borrow: -1 gives 0 s and -1
  // ms, corrected to -1 s and 999 ms, that is 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms));
  return text;
}

const char* ko_logLevelName(ko_logLevel level) {
  switch (level) {
    case ko_logError: return "error";
    case ko_logWarn: return "warn";
    case ko_logInfo: return "info";
    case ko_logDebug: return "debug";
  }
  return "?";
}

bool ko_parseLogLevel(std::string const& text, ko_logLevel* level) {
  // The match is exact and case-sensitive, and *level keeps its value when no name matches.
  for (ko_logLevel l : {ko_logError, ko_logWarn, ko_logInfo, ko_logDebug}) {
    if (text == ko_logLevelName(l)) {
      *level = l;
      return true;
    }
  }
  return false;
}

std::string ko_jsonString(std::string const& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(text, i);
      if (n > 0) {
        out.append(text, i, n);
        i += n;
        continue;
      }
    }
    char hex[8];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string ko_formatLogEvent(ko_logEvent const& e, ko_logFormat format) {
  std::string out;
  if (format == ko_logFormatJson) {
    out = "{\"time\":\"" + ko_isoTime(e.timeMs) + "\",\"level\":\"" + ko_logLevelName(e.level) + "\",\"conn\":";
    out += e.conn != 0 ? std::to_string(e.conn) : std::string("null");
    out += ",\"peer\":";
    out += e.peer.empty() ? std::string("null") : ko_jsonString(e.peer);
    out += ",\"event\":" + ko_jsonString(e.event);
    for (ko_logField const& f : e.fields) {
      // A field marked as a number is copied unquoted, so code that sets the flag by hand must
      // supply a valid JSON number.
      out += "," + ko_jsonString(f.name) + ":" + (f.number ? f.value : ko_jsonString(f.value));
    }
    return out + "}";
  }
  out = ko_isoTime(e.timeMs) + " " + ko_logLevelName(e.level);
  if (e.conn != 0) out += " conn=" + std::to_string(e.conn);
  if (!e.peer.empty()) out += " peer=" + textValue(e.peer);
  out += " " + textValue(e.event);
  for (ko_logField const& f : e.fields) out += " " + f.name + "=" + textValue(f.value);
  return out;
}

// Scopes nest: each remembers the connection it replaces, and a null one hides the outer
// connection. A scope must end on the thread that made it, innermost first, and its connection
// must outlive it.
ko_logConnectionScope::ko_logConnectionScope(ko_logConnection* connection) : outer_(current) { current = connection; }
ko_logConnectionScope::~ko_logConnectionScope() { current = outer_; }

ko_logConnection* ko_currentLogConnection() { return current; }

void ko_logCountRequest(bool errorReply) {
  if (current == nullptr) return;
  ++current->requests;
  if (errorReply) ++current->errorReplies;
}

void ko_logEndReason(const char* why) {
  // Keeps the pointer, not the text, and a later call replaces an earlier reason.
  if (current != nullptr) current->endReason = why;
}
