// Paths under a root: name and path checks, walks that refuse planted links,
// removals that never reach the root or outside it; programs run without a
// shell; owned background threads.
#include "node/service/rooted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../eventually.h"
#include "../../utils/ini/temp_dir.h"
#include "node/service/background.h"
#include "node/service/command.h"
#include "tree.h"

using namespace std::chrono_literals;

namespace node::service {
namespace {

namespace fs = std::filesystem;

TEST(CheckNameTest, Table) {
  const std::string nul("a\0b", 3);
  for (std::string bad : {std::string("/"), std::string(".."), std::string("."), nul, std::string(""),
                          std::string(300, 'x'), std::string("a/b"), std::string("../x"), std::string(256, 'y'),
                          std::string("report\n2026-12-14 17:59:59 task.cc:88: [ERROR] FORGED"),
                          std::string("a\x1b[2Kb"), std::string("a\rb"), std::string("a\x7f"),
                          std::string("a\xc2\x85" "b"), std::string("\xc2\x9b" "31m")}) {
    auto r = CheckName("file id", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text.starts_with("invalid file id")) << r.error().text;
  }
  // Printable UTF-8, a line separator (escaped where written) and bytes of
  // other encodings are names as any other.
  for (const std::string& good : std::vector<std::string>{"abc", "a b", "...", ".hidden", "a..b", "-x", std::string(255, 'z'),
                                                          "caf\xc3\xa9", "a\xe2\x80\xa8" "b", "\xb1\xa8\xb8\xe6"}) {
    EXPECT_TRUE(CheckName("file id", good)) << good;
  }
}

TEST(CleanRelPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"a/b/c", "a/b/c"}, {"a//b/./c/", "a/b/c"}, {"a/../b", "b"},  {"", ""},           {".", ""},
      {"a/..", ""},       {"./a", "a"},           {"..", nullptr}, {"a/../..", nullptr}, {"../a", nullptr},
      {"/a", nullptr},    {"a/../../etc", nullptr},
  };
  for (const auto& c : cases) {
    auto r = CleanRelPath("path", c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_FALSE(CleanRelPath("path", std::string("a\0b", 3)));
  EXPECT_FALSE(CleanRelPath("path", "a/" + std::string(256, 'x')));
  EXPECT_FALSE(CleanRelPath("path", std::string(4096, 'a')));
}

// A root folder inside a temp folder, with a sibling "outside" holding a
// file, and links planted under the root pointing there.
class RootedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    outside_ = tmp_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_ + "/pkg");
    tmp_.Write("outside/pkg/keep", "data");
    fs::create_directory_symlink(outside_, root_ + "/link");
    fs::create_symlink(outside_ + "/pkg/keep", root_ + "/filelink");
    before_ = TreeOutside(tmp_.path(), "root");
  }
  void TearDown() override { EXPECT_EQ(TreeOutside(tmp_.path(), "root"), before_); }

  TempDir tmp_;
  std::string root_, outside_;
  std::map<std::string, std::string> before_;
};

TEST_F(RootedTest, MakeDirsCreatesBelowAndRefusesLinks) {
  auto made = MakeDirsUnder(root_, "p/f/./g", 0775);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, root_ + "/p/f/g");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_TRUE(MakeDirsUnder(root_, "p/f/g", 0775));  // existing is fine
  EXPECT_EQ(MakeDirsUnder(root_, "", 0775).value(), root_);

  auto via_link = MakeDirsUnder(root_, "link/pkg/new", 0775);
  ASSERT_FALSE(via_link);
  EXPECT_NE(via_link.error().text.find("symbolic link"), std::string::npos) << via_link.error().text;
  EXPECT_FALSE(MakeDirsUnder(root_, "../outside/x", 0775));
  tmp_.Write("root/file", "x");
  EXPECT_FALSE(MakeDirsUnder(root_, "file/x", 0775));
}

TEST_F(RootedTest, OpenRefusesLinks) {
  EXPECT_FALSE(OpenUnder(root_, "filelink", O_RDONLY));
  EXPECT_FALSE(OpenUnder(root_, "link/pkg/keep", O_RDONLY));
  EXPECT_FALSE(OpenUnder(root_, "link/pkg/new", O_WRONLY | O_CREAT, 0666));
  EXPECT_FALSE(OpenUnder(root_, "", O_RDONLY));
  auto fd = OpenUnder(root_, "new", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_TRUE(fd) << fd.error().text;
  EXPECT_TRUE(fs::exists(root_ + "/new"));
  EXPECT_TRUE(ExistsUnder(root_, "new").value());
  EXPECT_TRUE(ExistsUnder(root_, "filelink").value());  // the link itself
  EXPECT_FALSE(ExistsUnder(root_, "nope/deeper").value());
  EXPECT_FALSE(ExistsUnder(root_, "link/pkg/keep"));
}

// A read folder is walked like a write: a link anywhere on the way, the
// folder itself included, is refused and its target never opened.
TEST_F(RootedTest, OpenDirRefusesLinksAndPinsTheFolder) {
  ASSERT_TRUE(MakeDirsUnder(root_, "p/d", 0775));
  tmp_.Write("root/p/d/file", "inside");
  tmp_.Write("root/p/plain", "x");
  fs::create_directory_symlink(outside_, root_ + "/p/nested");
  struct Case {
    const char* rel;
    bool missing;  // refused as missing, not as a link or a file
  };
  for (const Case& c : {Case{"link", false}, Case{"link/pkg", false}, Case{"p/nested", false},
                        Case{"p/nested/pkg", false}, Case{"filelink", false}, Case{"p/plain", false},
                        Case{"p/none", true}, Case{"p/none/deeper", true}, Case{"../outside", false}}) {
    bool missing = !c.missing;
    auto dir = OpenDirUnder(root_, c.rel, &missing);
    ASSERT_FALSE(dir) << c.rel;
    EXPECT_EQ(missing, c.missing) << c.rel << ": " << dir.error().text;
  }
  auto link = OpenDirUnder(root_, "p/nested/pkg");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text, root_ + "/p/nested: is a symbolic link, not followed");
  EXPECT_EQ(OpenDirUnder(root_, "link").error().text, root_ + "/link: is a symbolic link, not followed");

  auto dir = OpenDirUnder(root_, "p/d");
  ASSERT_TRUE(dir) << dir.error().text;
  auto pinned = PinnedDirPath(dir->Get());
  ASSERT_TRUE(pinned) << pinned.error().text;
  // The folder's name swapped for a link: the pinned path still names the folder opened.
  fs::rename(root_ + "/p/d", root_ + "/p/moved");
  fs::create_directory_symlink(outside_ + "/pkg", root_ + "/p/d");
  std::ifstream in(*pinned + "/file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "inside");
  EXPECT_FALSE(fs::exists(*pinned + "/keep"));
  EXPECT_FALSE(PinnedDirPath(-1));
}

TEST_F(RootedTest, RemoveAllKeepsRootAndOutside) {
  ASSERT_TRUE(MakeDirsUnder(root_, "p/f/deep", 0775));
  tmp_.Write("root/p/f/seg-1", "12345");
  tmp_.Write("root/p/f/deep/x", "1");
  fs::create_directory_symlink(outside_, root_ + "/p/f/escape");  // planted inside the tree

  for (const char* refused : {"", ".", "a/..", "..", "../outside", "link/pkg"}) {
    EXPECT_FALSE(RemoveAllUnder(root_, refused)) << refused;
  }
  EXPECT_TRUE(fs::is_directory(root_));

  ASSERT_TRUE(RemoveAllUnder(root_, "p/f")) << "tree with a link inside";
  EXPECT_FALSE(fs::exists(root_ + "/p/f"));
  EXPECT_TRUE(fs::is_directory(root_ + "/p"));
  EXPECT_TRUE(RemoveAllUnder(root_, "p/f"));        // already gone
  EXPECT_TRUE(RemoveAllUnder(root_, "q/r/s"));      // never was
  ASSERT_TRUE(RemoveAllUnder(root_, "filelink"));  // the link goes, not its target
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/filelink")));
  ASSERT_TRUE(RemoveAllUnder(root_, "link"));
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(RootedTest, RemoveDirOnlyWhenEmpty) {
  ASSERT_TRUE(MakeDirsUnder(root_, "p/f", 0775));
  EXPECT_FALSE(RemoveDirIfEmptyUnder(root_, "p").value());
  EXPECT_TRUE(fs::exists(root_ + "/p/f"));
  EXPECT_TRUE(RemoveDirIfEmptyUnder(root_, "p/f").value());
  EXPECT_TRUE(RemoveDirIfEmptyUnder(root_, "p").value());
  EXPECT_FALSE(RemoveDirIfEmptyUnder(root_, "p").value());  // gone already
  EXPECT_FALSE(RemoveDirIfEmptyUnder(root_, "link").value());
  EXPECT_FALSE(RemoveDirIfEmptyUnder(root_, ""));
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST(RunProgramTest, ArgumentsReachTheProgramAsTheyAre) {
  TempDir tmp;
  const std::string odd = tmp / "a; touch b $(touch c)";
  ASSERT_TRUE(RunProgram("touch", {"touch", odd}));
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(tmp / "b"));
  EXPECT_FALSE(fs::exists("c"));
  EXPECT_TRUE(RunProgram("/bin/true", {"true"}));
}

TEST(RunProgramTest, OwnDescriptorsStayOut) {
  const int fd = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(fd, 3);
  const std::string probe = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_TRUE(RunProgram("sh", {"sh", "-c", "test ! -e " + probe}));
  close(fd);
}

// The program is started without copying the node: no fork runs (a fork runs
// the process's fork handlers; a clone sharing the memory runs none), from
// many threads at once, and every child is reaped before its call returns.
std::atomic<int> forks{0};

TEST(RunProgramTest, StartsWithoutForkingAndReapsAtOnce) {
  ASSERT_EQ(pthread_atfork(nullptr, [] { forks++; }, nullptr), 0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) ok += RunProgram("true", {"true"}).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(forks.load(), 0);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(RunProgramOutput("sh", {"sh", "-c", "echo out; echo err >&2"}).value(), "out\n");
}

// A program gets SIGKILL when the process that ran it dies, even by kill -9,
// which runs no handler of the dying process.
TEST(RunProgramTest, ProgramEndsWithTheProcessThatRanIt) {
  TempDir tmp;
  const std::string pidfile = tmp / "pid";
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    (void)RunProgram("sh", {"sh", "-c", "echo $$ > '" + pidfile + ".new' && mv '" + pidfile + ".new' '" + pidfile +
                                            "' && exec sleep 600"});
    _exit(0);
  }
  ASSERT_TRUE(testing_util::Eventually([&] { return !tmp.Read("pid").empty(); }, 30s));
  const int pid = std::atoi(tmp.Read("pid").c_str());
  ASSERT_GT(pid, 0);
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  const auto ended = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(testing_util::Eventually(ended, 30s)) << "the program outlived the process that ran it";
}

// A kept descriptor is the program's descriptor 3, and it gets no other.
TEST(RunProgramTest, KeptDescriptorIsTheThird) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunOptions keep;
  keep.keep_fd = fd;
  EXPECT_TRUE(RunProgram("sh", {"sh", "-c", "test -e /proc/self/fd/3 && test ! -e /proc/self/fd/4"}, keep));
  EXPECT_TRUE(RunProgram("sh", {"sh", "-c", "test ! -e /proc/self/fd/3"}));
  close(fd);
}

TEST(RunProgramTest, Failures) {
  EXPECT_EQ(RunProgram("false", {"false"}).error().text, "exit status 1");
  EXPECT_EQ(RunProgram("sh", {"sh", "-c", "exit 7"}).error().text, "exit status 7");
  EXPECT_EQ(RunProgram("sh", {"sh", "-c", "kill -9 $$"}).error().text, "signal: 9");
  auto missing = RunProgram("/nonexistent/palun-prog", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("exec: /nonexistent/palun-prog"), std::string::npos) << missing.error().text;
  EXPECT_NE(RunProgram("palun-no-such-program", {"x"}).error().text.find("not found in $PATH"), std::string::npos);
  EXPECT_FALSE(RunProgram("", {}));
}

// Input reaches the program whole (more than a pipe holds) and its output
// comes back whole; a run past its limit is killed with the programs it
// started, and one within it is not.
TEST(RunProgramTest, InputOutputAndTimeLimit) {
  RunOptions in;
  in.input = std::string(300000, 'x') + "end\n";
  in.limit = 60s;
  EXPECT_EQ(RunProgramOutput("cat", {"cat"}, in).value(), in.input);
  bool killed = true;
  RunOptions quick;
  quick.limit = 60s;
  quick.killed = &killed;
  EXPECT_EQ(RunProgram("sh", {"sh", "-c", "exit 3"}, quick).error().text, "exit status 3");
  EXPECT_FALSE(killed);
  RunOptions hung;
  hung.limit = 200ms;
  hung.killed = &killed;
  // The shell's child holds the output open: the run still ends at its limit.
  auto r = RunProgramOutput("sh", {"sh", "-c", "sleep 600 & echo started; wait"}, hung);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "killed after 200 ms");
  EXPECT_TRUE(killed);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
}

TEST(BackgroundTest, WaitJoinsEveryStartedThread) {
  std::atomic<int> ran{0};
  {
    Background bg;
    for (int i = 0; i < 50; ++i) bg.Start([&] { ran++; });
    bg.Wait();
    EXPECT_EQ(ran.load(), 50);
    bg.Start([&] { ran++; });
    bg.Start([] { throw std::runtime_error("boom"); });  // logged, not fatal
  }  // the owner's end joins the rest
  EXPECT_EQ(ran.load(), 51);
}

}  // namespace
}  // namespace node::service
