// Packed batches on a real server loop, byte for byte: a client that offers
// nothing gets the base protocol's counted ints, one that is granted
// "packed" gets blocks, and a server with packing off grants nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/xn_crefCodec.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_serverThread.h"
#include "tests/support/xn_wireClient.h"

namespace {

using xnt::Bytes;

Bytes offer(std::vector<std::pair<std::string, int>> const& offers) {
  Bytes b = Bytes().s16(XN_CLIENT_EXTENSIONS).i32(static_cast<int>(offers.size()));
  for (auto const& o : offers) b.str(o.first).i32(o.second);
  return b;
}

// The block the codec writes for `values`.
std::string block(std::vector<int> const& values) {
  std::vector<uint8_t> out;
  xn_packInts(values.data(), static_cast<int>(values.size()), out);
  return std::string(out.begin(), out.end());
}

// Packing turned off for a scope, and on again after it.
struct PackingOff {
  PackingOff() { xn_setServeCompression(false); }
  ~PackingOff() { xn_setServeCompression(true); }
};

const Bytes kGranted = Bytes().s16(XN_REPLY_OK).i32(1).str("packed").i32(1).i32(-1);
const Bytes kNoneGranted = Bytes().s16(XN_REPLY_OK).i32(0);

TEST(ServerPacked, AClientThatOffersNothingGetsCountedInts) {
  xnt_ServerThread server;
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server.address())) << c.error();
  c.send(xnt::createRequest("range", 0, Bytes().i32(1).i32(30)));
  EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
  c.send(xnt::batchRequest(0, 30));
  Bytes want = Bytes().s16(XN_REPLY_OK).counted(xnt::iota(1, 30));
  EXPECT_EQ(xnt::hex(c.expect(want.bytes().size())), xnt::hex(want));
  c.send(xnt::destroyRequest(0));
  EXPECT_EQ(xnt::hex(c.expect(2)), xnt::hex(Bytes().s16(XN_REPLY_OK)));
  EXPECT_TRUE(c.quietFor(20000));
}

TEST(ServerPacked, AGrantPacksEveryBatchAndHintBatchReply) {
  xnt_ServerThread server;
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server.address())) << c.error();
  // Offered beside an extension the server does not know, and "list".
  c.send(offer({{"nosuch", 3}, {"packed", 1}, {"list", 1}}));
  Bytes grants = Bytes().s16(XN_REPLY_OK).i32(2).str("list").i32(1).i32(-1).str("packed").i32(1).i32(-1);
  EXPECT_EQ(xnt::hex(c.expect(grants.bytes().size())), xnt::hex(grants));

  c.send(xnt::createRequest("range", 0, Bytes().i32(1).i32(30)));
  EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
  // 1..20 as one run: first 1, step 1.
  c.send(xnt::batchRequest(0, 20));
  Bytes run = Bytes().s16(XN_REPLY_OK).raw(std::string("\x01", 1)).i32(20).i32(8).i32(1).i32(1);
  EXPECT_EQ(xnt::hex(c.expect(run.bytes().size())), xnt::hex(run));
  c.send(xnt::batchRequest(0, 20));
  Bytes rest = Bytes().s16(XN_REPLY_OK).raw(block(xnt::iota(21, 30)));
  EXPECT_EQ(xnt::hex(c.expect(rest.bytes().size())), xnt::hex(rest));
  c.send(xnt::batchRequest(0, 20));
  Bytes end = Bytes().s16(XN_REPLY_OK).raw(std::string(9, '\0'));
  EXPECT_EQ(xnt::hex(c.expect(end.bytes().size())), xnt::hex(end));
  // Everything but batches is as before: the browse reply, an error reply.
  c.send(xnt::browseRequest(0));
  EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
  c.send(xnt::batchRequest(7, 20));
  Bytes refused = Bytes().s16(XN_REPLY_ERROR);
  EXPECT_EQ(xnt::hex(c.expect(2)), xnt::hex(refused));
  std::string length = c.expect(4);
  ASSERT_EQ(length.size(), 4u);
  c.expect(static_cast<size_t>((uint8_t(length[2]) << 8) | uint8_t(length[3])));
  c.send(xnt::destroyRequest(0));
  EXPECT_EQ(xnt::hex(c.expect(2)), xnt::hex(Bytes().s16(XN_REPLY_OK)));

  // A hint batch: the crefs' block, then frag, conf and map.
  c.send(xnt::createRequest("hintRange", 0, Bytes().i32(1995).i32(2010)));
  EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
  c.send(xnt::hintRequest(0, 16));
  std::vector<int> crefs = xnt::iota(1995, 2010), frag, conf, map;
  for (int v : crefs) {
    frag.push_back(v / 1000);
    conf.push_back(v % 1000);
    map.push_back(v % 7);
  }
  Bytes hints = Bytes().s16(XN_REPLY_OK).raw(block(crefs)).raw(block(frag)).raw(block(conf)).raw(block(map));
  EXPECT_EQ(xnt::hex(c.expect(hints.bytes().size())), xnt::hex(hints));
  // The empty hint batch has no hint columns.
  c.send(xnt::hintRequest(0, 16));
  EXPECT_EQ(xnt::hex(c.expect(11)), xnt::hex(end));
  EXPECT_TRUE(c.quietFor(20000));
}

TEST(ServerPacked, PackingOffGrantsNothingAndBatchesStayCounted) {
  xnt_ServerThread server;
  PackingOff off;
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server.address())) << c.error();
  c.send(offer({{"packed", 1}}));
  EXPECT_EQ(xnt::hex(c.expect(kNoneGranted.bytes().size())), xnt::hex(kNoneGranted));
  c.send(xnt::createRequest("range", 0, Bytes().i32(1).i32(3)));
  EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
  c.send(xnt::batchRequest(0, 20));
  Bytes want = Bytes().s16(XN_REPLY_OK).counted({1, 2, 3});
  EXPECT_EQ(xnt::hex(c.expect(want.bytes().size())), xnt::hex(want));
}

TEST(ServerPacked, AnotherVersionIsUnpackedAndAGrantHoldsThroughLaterOffers) {
  xnt_ServerThread server;
  {
    xnt_WireClient c;
    ASSERT_TRUE(c.connect(server.address())) << c.error();
    // Version 2 is not spoken: nothing is granted, and batches stay unpacked.
    c.send(offer({{"packed", 2}}));
    EXPECT_EQ(xnt::hex(c.expect(kNoneGranted.bytes().size())), xnt::hex(kNoneGranted));
    c.send(xnt::createRequest("range", 0, Bytes().i32(7).i32(8)));
    EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
    c.send(xnt::batchRequest(0, 20));
    Bytes want = Bytes().s16(XN_REPLY_OK).counted({7, 8});
    EXPECT_EQ(xnt::hex(c.expect(want.bytes().size())), xnt::hex(want));
  }
  // Granted once, packing holds for the connection: a later offer that
  // leaves it out (the parent flow's, or one after authenticating) adds to
  // what is granted and takes nothing back, as the client counts on.
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server.address())) << c.error();
  c.send(offer({{"packed", 1}}));
  EXPECT_EQ(xnt::hex(c.expect(kGranted.bytes().size())), xnt::hex(kGranted));
  c.send(offer({}));
  EXPECT_EQ(xnt::hex(c.expect(kNoneGranted.bytes().size())), xnt::hex(kNoneGranted));
  c.send(xnt::createRequest("range", 0, Bytes().i32(1).i32(3)));
  EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
  c.send(xnt::batchRequest(0, 20));
  // 1, 2, 3 as Stream VByte of their differences 1, 1, 1: one control byte, then a byte each.
  Bytes packed = Bytes()
                     .s16(XN_REPLY_OK)
                     .raw(std::string(1, XN_BLOCK_SVB_DELTA))
                     .i32(3)
                     .i32(4)
                     .raw(std::string("\x00\x01\x01\x01", 4));
  EXPECT_EQ(xnt::hex(c.expect(packed.bytes().size())), xnt::hex(packed));
}

// Large batches of every shape a codec may pick, packed by the server and
// taken apart here: the values are the enumerator's, at every size up to
// the batch limit.
TEST(ServerPacked, LargeBatchesDecodeToTheEnumeratorsCrefs) {
  xnt_ServerThread server;
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server.address())) << c.error();
  c.send(offer({{"packed", 1}}));
  EXPECT_EQ(xnt::hex(c.expect(kGranted.bytes().size())), xnt::hex(kGranted));
  // A list of crefs with gaps of every width (1 to 4 bytes of difference).
  std::vector<int> list;
  for (int i = 0, v = -2000000000; i < 9000; ++i) {
    list.push_back(v);
    v += 1 + (i % 200 == 0 ? 17000000 : i % 3 == 0 ? 3 : i % 3 == 1 ? 300 : 70000);
  }
  Bytes params = Bytes().i32(static_cast<int>(list.size())).ints(list);
  c.send(xnt::createRequest("list", 0, params));
  EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
  std::vector<int> got;
  for (int wanted : {1, 7, 4000, XN_MAX_BATCH_CREFS}) {
    c.send(xnt::batchRequest(0, wanted));
    std::string status = c.expect(2);
    ASSERT_EQ(xnt::hex(status), xnt::hex(Bytes().s16(XN_REPLY_OK)));
    std::string head = c.expect(XN_BLOCK_HEADER_BYTES);
    ASSERT_EQ(head.size(), XN_BLOCK_HEADER_BYTES);
    xn_blockHeader h;
    const char* why = nullptr;
    ASSERT_TRUE(xn_parseBlockHeader(reinterpret_cast<const uint8_t*>(head.data()), wanted, h, &why)) << why;
    std::string payload = c.expect(static_cast<size_t>(h.length));
    std::vector<int> values(static_cast<size_t>(h.count));
    ASSERT_TRUE(xn_decodeBlockPayload(h, reinterpret_cast<const uint8_t*>(payload.data()), values.data(), &why)) << why;
    got.insert(got.end(), values.begin(), values.end());
  }
  EXPECT_EQ(got, list);
}

}  // namespace
