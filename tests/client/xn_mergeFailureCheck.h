// The check of a merge over two scripted servers, the second of which fails
// after the walk has taken 1, 2 (the first server) and 3 (the second).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/xn_clientMerge.h"
#include "kernel/kt_asyncProcessBox.h"
#include "kernel/ku_err.h"
#include "tests/support/xn_scriptedServer.h"

namespace xnt {

// Walks the merge of `clients` to its end (killing it at cref 3 when
// `killAtThree`): it gives 1, 2, 3, then stands on nothing; with `message`
// it has failed on client 1 (server `bad`) with that one report, else it
// reports nothing and has not failed.
inline void expectMergeFailure(ku_VecT<xn_ClientEnum*>* clients, kt_asyncProcessBox* box, bool killAtThree,
                               std::string const& message, ScriptedServer const& bad, ReportCapture& reports) {
  xn_ClientMergeEnum merge(clients, box, false);
  std::vector<int> got;
  for (short ok = merge.first(); ok; ok = merge.next()) {
    got.push_back(merge.cref());
    if (killAtThree && merge.cref() == 3) box->kt_asyncKill();
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(merge.next(), 0);
  EXPECT_EQ(merge.cref(), -1);
  auto msgs = reports.messages();
  if (message.empty()) {
    EXPECT_TRUE(msgs.empty());
    EXPECT_FALSE(merge.failed());
    return;
  }
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].tag, "xnServerError");
  EXPECT_EQ(msgs[0].text, ku_formatReport(ku_str("xnServerError"), {ku_str(message)}).str());
  EXPECT_EQ(msgs[0].server, bad.address());
  EXPECT_TRUE(merge.failed());
  EXPECT_EQ(merge.failedClient(), 1);
  EXPECT_EQ(merge.failedServer().str(), bad.address());
  EXPECT_EQ(merge.failedTag().str(), "xnServerError");
  EXPECT_EQ(merge.failedText().str(), msgs[0].text);
}

}  // namespace xnt
