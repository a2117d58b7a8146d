/*
 * Checks the FileUtil helpers against the platform sandbox and file manager. Numeric path types
 * map to application folders. The file and folder wrappers report success as a bool or an optional
 * result. safeFileName reduces a supplied name to a single path component. The second test builds
 * a small tree under the documents folder, and its steps must run in order because later checks
 * read files that earlier steps made.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/util/FileUtil.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"

namespace {

using platform::Data;
using platform::Sandbox;

TEST(FileUtil, PathTypesNameTheApplicationFolders) {
  struct Case {
    std::int32_t type;
    std::optional<std::string> folder;
  };
  // Types 0 through 5 name folders. Types 6 and -1 fall outside the table, so both the folder
  // lookup and the join are expected to give no value rather than an empty string.
  const Case cases[] = {
      {0, Sandbox::library()},
      {1, Sandbox::documents()},
      {2, platform::Bundle::mainBundle().resourcePath()},
      {3, platform::Bundle::mainBundle().bundlePath()},
      {4, Sandbox::tmp()},
      {5, Sandbox::caches()},
      {6, std::nullopt},
      {-1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(FileUtil::pathForPathType(c.type), c.folder);
    // pathOfFile joins with one slash: a folder "D" and the name "config.json" give
    // "D/config.json".
    auto joined = FileUtil::pathOfFile("config.json", c.type);
    if (c.folder) {
      EXPECT_EQ(joined, *c.folder + "/config.json");
    } else {
      EXPECT_FALSE(joined);
    }
  }
  EXPECT_EQ(FileUtil::applicationDocumentsDirectory().path(), Sandbox::documents());
  EXPECT_EQ(FileUtil::temporaryDirectory(), Sandbox::tmp());
}

TEST(FileUtil, WrappersAnswerSuccessOrTheResult) {
  const std::string docs = Sandbox::documents();
  const std::string folder = docs + "/a/b/c";
  // Three nested levels are made in one call, so the wrapper is expected to create the
  // intermediate folders.
  ASSERT_TRUE(FileUtil::createDirectoryAtPath(folder));
  EXPECT_TRUE(FileUtil::fileExistsAtPath(folder));

  const Data bytes{'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(FileUtil::createFileAtPath(folder + "/one.txt", bytes));
  ASSERT_TRUE(FileUtil::createFileAtPath(docs + "/a/two.txt", Data(1000, 'x')));
  EXPECT_EQ(FileUtil::dataFromPath(folder + "/one.txt"), bytes);
  EXPECT_FALSE(FileUtil::dataFromPath(folder + "/missing.txt"));

  EXPECT_TRUE(FileUtil::copyFileFromPath(folder + "/one.txt", docs + "/copy.txt"));
  // A second copy onto a destination that already exists fails instead of overwriting it.
  EXPECT_FALSE(FileUtil::copyFileFromPath(folder + "/one.txt", docs + "/copy.txt"));  // exists
  EXPECT_EQ(FileUtil::dataFromPath(docs + "/copy.txt"), bytes);

  auto names = FileUtil::contentsOfDirectoryAtPath(docs);
  ASSERT_TRUE(names);
  // The listing is compared as an ordered vector of direct children only, so "one.txt" under a/b/c
  // is absent. The documents folder must hold nothing but what this test made.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "copy.txt"}));
  EXPECT_FALSE(FileUtil::contentsOfDirectoryAtPath(docs + "/nope"));

  // Every file below "a", at every depth, plus the folders' own sizes.
  std::uint64_t size = FileUtil::sizeOfFolderPath(docs + "/a");
  // 1005 is the 5 bytes of one.txt plus the 1000 of two.txt. Folder entries may add more, so the
  // exact value is taken from the file manager's own measure.
  EXPECT_GE(size, 1005u);
  EXPECT_EQ(size, platform::FileManager::defaultManager().sizeOfFolderAtPath(docs + "/a"));

  EXPECT_TRUE(FileUtil::deleteFileAtPath(docs + "/copy.txt"));
  // Deleting a path that is already gone reports failure.
  EXPECT_FALSE(FileUtil::deleteFileAtPath(docs + "/copy.txt"));
  EXPECT_FALSE(FileUtil::fileExistsAtPath(docs + "/copy.txt"));
}

TEST(FileUtil, SafeFileNameKeepsOneComponentInsideTheFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> safe;
  };
  // Directory parts before either a slash or a backslash are dropped and control characters are
  // removed. A name that ends in a separator, or is ".", "..", or empty, gives no name at all.
  const Case cases[] = {
      {"china.db.gz", "china.db.gz"},
      {"../../x.gz", "x.gz"},
      {"..\\..\\x.gz", "x.gz"},
      {"/etc/passwd", "passwd"},
      {"a/b/", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"bad\nname\x01.gz", "badname.gz"},
      {"内容.db.gz", "内容.db.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileUtil::safeFileName(c.name), c.safe);
  }
}

}  // namespace
