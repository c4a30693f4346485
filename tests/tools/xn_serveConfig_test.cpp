// xnserve --config FILE and SIGHUP: a file of settings read as the long
// options it names (the command line winning), its mistakes refused with the
// file and line; and a hang-up that reopens the log file and reads the users
// and metrics token files again while the server goes on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/ko_scram.h"
#include "tests/support/xn_tempDir.h"
#include "tests/tools/xn_toolProcess.h"
#include "tools/xn_configFile.h"

namespace {

// Two minutes, in milliseconds: the limit given to each tool run and to each wait for a server to
// end.
const int kRunMs = 120000;

// The prefix keeps this file's directory names apart from those other tests ask for under the same
// short name.
std::string freshDir(std::string const& name) { return xnt::freshDir("config_" + name); }

// Replaces whatever the path held, so a test can call it again to change a file under a running
// server. A failed write is not reported here and shows up in the checks that follow.
std::string writeFile(std::string const& path, std::string const& text, mode_t mode = 0644) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its mode changes. Setting the mode afterwards makes it exact, whatever the
  // umask.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// A file that cannot be opened reads as "", the same as an empty one. The waits below rely on that
// when they poll for a log that does not exist yet.
std::string readFile(std::string const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits, within a generous bound, until `done` holds.
bool waitFor(std::function<bool()> const& done, int timeoutMs = 30000) {
  // The steady clock keeps the deadline right if the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tried before the deadline is looked at, so one that already holds returns
  // without a sleep, and each sleep is followed by another try. A slow condition can overrun the
  // limit, since it is not interrupted.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reads the whole file on each call, so a poll sees what was appended since. Searching for text
// that ends in "\n" makes sure the line has been written to its end.
bool fileHas(std::string const& path, std::string const& text) {
  return readFile(path).find(text) != std::string::npos;
}

// ---- the reader alone ----

struct ParseCase {
  const char* what;
  const char* text;
  bool ok;
  // "name=value@line;..." for the settings read, or the message of a refusal.
  const char* result;
};

// Writes settings in the notation of ParseCase::result. The "=" depends on hasValue and not on the
// value being empty, which keeps "listen =" ("listen=@1;") distinct from a bare "quiet"
// ("quiet@6;").
std::string described(std::vector<xn_configSetting> const& settings) {
  std::string out;
  for (auto const& s : settings) {
    out += s.name + (s.hasValue ? "=" + s.value : "") + "@" + std::to_string(s.line) + ";";
  }
  return out;
}

TEST(ToolsConfigFile, LinesAreSettingsCommentsOrBlank) {
  const ParseCase cases[] = {
      {"settings, comments and blank lines", "# c\n\nlisten = 127.0.0.1:7300\n  # indented\n\tthreads=4  \nquiet\n",
       true, "listen=127.0.0.1:7300@3;threads=4@5;quiet@6;"},
      {"a value keeps its inner blanks and a '#'", "users = /etc/a b#c\n", true, "users=/etc/a b#c@1;"},
      {"a value may be empty", "listen =\n", true, "listen=@1;"},
      {"CRLF lines", "threads = 4\r\nquiet\r\n", true, "threads=4@1;quiet@2;"},
      {"no last newline", "threads = 4", true, "threads=4@1;"},
      {"a repeatable setting repeats", "load = a.so\nload = b.so\n", true, "load=a.so@1;load=b.so@2;"},
      {"an empty file", "", true, ""},
      {"a repeated name", "threads = 2\n# again\nthreads = 3\n", false, "F:3: threads is set again (first on line 1)"},
      {"a name with dashes", "--listen = x\n", false, "F:1: '--listen' is not a setting's name (name = value)"},
      {"no name", " = 5\n", false, "F:1: a setting's name is missing before '='"},
      {"blanks in a name", "max slots = 5\n", false, "F:1: 'max slots' is not a setting's name (name = value)"},
      {"upper case", "Listen = x\n", false, "F:1: 'Listen' is not a setting's name (name = value)"},
  };
  for (auto const& c : cases) {
    std::vector<xn_configSetting> settings;
    std::string why;
    // "F" is the file name the messages must begin with. The set holds the names that may be given
    // more than once: load repeats freely, while a second threads is refused with the line of the
    // first.
    bool ok = xn_parseConfig(c.text, "F", {"load"}, &settings, &why);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << why;
    EXPECT_EQ(ok ? described(settings) : why, c.result) << c.what;
  }
}

// Checks the step from a parsed setting to command line words. Whether the option is a flag
// decides how a missing value is taken: good for quiet, an error for listen.
TEST(ToolsConfigFile, ASettingIsTheWordsOfItsOption) {
  struct Case {
    xn_configSetting setting;
    bool isFlag;
    bool ok;
    std::vector<std::string> words;
    const char* why;
  };
  // The inner braces are name, value, hasValue and line. Name and value share one word, so an
  // empty value survives as "--listen=". A flag set to false succeeds with no words at all, as if
  // it had not been written.
  const Case cases[] = {
      {{"threads", "4", true, 1}, false, true, {"--threads=4"}, ""},
      {{"listen", "", true, 1}, false, true, {"--listen="}, ""},
      {{"listen", "", false, 1}, false, false, {}, "listen needs a value (listen = VALUE)"},
      {{"quiet", "", false, 1}, true, true, {"--quiet"}, ""},
      {{"quiet", "true", true, 1}, true, true, {"--quiet"}, ""},
      {{"quiet", "false", true, 1}, true, true, {}, ""},
      {{"quiet", "yes", true, 1}, true, false, {}, "quiet is on or off: give true or false, not 'yes'"},
  };
  for (auto const& c : cases) {
    std::vector<std::string> words;
    std::string why;
    EXPECT_EQ(xn_configWords(c.setting, c.isFlag, &words, &why), c.ok) << c.setting.name << " " << c.setting.value;
    // Compared for refused rows as well: a refusal must leave no words behind, and a success must
    // leave the message empty.
    EXPECT_EQ(words, c.words) << c.setting.name << " " << c.setting.value;
    EXPECT_EQ(why, c.why);
  }
}

// ---- xnserve with a file ----

// A config file of its own, with `text`.
std::string configFile(std::string const& text) { return writeFile(freshDir("file") + "/xnserve.conf", text); }

TEST(ToolsServeConfig, MistakesAreUsageErrorsNamingTheFileAndLine) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> extra;
    // Compared as a prefix, so a row may stop early: "1: max-memory: " pins the place and the name
    // but leaves the rest of the wording free.
    std::string err;  // after "xnserve: FILE:"
  };
  const Case cases[] = {
      {"an unknown name",
       "listen = 127.0.0.1:0\nlisen = 127.0.0.1:0\n",
       {},
       "2: unknown setting lisen (did you mean listen?)"},
      {"a name far from any", "zzzzzzzz = 1\n", {}, "1: unknown setting zzzzzzzz"},
      {"a bad value", "# budgets\nthreads = 2000\n", {}, "2: threads: give 1 to 1024"},
      {"a bad byte size", "max-memory = 1.5GiB\n", {}, "1: max-memory: "},
      {"a repeated name", "threads = 2\nquiet\nthreads = 3\n", {}, "3: threads is set again (first on line 1)"},
      {"a flag with a value", "bench-enums = yes\n", {}, "1: bench-enums is on or off: give true or false, not 'yes'"},
      {"an option without one", "listen\n", {}, "1: listen needs a value (listen = VALUE)"},
      {"the command line's own", "config = /etc/other.conf\n", {}, "1: unknown setting config"},
      {"help", "help\n", {}, "1: unknown setting help"},
      {"log kinds that exclude each other", "quiet\nverbose\n", {}, "2: quiet and verbose exclude each other"},
  };
  for (auto const& c : cases) {
    std::string file = configFile(c.text);
    std::vector<std::string> args = {"--config", file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = xnt_run(xnt_toolPath("xnserve"), args, kRunMs);
    EXPECT_EQ(xnt_exitCode(r.status), 2) << c.what << ": " << r.err;
    // The line number in c.err follows the file's colon directly, giving for example "xnserve:
    // FILE:2: threads: give 1 to 1024".
    std::string expected = "xnserve: " + file + ":" + c.err;
    EXPECT_EQ(r.err.substr(0, expected.size()), expected) << c.what;
    EXPECT_NE(r.err.find(" (see xnserve --help)\n"), std::string::npos) << c.what << ": " << r.err;
    // Empty standard output shows that the program stopped before it announced an address.
    EXPECT_EQ(r.out, "") << c.what;
  }
  // A file that cannot be read is a usage error too, but there is no line to name, so the whole
  // message is compared.
  auto missing = xnt_run(xnt_toolPath("xnserve"), {"--config", "/nonexistent/xnserve.conf"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(missing.status), 2);
  EXPECT_EQ(missing.err,
            "xnserve: cannot read /nonexistent/xnserve.conf: No such file or directory (see xnserve --help)\n");
}

// Starts xnserve with `args`; its address from the "listening on" line.
bool startServe(xnt_Program& serve, std::vector<std::string> const& args, std::string* address) {
  // The program belongs to the caller and goes on running after this returns. Once the line has
  // been read the server is listening, so a client can connect without retrying.
  if (!serve.start(xnt_toolPath("xnserve"), args)) return false;
  std::string line;
  // 13 is the length of "listening on "; what follows it, host and port, goes to xnwalk unchanged.
  if (!serve.readLine(&line, 30000) || line.compare(0, 13, "listening on ") != 0) return false;
  *address = line.substr(13);
  return true;
}

// The server option goes in front of the caller's words, so these can begin with further options
// such as --user or directly with the enumerator's name. The vector is taken by value, which
// leaves the caller's own untouched.
xnt_RunResult walk(std::string const& address, std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), {"--server", address});
  return xnt_run(xnt_toolPath("xnwalk"), args, kRunMs, env);
}

TEST(ToolsServeConfig, TheFileSetsWhatTheCommandLineLeavesOut) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> extra;
    bool benchEnums;        // busyRange is served
    bool logsServing;       // the "serving" line is in the log
    const char* notOnPort;  // the port it must not be listening on, or ""
  };
  // Each row listens on port 0, from the file or from the command line, so the system picks a free
  // port and rows cannot collide with other servers on the machine.
  const Case cases[] = {
      {"the file's settings",
       "# a comment\n\nlisten = 127.0.0.1:0\nbench-enums\nthreads = 2\nmax-slots = 4\n",
       {},
       true,
       true,
       ""},
      {"a flag set false", "listen = 127.0.0.1:0\nbench-enums = false\n", {}, false, true, ""},
      {"the command line's address wins",
       "listen = 127.0.0.1:7\nbench-enums = true\n",
       {"--listen", "127.0.0.1:0"},
       true,
       true,
       ":7"},
      {"a value the command line overrides is not read",
       "listen = 127.0.0.1:0\nthreads = many\n",
       {"--threads", "2"},
       false,
       true,
       ""},
      {"the command line's log kind wins", "listen = 127.0.0.1:0\nverbose\n", {"--quiet"}, false, false, ""},
      {"the event log displaces the file's kind",
       "listen = 127.0.0.1:0\nquiet\n",
       {"--log-level", "info"},
       false,
       true,
       ""},
  };
  for (auto const& c : cases) {
    std::string file = configFile(c.text);
    std::vector<std::string> args = {"--config", file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    xnt_Program serve;
    std::string address;
    ASSERT_TRUE(startServe(serve, args, &address)) << c.what << ": " << serve.error() << serve.err();
    if (*c.notOnPort != '\0') {
      EXPECT_NE(address.substr(address.rfind(':')), c.notOnPort) << c.what;
    }
    auto busy = walk(address, {"busyRange", "1", "3", "0"});
    // Without the bench enumerators, xnwalk finds no busyRange in the listing and refuses it itself.
    EXPECT_EQ(xnt_exitCode(busy.status), c.benchEnums ? 0 : 2) << c.what << ": " << busy.err;
    // range is served in every row, so this tells a server that lacks busyRange from one that does
    // not answer.
    auto plain = walk(address, {"range", "1", "3"});
    EXPECT_EQ(plain.out, "1\n2\n3\n") << c.what << ": " << plain.err;
    ASSERT_TRUE(serve.signal(SIGTERM));
    EXPECT_EQ(xnt_exitCode(serve.wait(kRunMs)), 0) << c.what;
    // Looked at after the server has ended, so an absent "serving " line was not written, rather
    // than merely being late.
    EXPECT_EQ(serve.err().find("serving ") != std::string::npos, c.logsServing) << c.what << ": " << serve.err();
  }
}

// ---- the packaged file ----

std::string packagedConfig() { return readFile(std::string(QORXN_SOURCE_DIR) + "/packaging/xnserve.conf"); }

// The long options of xnserve --help ("  --listen ADDR", "  --metrics-tls-cert FILE, --metrics-tls-key FILE").
std::vector<std::string> helpedSettings() {
  // Takes the names from the program's own help, so a new option is checked against the packaged
  // file without a list to keep up here.
  auto help = xnt_run(xnt_toolPath("xnserve"), {"--help"}, kRunMs);
  std::vector<std::string> names;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    // An option's line has exactly two blanks before its dashes; description lines that are
    // indented further are skipped, even if they mention an option.
    if (line.compare(0, 4, "  --") != 0) continue;
    // One line may hold several options. In "  --listen ADDR", at is 2 and end becomes 10, so the
    // name is the 6 characters from 4, "listen".
    for (size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
      size_t end = at + 2;
      while (end < line.size() && ((line[end] >= 'a' && line[end] <= 'z') || line[end] == '-')) ++end;
      std::string name = line.substr(at + 2, end - at - 2);
      // These three are not settings of a file; config and help are refused there as unknown
      // settings.
      if (name != "help" && name != "version" && name != "config") names.push_back(name);
      // The loop adds 2 before it searches again, so this resumes right behind the name.
      at = end - 2;
    }
  }
  return names;
}

TEST(ToolsServeConfig, ThePackagedFileDocumentsEverySettingWithAValueItTakes) {
  std::string text = packagedConfig();
  ASSERT_FALSE(text.empty());
  std::vector<std::string> names = helpedSettings();
  // Without a lower bound, a change in the help's layout that left no names would make the loop
  // below pass without checking anything.
  ASSERT_GT(names.size(), 20u);
  for (std::string const& name : names) {
    // The newline in front ties the name to the start of a line, so a longer setting that ends in
    // the same letters does not count. The commented form needs the '#' directly before the name.
    bool listed =
        text.find("\n#" + name + " = ") != std::string::npos || text.find("\n" + name + " = ") != std::string::npos;
    EXPECT_TRUE(listed) << name << " is not in packaging/xnserve.conf";
  }
  // As packaged it serves.
  std::string file = configFile(text);
  xnt_Program serve;
  std::string address;
  // The address given here overrides the file's, so the test does not depend on the packaged port
  // being free.
  ASSERT_TRUE(startServe(serve, {"--config", file, "--listen", "127.0.0.1:0"}, &address)) << serve.err();
  EXPECT_EQ(walk(address, {"range", "1", "2"}).out, "1\n2\n");
  ASSERT_TRUE(serve.signal(SIGTERM));
  EXPECT_EQ(xnt_exitCode(serve.wait(kRunMs)), 0);
  // Every example value is one its option takes: with all of them the
  // command line is good, and the start fails only on files this machine
  // lacks (exit 1, not a usage error's 2).
  std::string all;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A '#' directly followed by a lower case letter, with " = " later in the line, marks an
    // example setting. Prose comments have a blank after the '#' and stay comments.
    if (line.size() > 1 && line[0] == '#' && line[1] >= 'a' && line[1] <= 'z' &&
        line.find(" = ") != std::string::npos) {
      line.erase(0, 1);
    }
    all += line + "\n";
  }
  auto r = xnt_run(xnt_toolPath("xnserve"), {"--config", configFile(all)}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
  // The hint ends every usage error, so its absence confirms that the values themselves were
  // accepted.
  EXPECT_EQ(r.err.find("(see xnserve --help)"), std::string::npos) << r.err;
}

// ---- SIGHUP ----

TEST(ToolsServeSignals, AHangUpReopensTheLogFileAndServesOn) {
  std::string dir = freshDir("log");
  std::string log = dir + "/xnserve.log";
  std::string rotated = log + ".1";
  xnt_Server server;
  ASSERT_TRUE(server.start({"--log-file", log})) << server.error();
  ASSERT_TRUE(waitFor([&] { return fileHas(log, "xnserve: serving "); })) << readFile(log);
  EXPECT_EQ(server.program().err(), "") << "the log goes to the file alone";

  // A rotation moves the file away; until the hang-up the server writes on to it.
  ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
  // The server's open descriptor follows the renamed file, so this connection must be logged under
  // the new name.
  auto before = walk(server.address(), {"range", "1", "3"});
  EXPECT_EQ(before.out, "1\n2\n3\n") << before.err;
  // Connection 1 must be logged as closed before the hang-up. Otherwise its last line could go to
  // the new file and fail the check below that the two logs do not mix.
  ASSERT_TRUE(waitFor([&] { return fileHas(rotated, "connection 1 closed"); })) << readFile(rotated);

  ASSERT_TRUE(server.program().signal(SIGHUP));
  // Waiting for this line puts the reopening before the second walk, so connection 2 belongs
  // wholly to the new file.
  ASSERT_TRUE(waitFor([&] { return fileHas(log, "xnserve: SIGHUP: log file reopened\n"); }))
      << "no new file at the path: " << readFile(rotated);
  auto after = walk(server.address(), {"range", "4", "6"});
  EXPECT_EQ(after.out, "4\n5\n6\n") << after.err;
  ASSERT_TRUE(waitFor([&] { return fileHas(log, "connection 2 closed"); })) << readFile(log);
  EXPECT_FALSE(fileHas(rotated, "connection 2")) << readFile(rotated);
  EXPECT_FALSE(fileHas(log, "connection 1")) << readFile(log);

  ASSERT_TRUE(server.program().signal(SIGTERM));
  EXPECT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0);
  EXPECT_TRUE(fileHas(log, "xnserve: stopped\n")) << readFile(log);
}

// One line of a users file: the name, a SCRAM verifier made from the password, and the enumerator
// the walks below ask for. The check is an EXPECT because a fatal ASSERT cannot be used in a
// function that returns a value.
std::string usersLine(std::string const& name, std::string const& password) {
  ko_scramVerifier v;
  EXPECT_TRUE(ko_scramMakeVerifier(password.c_str(), &v));
  return name + " " + ko_scramVerifierText(v) + " range\n";
}

TEST(ToolsServeSignals, AHangUpReadsTheUsersAgainAndABadFileKeepsTheOldOnes) {
  std::string users = writeFile(freshDir("users") + "/users", usersLine("bob", "Tr0ub4dor"), 0600);
  xnt_Server server;
  ASSERT_TRUE(server.start({"--users", users})) << server.error();
  // Each call runs a new xnwalk, hence a new connection that must log in afresh and meets the
  // users in force at that moment. The password travels in the environment, not among the
  // arguments.
  auto asUser = [&](std::string const& user, std::string const& password) {
    return walk(server.address(), {"--user", user, "range", "1", "2"}, {"XN_PASSWORD=" + password});
  };
  EXPECT_EQ(xnt_exitCode(asUser("bob", "Tr0ub4dor").status), 0);
  // alice is refused at first, so her later success can come only from the file read again.
  EXPECT_EQ(xnt_exitCode(asUser("alice", "c0rrect").status), 1);

  writeFile(users, usersLine("alice", "c0rrect"), 0600);
  ASSERT_TRUE(server.program().signal(SIGHUP));
  // The signal returns before the server has acted on it, so the test waits for the log line
  // before it tries the new users.
  ASSERT_TRUE(waitFor([&] {
    server.program().pump();
    return server.program().err().find("xnserve: SIGHUP: users read from " + users + "\n") != std::string::npos;
  })) << server.program().err();
  auto alice = asUser("alice", "c0rrect");
  EXPECT_EQ(xnt_exitCode(alice.status), 0) << alice.err;
  EXPECT_EQ(alice.out, "1\n2\n");
  EXPECT_EQ(xnt_exitCode(asUser("bob", "Tr0ub4dor").status), 1) << "bob left the file";

  // A file others may read is refused: alice stays admitted.
  ::chmod(users.c_str(), 0644);
  ASSERT_TRUE(server.program().signal(SIGHUP));
  ASSERT_TRUE(waitFor([&] {
    server.program().pump();
    // This text differs from the one awaited after the first hang-up, so that earlier line cannot
    // end the wait too soon.
    return server.program().err().find("(serving by the users read before)\n") != std::string::npos;
  })) << server.program().err();
  EXPECT_EQ(xnt_exitCode(asUser("alice", "c0rrect").status), 0);

  ASSERT_TRUE(server.program().signal(SIGTERM));
  EXPECT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0);
}

// The status line of GET /metrics from the page at "127.0.0.1:PORT", with
// `token` as its bearer token ("" for none); "" when no answer came.
std::string metricsStatus(std::string const& address, std::string const& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(address.substr(address.rfind(':') + 1).c_str())));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    // Asking the server to close lets the loop below read to the end of the stream without parsing
    // a content length.
    request += "Connection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the peer has closed into a failed send; without it SIGPIPE
    // could end the whole test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      pollfd p{fd, POLLIN, 0};
      char buffer[4096];
      // The 30 seconds bound each wait, not the whole answer. A timeout, an error or the peer's
      // close ends the loop, and what has arrived so far is kept.
      while (::poll(&p, 1, 30000) > 0) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  // With no line end in the answer, find gives npos and substr returns all of it, so an empty
  // answer stays "".
  return answer.substr(0, answer.find("\r\n"));
}

TEST(ToolsServeSignals, AHangUpReadsTheMetricsTokenAgain) {
  std::string tokenFile = writeFile(freshDir("token") + "/token", "first-t0ken\n", 0600);
  xnt_Server server;
  ASSERT_TRUE(server.start({"--metrics", "127.0.0.1:0", "--metrics-token-file", tokenFile})) << server.error();
  std::string line;
  ASSERT_TRUE(server.program().readLine(&line, 30000));
  ASSERT_EQ(line.compare(0, 11, "metrics on "), 0) << line;
  // 11 is the length of "metrics on "; the rest is the address that metricsStatus takes its port
  // from.
  std::string page = line.substr(11);
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string refused = "HTTP/1.1 401 Unauthorized";
  EXPECT_EQ(metricsStatus(page, "first-t0ken"), ok);

  writeFile(tokenFile, "second-t0ken\n", 0600);
  ASSERT_TRUE(server.program().signal(SIGHUP));
  ASSERT_TRUE(waitFor([&] {
    server.program().pump();
    return server.program().err().find("xnserve: SIGHUP: metrics token read from " + tokenFile + "\n") !=
           std::string::npos;
  })) << server.program().err();
  // The new token replaces the old one and is not added beside it, so the first must now fail.
  EXPECT_EQ(metricsStatus(page, "first-t0ken"), refused);
  EXPECT_EQ(metricsStatus(page, "second-t0ken"), ok);

  // An empty file is refused: the token read before stays.
  writeFile(tokenFile, "", 0600);
  ASSERT_TRUE(server.program().signal(SIGHUP));
  ASSERT_TRUE(waitFor([&] {
    server.program().pump();
    return server.program().err().find("holds no token (answering with the token read before)\n") != std::string::npos;
  })) << server.program().err();
  // No token is sent here, so a 401 shows that the empty file did not open the page to everyone;
  // the next check shows that the second token still holds.
  EXPECT_EQ(metricsStatus(page, ""), refused);
  EXPECT_EQ(metricsStatus(page, "second-t0ken"), ok);
  ASSERT_TRUE(server.program().signal(SIGTERM));
  EXPECT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0);
}

}  // namespace
