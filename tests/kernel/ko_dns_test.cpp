// Fleets named in DNS, short of the network: the text of an entry, the SRV
// records read from reply messages built byte by byte (compressed names,
// other record types on the way, every truncation), their order, and the
// addresses of names that need no lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/ko_dns.h"

namespace {

// A DNS reply message, item by item.
class Message {
 public:
  // Appends the low 16 bits of v, high byte first, as DNS puts numbers on the wire: 7301 is 0x1c85
  // and becomes 1c 85. Higher bits are dropped without a check.
  Message& u16(unsigned v) {
    bytes_ += static_cast<char>((v >> 8) & 0xff);
    bytes_ += static_cast<char>(v & 0xff);
    return *this;
  }
  Message& u32(unsigned v) { return u16(v >> 16).u16(v & 0xffff); }
  // A name as labels ("" is the root); it ends in a pointer to `pointTo`
  // instead of the root when pointTo >= 0.
  Message& name(std::string const& dotted, int pointTo = -1) {
    size_t at = 0;
    while (at < dotted.size()) {
      size_t dot = dotted.find('.', at);
      if (dot == std::string::npos) dot = dotted.size();
      bytes_ += static_cast<char>(dot - at);
      bytes_ += dotted.substr(at, dot - at);
      at = dot + 1;
    }
    if (pointTo >= 0) return u16(0xc000u | static_cast<unsigned>(pointTo));
    bytes_ += '\0';
    return *this;
  }
  // Must come first and only once: its six 16-bit fields take 12 bytes, which puts the question's
  // name at offset 12, where the record builders point. The flags 0x8180 mark a reply without
  // error. The counts are whatever the caller passes, so they have to match the records added
  // afterwards.
  Message& header(unsigned questions, unsigned answers) {
    return u16(0x1234).u16(0x8180).u16(questions).u16(answers).u16(0).u16(0);
  }
  // Type 33 is SRV and class 1 is Internet; the same pair opens each SRV record below.
  Message& question(std::string const& n) { return name(n).u16(33).u16(1); }
  // An SRV record whose owner is the name at offset 12 (the question's).
  Message& srv(unsigned priority, unsigned weight, unsigned port, std::string const& target, int pointTo = -1) {
    // The data is built in a message of its own because its length has to be written before it. A
    // pointer in the target still counts from the start of the outer message, not of this one.
    Message data;
    data.u16(priority).u16(weight).u16(port).name(target, pointTo);
    return u16(0xc00c).u16(33).u16(1).u32(60).u16(static_cast<unsigned>(data.size())).raw(data.str());
  }
  // Type 5, an alias record. It stands in the answer section so that the parser has something to
  // step over by its length.
  Message& cname(std::string const& target) {
    Message data;
    data.name(target);
    return u16(0xc00c).u16(5).u16(1).u32(60).u16(static_cast<unsigned>(data.size())).raw(data.str());
  }
  Message& raw(std::string const& b) {
    bytes_ += b;
    return *this;
  }
  size_t size() const { return bytes_.size(); }
  std::string const& str() const { return bytes_; }
  // The pointer holds only until the next append, which may move the bytes.
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }

 private:
  std::string bytes_;
};

std::string recordsText(std::vector<ko_serviceRecord> const& records) {
  std::string out;
  for (auto const& r : records) {
    // An empty target, which is how the parser reports the root name, is shown as "." so that it
    // stays visible in the expected text.
    out += std::to_string(r.priority) + " " + std::to_string(r.weight) + " " + std::to_string(r.port) + " " +
           (r.target.empty() ? "." : r.target) + ";";
  }
  return out;
}

TEST(KernelDnsFleet, EntriesAreReadOrRefusedWithTheirReason) {
  struct Case {
    const char* text;
    bool ok;
    ko_fleetKind kind;
    const char* name;
    int port;
    const char* why;  // part of the reason
  };
  const Case cases[] = {
      {"dns:fleet.example", true, ko_fleetAddresses, "fleet.example", 7300, ""},
      {"dns:fleet.example:7301", true, ko_fleetAddresses, "fleet.example", 7301, ""},
      {"dns:fleet.example.:65535", true, ko_fleetAddresses, "fleet.example.", 65535, ""},
      {"dns:10.0.0.1:1", true, ko_fleetAddresses, "10.0.0.1", 1, ""},
      {"srv:_xn._tcp.fleet.example", true, ko_fleetService, "_xn._tcp.fleet.example", 7300, ""},
      {"dns:", false, ko_fleetAddresses, "", 0, "dns: needs a name"},
      {"dns::7300", false, ko_fleetAddresses, "", 0, "dns: needs a name"},
      {"srv:", false, ko_fleetAddresses, "", 0, "srv: needs a name"},
      {"srv:_xn._tcp.fleet:7300", false, ko_fleetAddresses, "", 0, "srv: takes no port"},
      {"dns:fleet:", false, ko_fleetAddresses, "", 0, "the port '' is not 1 to 65535"},
      {"dns:fleet:0", false, ko_fleetAddresses, "", 0, "the port '0' is not 1 to 65535"},
      {"dns:fleet:65536", false, ko_fleetAddresses, "", 0, "the port '65536' is not 1 to 65535"},
      {"dns:fleet:73x", false, ko_fleetAddresses, "", 0, "the port '73x' is not 1 to 65535"},
      {"dns:fleet:+73", false, ko_fleetAddresses, "", 0, "the port '+73' is not 1 to 65535"},
      {"dns:::1", false, ko_fleetAddresses, "", 0, "not an IPv6 address"},
      {"dns:[::1]:7300", false, ko_fleetAddresses, "", 0, "not an IPv6 address"},
      {"dns:[fleet]", false, ko_fleetAddresses, "", 0, "'[fleet]' is not a name"},
      {"dns:a b", false, ko_fleetAddresses, "", 0, "'a b' is not a name"},
      {"dns:a/b", false, ko_fleetAddresses, "", 0, "'a/b' is not a name"},
      {"srv:a,b", false, ko_fleetAddresses, "", 0, "'a,b' is not a name"},
      {"fleet.example", false, ko_fleetAddresses, "", 0, "is no fleet"},
      {"DNS:fleet", false, ko_fleetAddresses, "", 0, "is no fleet"},
      {"tls://dns:fleet", false, ko_fleetAddresses, "", 0, "is no fleet"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    ko_fleetName fleet;
    std::string why;
    // This check looks at the prefix alone, in lower case: "dns:" counts as fleet text although
    // parsing it fails, while "DNS:fleet" does not count.
    EXPECT_EQ(ko_isFleetText(c.text),
              std::string(c.text).compare(0, 4, "dns:") == 0 || std::string(c.text).compare(0, 4, "srv:") == 0);
    ASSERT_EQ(ko_parseFleet(c.text, &fleet, &why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ(fleet.kind, c.kind);
      EXPECT_EQ(fleet.name, c.name);
      // The port is compared for dns: entries only. An srv: entry takes none, since each SRV
      // record brings its own.
      if (c.kind == ko_fleetAddresses) {
        EXPECT_EQ(fleet.port, c.port);
      }
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
  // The limit applies to the name without its prefix: 253 characters pass and 254 do not.
  std::string longest(253, 'a');
  ko_fleetName fleet;
  std::string why;
  EXPECT_TRUE(ko_parseFleet("dns:" + longest, &fleet, &why)) << why;
  EXPECT_FALSE(ko_parseFleet("dns:" + longest + "a", &fleet, &why));
  EXPECT_NE(why.find("longer than 253"), std::string::npos) << why;
}

TEST(KernelDnsFleet, ServiceRecordsAreReadFromTheAnswerSection) {
  Message m;
  m.header(1, 4).question("_xn._tcp.fleet.example");
  // The question's name ends at 12 + 24: "fleet.example" begins at 12 + 9.
  const int fleetAt = 12 + 9;
  // All four answers are counted in the header, but the alias yields no record. The offset 21
  // skips "_xn" (4 bytes with its length) and "_tcp" (5) after the 12 of the header.
  m.cname("other.example")
      .srv(10, 5, 7301, "s1.fleet.example")
      .srv(20, 0, 7302, "s2", fleetAt)  // s2.fleet.example, compressed
      .srv(0, 0, 0, "");
  std::vector<ko_serviceRecord> records;
  std::string why;
  ASSERT_TRUE(ko_parseServiceAnswer(m.data(), m.size(), &records, &why)) << why;
  // Records come out in message order, priorities 10, 20, 0; sorting is left to
  // ko_orderServiceRecords.
  EXPECT_EQ(recordsText(records), "10 5 7301 s1.fleet.example;20 0 7302 s2.fleet.example;0 0 0 .;");

  Message empty;
  empty.header(1, 0).question("_xn._tcp.fleet.example");
  // An answer section without records is a success, and it has to clear the three records left in
  // the vector by the parse above.
  ASSERT_TRUE(ko_parseServiceAnswer(empty.data(), empty.size(), &records, &why)) << why;
  EXPECT_TRUE(records.empty());
}

TEST(KernelDnsFleet, EveryTruncationOfAnAnswerIsRefused) {
  Message m;
  m.header(1, 2).question("_xn._tcp.fleet.example").srv(10, 5, 7301, "s1.fleet.example").srv(20, 0, 7302, "s2", 12 + 9);
  std::vector<ko_serviceRecord> records;
  std::string why;
  ASSERT_TRUE(ko_parseServiceAnswer(m.data(), m.size(), &records, &why)) << why;
  // The last record ends exactly where the message does, so every shorter length cuts something
  // the header promised. Even a cut between the two records is refused, because the header still
  // says two answers.
  for (size_t n = 0; n < m.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ko_parseServiceAnswer(m.data(), n, &records, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(KernelDnsFleet, MalformedRecordsAreRefused) {
  struct Case {
    const char* name;
    Message message;
    const char* why;
  };
  Message shortRecord;
  // Priority, weight and port fill the 6 bytes and leave no room for a target; even the root name
  // needs a seventh.
  shortRecord.header(1, 1).question("x").u16(0xc00c).u16(33).u16(1).u32(60).u16(6).u16(1).u16(2).u16(3);
  // A target that runs on past the record's data (7 bytes: 1 for the name).
  Message pastRecord;
  // The name takes 4 bytes (02 'a' 'b' 00) where the record leaves 1. All of them lie inside the
  // message, so only a check against the record's own end catches this.
  pastRecord.header(1, 1).question("x").u16(0xc00c).u16(33).u16(1).u32(60).u16(7).u16(1).u16(2).u16(3).name("ab");
  // A target whose pointer points at itself: 12 + 3 + 4 bytes of header and
  // question, 12 of the record's owner, type, class, time and length, 6 of
  // priority, weight and port.
  Message loop;
  // The offset comes to 37, the very place where the pointer is written. A decoder that followed
  // pointers without a limit would never return.
  loop.header(1, 1).question("x").srv(1, 2, 3, "", 12 + 3 + 4 + 12 + 6);
  // A record's length says more than the message holds.
  Message longData;
  // The length claims 20 bytes, but only 10 follow: 6 of numbers and 4 of name.
  longData.header(1, 1).question("x").u16(0xc00c).u16(33).u16(1).u32(60).u16(20).u16(1).u16(2).u16(3).name("ab");
  const Case cases[] = {
      {"an SRV record of 6 bytes", shortRecord, "an SRV record of 6 bytes"},
      {"a target past its record", pastRecord, "answer 1: the target name does not decode"},
      {"a target that points at itself", loop, "answer 1: the target name does not decode"},
      {"a length beyond the message", longData, "answer 1: its data is cut short"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ko_serviceRecord> records;
    std::string why;
    EXPECT_FALSE(ko_parseServiceAnswer(c.message.data(), c.message.size(), &records, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(KernelDnsFleet, RecordsGoByPriorityThenHeaviestFirst) {
  std::vector<ko_serviceRecord> records = {
      {20, 0, 7305, "e"}, {10, 1, 7302, "b"}, {10, 9, 7301, "z"},
      {10, 1, 7303, "b"}, {10, 1, 7300, "c"}, {5, 0, 7304, "y"},
  };
  // Lower priority goes first, then higher weight, with no random choice, so the result can be
  // compared as fixed text. The three records of priority 10 and weight 1 come out as b 7302, b
  // 7303, c 7300, which is their input order and also their order by target and port.
  ko_orderServiceRecords(&records);
  EXPECT_EQ(recordsText(records), "5 0 7304 y;10 9 7301 z;10 1 7302 b;10 1 7303 b;10 1 7300 c;20 0 7305 e;");
}

TEST(KernelDnsFleet, NumericNamesGiveTheirAddressWithThePort) {
  // Numeric names need no name server: the resolver reads them as they are.
  struct Case {
    const char* text;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"dns:127.0.0.1", {"127.0.0.1:7300"}},
      {"dns:10.1.2.3:7301", {"10.1.2.3:7301"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    // The stale entry shows that a successful call replaces the list instead of adding to it.
    std::vector<std::string> addresses = {"left over"};
    std::string why;
    ASSERT_TRUE(ko_resolveFleet(c.text, &addresses, &why)) << why;
    EXPECT_EQ(addresses, c.addresses);
  }
  std::vector<std::string> addresses = {"kept"};
  std::string why;
  // A failed call must leave the caller's list as it was, so addresses found earlier stay usable.
  EXPECT_FALSE(ko_resolveFleet("dns:", &addresses, &why));
  EXPECT_EQ(why, "dns: needs a name (dns:NAME or dns:NAME:PORT)");
  EXPECT_EQ(addresses, std::vector<std::string>{"kept"});
}

}  // namespace
