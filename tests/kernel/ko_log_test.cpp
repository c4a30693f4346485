// The kernel's event log: the text and JSON lines, the escaping of both, the
// time stamps, the level threshold and the sink, and the rate limit of
// events that repeat.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/ko_log.h"

namespace {

// 2026-12-22T10:01:02.345Z
const long long kSomeTimeMs = 1797933662345LL;

// Builds an info event at a fixed time, so the format tests can compare whole lines literally. A
// conn of 0 and an empty peer stand for an event outside any connection.
ko_logEvent event(uint64_t conn, std::string const& peer, std::string const& name, std::vector<ko_logField> fields) {
  ko_logEvent e;
  e.level = ko_logInfo;
  e.timeMs = kSomeTimeMs;
  e.conn = conn;
  e.peer = peer;
  e.event = name;
  e.fields = std::move(fields);
  return e;
}

// Restores the log's settings whatever a test changed.
class LogTest : public ::testing::Test {
 protected:
  // The threshold is read back before each test because TearDown must restore whatever was in
  // force. Sink and format are not saved: TearDown sets them to the default sink and to text.
  void SetUp() override { level_ = ko_logThreshold(); }
  void TearDown() override {
    // The tests' sinks hold a reference to a vector local to the test body, which is gone by now.
    // An empty sink replaces them before anything else can log into it.
    ko_setLogSink(ko_logSink());
    ko_setLogLevel(level_);
    ko_setLogFormat(ko_logFormatText);
  }
  ko_logLevel level_ = ko_logWarn;
};

// The negative case pins rounding towards the past: -1 ms is the last millisecond of 1969, where a
// division that truncates towards zero would stay in second 0 with a negative remainder.
TEST(LogTime, IsoUtcWithMilliseconds) {
  struct Case {
    long long ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {kSomeTimeMs, "2026-12-22T10:01:02.345Z"},
      {951782400999LL, "2000-02-29T00:00:00.999Z"},  // a leap day
      {4102444799001LL, "2099-12-31T23:59:59.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (auto const& c : cases) EXPECT_EQ(ko_isoTime(c.ms), c.text) << c.ms;
}

TEST(LogFormat, TextLines) {
  struct Case {
    ko_logEvent e;
    const char* line;
  } cases[] = {
      {event(0, "", "stopped", {}), "2026-12-22T10:01:02.345Z info stopped"},
      {event(3, "127.0.0.1:41783", "opened", {}), "2026-12-22T10:01:02.345Z info conn=3 peer=127.0.0.1:41783 opened"},
      {event(3, "[::1]:7300", "closed",
             {ko_field("requests", 4LL), ko_field("why", "peer left"), ko_field("bytesIn", 120LL)}),
       "2026-12-22T10:01:02.345Z info conn=3 peer=[::1]:7300 closed requests=4 why=\"peer left\" bytesIn=120"},
      {event(1, "", "request", {ko_field("enum", "a\"b\\c"), ko_field("error", "line\nnext\tx\x01")}),
       "2026-12-22T10:01:02.345Z info conn=1 request enum=\"a\\\"b\\\\c\" error=\"line\\nnext\\tx\\x01\""},
      {event(0, "", "report", {ko_field("text", ""), ko_field("eq", "a=b")}),
       "2026-12-22T10:01:02.345Z info report text=\"\" eq=\"a=b\""},
  };
  for (auto const& c : cases) EXPECT_EQ(ko_formatLogEvent(c.e, ko_logFormatText), c.line);
}

TEST(LogFormat, LevelNamesInBothFormats) {
  ko_logEvent e = event(0, "", "x", {});
  for (ko_logLevel level : {ko_logError, ko_logWarn, ko_logInfo, ko_logDebug}) {
    e.level = level;
    std::string name = ko_logLevelName(level);
    EXPECT_EQ(ko_formatLogEvent(e, ko_logFormatText), "2026-12-22T10:01:02.345Z " + name + " x");
    EXPECT_NE(ko_formatLogEvent(e, ko_logFormatJson).find("\"level\":\"" + name + "\""), std::string::npos);
    ko_logLevel parsed = ko_logError;
    ASSERT_TRUE(ko_parseLogLevel(name, &parsed));
    EXPECT_EQ(parsed, level);
  }
  // Carried through all the failed parses: a refused name must leave the caller's level alone.
  // Names match exactly, so capitals and a trailing space are refused.
  ko_logLevel untouched = ko_logWarn;
  for (const char* bad : {"", "INFO", "verbose", "info "}) {
    EXPECT_FALSE(ko_parseLogLevel(bad, &untouched)) << bad;
    EXPECT_EQ(untouched, ko_logWarn);
  }
}

// Unlike the text line, JSON keeps the conn and peer keys and writes null for 0 and for an empty
// peer. An event's own fields follow "event" in the same object, not in a nested one.
TEST(LogFormat, JsonLines) {
  EXPECT_EQ(ko_formatLogEvent(event(0, "", "stopped", {}), ko_logFormatJson),
            "{\"time\":\"2026-12-22T10:01:02.345Z\",\"level\":\"info\",\"conn\":null,\"peer\":null,"
            "\"event\":\"stopped\"}");
  EXPECT_EQ(ko_formatLogEvent(event(7, "127.0.0.1:5", "closed", {ko_field("requests", 2LL), ko_field("why", "stop")}),
                              ko_logFormatJson),
            "{\"time\":\"2026-12-22T10:01:02.345Z\",\"level\":\"info\",\"conn\":7,\"peer\":\"127.0.0.1:5\","
            "\"event\":\"closed\",\"requests\":2,\"why\":\"stop\"}");
}

TEST(LogFormat, JsonEscaping) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f\x7f", "\"\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
      {"\x80", "\"\\u0080\""},
      {"a\xc3", "\"a\\u00c3\""},
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"\xff", "\"\\u00ff\""},
  };
  for (auto const& c : cases) EXPECT_EQ(ko_jsonString(c.in), c.out) << c.out;
  // Field names and values go through the same escaping.
  std::string line =
      ko_formatLogEvent(event(1, "p\"", "e\n", {ko_field("error", "No enumerator named 'x\"\x01'")}), ko_logFormatJson);
  EXPECT_NE(line.find("\"peer\":\"p\\\"\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"event\":\"e\\n\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"error\":\"No enumerator named 'x\\\"\\u0001'\""), std::string::npos) << line;
}

TEST_F(LogTest, ThresholdDropsLessSevereEventsAndTheSinkGetsTheRest) {
  std::vector<ko_logEvent> got;
  ko_setLogSink([&got](ko_logEvent const& e) { got.push_back(e); });
  struct Case {
    ko_logLevel threshold;
    std::vector<std::string> kept;
  } cases[] = {
      {ko_logError, {"e"}},
      {ko_logWarn, {"e", "w"}},
      {ko_logInfo, {"e", "w", "i"}},
      {ko_logDebug, {"e", "w", "i", "d"}},
  };
  for (auto const& c : cases) {
    // Emptied for each threshold, so the last round, at debug, leaves its four events for the
    // checks after the loop.
    got.clear();
    ko_setLogLevel(c.threshold);
    EXPECT_EQ(ko_logThreshold(), c.threshold);
    ko_log(ko_logError, "e", {});
    ko_log(ko_logWarn, "w", {});
    ko_log(ko_logInfo, "i", {});
    ko_log(ko_logDebug, "d", {ko_field("n", 1LL)});
    std::vector<std::string> names;
    for (auto const& e : got) names.push_back(e.event);
    EXPECT_EQ(names, c.kept) << ko_logLevelName(c.threshold);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].level, ko_logDebug);
  ASSERT_EQ(got[3].fields.size(), 1u);
  EXPECT_EQ(got[3].fields[0].name, "n");
  EXPECT_TRUE(got[3].fields[0].number);
  // No connection scope is open in this test, so the event carries no connection.
  EXPECT_EQ(got[3].conn, 0u);
  EXPECT_TRUE(got[3].peer.empty());
}

// The interval runs from the last event let out, and its end is inclusive. "a" goes out at 5000,
// is held at 5001 and 5999, and goes out at 6000 reporting 2. The one held at 6000 is reported at
// 9000, which starts a new interval, so 9001 and 9999 wait for 10000. "b" keeps its own clock and
// count.
TEST(LogRateLimit, TheFirstOfEachKeyAtOnceThenOneAnIntervalWithTheCountHeldBack) {
  ko_logRateLimit limit(1000, 8);
  struct Step {
    const char* key;
    long long nowMs;
    bool out;
    long long heldBack;  // when out
  } steps[] = {
      {"a", 5000, true, 0}, {"a", 5001, false, 0}, {"a", 5999, false, 0}, {"b", 5999, true, 0},
      {"a", 6000, true, 2}, {"a", 6000, false, 0}, {"b", 6500, false, 0}, {"a", 9000, true, 1},
      {"b", 9000, true, 1}, {"a", 9001, false, 0}, {"a", 9999, false, 0}, {"a", 10000, true, 2},
  };
  for (auto const& s : steps) {
    // Starts at a value no step expects, so an admitted event that left the count unset would
    // show.
    long long held = -1;
    EXPECT_EQ(limit.admit(s.key, s.nowMs, &held), s.out) << s.key << " at " << s.nowMs;
    if (s.out) {
      EXPECT_EQ(held, s.heldBack) << s.key << " at " << s.nowMs;
    }
  }
}

TEST(LogRateLimit, KeysBeyondTheTableShareOneAllowance) {
  ko_logRateLimit limit(1000, 4);
  long long held = 0;
  int out = 0;
  // A flood of distinct texts within one interval: the four it tells apart,
  // then one for all the others.
  for (int i = 0; i < 1000; ++i) out += limit.admit("text " + std::to_string(i), 100, &held) ? 1 : 0;
  // "text 0" to "text 3" take the four places and "text 4" uses the shared allowance. The other
  // 995 are held back against that one.
  EXPECT_EQ(out, 5);
  // The ones it tells apart keep their own limit, and so do the others.
  EXPECT_FALSE(limit.admit("text 0", 200, &held));
  // Held against the shared allowance, which brings its count from 995 to 996, the number reported
  // further down.
  EXPECT_FALSE(limit.admit("text 999", 200, &held));
  // Once their interval has passed, those with nothing held back give their
  // places to new keys ("text 0" keeps its own: it holds one back).
  EXPECT_TRUE(limit.admit("new", 1100, &held));
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(limit.admit("newer", 1100, &held));
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(limit.admit("newest", 1100, &held));
  EXPECT_EQ(held, 0);
  // The table is full again: a fourth new key goes to the others', which
  // held back 996.
  EXPECT_TRUE(limit.admit("one more", 1100, &held));
  EXPECT_EQ(held, 996);
  // Its last event went out at 100, so 1100 is exactly one interval later. The 1 is the try at
  // 200.
  EXPECT_TRUE(limit.admit("text 0", 1100, &held));
  EXPECT_EQ(held, 1);
}

TEST_F(LogTest, LimitedEventsReachTheSinkOnceForAFlood) {
  std::vector<ko_logEvent> got;
  ko_setLogSink([&got](ko_logEvent const& e) { got.push_back(e); });
  ko_setLogLevel(ko_logWarn);
  // A key of its own, so that no other test's events count against it.
  const std::string key = "flood " + std::to_string(reinterpret_cast<uintptr_t>(&got));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) ko_logLimited(ko_logWarn, "assertion", key, {ko_field("text", key)});
  long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The first at once, then at most one a second.
  ASSERT_GE(got.size(), 1u);
  // The division drops the part second and the 1 is the event let out at once: a loop that took
  // 2500 ms may give up to three events.
  EXPECT_LE(got.size(), static_cast<size_t>(ms / 1000 + 1));
  EXPECT_EQ(got[0].event, "assertion");
  EXPECT_EQ(got[0].level, ko_logWarn);
  ASSERT_EQ(got[0].fields.size(), 1u);
  EXPECT_EQ(got[0].fields[0].value, key);
  // Adds up the events that got out and those they report as suppressed. The sum may fall short of
  // 1000, because what is held back after the last event has not been reported yet: a flood that
  // fits within one second gives one event and a count of 1.
  long long counted = 0;
  for (auto const& e : got) {
    counted += 1;
    // The count is a second field, after "text", and is there only when something was held back.
    // The first event therefore has one field.
    if (e.fields.size() == 2) {
      EXPECT_EQ(e.fields[1].name, "suppressed");
      counted += std::stoll(e.fields[1].value);
    }
  }
  EXPECT_LE(counted, 1000);
  // Below the threshold nothing counts: the key is not held back by it.
  got.clear();
  ko_setLogLevel(ko_logError);
  const std::string quiet = key + " quiet";
  // Dropped by the threshold before the rate limit sees it. Had it used up the key's first event,
  // the same call under the warn threshold just below would be held back and `got` would stay
  // empty.
  ko_logLimited(ko_logWarn, "assertion", quiet, {});
  ko_setLogLevel(ko_logWarn);
  ko_logLimited(ko_logWarn, "assertion", quiet, {});
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(LogTest, EventsCarryTheCurrentConnectionAndItsCounts) {
  std::vector<ko_logEvent> got;
  ko_setLogSink([&got](ko_logEvent const& e) { got.push_back(e); });
  ko_setLogLevel(ko_logDebug);
  ko_logConnection outer;
  outer.id = 5;
  outer.peer = "127.0.0.1:1000";
  {
    // The scope points at `outer` rather than owning it, so the counts made inside can be read
    // from `outer` after the scope has closed.
    ko_logConnectionScope scope(&outer);
    EXPECT_EQ(ko_currentLogConnection(), &outer);
    ko_log(ko_logInfo, "in", {});
    // Each call counts one request, and true also counts an error reply: these two leave `outer`
    // with 2 requests and 1 error reply.
    ko_logCountRequest(false);
    ko_logCountRequest(true);
    ko_logEndReason("protocol error");
    ko_logConnection inner;
    inner.id = 6;
    {
      ko_logConnectionScope nested(&inner);
      ko_log(ko_logInfo, "nested", {});
      // Goes to `inner` alone, as the innermost scope is the current one. The totals of `outer`
      // checked below do not include it.
      ko_logCountRequest(true);
    }
    // Closing a scope brings back the connection that was current before it, not none.
    EXPECT_EQ(ko_currentLogConnection(), &outer);
    EXPECT_EQ(inner.requests, 1);
  }
  EXPECT_EQ(ko_currentLogConnection(), nullptr);
  ko_log(ko_logInfo, "out", {});
  // Outside a connection nothing is counted.
  ko_logCountRequest(true);
  EXPECT_EQ(outer.requests, 2);
  EXPECT_EQ(outer.errorReplies, 1);
  EXPECT_STREQ(outer.endReason, "protocol error");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].conn, 5u);
  EXPECT_EQ(got[0].peer, "127.0.0.1:1000");
  EXPECT_EQ(got[1].conn, 6u);
  EXPECT_EQ(got[2].conn, 0u);
  // The event's own time: not long before this check, and well after the epoch.
  EXPECT_GT(got[2].timeMs, kSomeTimeMs - 10LL * 365 * 24 * 3600 * 1000);
}

TEST_F(LogTest, DefaultSinkWritesOneLineOnStandardErrorInTheChosenFormat) {
  // The first event below is at info, so the threshold must let info through whatever level was in
  // force before.
  ko_setLogLevel(ko_logInfo);
  ko_setLogFormat(ko_logFormatJson);
  ::testing::internal::CaptureStderr();
  // Connection and peer are given in the call, so no scope is needed.
  ko_logAbout(ko_logInfo, 9, "10.0.0.1:2", "opened", {});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  // The first newline is also the last character, so the event takes one line and nothing comes
  // after it.
  EXPECT_EQ(err.find('\n'), err.size() - 1);
  EXPECT_EQ(err.find("{\"time\":\""), 0u) << err;
  EXPECT_NE(err.find("\"conn\":9,\"peer\":\"10.0.0.1:2\",\"event\":\"opened\"}"), std::string::npos) << err;
  // An empty sink brings the default back.
  std::vector<ko_logEvent> got;
  ko_setLogSink([&got](ko_logEvent const& e) { got.push_back(e); });
  // Setting a sink hands back the one it replaces, here the capturing one just installed. From
  // this point `got` must stay empty.
  ko_logSink mine = ko_setLogSink(ko_logSink());
  ASSERT_TRUE(static_cast<bool>(mine));
  ko_setLogFormat(ko_logFormatText);
  ::testing::internal::CaptureStderr();
  ko_logAbout(ko_logWarn, 0, "", "requestsWaiting", {ko_field("limit", 3LL)});
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.empty());
  // The match begins at the Z that ends the time stamp, as the time itself varies. Nothing stands
  // between the level and the event name because conn is 0 and the peer is empty.
  EXPECT_NE(err.find("Z warn requestsWaiting limit=3\n"), std::string::npos) << err;
}

}  // namespace
