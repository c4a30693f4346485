// xnserve --load: the example plugin's enumerators are served beside the
// built-in ones, and each way a plugin can be wrong stops the server with
// one line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "server/xn_plugin.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

namespace fs = std::filesystem;

const int kRunMs = 60000;
const uid_t kForeignUid = 12345;

// Walks `walk` on the server and returns what xnwalk printed.
std::string walkOn(xnt_Server& server, std::vector<std::string> const& walk) {
  std::vector<std::string> args = {"--server", server.address()};
  args.insert(args.end(), walk.begin(), walk.end());
  xnt_RunResult run = xnt_run(xnt_toolPath("xnwalk"), args, kRunMs);
  EXPECT_EQ(xnt_exitCode(run.status), 0) << run.err;
  return run.out;
}

// A folder of the test's own beside the programs (whose folders the loader
// trusts, or the example plugin could not be loaded either), by its real
// path, removed with what the case put in it.
class PluginFolder {
 public:
  PluginFolder() {
    std::string pattern = std::string(XNT_TOOLS_BIN_DIR) + "/plugin-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) path_ = fs::canonical(name.data()).string();
  }
  ~PluginFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  bool made() const { return !path_.empty(); }
  std::string const& path() const { return path_; }

  // A copy of the example plugin at `name` in this folder, with `mode`.
  std::string copyPlugin(std::string const& name, fs::perms mode = fs::perms(0755)) const {
    std::string to = path_ + "/" + name;
    // Each folder 0755 whatever the umask: the cases loosen them one by one.
    fs::path at = path_;
    for (fs::path const& part : fs::path(name).parent_path()) {
      at /= part;
      fs::create_directory(at);
      fs::permissions(at, fs::perms(0755));
    }
    fs::copy_file(XNT_PLUGIN_PATH, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
    return to;
  }

 private:
  std::string path_;
};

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
  for (Case const& c : cases) EXPECT_EQ(walkOn(server, c.walk), c.out) << c.walk[0];
}

// A bare name is found in the plugin folder, and a link in a trusted folder
// leads to the real file, which is what is checked and loaded.
TEST(ToolsPlugin, ABareNameInThePluginFolderAndALinkAreLoaded) {
  PluginFolder folder;
  ASSERT_TRUE(folder.made());
  std::string plugin = folder.copyPlugin("lib/libxn_evens.so");
  fs::create_symlink(plugin, folder.path() + "/linked.so");
  // Under a folder writable by all but sticky, as a build under /tmp is.
  std::string underSticky = folder.copyPlugin("tmp/mine/libxn_evens.so");
  fs::permissions(folder.path() + "/tmp", fs::perms(01777));
  std::vector<std::string> loads[] = {
      {"--plugin-dir", folder.path() + "/lib", "--load", "libxn_evens.so"},
      {"--load", "libxn_evens.so", "--plugin-dir", folder.path() + "/lib/"},
      {"--load", folder.path() + "/linked.so"},
      {"--load", folder.path() + "/lib/../lib/libxn_evens.so"},
      {"--load", underSticky},
  };
  for (auto const& load : loads) {
    xnt_Server server;
    ASSERT_TRUE(server.start(load)) << server.error() << " " << load[1];
    EXPECT_EQ(walkOn(server, {"evens", "1", "4"}), "2\n4\n") << load[1];
  }
}

TEST(ToolsPlugin, AWrongPluginIsOneLineAndStatus1) {
  std::string abi = std::to_string(XN_PLUGIN_ABI_VERSION);
  std::string olderAbi = std::to_string(XN_PLUGIN_ABI_VERSION - 1);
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
      // The entry points of these two abort if they are called.
      {{"--load", XNT_NOABI_PLUGIN_PATH},
       std::string("xnserve: --load ") + XNT_NOABI_PLUGIN_PATH +
           ": declares no plugin ABI (xn_pluginAbi): built for plugin ABI 1 or without XN_PLUGIN_ABI, this server "
           "speaks " +
           abi + "\n"},
      {{"--load", XNT_OLDABI_PLUGIN_PATH},
       std::string("xnserve: --load ") + XNT_OLDABI_PLUGIN_PATH + ": built for plugin ABI " + olderAbi +
           ", this server speaks " + abi + "\n"},
      // Never a name the system's loader looks for by itself.
      {{"--load", "libxn_evens.so"},
       "xnserve: --load libxn_evens.so: is a bare name and no plugin folder is set: give an absolute path or "
       "--plugin-dir DIR\n"},
      {{"--plugin-dir", "/", "--load", ".."}, "xnserve: --load ..: is not the name of a file\n"},
      {{"--load", "lib/libxn_evens.so"},
       "xnserve: --load lib/libxn_evens.so: is a relative path: give an absolute path, or a bare name with "
       "--plugin-dir DIR\n"},
      {{"--load", "./libxn_evens.so"},
       "xnserve: --load ./libxn_evens.so: is a relative path: give an absolute path, or a bare name with "
       "--plugin-dir DIR\n"},
  };
  for (Case const& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.load.begin(), c.load.end());
    xnt_RunResult serve = xnt_run(xnt_toolPath("xnserve"), args, kRunMs);
    EXPECT_EQ(xnt_exitCode(serve.status), 1) << c.load.back() << " signal " << xnt_termSignal(serve.status);
    EXPECT_EQ(serve.err, c.line);
    EXPECT_EQ(serve.out, "");
  }
}

// What someone other than root or the server's user could have written, and
// what is not a plain file, is refused before the loader opens it; the line
// names the file or the folder at fault.
TEST(ToolsPlugin, AnUnsafeFileOrFolderIsRefusedBeforeItIsOpened) {
  bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    bool needsRoot;
    // Makes the case in the folder; returns the path to load and sets the
    // reason expected after it.
    std::function<std::string(PluginFolder const&, std::string*)> make;
  } cases[] = {
      {"a world-writable file", false,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.copyPlugin("p.so", fs::perms(0757));
         *why = p + " is writable by group or others";
         return p;
       }},
      {"a group-writable file", false,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.copyPlugin("p.so", fs::perms(0775));
         *why = p + " is writable by group or others";
         return p;
       }},
      {"a group-writable folder", false,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.copyPlugin("shared/p.so");
         fs::permissions(f.path() + "/shared", fs::perms(0775));
         *why = "the folder " + f.path() + "/shared is writable by group or others";
         return p;
       }},
      {"a folder writable by all without the sticky bit, two levels up", false,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.copyPlugin("tmp/lib/p.so");
         fs::permissions(f.path() + "/tmp", fs::perms(0777));
         *why = "the folder " + f.path() + "/tmp is writable by group or others";
         return p;
       }},
      // Sticky as /tmp is: others may add entries there, never replace ours.
      {"a folder of another user in a sticky folder", true,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.copyPlugin("tmp/theirs/p.so");
         fs::permissions(f.path() + "/tmp", fs::perms(01777));
         EXPECT_EQ(::chown((f.path() + "/tmp/theirs").c_str(), kForeignUid, kForeignUid), 0);
         *why = "the folder " + f.path() + "/tmp/theirs is owned by uid 12345, not by root";
         return p;
       }},
      {"a link to a file in a group-writable folder", false,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.copyPlugin("shared/p.so");
         fs::permissions(f.path() + "/shared", fs::perms(0775));
         fs::create_symlink(p, f.path() + "/linked.so");
         *why = "the folder " + f.path() + "/shared is writable by group or others";
         return f.path() + "/linked.so";
       }},
      {"a file of another user", true,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.copyPlugin("p.so");
         EXPECT_EQ(::chown(p.c_str(), kForeignUid, 0), 0);
         *why = p + " is owned by uid 12345, not by root";
         return p;
       }},
      {"a folder of another user", true,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.copyPlugin("theirs/p.so");
         EXPECT_EQ(::chown((f.path() + "/theirs").c_str(), kForeignUid, kForeignUid), 0);
         *why = "the folder " + f.path() + "/theirs is owned by uid 12345, not by root";
         return p;
       }},
      // Opened for reading, a FIFO would hold the server until a writer came.
      {"a FIFO", false,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.path() + "/fifo.so";
         EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
         *why = p + " is not a regular file";
         return p;
       }},
      {"a folder", false,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.path() + "/folder.so";
         fs::create_directory(p);
         *why = p + " is not a regular file";
         return p;
       }},
      // A safe file that is no library: the loader's reason names the file,
      // not the descriptor it was opened through.
      {"a text file", false,
       [](PluginFolder const& f, std::string* why) {
         std::string p = f.path() + "/text.so";
         std::ofstream(p) << std::string(200, 'x') << "\n";
         fs::permissions(p, fs::perms(0644));
         *why = "cannot be opened: " + p + ": invalid ELF header";
         return p;
       }},
  };
  for (Case const& c : cases) {
    if (c.needsRoot && !root) continue;
    PluginFolder folder;
    ASSERT_TRUE(folder.made());
    std::string reason;
    std::string path = c.make(folder, &reason);
    xnt_RunResult serve = xnt_run(xnt_toolPath("xnserve"), {"--listen", "127.0.0.1:0", "--load", path}, kRunMs);
    EXPECT_EQ(xnt_exitCode(serve.status), 1) << c.what;
    EXPECT_EQ(serve.err, "xnserve: --load " + path + ": " + reason + "\n") << c.what;
    EXPECT_EQ(serve.out, "") << c.what;
  }
}

TEST(ToolsPlugin, APluginFolderMustBeAnAbsolutePath) {
  for (const char* dir : {"lib", "", "./lib"}) {
    xnt_RunResult serve = xnt_run(xnt_toolPath("xnserve"), {"--plugin-dir", dir, "--load", "x.so"}, kRunMs);
    EXPECT_EQ(xnt_exitCode(serve.status), 2) << dir;
    EXPECT_EQ(serve.err, "xnserve: --plugin-dir needs an absolute path (see xnserve --help)\n") << dir;
  }
}

}  // namespace
