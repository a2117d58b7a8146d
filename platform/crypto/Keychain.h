#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// The stand-in for the platform keychain: where secrets live (passwords, access and refresh
// tokens, the MAC key, cookies). Values are strings; callers base64 binary secrets.
//
// Items live in the desktop's Secret Service (the keyring, through libsecret) when the session
// bus offers one: one item per key, with the attributes "service" (the bundle identifier),
// "account" (the key) and "store" (the keychain's folder, which keeps apps with different homes
// and test sandboxes apart), labelled "Tollivance: <key>". Only when no Secret Service is
// reachable are they kept in the encrypted file below, which the log says once. Items found in
// the file while the Secret Service is in use are moved into it and the file is removed.
// The environment variable TOLLIVANCE_KEYCHAIN = "file" or "secret-service" chooses instead of
// probing (the test suite runs with "file" unless a test asks otherwise).
//
// File storage, in the folder <Sandbox::library()>/Keychain (mode 0700) unless another is given:
//   "keychain.key"   32 random bytes: the AES-256 key, nothing else.
//   "keychain.data"  the items, encrypted with AES-256-GCM:
//                      bytes 0-3   "TVKC"
//                      byte  4     format version, 1
//                      bytes 5-16  a fresh random 12-byte nonce for every write
//                      then        the ciphertext
//                      last 16     the GCM tag (the 5 header bytes are authenticated too)
//                    The plaintext is a big-endian uint32 item count followed, per item, by
//                    uint32 key length, key bytes, uint32 value length, value bytes.
// Both files are created mode 0600 whatever the umask and replaced atomically (a temporary
// file in the same folder, then rename). A data file that is missing reads as no items; one
// that cannot be decrypted (tampered, truncated, key missing or wrong) also reads as no items
// and is reported on stderr (the path and the reason, never a value); the next write replaces
// it with a new key.
//
// The items are read from disk once and then kept in memory; a process reset drops the shared
// instance's copy (and its folder, since the sandbox changes per test). All members are
// thread-safe.
class Keychain {
 public:
  enum class Backend { Automatic, SecretService, File };

  // The application's keychain in the current sandbox.
  static Keychain& shared();

  // A keychain on the given folder; "" means <Sandbox::library()>/Keychain, resolved on first use.
  explicit Keychain(std::string directory = "");
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  std::optional<std::string> get(const std::string& key);
  // false when the store could not be written; memory and disk are then unchanged.
  bool set(const std::string& key, const std::string& value);
  // true when no value is stored under key afterwards (also when there was none).
  bool remove(const std::string& key);
  // Deletes every item and both files; false when a file could not be removed.
  bool removeAll();

  // The folder in use (resolving the default).
  std::string directory();
  std::string keyFilePath();
  std::string dataFilePath();

  // Forgets the in-memory items (and a default folder and the backend chosen) so the next call
  // reads the store again.
  void dropCache();

  // Where the items are kept: the backend asked for (Automatic: the environment, else a probe of
  // the Secret Service), resolved on first use.
  Backend backend();
  void setBackend(Backend backend);

 private:
  Backend resolveLocked();
  void loadFileLocked();
  void loadSecretServiceLocked();
  bool storeLocked(const std::string& key, const std::string* value);
  static std::string serviceName();
  void loadLocked();
  bool persistLocked(const std::map<std::string, std::string>& items);
  // Stores `next` and on success makes it the items in memory; the set left behind is wiped.
  bool commitLocked(std::map<std::string, std::string> next);
  std::string directoryLocked();

  std::mutex mutex_;
  std::string configuredDirectory_;
  std::string directory_;
  bool loaded_ = false;
  Backend requested_ = Backend::Automatic;
  Backend resolved_ = Backend::Automatic;  // Automatic: not resolved yet
  std::map<std::string, std::string> items_;
};

}  // namespace platform
