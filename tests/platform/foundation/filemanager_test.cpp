/*
 * Runs FileManager against the sandbox documents folder, which the fixture resolves fresh before
 * each test. The path helper maps relative names into that folder. The write, read and names
 * helpers wrap FileManager calls, so a test reads as a script of file operations followed by
 * checks on contents and folder listings. The tests cover directory creation, atomic and plain
 * writes, copy/move/remove, replaceItemAtPath with and without a backup, listing and enumeration
 * options, and attributes and folder sizes. Failure cases check the Error code, and sometimes the
 * path or underlying POSIX error that FileManager records.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"

using namespace platform;

namespace {

// Copies the string's bytes one for one, with no terminator, so an empty string gives empty Data.
Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { root = Sandbox::documents(); }

  std::string path(const std::string& rel) const { return root + "/" + rel; }
  // ASSERT inside a void helper only ends this helper, so a failed write is reported with the
  // relative name while the calling test goes on.
  void write(const std::string& rel, const std::string& contents) {
    ASSERT_TRUE(fm.createFileAtPath(path(rel), bytesOf(contents))) << rel;
  }
  std::string read(const std::string& rel) const {
    auto d = fm.contentsAtPath(path(rel));
    // A missing file reads as the marker text, so an equality check names the problem instead of
    // crashing on an empty optional.
    return d ? std::string(d->begin(), d->end()) : "<missing>";
  }
  // Names in the folder that are not the given ones (leftover temporary files).
  std::vector<std::string> names(const std::string& rel = "") const {
    // A missing or unreadable folder gives an empty list. The expected lists in the tests are in
    // sorted byte order, matching what contentsOfDirectoryAtPath returns.
    return fm.contentsOfDirectoryAtPath(rel.empty() ? root : path(rel)).value_or(std::vector<std::string>{});
  }

  FileManager& fm = FileManager::defaultManager();
  std::string root;
};

TEST_F(FileManagerTest, CreatesDirectoriesWithAndWithoutIntermediates) {
  Error error;
  // Without intermediates, a path whose parents do not exist fails with the no-such-file code, not
  // the file-exists code.
  EXPECT_FALSE(fm.createDirectoryAtPath(path("a/b/c"), false, &error));
  EXPECT_EQ(error.code, kFileNoSuchFileError);
  ASSERT_TRUE(fm.createDirectoryAtPath(path("a/b/c"), true, &error)) << error.description();
  bool isDir = false;
  EXPECT_TRUE(fm.fileExistsAtPath(path("a/b/c"), &isDir));
  EXPECT_TRUE(isDir);
  // With intermediates, an existing directory counts as success, while the call at the next step
  // without them reports file-exists.
  EXPECT_TRUE(fm.createDirectoryAtPath(path("a/b/c"), true));  // already there: fine

  Error exists;
  EXPECT_FALSE(fm.createDirectoryAtPath(path("a/b/c"), false, &exists));
  EXPECT_EQ(exists.code, kFileWriteFileExistsError);

  write("file", "x");
  Error blocked;
  // A regular file at the path blocks directory creation even with intermediates, and stays a
  // file.
  EXPECT_FALSE(fm.createDirectoryAtPath(path("file"), true, &blocked));
  EXPECT_EQ(blocked.code, kFileWriteFileExistsError);
  EXPECT_TRUE(fm.fileExistsAtPath(path("file"), &isDir));
  EXPECT_FALSE(isDir);

  // The attributes dictionary sets the mode at creation; the check reads it back as 0700.
  ASSERT_TRUE(
      fm.createDirectoryAtPath(path("private"), false, Dictionary{{kFilePosixPermissions, Value(0700)}}, nullptr));
  EXPECT_EQ(fm.attributesOfItemAtPath(path("private"))->posixPermissions, 0700);
}

TEST_F(FileManagerTest, AtomicWritesReplaceWholeFilesAndKeepPermissions) {
  Error error;
  ASSERT_TRUE(fm.writeDataToFile(bytesOf("first version"), path("doc"), true, &error));
  // Permissions are changed by hand between the two atomic writes, to show that the replacement
  // file takes over the existing file's mode.
  ASSERT_EQ(::chmod(path("doc").c_str(), 0600), 0);
  ASSERT_TRUE(fm.writeDataToFile(bytesOf("second"), path("doc"), true, &error));
  EXPECT_EQ(read("doc"), "second");
  EXPECT_EQ(fm.attributesOfItemAtPath(path("doc"))->posixPermissions, 0600);
  EXPECT_EQ(names(), std::vector<std::string>{"doc"});  // no temporary file left behind

  // A non-atomic write over an existing file also replaces its whole contents.
  ASSERT_TRUE(fm.writeDataToFile(bytesOf("plain"), path("doc"), false, &error));
  EXPECT_EQ(read("doc"), "plain");

  Error noFolder;
  // The domain is the Cocoa one and the failing path is recorded under kFilePathErrorKey, even
  // though the cause is the missing parent folder.
  EXPECT_FALSE(fm.writeDataToFile(bytesOf("x"), path("missing/doc"), true, &noFolder));
  EXPECT_EQ(noFolder.domain, kCocoaErrorDomain);
  EXPECT_EQ(noFolder.userInfo.get(kFilePathErrorKey), Value(path("missing/doc")));

  Error readMissing;
  // Reading reports the read-side code, and keeps the errno as a POSIX-domain underlying error.
  EXPECT_FALSE(fm.readDataFromFile(path("nothing"), &readMissing));
  EXPECT_EQ(readMissing.code, kFileReadNoSuchFileError);
  auto underlying = readMissing.underlyingError();
  ASSERT_TRUE(underlying);
  EXPECT_EQ(underlying->domain, kPOSIXErrorDomain);
  EXPECT_EQ(underlying->code, ENOENT);

  // Empty Data still creates the file, which then reads back as an empty string rather than the
  // missing marker.
  ASSERT_TRUE(fm.createFileAtPath(path("empty"), Data{}));
  EXPECT_EQ(read("empty"), "");

  // The temporary name stays within the file-name limit for the longest allowed names.
  const std::string longName(255, 'n');
  // The 255-byte name is checked for both success and contents, so any temporary name derived from
  // it must not make the write fail.
  ASSERT_TRUE(fm.writeDataToFile(bytesOf("long"), path(longName), true, &error)) << error.description();
  EXPECT_EQ(read(longName), "long");
}

TEST_F(FileManagerTest, CopiesMovesAndRemoves) {
  write("src.txt", "hello");
  ASSERT_TRUE(fm.createDirectoryAtPath(path("dir/sub"), true));
  write("dir/sub/inner.txt", "inner");
  write("dir/.hidden", "h");

  Error error;
  ASSERT_TRUE(fm.copyItemAtPath(path("src.txt"), path("copy.txt"), &error)) << error.description();
  EXPECT_EQ(read("copy.txt"), "hello");
  // Directory copies are recursive and include hidden entries such as .hidden.
  ASSERT_TRUE(fm.copyItemAtPath(path("dir"), path("dir2"), &error)) << error.description();
  EXPECT_EQ(read("dir2/sub/inner.txt"), "inner");
  EXPECT_EQ(read("dir2/.hidden"), "h");

  Error exists;
  EXPECT_FALSE(fm.copyItemAtPath(path("src.txt"), path("copy.txt"), &exists));
  EXPECT_EQ(exists.code, kFileWriteFileExistsError);
  // Move refuses an existing destination just as copy does, and the source is left in place.
  EXPECT_FALSE(fm.moveItemAtPath(path("src.txt"), path("copy.txt"), &exists));
  EXPECT_EQ(read("src.txt"), "hello");

  ASSERT_TRUE(fm.moveItemAtPath(path("src.txt"), path("moved.txt"), &error));
  EXPECT_FALSE(fm.fileExistsAtPath(path("src.txt")));
  EXPECT_EQ(read("moved.txt"), "hello");

  Error missing;
  // After the move the source is gone, so both copy and move report no-such-file for it.
  EXPECT_FALSE(fm.copyItemAtPath(path("src.txt"), path("again.txt"), &missing));
  EXPECT_EQ(missing.code, kFileNoSuchFileError);
  EXPECT_FALSE(fm.moveItemAtPath(path("src.txt"), path("again.txt"), &missing));
  EXPECT_EQ(missing.code, kFileNoSuchFileError);

  ASSERT_TRUE(fm.removeItemAtPath(path("dir2"), &error));
  EXPECT_FALSE(fm.fileExistsAtPath(path("dir2")));
  Error gone;
  // Removing twice fails on the second call, which records the path and still yields a non-empty
  // localized description.
  EXPECT_FALSE(fm.removeItemAtPath(path("dir2"), &gone));
  EXPECT_EQ(gone.code, kFileNoSuchFileError);
  EXPECT_EQ(gone.userInfo.get(kFilePathErrorKey), Value(path("dir2")));
  EXPECT_FALSE(gone.localizedDescription().empty());
}

TEST_F(FileManagerTest, ReplaceItemKeepsOrDropsTheBackup) {
  // Each case sets up its own folder named after the case, so leftovers from one case cannot reach
  // another.
  struct Case {
    const char* name;
    std::string backupName;
    unsigned options;
    bool backupRemains;
  };
  // The cases are a kept backup, a named backup deleted after the swap because the keep flag is
  // clear, and an empty name where no backup file should appear at all.
  const std::vector<Case> cases = {
      {"kept backup", "config.bak", kItemReplacementWithoutDeletingBackupItem, true},
      {"named backup removed", "config.bak", 0, false},
      {"no backup name", "", kItemReplacementWithoutDeletingBackupItem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fm.createDirectoryAtPath(path(c.name), true));
    const std::string dir = std::string(c.name) + "/";
    write(dir + "config.json", "old");
    write(dir + "config_temp.json", "new");
    write(dir + "config.bak", "stale backup");
    // The stale backup is removed in the no-name case so that the final listing shows only
    // config.json.
    if (c.backupName.empty()) {
      ASSERT_TRUE(fm.removeItemAtPath(path(dir + "config.bak")));
    }
    std::string resulting;
    Error error;
    // On success the resulting path is the original item's path, and the replacement file is
    // consumed.
    ASSERT_TRUE(fm.replaceItemAtPath(path(dir + "config.json"), path(dir + "config_temp.json"), c.backupName, c.options,
                                     &resulting, &error))
        << error.description();
    EXPECT_EQ(resulting, path(dir + "config.json"));
    EXPECT_EQ(read(dir + "config.json"), "new");
    EXPECT_FALSE(fm.fileExistsAtPath(path(dir + "config_temp.json")));
    if (c.backupRemains) {
      // The kept backup holds the old contents and overwrites the stale backup file written before
      // the call.
      EXPECT_EQ(read(dir + "config.bak"), "old");
      EXPECT_EQ(names(c.name), (std::vector<std::string>{"config.bak", "config.json"}));
    } else {
      EXPECT_EQ(names(c.name), std::vector<std::string>{"config.json"});
    }
  }
}

TEST_F(FileManagerTest, FailedReplaceChangesNothing) {
  write("config.json", "old");
  Error error;
  // A missing replacement file fails with no-such-file, and the folder is left exactly as it was:
  // no backup and no partial move.
  EXPECT_FALSE(fm.replaceItemAtPath(path("config.json"), path("config_temp.json"), "config.bak",
                                    kItemReplacementWithoutDeletingBackupItem, nullptr, &error));
  EXPECT_EQ(error.code, kFileNoSuchFileError);
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(read("config.json"), "old");

  write("config_temp.json", "new");
  Error badName;
  // A backup name with a path component is refused, and both the original and the replacement keep
  // their contents.
  EXPECT_FALSE(
      fm.replaceItemAtPath(path("config.json"), path("config_temp.json"), "../escape.bak", 0, nullptr, &badName));
  EXPECT_EQ(read("config.json"), "old");
  EXPECT_EQ(read("config_temp.json"), "new");
}

TEST_F(FileManagerTest, ListsAndEnumeratesFolders) {
  ASSERT_TRUE(fm.createDirectoryAtPath(path("tree/b/deep"), true));
  ASSERT_TRUE(fm.createDirectoryAtPath(path("tree/.git"), true));
  write("tree/a.txt", "aaaa");
  write("tree/b/c.txt", "cc");
  write("tree/b/deep/d.txt", "d");
  write("tree/.git/config", "hidden");
  write("tree/.env", "x");

  // The listing is sorted and includes hidden names; it is not recursive.
  EXPECT_EQ(fm.contentsOfDirectoryAtPath(path("tree")).value(),
            (std::vector<std::string>{".env", ".git", "a.txt", "b"}));
  Error error;
  EXPECT_FALSE(fm.contentsOfDirectoryAtPath(path("none"), &error));
  EXPECT_EQ(error.code, kFileReadNoSuchFileError);

  auto relPaths = [](std::vector<DirectoryEntry> entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.relativePath);
    return out;
  };
  // allObjects walks depth first, with each folder before its contents and siblings in sorted
  // order.
  auto all = fm.enumeratorAtPath(path("tree"))->allObjects();
  EXPECT_EQ(relPaths(all), (std::vector<std::string>{".env", ".git", ".git/config", "a.txt", "b", "b/c.txt", "b/deep",
                                                     "b/deep/d.txt"}));
  EXPECT_TRUE(all[0].isHidden);
  // all[7] is b/deep/d.txt; level counts path components from the enumerated root, so it is 3.
  EXPECT_EQ(all[7].level, 3);
  EXPECT_EQ(all[7].path, path("tree/b/deep/d.txt"));
  // all[3] is a.txt, whose four bytes show up as the entry's size attribute.
  EXPECT_EQ(all[3].attributes.size, 4u);
  EXPECT_TRUE(all[4].attributes.isDirectory());

  // Skipping hidden files also skips everything under a hidden folder such as .git.
  auto visible = fm.enumeratorAtPath(path("tree"), kDirectoryEnumerationSkipsHiddenFiles)->allObjects();
  EXPECT_EQ(relPaths(visible), (std::vector<std::string>{"a.txt", "b", "b/c.txt", "b/deep", "b/deep/d.txt"}));

  auto shallow = fm.enumeratorAtPath(path("tree"), kDirectoryEnumerationSkipsSubdirectoryDescendants)->allObjects();
  EXPECT_EQ(relPaths(shallow), (std::vector<std::string>{".env", ".git", "a.txt", "b"}));

  auto e = fm.enumeratorAtPath(path("tree"), kDirectoryEnumerationSkipsHiddenFiles);
  std::vector<std::string> skipped;
  while (auto entry = e->nextObject()) {
    skipped.push_back(entry->relativePath);
    // skipDescendants applies to the entry just returned, so b's children are never visited. As b
    // is the last visible top-level entry, enumeration then ends.
    if (entry->name == "b") e->skipDescendants();
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"a.txt", "b"}));

  // A regular file or a missing path gives no enumerator at all.
  EXPECT_EQ(fm.enumeratorAtPath(path("tree/a.txt")), nullptr);
  EXPECT_EQ(fm.enumeratorAtPath(path("none")), nullptr);
}

TEST_F(FileManagerTest, AttributesDatesAndFolderSizes) {
  ASSERT_TRUE(fm.createDirectoryAtPath(path("sized/sub"), true));
  write("sized/ten", std::string(10, 'x'));
  write("sized/sub/twenty", std::string(20, 'y'));
  write("sized/.thirty", std::string(30, 'z'));

  auto attrs = fm.attributesOfItemAtPath(path("sized/ten"));
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->type, kFileTypeRegular);
  EXPECT_EQ(attrs->size, 10u);
  EXPECT_GT(attrs->modificationDate.timeIntervalSince1970, 0);
  EXPECT_GT(attrs->creationDate.timeIntervalSince1970, 0);

  // The quarter second checks that setting the date keeps sub-second precision, within 1e-6.
  const Date weekAgo{1700000000.25};
  Error error;
  ASSERT_TRUE(fm.setAttributes(Dictionary{{kFileModificationDate, Value(weekAgo)}}, path("sized/ten"), &error));
  EXPECT_NEAR(fm.attributesOfItemAtPath(path("sized/ten"))->modificationDate.timeIntervalSince1970,
              weekAgo.timeIntervalSince1970, 1e-6);
  // Setting attributes on a missing path uses the no-such-file code, while reading them uses the
  // read-side code.
  EXPECT_FALSE(fm.setAttributes(Dictionary{{kFileModificationDate, Value(weekAgo)}}, path("none"), &error));
  EXPECT_EQ(error.code, kFileNoSuchFileError);

  Error missing;
  EXPECT_FALSE(fm.attributesOfItemAtPath(path("none"), &missing));
  EXPECT_EQ(missing.code, kFileReadNoSuchFileError);

  // Files at every depth, hidden ones too, plus the subfolder entry's own size.
  const std::uint64_t subSize = fm.attributesOfItemAtPath(path("sized/sub"))->size;
  // The 60 bytes are 10 + 20 + 30 across every depth, hidden .thirty included. The sub folder's
  // own entry size is added on top.
  EXPECT_EQ(fm.sizeOfFolderAtPath(path("sized")), 60u + subSize);
  // A missing folder sizes as zero rather than failing.
  EXPECT_EQ(fm.sizeOfFolderAtPath(path("none")), 0u);
}

}  // namespace
