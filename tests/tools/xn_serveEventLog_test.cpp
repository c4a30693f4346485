// xnserve --log-level and --log-format: the library's event log on standard
// error, each level with exactly its events, text lines with time stamp,
// connection id and peer, and JSON lines that are one whole object each.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

// A create the server refuses: an enumerator it does not have, sent as raw
// bytes (xnwalk refuses a name the server does not list before it sends).
void createUnknown(std::string const& address) {
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(address)) << c.error();
  ASSERT_TRUE(c.send(xnt::createRequest("nosuch", 0)));
  std::string const expected = xnt::errorReply("No enumerator named 'nosuch' is registered");
  // Waits for exactly as many bytes as the expected reply has, and compares in hex so that a
  // mismatch prints readably.
  EXPECT_EQ(xnt::hex(c.expect(expected.size())), xnt::hex(expected));
  c.close();
}

const int kRunMs = 120000;

// A last line without a newline is still returned, and an empty line in the middle is kept as "",
// which neither the text pattern nor the JSON parser accepts. Empty text gives no lines.
std::vector<std::string> linesOf(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A JSON object of strings, numbers and nulls, one level deep, as one line;
// false when it is anything else. Values keep their JSON spelling for
// numbers and null; strings are decoded (\uNNNN below 0x100 only).
class FlatJson {
 public:
  // Reads from left to right with one cursor, i_, which take(), string() and scalar() move
  // forward. Success needs the cursor at the very end, so a second object or trailing text on the
  // line fails. No white space is skipped between tokens: {"a": 1} is refused. After a false
  // result, keys and values may hold the pairs read so far.
  bool parse(std::string const& text) {
    s_ = text;
    i_ = 0;
    keys.clear();
    values.clear();
    if (!take('{')) return false;
    if (take('}')) return i_ == s_.size();
    for (;;) {
      std::string key;
      std::string value;
      if (!string(&key) || !take(':') || !scalar(&value)) return false;
      keys.push_back(key);
      values[key] = value;
      // A comma must be followed by another pair: {"a":1,} goes round again and fails in string()
      // at the brace.
      if (take(',')) continue;
      return take('}') && i_ == s_.size();
    }
  }
  // In the order of the text, which the map loses by sorting; the JSON test needs it to check the
  // first five keys.
  std::vector<std::string> keys;
  // A repeated key keeps its last value. The string "null" and a bare null both end up as null
  // here, so a test cannot tell them apart.
  std::map<std::string, std::string> values;

 private:
  // Moves the cursor only on a match, so a caller can try one character and then another at the
  // same place, as parse() does with ',' and '}'.
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Appends to *out without clearing it, so the caller must pass an empty string. True comes only
  // at the closing quote; text that ends before it is a failure.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      // Unsigned, so that bytes from 0x80 up are not negative where char is signed and are not
      // refused as control characters on the next lines.
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      // The two strings run in parallel: the index of the escape letter in the first is the index
      // of its character in the second. For \n, 'n' is at 5, and kMeant[5] is the newline.
      static const std::string kSimple = "\"\\/bfnrt";
      static const std::string kMeant = "\"\\/\b\f\n\r\t";
      size_t at = kSimple.find(e);
      if (at != std::string::npos) {
        out->push_back(kMeant[at]);
      } else if (e == 'u' && i_ + 4 <= s_.size()) {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
          char h = s_[i_++];
          if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
          v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, h), nullptr, 16));
        }
        if (v > 0xff) return false;
        out->push_back(static_cast<char>(v));
      } else {
        return false;
      }
    }
    return false;
  }
  // Numbers are an optional minus and digits only. For 1.5 this stops at the point and returns
  // true, and parse() then fails because neither ',' nor '}' follows. The words true and false
  // have no digits and fail here.
  bool scalar(std::string* out) {
    if (i_ < s_.size() && s_[i_] == '"') return string(out);
    // compare() throws if i_ is past the end, but the cursor moves only over characters known to
    // exist, so it is at most s_.size(), where the comparison simply fails.
    if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
      *out = "null";
      return true;
    }
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    // Refuses an empty number and a minus sign with no digit after it.
    if (i_ == start || (s_[start] == '-' && i_ == start + 1)) return false;
    *out = s_.substr(start, i_ - start);
    return true;
  }
  std::string s_;
  size_t i_ = 0;
};

struct Served {
  // Stays -1 when the server did not start, so the callers' check for exit status 0 has no real
  // status to read.
  int status = -1;
  std::string err;
};

size_t countOf(std::string const& text, std::string const& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// xnserve with `options`, one walk of range 1 45 and one create that fails,
// then SIGTERM. With a `closed` text, the stop waits until the log has it
// twice: the walks' connections end as the server sees them end, not with the stop.
Served serveTwoWalks(std::vector<std::string> const& options, std::string const& closed) {
  Served out;
  xnt_Server server;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The port check
  // below does the early return instead.
  EXPECT_TRUE(server.start(options)) << server.error();
  if (server.port() <= 0) return out;
  // 45 items are enough for a full batch of 20, which the debug case looks for as crefs=20. The
  // walk ends before createUnknown() connects, so its connection is the earlier of the two.
  auto good = xnt_run(xnt_toolPath("xnwalk"), {"--server", server.address(), "range", "1", "45"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(good.status), 0) << good.err;
  createUnknown(server.address());
  if (!closed.empty()) {
    // The loop rereads the log after each pump() until both connections have their closing line.
    // After 60 seconds it gives up and stops the server anyway, and the callers' checks on the
    // events then fail.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (countOf(server.program().err(), closed) < 2 && std::chrono::steady_clock::now() < until) {
      server.program().pump();
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(server.program().signal(SIGTERM));
  out.status = server.program().wait(kRunMs);
  out.err = server.program().err();
  return out;
}

// Groups: 1 time, 2 level, 3 the whole conn and peer part, 4 the connection number, 5 the event, 6
// the remaining fields with their leading space. Group 3 is optional, so whether it matched tells
// if the line belongs to a connection.
const std::regex kTextLine(
    R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (error|warn|info|debug)( conn=(\d+) peer=127\.0\.0\.1:\d+)? )"
    R"((\w+)( .*)?$)");

TEST(ToolsServeEventLog, EachLevelLogsItsEventsInTextLines) {
  struct Case {
    const char* level;
    // A multiset, because "opened" and "closed" occur twice; it does not check the order, which
    // the JSON test does.
    std::multiset<std::string> events;  // of the whole run, "request" aside
    bool requests;
  } cases[] = {
      {"error", {}, false},
      {"warn", {}, false},
      // At info an error reply is an event of its own; at debug the request's event says it.
      {"info", {"serving", "opened", "closed", "opened", "errorReply", "closed", "stopped"}, false},
      {"debug", {"serving", "opened", "closed", "opened", "closed", "stopped"}, true},
  };
  for (auto const& k : cases) {
    // Levels that log no events pass "" here, since waiting for a closing line that never comes
    // would use up the full minute.
    Served run = serveTwoWalks({"--log-level", k.level}, k.events.empty() ? "" : " closed ");
    EXPECT_EQ(xnt_exitCode(run.status), 0) << run.err;
    std::multiset<std::string> events;
    std::map<std::string, int> requestsOf;  // conn: request lines
    std::map<std::string, std::string> closedOf;
    bool sawBatch = false;
    bool sawError = false;
    for (std::string const& line : linesOf(run.err)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kTextLine)) << k.level << ": " << line;
      std::string event = m[5];
      std::string conn = m[4];
      std::string rest = m[6];
      bool connectionEvent = event == "opened" || event == "closed" || event == "request" || event == "errorReply";
      // Checks both directions: a connection's event must carry conn and peer, and an event of the
      // server itself must not.
      EXPECT_EQ(connectionEvent, m[3].matched) << line;
      if (event == "request") {
        EXPECT_EQ(m[2], "debug") << line;
        ++requestsOf[conn];
        // The request's number on its connection comes first.
        rest = std::regex_replace(rest, std::regex("^ request=[1-9][0-9]*"), "");
        // Comparing with 0 ties the match to the start of the fields, which works only once the
        // request number has been removed. The text stops at "us=" because the time taken varies.
        if (rest.find(" kind=batch slot=0 enum=range crefs=20 us=") == 0) sawBatch = true;
        if (rest.find(" kind=create enum=nosuch us=") == 0 &&
            rest.find(" error=\"No enumerator named 'nosuch' is registered\"") != std::string::npos) {
          sawError = true;
        }
        // Request lines skip the info check and the multiset below; sawBatch, sawError and the
        // count for each connection cover them.
        continue;
      }
      EXPECT_EQ(m[2], "info") << line;
      events.insert(event);
      if (event == "closed") closedOf[conn] = rest;
    }
    EXPECT_EQ(events, k.events) << k.level << ":\n" << run.err;
    EXPECT_EQ(sawBatch, k.requests) << run.err;
    EXPECT_EQ(sawError, k.requests) << run.err;
    if (!k.events.empty()) {
      // Also guards the iterators below, which need two entries. The keys are strings and sort as
      // text, so the walk's connection comes first as long as both numbers have the same count of
      // digits.
      ASSERT_EQ(closedOf.size(), 2u) << run.err;
      auto first = closedOf.begin();
      auto second = std::next(first);
      EXPECT_NE(first->second.find(" errorReplies=0 "), std::string::npos) << first->second;
      EXPECT_NE(second->second.find(" errorReplies=1 "), std::string::npos) << second->second;
      for (auto const& entry : closedOf) {
        EXPECT_NE(entry.second.find(" why=\"peer left\""), std::string::npos) << entry.second;
        if (k.requests) {
          // The total on the closing line must equal the request lines counted for that
          // connection. Only debug logs those lines, so at info there is nothing to count against.
          EXPECT_EQ(entry.second.find(" requests=" + std::to_string(requestsOf[entry.first]) + " "), 0u)
              << entry.second;
        }
      }
    }
    // The event log replaces the program's own lines.
    EXPECT_EQ(run.err.find("xnserve: "), std::string::npos) << run.err;
  }
}

TEST(ToolsServeEventLog, JsonLinesAreOneObjectEach) {
  for (std::vector<std::string> options : {std::vector<std::string>{"--log-format", "json"},
                                           std::vector<std::string>{"--log-format", "json", "--log-level", "debug"}}) {
    // The option list with --log-level debug has four words, the other has two.
    bool debug = options.size() == 4;
    Served run = serveTwoWalks(options, "\"event\":\"closed\"");
    EXPECT_EQ(xnt_exitCode(run.status), 0) << run.err;
    std::vector<std::string> events;
    int requests = 0;
    std::string errorText;
    for (std::string const& line : linesOf(run.err)) {
      FlatJson json;
      ASSERT_TRUE(json.parse(line)) << line;
      ASSERT_GE(json.keys.size(), 5u) << line;
      // Unlike the text form, JSON keeps conn and peer on each line and sets them to null for the
      // server's own events. The size check above makes begin() + 5 valid.
      EXPECT_EQ(std::vector<std::string>(json.keys.begin(), json.keys.begin() + 5),
                (std::vector<std::string>{"time", "level", "conn", "peer", "event"}))
          << line;
      EXPECT_TRUE(std::regex_match(json.values["time"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
          << line;
      std::string event = json.values["event"];
      if (event == "request") {
        ++requests;
        EXPECT_EQ(json.values["level"], "debug");
        // At debug the error text arrives in the request's event, at info in an errorReply event.
        // Both fill errorText, so one check at the end serves both runs.
        if (json.values.count("error")) errorText = json.values["error"];
        continue;
      }
      if (event == "errorReply") {
        EXPECT_EQ(json.values["level"], "info");
        errorText = json.values["error"];
        continue;
      }
      events.push_back(event);
      bool connectionEvent = event == "opened" || event == "closed";
      EXPECT_EQ(json.values["conn"] == "null", !connectionEvent) << line;
      EXPECT_EQ(json.values["peer"] == "null", !connectionEvent) << line;
      if (connectionEvent) {
        EXPECT_TRUE(std::regex_match(json.values["conn"], std::regex(R"([1-9]\d*)"))) << line;
        EXPECT_TRUE(std::regex_match(json.values["peer"], std::regex(R"(127\.0\.0\.1:\d+)"))) << line;
      }
      if (event == "closed") {
        EXPECT_TRUE(std::regex_match(json.values["requests"], std::regex(R"(\d+)"))) << line;
        EXPECT_TRUE(std::regex_match(json.values["bytesOut"], std::regex(R"([1-9]\d*)"))) << line;
        EXPECT_EQ(json.values["why"], "peer left") << line;
      }
    }
    // Vectors compare in order, so this also fixes the sequence of events, with requests and error
    // replies left out.
    EXPECT_EQ(events, (std::vector<std::string>{"serving", "opened", "closed", "opened", "closed", "stopped"}))
        << run.err;
    EXPECT_EQ(requests > 0, debug) << run.err;
    EXPECT_EQ(errorText, "No enumerator named 'nosuch' is registered") << run.err;
  }
}

TEST(ToolsServeEventLog, BadValuesAreUsageErrors) {
  // An unknown level, an option without its value, and an unknown format. Each must exit with 2
  // and name the option, args[0], in its message.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--log-level", "loud"}, std::vector<std::string>{"--log-level"},
        std::vector<std::string>{"--log-format", "xml"}}) {
    auto r = xnt_run(xnt_toolPath("xnserve"), args, kRunMs);
    EXPECT_EQ(xnt_exitCode(r.status), 2) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
  }
}

}  // namespace
