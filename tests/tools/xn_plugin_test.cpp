// xnserve --load: the example plugin's enumerators are served beside the
// built-in ones, and each way a plugin can be wrong stops the server with
// one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 60000;

TEST(ToolsPlugin, TheExamplePluginIsServedBesideTheBuiltIns) {
  xnt_Server server;
  ASSERT_TRUE(server.start({"--load", XNT_PLUGIN_PATH})) << server.error();
  struct Case {
    std::vector<std::string> walk;
    std::string out;
  } cases[] = {
      {{"evens", "1", "10"}, "2\n4\n6\n8\n10\n"},
      {{"evens", "-3", "3"}, "-2\n0\n2\n"},
      {{"evens", "7", "7"}, ""},
      {{"--skip-to", "5", "evens", "1", "10"}, "6\n8\n10\n"},
      {{"range", "1", "3"}, "1\n2\n3\n"},
  };
  for (Case const& c : cases) {
    std::vector<std::string> args = {"--server", server.address()};
    args.insert(args.end(), c.walk.begin(), c.walk.end());
    xnt_Program walk;
    ASSERT_TRUE(walk.start(xnt_toolPath("xnwalk"), args)) << walk.error();
    int status = walk.wait(kRunMs);
    EXPECT_EQ(xnt_exitCode(status), 0) << walk.err();
    EXPECT_EQ(walk.out(), c.out) << c.walk[0];
  }
}

TEST(ToolsPlugin, AWrongPluginIsOneLineAndStatus1) {
  struct Case {
    std::vector<std::string> load;
    std::string line;
  } cases[] = {
      {{"--load", "/nonexistent/plugin.so"},
       "xnserve: --load /nonexistent/plugin.so: cannot be opened: /nonexistent/plugin.so: No such file or "
       "directory\n"},
      {{"--load", XNT_KERNEL_LIBRARY_PATH},
       std::string("xnserve: --load ") + XNT_KERNEL_LIBRARY_PATH + ": has no entry point xn_registerPlugin()\n"},
      {{"--load", XNT_PLUGIN_PATH, "--load", XNT_PLUGIN_PATH},
       std::string("xnserve: --load ") + XNT_PLUGIN_PATH +
           ": registers the enumerator 'evens', which is already registered\n"},
  };
  for (Case const& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.load.begin(), c.load.end());
    xnt_Program serve;
    ASSERT_TRUE(serve.start(xnt_toolPath("xnserve"), args)) << serve.error();
    int status = serve.wait(kRunMs);
    EXPECT_EQ(xnt_exitCode(status), 1);
    EXPECT_EQ(serve.err(), c.line);
    EXPECT_EQ(serve.out(), "");
  }
}

}  // namespace
