/*
 * Keeps string secrets per key for the Keychain class, either in the desktop Secret Service or in
 * an AES-256-GCM encrypted file pair in the keychain folder, with the in-memory map items_ as the
 * cache that both paths fill. Every public member takes mutex_ and then calls loadLocked, which
 * resolves the backend once and reads the chosen store into items_. File writes go through
 * commitLocked and persistLocked: serialize the map, seal it under the key file's key, write it
 * atomically, and only then swap it into memory. Secret Service writes change one item at a time
 * through storeLocked. Buffers and maps that held secrets are cleansed before they are released.
 */
#include "platform/crypto/Keychain.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/crypto/SecretService.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Value.h"

namespace platform {

namespace {
constexpr char kKeyFileName[] = "keychain.key";
constexpr char kDataFileName[] = "keychain.data";
// Every data file starts with these five bytes, and they are also fed to GCM as associated data,
// so changing the magic or the version byte makes existing files fail authentication.
constexpr unsigned char kHeader[5] = {'T', 'V', 'K', 'C', 1};
constexpr std::size_t kHeaderSize = sizeof kHeader;
// Passed to EVP_CTRL_GCM_SET_IVLEN; kTagSize is the full 16-byte GCM tag stored after the
// ciphertext.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The AES-256 key length; a key file of any other size is treated as unusable.
constexpr std::size_t kFileKeySize = 32;

using Items = std::map<std::string, std::string>;

// Zeroes a buffer that held key material or plaintext when it goes out of scope.
struct Wipe {
  // A reference, so each Wipe must be declared after the buffer it guards, which makes it run
  // before that buffer is destroyed.
  Data& data;
  ~Wipe() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

// Lets unique_ptr free the cipher context on every return path of seal and open.
struct KeychainCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, KeychainCipherCtxFree>;

void report(const std::string& path, const std::string& reason) {
  platform::systemLog("Keychain: " + path + ": " + reason);
}

enum class ReadResult { Ok, Missing, Failed };

// Missing is kept apart from Failed so that a keychain never written stays silent while an
// unreadable one is reported. O_NOFOLLOW makes a symlink at path fail instead of being followed.
// The stack buffer held file bytes, so it is cleansed on both exit paths.
ReadResult readFile(const std::string& path, Data& out, std::string& reason) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    reason = std::strerror(errno);
    return ReadResult::Failed;
  }
  unsigned char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      ::close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  ::close(fd);
  return ReadResult::Ok;
}

// Writes the bytes to a new temporary file (owner read/write only, whatever the umask) and
// renames it over path, so readers see the old file or the new one, never a mix.
bool writeFileAtomically(const std::string& directory, const std::string& path, const Data& bytes) {
  // The process id plus this shared counter gives each temporary a distinct name across threads
  // and processes; O_EXCL with up to 100 attempts steps past names that already exist.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name clash is retried; any other open error leaves fd negative and ends the loop.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    report(path, std::string("cannot create a temporary file: ") + std::strerror(errno));
    return false;
  }
  // Forces 0600 even when the umask removed bits from the mode given to open.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write with bytes still left counts as failure, so the loop cannot spin forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so the new name never refers to contents not yet on
  // disk.
  if (ok) ok = ::fsync(fd) == 0;
  // Saved before close so the report names the write or fsync error rather than a later one.
  int savedErrno = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    report(path, std::string("cannot be written: ") + std::strerror(savedErrno));
    ::unlink(tmp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable; a failure here is ignored because the new
  // file is already in place.
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

// Parents are created with default modes and the keychain folder itself with 0700; a folder that
// already exists is accepted as it is.
bool ensureDirectory(const std::string& directory) {
  std::error_code ec;
  std::filesystem::path dir(directory);
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    report(directory, std::string("cannot create the folder: ") + std::strerror(errno));
    return false;
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    report(directory, "is not a folder");
    return false;
  }
  return true;
}

// Big-endian: 0x01020304 becomes the bytes 01 02 03 04; bits above 32 are dropped, which serialize
// checks for keys and values.
void putU32(Data& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads four big-endian bytes at pos and advances pos; false when fewer than four remain.
bool getU32(const Data& in, std::size_t& pos, std::size_t& v) {
  if (in.size() - pos < 4) return false;
  v = (std::size_t{in[pos]} << 24) | (std::size_t{in[pos + 1]} << 16) | (std::size_t{in[pos + 2]} << 8) | in[pos + 3];
  pos += 4;
  return true;
}

// Items come out in map order, so the same items always give the same bytes. Example: {"a": "bc"}
// gives count 1, key length 1, "a", value length 2, "bc": 4 + 4 + 1 + 4 + 2 = 15 bytes.
bool serialize(const Items& items, Data& out) {
  putU32(out, items.size());
  for (const auto& [key, value] : items) {
    if (key.size() > UINT32_MAX || value.size() > UINT32_MAX) return false;
    putU32(out, key.size());
    out.insert(out.end(), key.begin(), key.end());
    putU32(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  return true;
}

// Each length is checked against the bytes left before copying, and the final test rejects
// trailing bytes, so a truncated or padded plaintext fails as a whole. A repeated key keeps its
// later value.
bool parse(const Data& in, Items& items) {
  std::size_t pos = 0;
  std::size_t count = 0;
  if (!getU32(in, pos, count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t keyLength = 0;
    std::size_t valueLength = 0;
    if (!getU32(in, pos, keyLength) || in.size() - pos < keyLength) return false;
    std::string key(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + keyLength));
    pos += keyLength;
    if (!getU32(in, pos, valueLength) || in.size() - pos < valueLength) return false;
    items[key].assign(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + valueLength));
    pos += valueLength;
  }
  return pos == in.size();
}

// The output is header, nonce, ciphertext, tag; GCM ciphertext is exactly as long as the
// plaintext, so out is sized once. Example: 15 plaintext bytes give 5 + 12 + 15 + 16 = 48 bytes.
bool seal(const Data& key, const Data& plain, Data& out) {
  // OpenSSL takes lengths as int, so larger plaintexts are refused.
  if (plain.size() > static_cast<std::size_t>(INT_MAX)) return false;
  Data nonce;
  if (!secureRandomBytes(kNonceSize, nonce)) return false;
  out.assign(kHeader, kHeader + kHeaderSize);
  out.insert(out.end(), nonce.begin(), nonce.end());
  std::size_t cipherAt = out.size();
  out.resize(cipherAt + plain.size() + kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int finalN = 0;
  // The cipher is chosen first and the nonce length set before key and nonce are given. The header
  // goes in with a null output pointer, which makes it authenticated data only. On any failure out
  // is left partly filled and the caller discards it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, kHeader, static_cast<int>(kHeaderSize)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + cipherAt, &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + cipherAt + n, &finalN) != 1 ||
      static_cast<std::size_t>(n + finalN) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + cipherAt + plain.size()) != 1) {
    return false;
  }
  return true;
}

// Files too short to hold header, nonce and tag, or with another header, are rejected before
// decryption. The tag is only checked by EVP_DecryptFinal_ex, so plain must not be used when this
// returns false.
bool open(const Data& key, const Data& file, Data& plain) {
  if (file.size() < kHeaderSize + kNonceSize + kTagSize || std::memcmp(file.data(), kHeader, kHeaderSize) != 0 ||
      file.size() - kHeaderSize - kNonceSize - kTagSize > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  const unsigned char* nonce = file.data() + kHeaderSize;
  const unsigned char* cipher = nonce + kNonceSize;
  std::size_t cipherSize = file.size() - kHeaderSize - kNonceSize - kTagSize;
  Data tag(file.end() - static_cast<long>(kTagSize), file.end());
  plain.assign(cipherSize, 0);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int finalN = 0;
  // GCM final writes no bytes; scratch only supplies a valid output pointer.
  unsigned char scratch[16];
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, kHeader, static_cast<int>(kHeaderSize)) == 1 &&
         (cipherSize == 0 ||
          EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher, static_cast<int>(cipherSize)) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), scratch, &finalN) == 1;
}

// Only values are cleansed; keys are dropped by clear as they are.
void wipeItems(Items& items) {
  for (auto& [key, value] : items) {
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  }
  items.clear();
}
}  // namespace

Keychain& Keychain::shared() {
  static Keychain instance;
  static std::once_flag once;
  // The hook runs at a later process reset and clears items, folder and backend, so the shared
  // instance picks up the next sandbox.
  std::call_once(once, [] { registerProcessReset([] { shared().dropCache(); }); });
  return instance;
}

Keychain::Keychain(std::string directory) : configuredDirectory_(std::move(directory)) {}

// An explicit folder wins; otherwise the default under the sandbox library is computed once and
// kept until dropCache.
std::string Keychain::directoryLocked() {
  if (!configuredDirectory_.empty()) return configuredDirectory_;
  if (directory_.empty()) directory_ = Sandbox::library() + "/Keychain";
  return directory_;
}

std::string Keychain::directory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return directoryLocked();
}

// Both take the lock through directory(), so neither may be called with mutex_ held.
std::string Keychain::keyFilePath() { return directory() + "/" + kKeyFileName; }
std::string Keychain::dataFilePath() { return directory() + "/" + kDataFileName; }

void Keychain::dropCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  wipeItems(items_);
  loaded_ = false;
  directory_.clear();
  resolved_ = Backend::Automatic;
}

Keychain::Backend Keychain::backend() {
  std::lock_guard<std::mutex> lock(mutex_);
  return resolveLocked();
}

// The cached items came from the old backend, so they are wiped and the next call loads again.
void Keychain::setBackend(Backend backend) {
  std::lock_guard<std::mutex> lock(mutex_);
  requested_ = backend;
  resolved_ = Backend::Automatic;
  wipeItems(items_);
  loaded_ = false;
}

// Order: the cached result, then requested_, then the environment variable when requested_ is
// Automatic, then a probe. An explicit File skips the probe; an explicit SecretService still falls
// back to File when the service is unreachable. Unrecognised environment values are ignored.
Keychain::Backend Keychain::resolveLocked() {
  if (resolved_ != Backend::Automatic) return resolved_;
  Backend wanted = requested_;
  if (wanted == Backend::Automatic) {
    const char* env = std::getenv("TOLLIVANCE_KEYCHAIN");
    const std::string choice = env ? env : "";
    if (choice == "file") wanted = Backend::File;
    else if (choice == "secret-service") wanted = Backend::SecretService;
  }
  if (wanted == Backend::File) return resolved_ = Backend::File;
  if (auto why = secret_service::unreachableReason()) {
    // Said once per process: every keychain falls back for the same reason.
    static std::once_flag once;
    const std::string dir = directoryLocked();
    std::call_once(once, [&] {
      platform::systemLog("Keychain: no Secret Service reachable (" + *why +
                          "); secrets are kept in the encrypted file under " + dir);
    });
    return resolved_ = Backend::File;
  }
  return resolved_ = Backend::SecretService;
}

std::string Keychain::serviceName() {
  std::string id = Bundle::mainBundle().bundleIdentifier();
  return id.empty() ? "tollivance" : id;
}

// loaded_ is set first, so a failed load is not retried on each call; the keychain reads as empty
// until dropCache or setBackend.
void Keychain::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  wipeItems(items_);
  if (resolveLocked() == Backend::SecretService) {
    loadSecretServiceLocked();
  } else {
    loadFileLocked();
  }
}

// Items in the Secret Service; a file left from a time without one is moved in first.
void Keychain::loadSecretServiceLocked() {
  // The file is read into items_ first; its files are deleted only when every item was stored, so
  // a partial move keeps the file as the full copy. Example: of three items the second is refused,
  // moved stays 1, and both files remain.
  const std::string dir = directoryLocked();
  const std::string service = serviceName();
  std::string error;
  loadFileLocked();
  if (!items_.empty()) {
    std::size_t moved = 0;
    for (const auto& [key, value] : items_) {
      if (!secret_service::storeItem(service, dir, key, value, error)) break;
      ++moved;
    }
    if (moved == items_.size()) {
      for (const char* name : {kDataFileName, kKeyFileName}) ::unlink((dir + "/" + name).c_str());
      report(dir, "moved " + std::to_string(moved) + " items into the Secret Service and removed the file");
    } else {
      report(dir, "items stay in the file: the Secret Service refused them (" + error + ")");
    }
  }
  // Service values overwrite file values for the same key; keys found only in the file remain in
  // items_.
  Items items;
  if (!secret_service::loadAll(service, dir, items, error)) {
    report(dir, "the Secret Service could not list the items (" + error + ")");
  }
  // Items not moved (a refused store) stay readable from the file's copy.
  for (auto& [key, value] : items) items_[key] = std::move(value);
  wipeItems(items);
}

// Each failure leaves items_ empty, as loadLocked wiped it, and reports the path and reason; only
// a file that decrypts and parses fully replaces items_.
void Keychain::loadFileLocked() {
  std::string dir = directoryLocked();
  std::string dataPath = dir + "/" + kDataFileName;
  std::string keyPath = dir + "/" + kKeyFileName;
  std::string reason;

  Data file;
  ReadResult r = readFile(dataPath, file, reason);
  if (r == ReadResult::Missing) return;
  if (r == ReadResult::Failed) {
    report(dataPath, "cannot be read (" + reason + "); no items are available");
    return;
  }
  Data key;
  Wipe wipeKey{key};
  r = readFile(keyPath, key, reason);
  if (r != ReadResult::Ok || key.size() != kFileKeySize) {
    std::string why = r == ReadResult::Missing  ? "the key file is missing"
                      : r == ReadResult::Failed ? "the key file cannot be read (" + reason + ")"
                                                : "the key file is malformed";
    report(dataPath, why + "; no items are available");
    return;
  }
  Data plain;
  Wipe wipePlain{plain};
  if (!open(key, file, plain)) {
    report(dataPath, "does not decrypt (damaged, tampered with or under another key); no items are available");
    return;
  }
  Items items;
  if (!parse(plain, items)) {
    wipeItems(items);
    report(dataPath, "holds malformed contents; no items are available");
    return;
  }
  items_.swap(items);
}

// A key file holding exactly 32 bytes is reused; otherwise a new key is written before the data
// file sealed under it.
bool Keychain::persistLocked(const Items& items) {
  std::string dir = directoryLocked();
  if (!ensureDirectory(dir)) return false;
  std::string keyPath = dir + "/" + kKeyFileName;
  std::string reason;

  Data key;
  Wipe wipeKey{key};
  if (readFile(keyPath, key, reason) != ReadResult::Ok || key.size() != kFileKeySize) {
    // No usable key: start a new one. Whatever the old data file held is unreadable anyway.
    if (!secureRandomBytes(kFileKeySize, key)) {
      report(keyPath, "no secure random bytes for a new key");
      return false;
    }
    if (!writeFileAtomically(dir, keyPath, key)) return false;
  }
  Data plain;
  Wipe wipePlain{plain};
  Data sealed;
  if (!serialize(items, plain) || !seal(key, plain, sealed)) {
    report(dir + "/" + kDataFileName, "cannot be encrypted");
    return false;
  }
  // Written atomically, so on failure the previous data file stays as it was.
  return writeFileAtomically(dir, dir + "/" + kDataFileName, sealed);
}

// On failure items_ is untouched and the rejected set is wiped; on success next holds the old
// items after the swap, and those are wiped.
bool Keychain::commitLocked(Items next) {
  bool stored = persistLocked(next);
  if (stored) items_.swap(next);
  wipeItems(next);
  return stored;
}

std::optional<std::string> Keychain::get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// One item stored (value) or removed (null) in the Secret Service, then in memory.
bool Keychain::storeLocked(const std::string& key, const std::string* value) {
  // Memory changes only after the service accepts the change, so a refusal leaves items_ as it
  // was.
  std::string error;
  const std::string dir = directoryLocked();
  bool ok = value ? secret_service::storeItem(serviceName(), dir, key, *value, error)
                  : secret_service::clearItems(serviceName(), dir, &key, error);
  if (!ok) {
    report(dir,
           std::string("the Secret Service refused to ") + (value ? "store" : "remove") + " an item (" + error + ")");
    return false;
  }
  if (value) {
    items_[key] = *value;
  } else if (auto it = items_.find(key); it != items_.end()) {
    if (!it->second.empty()) OPENSSL_cleanse(it->second.data(), it->second.size());
    items_.erase(it);
  }
  return true;
}

bool Keychain::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  // resolved_ is read directly because loadLocked has just resolved it. The file path edits a copy
  // and commits it, so a failed write leaves memory and disk unchanged.
  if (resolved_ == Backend::SecretService) return storeLocked(key, &value);
  Items next = items_;
  next[key] = value;
  return commitLocked(std::move(next));
}

bool Keychain::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  // An absent key succeeds without touching either store.
  if (items_.find(key) == items_.end()) return true;
  if (resolved_ == Backend::SecretService) return storeLocked(key, nullptr);
  Items next = items_;
  next.erase(key);
  return commitLocked(std::move(next));
}

// Nothing is loaded first: items_ is emptied and marked loaded, so later calls see an empty
// keychain. Both files are unlinked under either backend, and a file that is already missing
// counts as removed.
bool Keychain::removeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  wipeItems(items_);
  loaded_ = true;
  std::string dir = directoryLocked();
  bool ok = true;
  if (resolveLocked() == Backend::SecretService) {
    std::string error;
    if (!secret_service::clearItems(serviceName(), dir, nullptr, error)) {
      report(dir, "the Secret Service refused to remove the items (" + error + ")");
      ok = false;
    }
  }
  for (const char* name : {kDataFileName, kKeyFileName}) {
    std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      report(path, std::string("cannot be removed: ") + std::strerror(errno));
      ok = false;
    }
  }
  return ok;
}

}  // namespace platform
