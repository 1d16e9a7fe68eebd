// The node's folder lock in process: one holder at a time, across open file
// descriptions as across processes, and free again once its holder is gone.
#include "node/app/folder_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "../../utils/ini/temp_dir.h"

namespace node::app {
namespace {

TEST(FolderLockTest, OneHolderAtATime) {
  TempDir dir;
  auto first = lockFolder(dir.path());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(dir.Read("node.lock"), std::to_string(::getpid()) + "\n");

  auto second = lockFolder(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "another node (pid " + std::to_string(::getpid()) + ") runs on " + dir.path());
  // Another process finds it held as well.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(lockFolder(dir.path()) ? 0 : 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(dir.Read("node.lock"), std::to_string(::getpid()) + "\n") << "the holder's id stays";

  ::close(*first);
  auto again = lockFolder(dir.path());
  ASSERT_TRUE(again) << again.error().text;
  ::close(*again);
}

TEST(FolderLockTest, MissingFolderIsAnError) {
  TempDir dir;
  auto got = lockFolder(dir / "gone");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "lock " + dir / "gone/node.lock" + ": No such file or directory");
}

}  // namespace
}  // namespace node::app
