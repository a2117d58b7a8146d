// The keychain on a real Secret Service: a private gnome-keyring on a private session bus (see
// tests/support/with-keyring). Run bare, without one, every test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/crypto/Keychain.h"
#include "platform/crypto/SecretService.h"
#include "platform/foundation/Sandbox.h"

namespace {

using platform::Keychain;
namespace secret_service = platform::secret_service;

const std::string kSecret = "s3cr3t-Passw0rd-\xe5\xaf\x86\xe7\xa0\x81";  // with two Chinese characters

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether any file below the folder holds the bytes.
bool anyFileHolds(const std::string& folder, const std::string& bytes) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return false;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file(ec) && readAll(e.path().string()).find(bytes) != std::string::npos) return true;
  return false;
}

std::size_t filesBelow(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  if (!std::filesystem::exists(folder, ec)) return 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file(ec)) ++n;
  return n;
}

class KeychainOnTheKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (secret_service::unreachableReason()) GTEST_SKIP() << "no Secret Service: run under tests/support/with-keyring";
  }
  std::string dir(const std::string& name = "Keychain") { return platform::Sandbox::library() + "/" + name; }
  // The items the keyring itself holds for a keychain folder.
  std::map<std::string, std::string> inKeyring(const std::string& folder) {
    std::map<std::string, std::string> items;
    std::string error;
    EXPECT_TRUE(secret_service::loadAll("com.vantor.tollivance", folder, items, error)) << error;
    return items;
  }
};

TEST_F(KeychainOnTheKeyring, ItemsLiveInTheKeyringAndNowhereOnDisk) {
  Keychain keychain(dir());
  EXPECT_EQ(keychain.backend(), Keychain::Backend::SecretService);
  ASSERT_TRUE(keychain.set("password", kSecret));
  ASSERT_TRUE(keychain.set("access_token", "tok-1"));
  ASSERT_TRUE(keychain.set("empty", ""));
  EXPECT_EQ(keychain.get("password"), kSecret);

  // One item per key, under the service and the store.
  EXPECT_EQ(inKeyring(dir()),
            (std::map<std::string, std::string>{{"access_token", "tok-1"}, {"empty", ""}, {"password", kSecret}}));
  // Another keychain on the folder reads them back from the keyring.
  Keychain again(dir());
  EXPECT_EQ(again.get("password"), kSecret);
  EXPECT_EQ(again.get("empty"), "");
  // Nothing on disk in the clear: no keychain file at all, and the keyring's own files are
  // encrypted with the login password.
  EXPECT_EQ(filesBelow(dir()), 0u);
  EXPECT_FALSE(anyFileHolds(platform::Sandbox::root(), kSecret));
  const char* keyringHome = std::getenv("TOLLIVANCE_KEYRING_HOME");
  ASSERT_NE(keyringHome, nullptr);
  EXPECT_GT(filesBelow(std::string(keyringHome) + "/.local/share/keyrings"), 0u);
  EXPECT_FALSE(anyFileHolds(keyringHome, kSecret));

  // Replacing, removing and removing all reach the keyring.
  ASSERT_TRUE(keychain.set("password", "changed"));
  EXPECT_EQ(inKeyring(dir()).at("password"), "changed");
  ASSERT_TRUE(keychain.remove("access_token"));
  EXPECT_EQ(inKeyring(dir()).count("access_token"), 0u);
  EXPECT_EQ(keychain.get("access_token"), std::nullopt);
  ASSERT_TRUE(keychain.removeAll());
  EXPECT_TRUE(inKeyring(dir()).empty());
  EXPECT_EQ(Keychain(dir()).get("password"), std::nullopt);
}

TEST_F(KeychainOnTheKeyring, KeychainsOfDifferentFoldersAreKeptApart) {
  Keychain a(dir("A")), b(dir("B"));
  ASSERT_TRUE(a.set("password", "for-a"));
  ASSERT_TRUE(b.set("password", "for-b"));
  EXPECT_EQ(Keychain(dir("A")).get("password"), "for-a");
  EXPECT_EQ(Keychain(dir("B")).get("password"), "for-b");
  ASSERT_TRUE(a.removeAll());
  EXPECT_EQ(Keychain(dir("B")).get("password"), "for-b");
}

TEST_F(KeychainOnTheKeyring, ItemsOfTheFileAreMovedIntoTheKeyringOnFirstUse) {
  {
    Keychain file(dir());
    file.setBackend(Keychain::Backend::File);
    ASSERT_TRUE(file.set("password", kSecret));
    ASSERT_TRUE(file.set("refresh_token", "r-42"));
    ASSERT_TRUE(std::filesystem::exists(file.dataFilePath()));
  }
  testing::internal::CaptureStderr();
  Keychain keychain(dir());
  EXPECT_EQ(keychain.get("password"), kSecret);
  EXPECT_EQ(keychain.get("refresh_token"), "r-42");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("moved 2 items into the Secret Service"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << "never a secret in the log";
  EXPECT_EQ(inKeyring(dir()), (std::map<std::string, std::string>{{"password", kSecret}, {"refresh_token", "r-42"}}));
  EXPECT_FALSE(std::filesystem::exists(keychain.dataFilePath())) << "the file is gone once its items moved";
  EXPECT_FALSE(std::filesystem::exists(keychain.keyFilePath()));
  // Nothing was lost, and nothing moves twice.
  Keychain later(dir());
  EXPECT_EQ(later.get("refresh_token"), "r-42");
}

TEST_F(KeychainOnTheKeyring, TheSharedKeychainUsesTheKeyringInTheSandbox) {
  ASSERT_TRUE(Keychain::shared().set("mac_key", kSecret));
  EXPECT_EQ(Keychain::shared().backend(), Keychain::Backend::SecretService);
  EXPECT_EQ(inKeyring(Keychain::shared().directory()).at("mac_key"), kSecret);
  EXPECT_FALSE(anyFileHolds(platform::Sandbox::root(), kSecret));
}

}  // namespace
