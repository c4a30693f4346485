// Fleets named in DNS among xnwalk's servers, short of a name server: the
// entries as the command line, a servers file and XN_SERVERS give them, their
// expansion in place (numeric names need no lookup), and xnwalk's exit status
// for a malformed fleet. tests/dns walks them against a real resolver.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/xn_toolProcess.h"
#include "tools/xn_serverList.h"

namespace {

const int kRunMs = 60000;

std::string writeFile(std::string const& name, std::string const& text) {
  // The temporary ofstream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned. A second call with the same name overwrites the file.
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(ToolsServerFleets, EntriesAreCheckedAsTheCommandLineIs) {
  struct Case {
    const char* entry;
    const char* why;  // empty: accepted
  };
  const Case cases[] = {
      {"10.0.0.1:7300", ""},
      {"fleet.example", ""},  // an address: a name looked up when connecting
      {"tls://10.0.0.1:7300", ""},
      {"dns:fleet.example", ""},
      {"dns:fleet.example:7301", ""},
      {"tls://dns:fleet.example:7301", ""},
      {"srv:_xn._tcp.fleet.example", ""},
      {"tls://srv:_xn._tcp.fleet.example", ""},
      {"dns:", "dns: needs a name (dns:NAME or dns:NAME:PORT)"},
      {"srv:", "srv: needs a name (srv:NAME)"},
      {"tls://dns:", "tls://dns: needs a name (dns:NAME or dns:NAME:PORT)"},
      {"dns:fleet:0", "dns:fleet:0: the port '0' is not 1 to 65535"},
      {"srv:_xn._tcp.fleet:7300", "srv:_xn._tcp.fleet:7300: srv: takes no port (its records give the ports)"},
      {"dns:[::1]:7300", "dns:[::1]:7300: dns: takes a name, not an IPv6 address"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.entry);
    std::string why;
    // An empty why stands for acceptance, so the one field gives both the expected result and the
    // expected message. The message is compared only for refused entries.
    EXPECT_EQ(xn_checkServerEntry(c.entry, &why), std::string(c.why).empty()) << why;
    if (*c.why != '\0') {
      EXPECT_EQ(why, c.why);
    }
  }
}

TEST(ToolsServerFleets, FilesAndTheVariableCarryFleetsAsEntries) {
  // Four lines give three entries: the comment after the second is cut off with the spaces before
  // it, and the blank line is skipped.
  std::string path =
      writeFile("fleets.txt", "10.0.0.1:7300\ndns:fleet.example:7301  # the pods\n\nsrv:_xn._tcp.fleet\n");
  std::vector<std::string> servers;
  std::string why;
  ASSERT_TRUE(xn_readServersFile(path, &servers, &why)) << why;
  EXPECT_EQ(servers, (std::vector<std::string>{"10.0.0.1:7300", "dns:fleet.example:7301", "srv:_xn._tcp.fleet"}));

  // The bad entry is on the third line and is reported as :3, so comment lines count in the
  // numbering although they give no entry.
  std::string bad = writeFile("badFleet.txt", "10.0.0.1:7300\n# fleets\ndns:fleet:99999\n");
  servers.clear();
  EXPECT_FALSE(xn_readServersFile(bad, &servers, &why));
  EXPECT_EQ(why, bad + ":3: dns:fleet:99999: the port '99999' is not 1 to 65535");

  EXPECT_EQ(xn_splitServerList("dns:fleet:7301, srv:_xn._tcp.fleet,10.0.0.1"),
            (std::vector<std::string>{"dns:fleet:7301", "srv:_xn._tcp.fleet", "10.0.0.1"}));
}

TEST(ToolsServerFleets, AFleetStandsForItsAddressesInItsPlace) {
  const std::vector<std::string> entries = {"10.0.0.9:7300", "dns:127.0.0.1:7301", "tls://dns:10.1.2.3",
                                            "tls://10.0.0.8:7302"};
  std::vector<std::string> addresses;
  std::string why;
  ASSERT_TRUE(xn_expandServers(entries, &addresses, &why)) << why;
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.9:7300", "127.0.0.1:7301", "tls://10.1.2.3:7300",
                                                 "tls://10.0.0.8:7302"}));
  // In place, as xnwalk calls it.
  std::vector<std::string> same = entries;
  // Input and output are the same vector here, so xn_expandServers() must not clear or fill the
  // output while it still reads the entries.
  ASSERT_TRUE(xn_expandServers(same, &same, &why)) << why;
  EXPECT_EQ(same, addresses);
  // A malformed fleet leaves the list as it was.
  std::vector<std::string> kept = {"kept"};
  // The first entry is good and only the second is malformed, so this fails if results are stored
  // before the whole list has been expanded.
  EXPECT_FALSE(xn_expandServers({"10.0.0.9:7300", "tls://srv:"}, &kept, &why));
  EXPECT_EQ(why, "tls://srv: needs a name (srv:NAME)");
  EXPECT_EQ(kept, std::vector<std::string>{"kept"});
}

TEST(ToolsServerFleets, AMalformedFleetIsACommandLineMistake) {
  // Written before the table is built, because its path is part of both the arguments and the
  // expected message.
  std::string file = writeFile("walkFleet.txt", "srv:_xn._tcp.fleet:7300\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  // The mistake arrives by -s, --server, the variable and a file in turn. Each must give exit
  // status 2, exactly this text on standard error and nothing on standard output, so a change of
  // wording in the checks must be made here too.
  const Case cases[] = {
      {{"-s", "dns:", "range", "1", "3"},
       {"XN_SERVERS"},
       "xnwalk: dns: needs a name (dns:NAME or dns:NAME:PORT) (see xnwalk --help)\n"},
      {{"--server", "srv:", "--list"}, {"XN_SERVERS"}, "xnwalk: srv: needs a name (srv:NAME) (see xnwalk --help)\n"},
      {{"range", "1", "3"},
       {"XN_SERVERS=10.0.0.1:7300,dns:fleet:0"},
       "xnwalk: dns:fleet:0: the port '0' is not 1 to 65535 (see xnwalk --help)\n"},
      {{"--servers-file", file, "range", "1", "3"},
       {"XN_SERVERS"},
       "xnwalk: --servers-file: " + file +
           ":1: srv:_xn._tcp.fleet:7300: srv: takes no port (its records give the ports) (see xnwalk --help)\n"},
  };
  for (Case const& c : cases) {
    // Labels the case by its second argument, so each case needs at least two.
    SCOPED_TRACE(c.args[1]);
    auto r = xnt_run(xnt_toolPath("xnwalk"), c.args, kRunMs, c.env);
    EXPECT_EQ(xnt_exitCode(r.status), 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ToolsServerFleets, ANumericFleetIsWalked) {
  xnt_Server server;
  // The port is known only once the server has started, so the fleet entry is put together
  // afterwards. Its name is a numeric address, which needs no lookup, and range 1 to 1000 has 1000
  // items, the count that -c prints.
  ASSERT_TRUE(server.start()) << server.error();
  auto r = xnt_run(xnt_toolPath("xnwalk"),
                   {"-s", "dns:127.0.0.1:" + std::to_string(server.port()), "-c", "range", "1", "1000"}, kRunMs,
                   {"XN_SERVERS"});
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "1000\n");
}

}  // namespace
