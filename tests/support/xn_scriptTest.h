// A test against one scripted server, in the manner of LevelDB's log_test:
// each case says what the server expects and sends, runs the code under
// test, and checks that the exchange ended as scripted, in a few lines.
//
//   class ListingScript : public xnt::ScriptTest {};
//   TEST_F(ListingScript, ...) {
//     script().handshake().expect(wire::listEnums()).sendAndFlush(wire::enumList({{"range", 2}}));
//     start();
//     ... the code under test talks to address() ...
//     finishClean();
//   }
//
// Errors and messages reported while the test runs are captured (reports)
// and go to no sink; finishClean() wants none, finishReporting(tags) exactly
// those. A client fixture adds open() (tests/client/xn_clientScript.h).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/xn_scriptedServer.h"

namespace xnt {

class ScriptTest : public ::testing::Test {
 protected:
  // The steps of the server, all before start().
  ScriptedServer& script() { return server_; }
  std::string address() const { return server_.address(); }
  // Lets the server run its script (once; later calls do nothing).
  void start() {
    if (started_) return;
    started_ = true;
    server_.start();
  }
  // The script ran to its end, every step matched, and nothing was reported.
  void finishClean() { finishReporting(""); }
  // The same, with exactly these errors reported (their tags, in order, blank-separated).
  void finishReporting(std::string const& errorTags) {
    start();
    ASSERT_TRUE(server_.join()) << "the script did not end";
    EXPECT_TRUE(server_.matched()) << server_.report();
    EXPECT_EQ(reports.errorTags(), errorTags);
  }

  // Built before the server and gone after it: a report the server's end
  // provokes is caught too.
  ReportCapture reports;

 private:
  ScriptedServer server_;
  bool started_ = false;
};

}  // namespace xnt
