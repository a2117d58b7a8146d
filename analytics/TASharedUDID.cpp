/*
 * Keeps one identifier shared by this user's apps: each app keeps a local copy in its defaults,
 * and a fixed number of slot files in a private folder hold copies offered to the others.
 * valueWithError reads the local copy, scans every slot to count votes per identifier and to find
 * a free slot and the app's own, picks an answer, writes the local copy to a free slot and caches
 * the result for the process. Slot files are read only when this user owns them and others have no
 * access, and they are replaced through a temporary file and a rename. setOptOut edits the local
 * copy, removes the app's own slots on opt-out and drops the cache, so the next call decides
 * again.
 */
#include "analytics/TASharedUDID.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr char kKeyUDID[] = "SharedUDID";
constexpr char kKeyAppUID[] = "SharedUDID_appUID";
constexpr char kKeyCreated[] = "SharedUDID_createdTS";
constexpr char kKeySlot[] = "SharedUDID_slot";
constexpr char kKeyOptOut[] = "SharedUDID_optOutTS";

struct Cache {
  std::mutex mutex;
  // Holds the first valueWithError answer; the mutex also serialises whole computations.
  std::optional<std::string> value;
};

Cache& cache() {
  // Never freed; the process-reset hook empties it so a reset process computes afresh.
  static Cache* c = [] {
    auto* made = new Cache;
    platform::registerProcessReset([made] {
      std::lock_guard lock(made->mutex);
      made->value.reset();
    });
    return made;
  }();
  return *c;
}

void setError(platform::Error* error, long long code, const std::string& text) {
  // A null error pointer is allowed; the text goes under "description".
  if (error) *error = platform::Error(kTASharedUDIDLabel, code, platform::Dictionary{{"description", text}});
}

// The slot's name as stored in the local copy, unlike its file path.
std::string slotName(int slot) { return std::string(kTASharedUDIDLabel) + ".slot." + std::to_string(slot); }

// The slot folder, made 0700 when missing; nullopt when it exists but is not ours alone.
std::optional<std::string> trustedDirectory(bool create) {
  const std::string dir = TASharedUDID::slotDirectory();
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (!create) return std::nullopt;
    const std::string parent = dir.substr(0, dir.rfind('/'));
    std::string partial;
    // Makes each ancestor from the root down: a parent "/a/b/c" makes "/a", "/a/b", "/a/b/c".
    // Failures on existing ancestors are ignored.
    for (std::size_t pos = 1; pos != std::string::npos;) {
      pos = parent.find('/', pos + 1);
      partial = parent.substr(0, pos);
      mkdir(partial.c_str(), 0700);
    }
    // Only the final folder's mkdir must succeed; lstat then refreshes st for the checks below.
    if (mkdir(dir.c_str(), 0700) != 0 || lstat(dir.c_str(), &st) != 0) return std::nullopt;
  }
  // lstat doesn't follow links, so a symlink, a non-folder or another user's folder is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::nullopt;
  // Loose permissions on our own folder are tightened to 0700 rather than refused.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

std::string fmtDate(platform::Date d) {
  char buf[64];
  // Whole seconds since 1970, rounded, for the opt-out message.
  std::snprintf(buf, sizeof buf, "%.0f", d.timeIntervalSince1970);
  return buf;
}

}  // namespace

std::string TASharedUDID::slotDirectory() {
  std::string base;
  // XDG_DATA_HOME counts only when absolute; an unset or empty HOME falls through to the sandbox's
  // support folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    base = platform::Sandbox::applicationSupport();
  }
  return base + "/" + kTASharedUDIDLabel;
}

std::string TASharedUDID::slotPath(int slot) { return slotDirectory() + "/slot." + std::to_string(slot); }

// A slot that readSlot refuses reads as an empty dictionary.
platform::Dictionary TASharedUDID::getDictFromSlot(int slot) { return readSlot(slot).value_or(platform::Dictionary{}); }

// nullopt: a slot that is not ours to trust (another owner, readable by others, not a file).
std::optional<platform::Dictionary> TASharedUDID::readSlot(int slot) {
  if (!trustedDirectory(false)) return std::nullopt;
  const std::string path = slotPath(slot);
  // O_NOFOLLOW makes a symlinked slot fail to open, so it is refused.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  platform::Data data;
  // Only a regular file of this user that nobody else can read or write is trusted.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return std::nullopt;
  }
  // A file over 64 KiB is not read and ends like an empty one.
  if (st.st_size <= 64 * 1024) {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = read(fd, data.data() + got, data.size() - got);
      // A read error or early end stops the loop; the data is cut to what arrived.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
  }
  close(fd);
  // Empty, oversized, unreadable or non-dictionary contents all give nullopt, so valueWithError
  // ignores the slot, neither vote nor free.
  if (data.empty()) return {};
  auto value = platform::KeyedUnarchiver::unarchiveObjectWithData(data);
  if (!value || !value->isDictionary()) return {};
  return *value->asDictionary();
}

bool TASharedUDID::setDictForSlot(const platform::Dictionary& dictionary, int slot) {
  const auto dir = trustedDirectory(true);
  if (!dir) return false;
  const auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(dictionary));
  if (!data) return false;
  const std::string path = slotPath(slot);
  // The pid keeps two processes off the same temporary file; the rename then replaces the slot in
  // one step, so readers see the old file or the new.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  unlink(tmp.c_str());
  // O_EXCL with mode 0600 creates a fresh file that readSlot will accept.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data->data(), data->size()) == static_cast<ssize_t>(data->size());
  // A failed write or sync removes the temporary file and leaves the old slot in place.
  ok = fsync(fd) == 0 && ok;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string TASharedUDID::generateFreshSharedUDID() {
  const std::string uuid = platform::makeUUIDString();
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08lx", static_cast<unsigned long>(platform::random32()));
  // 32 hex digits of the UUID's MD5 plus 8 of a random number: 40 characters, the length of the
  // opted-out answer.
  return platform::hexString(platform::md5(std::string_view(uuid)), false) + tail;
}

std::string TASharedUDID::value() { return valueWithError(nullptr); }

std::string TASharedUDID::valueWithError(platform::Error* error) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // Later calls answer the cached value with code 0, even if the first call reported an opt-out or
  // a discrepancy.
  if (c.value) {
    setError(error, 0, "SharedUDID in cache from first call");
    return *c.value;
  }
  auto& defaults = platform::UserDefaults::standardUserDefaults();

  std::optional<platform::Dictionary> local = defaults.dictionaryForKey(kKeyUDID);
  std::optional<std::string> localId, localSlot;
  std::optional<platform::Date> optOutDate;
  if (local) {
    if (const auto* v = local->find(kKeyUDID); v && v->isString()) localId = *v->asString();
    if (const auto* v = local->find(kKeySlot); v && v->isString()) localSlot = *v->asString();
    if (const auto* v = local->find(kKeyOptOut)) optOutDate = v->asDate();
  }
  // The app's own identifier: the top-level default, else the one kept in the local copy (so a
  // later launch finds its own slot again), else a fresh one for this call.
  std::string appUID;
  if (auto top = defaults.stringForKey(kKeyAppUID)) {
    appUID = *top;
  } else if (const auto* v = local ? local->find(kKeyAppUID) : nullptr; v && v->isString()) {
    appUID = *v->asString();
  } else {
    appUID = platform::makeUUIDString();
  }
  // Opted out only if the local copy holds an opt-out date; the own slot can still clear it below.
  bool optedOut = optOutDate.has_value();

  std::map<std::string, int> votes;
  std::vector<std::string> seenOrder;
  std::optional<int> freeSlot, ownSlot;
  for (int slot = 0; slot < kTASharedUDIDSlots; ++slot) {
    struct stat st {};
    // A missing path may be the first free slot; a present slot that readSlot refuses is skipped.
    if (lstat(slotPath(slot).c_str(), &st) != 0) {
      if (!freeSlot) freeSlot = slot;
      continue;
    }
    const auto read = readSlot(slot);
    if (!read) continue;  // ignored: neither a vote nor free
    const platform::Dictionary& dict = *read;
    if (const auto* v = dict.find(kKeyUDID); v && v->isString()) {
      if (votes[*v->asString()]++ == 0) seenOrder.push_back(*v->asString());
    } else if (!freeSlot) {
      freeSlot = slot;
    }
    // The last slot naming this app's id becomes its own slot.
    if (const auto* v = dict.find(kKeyAppUID); v && v->isString() && *v->asString() == appUID) {
      ownSlot = slot;
      if (optedOut) {
        const auto* o = dict.find(kKeyOptOut);
        // The local opt-out holds only if the own slot also carries a date, which then becomes the
        // reported one.
        optedOut = o && o->isDate();
        if (optedOut) optOutDate = o->asDate();
      }
    }
  }
  std::optional<std::string> reliable;
  int best = 0;
  for (const auto& id : seenOrder) {
    // With >=, a later identifier with equal votes wins: {A:2, B:2} seen in that order picks B.
    if (votes[id] >= best) {
      best = votes[id];
      reliable = id;
    }
  }

  bool save = false;
  bool discrepancy = false;
  std::string identifier;
  if (!localId) {
    // With no local copy the most voted identifier is adopted, else a fresh one, and a new copy is
    // saved; a local copy lacking an identifier is kept as is, so the choice is answered but not
    // stored.
    identifier = reliable ? *reliable : generateFreshSharedUDID();
    if (!local) {
      local = platform::Dictionary{
          {kKeyUDID, identifier}, {kKeyAppUID, appUID}, {kKeyCreated, platform::Clock::current()->now()}};
      save = true;
    }
  } else {
    identifier = *localId;
    // A stored identifier always wins; disagreeing slots only raise code 2.
    discrepancy = reliable && *reliable != *localId;
  }

  // Writes only when the app has no slot yet or its slot is the free one, and never while opted
  // out.
  if (freeSlot && (!ownSlot || *ownSlot == *freeSlot) && !optedOut) {
    if (local) {
      // The slot name is recorded and the copy saved whatever setDictForSlot answers.
      local->set(kKeySlot, slotName(*freeSlot));
      if (local->contains(kKeyUDID)) setDictForSlot(*local, *freeSlot);
      save = true;
    }
  }
  if (save && local) defaults.setObject(platform::Value(*local), kKeyUDID);

  std::string result;
  if (optedOut) {
    // An opted-out app gets 40 zeros, the length of a generated identifier, with code 1.
    result = std::string(40, '0');
    setError(error, 1,
             "Application with unique id " + appUID + " is opted-out from SharedUDID as of " +
                 (optOutDate ? fmtDate(*optOutDate) : std::string("(null)")));
  } else {
    result = identifier;
    if (discrepancy) {
      setError(error, 2,
               "Found a discrepancy between stored SharedUDID (reliable) and redundant copies; one of the apps on the "
               "device is most likely corrupting the SharedUDID protocol");
    } else {
      setError(error, 0, "SharedUDID succesfully retrieved");
    }
  }
  // The result, zeros included, stays cached until setOptOut or a process reset.
  c.value = result;
  return result;
}

void TASharedUDID::setOptOut(bool optOut) {
  // Runs value first so a local copy exists before it is edited.
  value();
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  platform::Dictionary local = defaults.dictionaryForKey(kKeyUDID).value_or(platform::Dictionary{});
  if (optOut) {
    local.set(kKeyOptOut, platform::Clock::current()->now());
    // Our own slots go too, so the identifier is no longer offered to other apps.
    const platform::Value* own = local.find(kKeyAppUID);
    // Slots go only when the folder is accepted and the local copy names the app's id; each slot
    // is matched by the app id it holds.
    if (own && own->isString() && trustedDirectory(false)) {
      for (int slot = 0; slot < kTASharedUDIDSlots; ++slot) {
        const auto dict = getDictFromSlot(slot);
        const auto* uid = dict.find(kKeyAppUID);
        if (uid && uid->isString() && *uid->asString() == *own->asString()) unlink(slotPath(slot).c_str());
      }
    }
  } else {
    // Opting back in leaves the slots alone; a later value call may write one again.
    local.remove(kKeyOptOut);
  }
  defaults.setObject(platform::Value(local), kKeyUDID);
  // Cleared after the defaults change, so the next value call recomputes with the new opt-out
  // state.
  std::lock_guard lock(cache().mutex);
  cache().value.reset();
}
