#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/foundation/FileLock.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"

using namespace platform;

namespace {

TEST(FileLock, OneHolderAtATimeWhoseNoteTheOthersRead) {
  const std::string path = Sandbox::root() + "/one.lock";
  auto first = std::make_unique<FileLock>(path);
  ASSERT_TRUE(first->held()) << first->failure();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file is its owner's alone";
  EXPECT_TRUE(first->setNote("8080\n"));
  EXPECT_TRUE(first->setNote("41234\n")) << "a later note replaces the earlier";

  // Another open file of the same process is refused as another process would be.
  FileLock second(path);
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(second.heldElsewhere());
  EXPECT_TRUE(second.failure().empty()) << second.failure();
  EXPECT_EQ(second.note(), "41234\n");
  EXPECT_FALSE(second.setNote("1\n")) << "only the holder writes";

  // Gone with its holder; the note stays for the next one to read.
  first.reset();
  FileLock third(path);
  ASSERT_TRUE(third.held());
  EXPECT_EQ(third.note(), "41234\n");

  FileLock nowhere(Sandbox::root() + "/no-such-folder/x.lock");
  EXPECT_FALSE(nowhere.held());
  EXPECT_FALSE(nowhere.heldElsewhere());
  EXPECT_NE(nowhere.failure().find("no-such-folder/x.lock"), std::string::npos) << nowhere.failure();
}

// A program the holder started (a browser for a link) goes on after the holder has let go: it must
// not keep the lock.
TEST(FileLock, AProgramStartedByTheHolderDoesNotKeepIt) {
  const std::string path = Sandbox::root() + "/started.lock";
  auto lock = std::make_unique<FileLock>(path);
  ASSERT_TRUE(lock->held());
  tollivance_test::ChildProcess child({"/bin/sleep", "60"});
  ASSERT_TRUE(child.started());
  lock.reset();
  FileLock next(path);
  EXPECT_TRUE(next.held()) << "the child still holds it";
}

}  // namespace
