/*
 * Drives one connection to a server byte by byte for wire tests. Both ways of connecting end in
 * adopt(), which replaces the previous connection and owns the new one until close(). Reads wait
 * under the shared time-out and return what has arrived instead of raising a failure.
 */
#include "tests/support/xn_wireClient.h"

#include <sys/socket.h>

#include "kernel/ko_File.h"
#include "kernel/ko_service.h"
#include "kernel/ku_errHdlr.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"

xnt_WireClient::~xnt_WireClient() { close(); }

// Closes the old connection even when `file` is null, so a failed connect leaves the client
// unconnected. The time-out is applied here because setTimeout() may have been called before
// connecting.
bool xnt_WireClient::adopt(ko_File* file) {
  close();
  file_ = file;
  if (file_ != nullptr) file_->setIdleLimit(timeoutUs_);
  return file_ != nullptr;
}

bool xnt_WireClient::connect(std::string const& address) {
  return connectAs(address, xn_findServiceName(), xn_funcName, xn_funcVersion);
}

bool xnt_WireClient::connectAs(std::string const& address, ku_str const& service, ku_str const& function,
                               ku_str const& version) {
  error_.clear();
  // The kernel raises the reason of a failed connect; keep it as the error.
  // The handler does not mark it handled, so the raise returns.
  ku_sysErrors().ku_pushConHdlr([this](ku_msgProj, ku_str const&, ku_str const& message) { error_ = message.str(); });
  ko_File* file = ko_connectToService(ku_str(address.c_str()), service, function, version);
  // Popped straight after the connect, because the handler captures this object and must not
  // outlive the call.
  ku_sysErrors().ku_popHdlr();
  if (file == nullptr && error_.empty()) error_ = "connect failed without a reason";
  return adopt(file);
}

bool xnt_WireClient::connectRaw(std::string const& address) {
  error_.clear();
  ku_str reason;
  ko_File* file = ko_File::connectTcp(ku_str(address.c_str()), &reason);
  if (file == nullptr) error_ = reason.str();
  return adopt(file);
}

void xnt_WireClient::setTimeout(long timeoutUs) {
  timeoutUs_ = timeoutUs;
  if (file_ != nullptr) file_->setIdleLimit(timeoutUs_);
}

bool xnt_WireClient::send(std::string const& bytes) {
  if (file_ == nullptr) return false;
  if (!bytes.empty() && !file_->writeBytes(bytes.data(), bytes.size())) return false;
  return file_->flush();
}

std::string xnt_WireClient::expect(size_t n) {
  std::string got;
  if (file_ == nullptr) return got;
  // The time-out applies to each byte, not to the whole: a server that trickles bytes can keep
  // this going far longer than timeoutUs_.
  while (got.size() < n) {
    if (!file_->waitForInput(timeoutUs_)) break;
    char c = 0;
    if (!file_->readBytes(&c, 1)) break;
    got += c;
  }
  return got;
}

std::string xnt_WireClient::readAll() {
  std::string got;
  if (file_ == nullptr) return got;
  for (;;) {
    if (!file_->waitForInput(timeoutUs_)) break;
    char c = 0;
    if (!file_->readBytes(&c, 1)) break;
    got += c;
  }
  return got;
}

bool xnt_WireClient::expectClosed() {
  if (file_ == nullptr) return true;
  if (!file_->waitForInput(timeoutUs_)) return false;
  char c = 0;
  // A byte that does arrive is consumed and means the connection is still open.
  return !file_->readBytes(&c, 1);
}

bool xnt_WireClient::quietFor(long waitUs) {
  // No connection counts as a failure here, not as silence, whereas expectClosed() accepts it.
  if (file_ == nullptr) return false;
  return !file_->waitForInput(waitUs);
}

void xnt_WireClient::shutdownWrite() {
  if (file_ == nullptr) return;
  // Buffered bytes must leave before the sending side is shut.
  file_->flush();
  ::shutdown(file_->fd(), SHUT_WR);
}

void xnt_WireClient::close() {
  if (file_ == nullptr) return;
  file_->close();
  delete file_;
  // Cleared so that a second close(), or the destructor after it, finds nothing to delete.
  file_ = nullptr;
}
