// Fleets named in DNS, walked against a real resolver: dnsmasq serves the
// names inside a network namespace made for the test, three xnserve
// processes listen there on 10.77.0.1 .. 10.77.0.3 (addresses of that
// namespace's loopback, reachable from nowhere else), and xnwalk runs there
// with its resolv.conf pointing at dnsmasq (ip netns exec binds
// /etc/netns/NAME/resolv.conf over /etc/resolv.conf).
//
// The namespace, its resolv.conf and every process in it go at the end of
// each test, passed or failed; a run killed before that leaves them to the
// next run, which removes them (the namespace is named after the test's
// process, so the next run knows it is dead).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 30000;
const char kPrefix[] = "xndns-";
const char kNetnsConfig[] = "/etc/netns";
const char kNetnsMounts[] = "/var/run/netns";
const std::vector<std::string> kNoServersVariable = {"XN_SERVERS"};

std::string findProgram(const char* name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// The crefs a server's debug log says it gave, and how many enumerators it
// made ("request request=K kind=create", "request request=K kind=batch ... crefs=N").
struct Served {
  long long crefs = 0;
  int creates = 0;
};
Served servedIn(std::string const& log) {
  Served s;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" request request=") == std::string::npos) continue;
    if (line.find(" kind=create ") != std::string::npos) ++s.creates;
    if (line.find(" kind=batch ") == std::string::npos) continue;
    size_t at = line.find(" crefs=");
    if (at != std::string::npos) s.crefs += std::atoll(line.c_str() + at + 7);
  }
  return s;
}

// The servers of an --list of several, in order: the first word of each line, once.
std::vector<std::string> listedServers(std::string const& out) {
  std::vector<std::string> servers;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string server = line.substr(0, line.find(' '));
    if (servers.empty() || servers.back() != server) servers.push_back(server);
  }
  return servers;
}

class DnsFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a network namespace and a name server in it";
    ip_ = findProgram("ip");
    dnsmasq_ = findProgram("dnsmasq");
    if (ip_.empty()) GTEST_SKIP() << "needs ip (iproute2; scripts/deps.sh installs it)";
    if (dnsmasq_.empty()) GTEST_SKIP() << "needs dnsmasq (Debian's dnsmasq-base; scripts/deps.sh installs it)";
    removeLeftovers();

    ns_ = kPrefix + std::to_string(::getpid());
    ASSERT_TRUE(ip({"netns", "add", ns_}));
    made_ = true;
    ASSERT_TRUE(inside({ip_, "link", "set", "lo", "up"}));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(inside({ip_, "addr", "add", host(i) + "/32", "dev", "lo"}));
    // An IPv6 address for the names that have AAAA records too.
    ASSERT_TRUE(inside({ip_, "-6", "addr", "add", "fd77::1/128", "dev", "lo", "nodad"}));

    ::mkdir(kNetnsConfig, 0755);
    configDir_ = std::string(kNetnsConfig) + "/" + ns_;
    // Another test's tear-down may take the (empty) parent away in between: make it again.
    int made = -1;
    for (int attempt = 0; attempt < 5 && made != 0; ++attempt) {
      ::mkdir(kNetnsConfig, 0755);
      made = ::mkdir(configDir_.c_str(), 0755);
    }
    ASSERT_EQ(made, 0) << std::strerror(errno);
    // As a Kubernetes pod has it: a search domain, and ndots 5 so that short
    // names are tried in it first.
    std::ofstream(configDir_ + "/resolv.conf") << "nameserver 127.0.0.1\nsearch xn.test\noptions ndots:5\n";
    fleetHosts_ = ::testing::TempDir() + ns_ + "-fleet.hosts";
    writeFleet({1, 2, 3});

    // dnsmasq answers for xn.test alone (NXDOMAIN for a name it does not
    // know there), asks no one else, and logs to the pipe of its standard
    // output, where the test reads that it is ready.
    std::vector<std::string> args = {
        "netns", "exec", ns_, dnsmasq_, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--no-poll", "--bind-interfaces", "--listen-address=127.0.0.1", "--user=root",
        "--pid-file=", "--log-facility=/dev/stdout", "--local=/xn.test/", "--addn-hosts=" + fleetHosts_,
        // The SRV fleet: priority, then weight, put s3 before s2 before s1.
        "--host-record=s1.xn.test,10.77.0.1", "--host-record=s2.xn.test,10.77.0.2",
        "--host-record=s3.xn.test,10.77.0.3", "--srv-host=_xn._tcp.fleet.xn.test,s1.xn.test,7301,20,9",
        "--srv-host=_xn._tcp.fleet.xn.test,s2.xn.test,7302,10,1",
        "--srv-host=_xn._tcp.fleet.xn.test,s3.xn.test,7303,10,5",
        // A name of both families, its addresses given out of order.
        "--host-record=dual.xn.test,10.77.0.3", "--host-record=dual.xn.test,fd77::1",
        "--host-record=dual.xn.test,10.77.0.1",
        // A record whose target has no address; a service not offered (the
        // one record's target is ".").
        "--srv-host=_broken._tcp.xn.test,gone.xn.test,7301", "--srv-host=_off._tcp.xn.test"};
    dns_.reset(new xnt_Program);
    ASSERT_TRUE(dns_->start(ip_, args)) << dns_->error();
    ASSERT_TRUE(waitForLog(dns_.get(), "started, version")) << "dnsmasq did not start: " << log_ << dns_->err();
  }

  void TearDown() override {
    // The processes first: a namespace lives on while a process is in it.
    servers_.clear();
    dns_.reset();
    if (made_) ip({"netns", "del", ns_});
    if (!configDir_.empty()) {
      std::remove((configDir_ + "/resolv.conf").c_str());
      ::rmdir(configDir_.c_str());
      ::rmdir(kNetnsConfig);  // only when empty: another namespace's config stays
    }
    if (!fleetHosts_.empty()) std::remove(fleetHosts_.c_str());
  }

  static std::string host(int i) { return "10.77.0." + std::to_string(i); }

  bool ip(std::vector<std::string> const& args) {
    xnt_RunResult r = xnt_run(ip_, args, kRunMs);
    if (xnt_exitCode(r.status) != 0) {
      ADD_FAILURE() << "ip";
      for (auto const& a : args) ADD_FAILURE() << a;
      ADD_FAILURE() << r.err;
      return false;
    }
    return true;
  }
  bool inside(std::vector<std::string> const& command) {
    std::vector<std::string> args = {"netns", "exec", ns_};
    args.insert(args.end(), command.begin(), command.end());
    return ip(args);
  }
  xnt_RunResult walk(std::vector<std::string> const& args) {
    std::vector<std::string> all = {"netns", "exec", ns_, xnt_toolPath("xnwalk")};
    all.insert(all.end(), args.begin(), args.end());
    return xnt_run(ip_, all, kRunMs, kNoServersVariable);
  }

  // The addresses of the fleet fleet.xn.test: hosts 10.77.0.K, written out
  // of order (the answers come in any order; the fleet's is sorted).
  void writeFleet(std::vector<int> const& hosts) {
    std::ofstream out(fleetHosts_);
    for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) out << host(*it) << " fleet.xn.test\n";
  }

  // Reads dnsmasq's log until `count` more lines with `text` have come.
  bool waitForLog(xnt_Program* p, std::string const& text, int count = 1) {
    std::string line;
    while (count > 0 && p->readLine(&line, kRunMs)) {
      log_ += line + "\n";
      if (line.find(text) != std::string::npos) --count;
    }
    return count == 0;
  }

  // An xnserve in the namespace, its event log at debug level (one line per
  // request, with the crefs of each batch).
  void serve(std::string const& address) {
    servers_.emplace_back(new xnt_Program);
    xnt_Program* p = servers_.back().get();
    // The namespace is the test's own: nobody else can reach these addresses.
    ASSERT_TRUE(p->start(ip_, {"netns", "exec", ns_, xnt_toolPath("xnserve"), "--listen", address, "--insecure-open",
                               "--log-level", "debug"}))
        << p->error();
    std::string line;
    ASSERT_TRUE(p->readLine(&line, kRunMs)) << address << ": " << p->err();
    ASSERT_EQ(line.compare(0, 13, "listening on "), 0) << line;
  }
  // Stops every server and gives each one's log.
  std::vector<std::string> stopServers() {
    std::vector<std::string> logs;
    for (auto& p : servers_) {
      p->signal(SIGTERM);
      EXPECT_EQ(xnt_exitCode(p->wait(kRunMs)), 0) << p->err();
      logs.push_back(p->err());
    }
    servers_.clear();
    return logs;
  }

  // A namespace of a test process that is gone, with its processes and config.
  void removeLeftovers() {
    DIR* d = ::opendir(kNetnsMounts);
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
      long pid = std::atol(name.c_str() + sizeof kPrefix - 1);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(d);
    for (std::string const& name : stale) {
      xnt_RunResult pids = xnt_run(ip_, {"netns", "pids", name}, kRunMs);
      for (int pid : xnt_intsOf(pids.out)) ::kill(pid, SIGKILL);
      xnt_run(ip_, {"netns", "del", name}, kRunMs);
      std::string config = std::string(kNetnsConfig) + "/" + name;
      std::remove((config + "/resolv.conf").c_str());
      ::rmdir(config.c_str());
    }
  }

  std::string ip_;
  std::string dnsmasq_;
  std::string ns_;
  bool made_ = false;
  std::string configDir_;
  std::string fleetHosts_;
  std::unique_ptr<xnt_Program> dns_;
  std::string log_;  // dnsmasq's, as read so far
  std::vector<std::unique_ptr<xnt_Program>> servers_;
};

TEST_F(DnsFleet, ANameOfThreeAddressesIsWalkedSplitAmongThem) {
  for (int i = 1; i <= 3; ++i) serve(host(i) + ":7300");
  auto listed = walk({"-s", "dns:fleet.xn.test", "--list"});
  ASSERT_EQ(xnt_exitCode(listed.status), 0) << listed.err;
  EXPECT_EQ(listedServers(listed.out),
            (std::vector<std::string>{"10.77.0.1:7300", "10.77.0.2:7300", "10.77.0.3:7300"}));

  auto r = walk({"-s", "dns:fleet.xn.test", "--split", "-b", "5000", "-c", "range", "1", "300000"});
  ASSERT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "300000\n");
  EXPECT_NE(r.err.find("300000 crefs from 3 servers"), std::string::npos) << r.err;
  std::vector<std::string> logs = stopServers();
  ASSERT_EQ(logs.size(), 3u);
  for (size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(host(static_cast<int>(i) + 1));
    Served s = servedIn(logs[i]);
    EXPECT_EQ(s.creates, 1);
    EXPECT_EQ(s.crefs, 100000);
  }
}

TEST_F(DnsFleet, TheServersOfSrvRecordsAreWalkedSplitAmongThem) {
  for (int i = 1; i <= 3; ++i) serve(host(i) + ":730" + std::to_string(i));
  const std::vector<std::string> inOrder = {"10.77.0.3:7303", "10.77.0.2:7302", "10.77.0.1:7301"};
  // The full name, and the short one that the search domain completes.
  for (const char* fleet : {"srv:_xn._tcp.fleet.xn.test", "srv:_xn._tcp.fleet"}) {
    SCOPED_TRACE(fleet);
    auto listed = walk({"-s", fleet, "--list"});
    ASSERT_EQ(xnt_exitCode(listed.status), 0) << listed.err;
    EXPECT_EQ(listedServers(listed.out), inOrder);
  }

  auto r = walk({"-s", "srv:_xn._tcp.fleet.xn.test", "--split", "-b", "5000", "-c", "range", "1", "300000"});
  ASSERT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "300000\n");
  std::vector<std::string> logs = stopServers();
  ASSERT_EQ(logs.size(), 3u);
  for (size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(host(static_cast<int>(i) + 1));
    Served s = servedIn(logs[i]);
    EXPECT_EQ(s.creates, 1);
    EXPECT_EQ(s.crefs, 100000);
  }
}

TEST_F(DnsFleet, EachWalkSeesTheFleetAsItIsThen) {
  for (int i = 1; i <= 3; ++i) serve(host(i) + ":7300");
  serve("[fd77::1]:7300");
  // Both families: IPv4 first, each sorted, IPv6 in brackets; beside an
  // address listed by hand, in the place of the entry.
  auto dual = walk({"-s", "dns:dual.xn.test", "-s", "10.77.0.2:7300", "--list"});
  ASSERT_EQ(xnt_exitCode(dual.status), 0) << dual.err;
  EXPECT_EQ(listedServers(dual.out),
            (std::vector<std::string>{"10.77.0.1:7300", "10.77.0.3:7300", "[fd77::1]:7300", "10.77.0.2:7300"}));

  // One host leaves the fleet: dnsmasq reads its hosts file again on SIGHUP
  // and says so (as it did once at its start); the next walk has two servers.
  writeFleet({1, 3});
  ASSERT_TRUE(dns_->signal(SIGHUP));
  ASSERT_TRUE(waitForLog(dns_.get(), "read " + fleetHosts_, 2)) << log_;
  auto listed = walk({"-s", "dns:fleet.xn.test", "--list"});
  ASSERT_EQ(xnt_exitCode(listed.status), 0) << listed.err;
  EXPECT_EQ(listedServers(listed.out), (std::vector<std::string>{"10.77.0.1:7300", "10.77.0.3:7300"}));
  auto r = walk({"--server", "dns:fleet.xn.test", "--split", "-c", "range", "1", "1000"});
  ASSERT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "1000\n");
  EXPECT_NE(r.err.find("1000 crefs from 2 servers"), std::string::npos) << r.err;
}

TEST_F(DnsFleet, ANameThatDoesNotResolveIsOneLineAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-s", "dns:nosuch.xn.test", "-c", "range", "1", "3"},
       "xnwalk: dns:nosuch.xn.test: cannot resolve 'nosuch.xn.test': Name or service not known\n"},
      {{"-s", "10.77.0.1:7300", "-s", "srv:_none._tcp.xn.test", "--list"},
       "xnwalk: srv:_none._tcp.xn.test: no SRV records for '_none._tcp.xn.test': no such name\n"},
      {{"-s", "srv:fleet.xn.test", "--split", "range", "1", "3"},
       "xnwalk: srv:fleet.xn.test: no SRV records for 'fleet.xn.test': the name has no SRV records\n"},
      {{"-s", "srv:_broken._tcp.xn.test", "range", "1", "3"},
       "xnwalk: srv:_broken._tcp.xn.test: target 'gone.xn.test' (port 7301): cannot resolve 'gone.xn.test': "
       "Name or service not known\n"},
      {{"-s", "srv:_off._tcp.xn.test", "range", "1", "3"},
       "xnwalk: srv:_off._tcp.xn.test: the records say the service is not offered (target '.')\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = walk(c.args);
    EXPECT_EQ(xnt_exitCode(r.status), 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A fleet of three cannot skip: the command line asked for one server.
  auto skip = walk({"-s", "dns:fleet.xn.test", "--skip-to", "5", "range", "1", "10"});
  EXPECT_EQ(xnt_exitCode(skip.status), 2);
  EXPECT_EQ(skip.err,
            "xnwalk: --skip-to needs a single server and one connection, or --ordered (the fleets gave 3 "
            "servers) (see xnwalk --help)\n");
  // The variable's fleets are looked up as the command line's are.
  auto r = xnt_run(ip_, {"netns", "exec", ns_, xnt_toolPath("xnwalk"), "range", "1", "3"}, kRunMs,
                   {"XN_SERVERS=dns:nosuch.xn.test:7301"});
  EXPECT_EQ(xnt_exitCode(r.status), 1);
  EXPECT_EQ(r.err, "xnwalk: dns:nosuch.xn.test:7301: cannot resolve 'nosuch.xn.test': Name or service not known\n");
}

}  // namespace
