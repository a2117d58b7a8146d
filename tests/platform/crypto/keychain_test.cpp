/*
 * Exercises the keychain store: a process-wide shared instance in the sandbox library folder, and
 * instances opened on any folder that read what others wrote there. With the file backend, items
 * are kept encrypted in keychain.data beside a 32-byte keychain.key, both owner-only. Each set
 * writes with a fresh nonce through a temporary file that is renamed into place. A damaged or
 * missing store reads as empty; damage is reported on stderr, naming the file but never a secret,
 * and the next set makes a readable store again. resetProcessState drops the shared instance's
 * cached items and lets it follow a new sandbox root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/crypto/Keychain.h"
#include "platform/foundation/Sandbox.h"

namespace {

using platform::Keychain;

// Reads the whole file as raw bytes. A missing file gives an empty string because the stream fails
// at once.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents with exactly these bytes, creating the file if needed.
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Returns the permission bits, including setuid, setgid and sticky, or 0 when stat fails, such as
// for a missing path.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Finding this value in a file or in the captured stderr means it leaked.
const std::string kSecret = "s3cr3t-access-token-9f8e7d";

class KeychainTest : public ::testing::Test {
 protected:
  // This must be the folder where Keychain::shared() keeps its files, as the next test checks.
  std::string dir() { return platform::Sandbox::library() + "/Keychain"; }
};

TEST_F(KeychainTest, SetGetRemoveInMemory) {
  Keychain& kc = Keychain::shared();
  // A key that was never set reads as nullopt, which is different from an empty value.
  EXPECT_EQ(kc.get("access_token"), std::nullopt);
  ASSERT_TRUE(kc.set("access_token", kSecret));
  ASSERT_TRUE(kc.set("mac_key", ""));
  EXPECT_EQ(kc.get("access_token"), kSecret);
  EXPECT_EQ(kc.get("mac_key"), "");  // an empty value is still a value
  ASSERT_TRUE(kc.set("access_token", "replaced"));
  EXPECT_EQ(kc.get("access_token"), "replaced");
  EXPECT_TRUE(kc.remove("access_token"));
  EXPECT_EQ(kc.get("access_token"), std::nullopt);
  // Removing an absent key still reports success.
  EXPECT_TRUE(kc.remove("never-set"));
  // Removing one key leaves the other keys in place.
  EXPECT_EQ(kc.get("mac_key"), "");
}

TEST_F(KeychainTest, SharedInstanceLivesInTheSandboxLibrary) {
  EXPECT_EQ(Keychain::shared().directory(), dir());
  ASSERT_TRUE(Keychain::shared().set("cookie", "c=1"));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/keychain.key"));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/keychain.data"));
}

TEST_F(KeychainTest, SurvivesANewInstanceAndAProcessReset) {
  // Eight bytes with an embedded NUL and a 0xff byte serve as both key and value. This shows
  // neither is handled as a NUL-terminated string.
  std::string binary("bin\0ary\xff", 8);
  ASSERT_TRUE(Keychain::shared().set("password", kSecret));
  ASSERT_TRUE(Keychain::shared().set(binary, binary));
  ASSERT_TRUE(Keychain::shared().set("refresh_token", "r"));
  ASSERT_TRUE(Keychain::shared().remove("refresh_token"));

  // A second instance on the same folder has nothing cached, so these reads come from the files
  // the shared instance wrote.
  Keychain fresh(dir());
  EXPECT_EQ(fresh.get("password"), kSecret);
  EXPECT_EQ(fresh.get(binary), binary);
  // The removal reached the file, not only the shared instance's memory.
  EXPECT_EQ(fresh.get("refresh_token"), std::nullopt);

  // A reset forgets the cached copy; the next read comes from disk.
  platform::resetProcessState();
  EXPECT_EQ(Keychain::shared().get("password"), kSecret);
}

TEST_F(KeychainTest, ResetFollowsANewSandboxRoot) {
  ASSERT_TRUE(Keychain::shared().set("password", kSecret));
  std::string oldRoot = platform::Sandbox::root();
  std::string otherRoot = oldRoot + "/other-app";
  // The root must change before the reset, because shared() picks up its folder only when it is
  // recreated.
  platform::Sandbox::setRoot(otherRoot);
  platform::resetProcessState();
  // The new folder holds no store, so the item saved under the old root is not visible.
  EXPECT_EQ(Keychain::shared().get("password"), std::nullopt);
  EXPECT_EQ(Keychain::shared().directory(), otherRoot + "/Library/Keychain");
  platform::Sandbox::setRoot(oldRoot);
}

TEST_F(KeychainTest, FilesAreOwnerOnlyWhateverTheUmask) {
  // umask returns the previous mask, which is put back after both writes.
  mode_t old = ::umask(0);  // would leave a plain open(0666) world-writable
  bool ok = Keychain::shared().set("password", kSecret);
  ::umask(0277);  // would leave 0600 read-only without an explicit chmod
  // Chaining with "&& ok" keeps a failure of the first set.
  ok = Keychain::shared().set("password", kSecret + "2") && ok;
  ::umask(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(modeOf(dir() + "/keychain.key"), 0600u);
  EXPECT_EQ(modeOf(dir() + "/keychain.data"), 0600u);
  // The folder itself is owner-only as well as both files.
  EXPECT_EQ(modeOf(dir()), 0700u);
  // No temporary files are left behind.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    (void)entry;
    ++files;
  }
  // Only the key and data files remain, so each set's temporary file is gone after its rename.
  EXPECT_EQ(files, 2);
}

TEST_F(KeychainTest, NothingIsStoredInClearText) {
  ASSERT_TRUE(Keychain::shared().set("password", kSecret));
  std::string data = readAll(dir() + "/keychain.data");
  std::string key = readAll(dir() + "/keychain.key");
  EXPECT_EQ(data.find(kSecret), std::string::npos);
  // Neither the value nor the item's name appears in the data file.
  EXPECT_EQ(data.find("password"), std::string::npos);
  // The data file starts with a fixed five-byte header. Its last byte is the one the damage test
  // changes to 2.
  EXPECT_EQ(data.substr(0, 5), std::string("TVKC\x01", 5));
  EXPECT_EQ(key.size(), 32u);

  // Every write uses a fresh nonce: the same items never give the same bytes twice.
  ASSERT_TRUE(Keychain::shared().set("password", kSecret));
  std::string again = readAll(dir() + "/keychain.data");
  EXPECT_EQ(again.size(), data.size());
  // The 12 bytes right after the header must differ between two writes of the same items, even
  // though the file size is the same.
  EXPECT_NE(again.substr(5, 12), data.substr(5, 12));
  EXPECT_NE(again, data);
}

TEST_F(KeychainTest, DamagedStoresReadAsEmptyAndSayWhyWithoutSecrets) {
  struct Damage {
    const char* name;
    void (*apply)(const std::string& dir);
  };
  const Damage damages[] = {
      {"flipped ciphertext byte",
       [](const std::string& d) {
         std::string s = readAll(d + "/keychain.data");
         // Offset 20 is past the 5-byte header and the 12 bytes that follow it, inside the
         // encrypted part, so reading must detect the change.
         s[20] = static_cast<char>(s[20] ^ 0x01);
         writeAll(d + "/keychain.data", s);
       }},
      {"flipped header byte",
       [](const std::string& d) {
         std::string s = readAll(d + "/keychain.data");
         s[4] = 2;
         writeAll(d + "/keychain.data", s);
       }},
      {"truncated data",
       [](const std::string& d) { writeAll(d + "/keychain.data", readAll(d + "/keychain.data").substr(0, 20)); }},
      {"missing key", [](const std::string& d) { std::filesystem::remove(d + "/keychain.key"); }},
      {"other key", [](const std::string& d) { writeAll(d + "/keychain.key", std::string(32, 'x')); }},
      {"short key", [](const std::string& d) { writeAll(d + "/keychain.key", std::string(31, 'x')); }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    Keychain setup(dir());
    ASSERT_TRUE(setup.removeAll());
    // Each damage starts from a freshly cleared store holding one item, so the cases cannot affect
    // each other.
    ASSERT_TRUE(setup.set("password", kSecret));
    damage.apply(dir());

    // A new instance has nothing cached and must read the damaged files.
    Keychain reader(dir());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reader.get("password"), std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("keychain.data"), std::string::npos) << err;
    EXPECT_EQ(err.find(kSecret), std::string::npos);

    // The store recovers: the next write makes a readable file again.
    ASSERT_TRUE(reader.set("password", "new"));
    Keychain later(dir());
    EXPECT_EQ(later.get("password"), "new");
  }
}

TEST_F(KeychainTest, MissingStoreIsSilentlyEmpty) {
  Keychain kc(dir());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kc.get("anything"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Reading from an empty store must not create the data file.
  EXPECT_FALSE(std::filesystem::exists(dir() + "/keychain.data"));
}

TEST_F(KeychainTest, RemoveAllDeletesBothFiles) {
  ASSERT_TRUE(Keychain::shared().set("a", "1"));
  ASSERT_TRUE(Keychain::shared().set("b", "2"));
  // removeAll deletes both files, not only the items.
  EXPECT_TRUE(Keychain::shared().removeAll());
  EXPECT_EQ(Keychain::shared().get("a"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/keychain.data"));
  EXPECT_FALSE(std::filesystem::exists(dir() + "/keychain.key"));
  Keychain fresh(dir());
  EXPECT_EQ(fresh.get("b"), std::nullopt);
  // With both files gone, a fresh instance starts a new store on its first set.
  ASSERT_TRUE(fresh.set("c", "3"));
  EXPECT_EQ(Keychain(dir()).get("c"), "3");
}

TEST_F(KeychainTest, FailedWriteLeavesTheItemsUnchanged) {
  Keychain kc(dir());
  ASSERT_TRUE(kc.set("password", kSecret));
  // A folder in place of the data file makes the final rename fail.
  std::filesystem::remove(dir() + "/keychain.data");
  // With a folder that holds a subfolder at the data path, renaming the temporary file onto it
  // fails.
  std::filesystem::create_directories(dir() + "/keychain.data/blocker");
  ::testing::internal::CaptureStderr();
  bool wrote = kc.set("password", "other-value");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(wrote);
  EXPECT_NE(err.find("keychain.data"), std::string::npos) << err;
  EXPECT_EQ(err.find("other-value"), std::string::npos);
  // The failed set leaves the old value in this instance's memory, so memory and disk stay the
  // same.
  EXPECT_EQ(kc.get("password"), kSecret);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    (void)entry;
    ++files;
  }
  // The two entries are keychain.key and the blocking folder.
  EXPECT_EQ(files, 2) << "the temporary file is removed";
}

TEST_F(KeychainTest, FolderThatIsAFileFailsCleanly) {
  std::string path = platform::Sandbox::library() + "/not-a-folder";
  writeAll(path, "x");
  // The folder path names a regular file, so the store cannot create its files inside it.
  Keychain kc(path);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kc.set("password", kSecret));
  ::testing::internal::GetCapturedStderr();
  // The failed set must not leave the value in memory either.
  EXPECT_EQ(kc.get("password"), std::nullopt);
}

}  // namespace

namespace {

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // Saves any previous value so the destructor can restore it; a null value unsets the variable.
  // Only the name pointer is kept, so it must outlive the object, as the literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it had none before.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST_F(KeychainTest, WithoutASecretServiceItFallsBackToTheFileAndSaysSoOnce) {
  // Probing is the default; this session bus does not exist.
  ScopedEnv choice("TOLLIVANCE_KEYCHAIN", nullptr);
  // A bus address that points at a missing socket makes the probe fail, so the file backend is
  // chosen.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tollivance-no-bus");
  testing::internal::CaptureStderr();
  Keychain first(dir());
  EXPECT_EQ(first.backend(), Keychain::Backend::File);
  ASSERT_TRUE(first.set("password", kSecret));
  // A second instance on another folder probes again but must not repeat the message.
  Keychain second(dir() + "2");
  EXPECT_EQ(second.backend(), Keychain::Backend::File);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string said = "no Secret Service reachable";
  const auto at = log.find(said);
  EXPECT_NE(at, std::string::npos) << log;
  // Searching again from just after the first hit must find no second message.
  EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "once per process: " << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(first.dataFilePath()));
  EXPECT_EQ(Keychain(dir()).get("password"), kSecret);
  EXPECT_EQ(readAll(first.dataFilePath()).find(kSecret), std::string::npos);

  // Asked for the file, it does not probe at all.
  ScopedEnv file("TOLLIVANCE_KEYCHAIN", "file");
  EXPECT_EQ(Keychain(dir()).backend(), Keychain::Backend::File);
}
