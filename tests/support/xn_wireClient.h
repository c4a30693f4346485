// A client by script, for wire tests that send and check exact bytes.
//
//   xnt_WireClient c;
//   ASSERT_TRUE(c.connect(server.address())) << c.error();
//   c.send(xnt::Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0)
//              .i32(1).i32(3).i32(XN_CLIENT_INFO_MAGIC));
//   EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(xnt::Bytes().s16(XN_REPLY_OK).i32(0)));
//
// connect() runs the kernel's real handshake for the enumeration service;
// connectRaw() opens a plain TCP connection (for handshake tests). Every read
// waits at most timeoutUs for the server (10 s unless set).
#pragma once

#include <string>
#include <vector>

#include "kernel/ku_str.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"

class ko_File;

class xnt_WireClient {
 public:
  xnt_WireClient() = default;
  ~xnt_WireClient();
  xnt_WireClient(const xnt_WireClient&) = delete;
  xnt_WireClient& operator=(const xnt_WireClient&) = delete;

  // The handshake with xn_findServiceName(), "XnEnumerator", "4".
  bool connect(std::string const& address);
  // The handshake with the names given.
  bool connectAs(std::string const& address, ku_str const& service, ku_str const& function, ku_str const& version);
  // No handshake.
  bool connectRaw(std::string const& address);
  // The reason of the last failed connect.
  const std::string& error() const { return error_; }

  void setTimeout(long timeoutUs);
  // Writes the bytes and flushes; false when the stream refused them.
  bool send(std::string const& bytes);
  // Reads exactly n bytes; fewer when the stream ends or the time-out passes.
  std::string expect(size_t n);
  // Reads until the server closes (or the time-out passes between two bytes).
  std::string readAll();
  // True when the server closes the connection with no further byte.
  bool expectClosed();
  // True when nothing arrives within waitUs.
  bool quietFor(long waitUs);
  // Ends the sending direction only: the server reads the end of the stream
  // and can still answer.
  void shutdownWrite();
  // Closes the connection at once.
  void close();

  ko_File* file() const { return file_; }

 private:
  bool adopt(ko_File* file);
  ko_File* file_ = nullptr;
  long timeoutUs_ = 10 * 1000 * 1000;
  std::string error_;
};

// The messages of the enumeration protocol as exact bytes.
namespace xnt {

inline Bytes createRequest(std::string const& name, int hasParent, std::string const& params = std::string()) {
  return Bytes().s16(XN_CLIENT_CREATE_ENUM).str(name).s16(hasParent).raw(params).i32(XN_CLIENT_INFO_MAGIC);
}
inline Bytes batchRequest(int slot, int wanted) { return Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(slot).i32(wanted); }
inline Bytes hintRequest(int slot, int wanted) {
  return Bytes().s16(XN_CLIENT_REQUEST_HINT_CREFS).i32(slot).i32(wanted);
}
inline Bytes skipRequest(int slot, int target) { return Bytes().s16(XN_CLIENT_SKIP_TO_CREF).i32(slot).i32(target); }
inline Bytes browseRequest(int slot) { return Bytes().s16(XN_CLIENT_IS_BROWSE).i32(slot); }
inline Bytes destroyRequest(int slot) { return Bytes().s16(XN_CLIENT_DESTROY_ENUM).i32(slot); }
inline Bytes parentAnswer(int slot, std::vector<int> const& crefs) {
  return Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(slot).counted(crefs);
}

inline Bytes okReply() { return Bytes().s16(XN_REPLY_OK); }
inline Bytes slotReply(int slot) { return okReply().i32(slot); }
inline Bytes batchReply(std::vector<int> const& crefs) { return okReply().counted(crefs); }
inline Bytes errorReply(std::string const& text) { return Bytes().s16(XN_REPLY_ERROR).str(text); }
inline Bytes parentRequest(int wanted = 20) { return Bytes().s16(XN_REPLY_PARENT_CREFS).i32(wanted); }

}  // namespace xnt
