/*
 * Builds and holds one process-wide object-store stack: a model, a store coordinator with its
 * persistent store, and the contexts on top of it, all kept in the shared state returned by
 * cdRecordState and guarded by its recursive lock. The setup entry points skip work when a default
 * coordinator exists; otherwise they make a coordinator, attach a store and register it with
 * CD_setDefaultStoreCoordinator, and only then call CD_initializeDefaultContextWithCoordinator.
 * Getters for the model and coordinator create them lazily when the matching option flag is on.
 * Failures go through handleErrors, which runs the registered target and action when both are set
 * and the default handler otherwise. Names from outside (bundle names, container IDs, model names)
 * pass through safeComponent before they become path parts.
 */
#include "coredata/CDRecord.h"

#include <cstdio>
#include <cstdlib>

#include "coredata/CDRecordState.h"
#include "coredata/NSManagedObjectContext+CDRecord.h"
#include "coredata/NSPersistentStoreCoordinator+CDRecord.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"

using namespace platform;

namespace {

// A function-local static, so the override exists on first use and holds no value until a test
// sets it; the process reset clears it.
std::optional<std::string>& ubiquityRootOverride() {
  static std::optional<std::string> root;
  return root;
}

// Bytes of the UTF-8 sequence starting at s[i] that is well formed (no overlong forms, no
// surrogates, nothing past U+10FFFF), with its code point; 0 when it is not.
std::size_t utf8Sequence(const std::string& s, std::size_t i, char32_t& cp) {
  // Works on bytes as unsigned, so lead bytes of 0x80 and above compare as their real values.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  // The lead byte sets the length. For "é" (C3 A9), C3 >> 5 is 0x6, so n is 2. A stray
  // continuation byte or a lead byte of F8 and above gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short by the end of the string counts as malformed rather than being read past
  // the end.
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The smallest code point each length may encode. C0 80 decodes to 0, which is below least[2]
  // (0x80), so this overlong form is rejected. For C3 A9, cp = (0x03 << 6) | 0x29 = 0xE9, which
  // passes.
  static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A name from outside (bundle name, container identifier) as one folder or file name: letters
// of any script stay; path separators, control characters and bytes that are not UTF-8 become
// "_"; the name is cut (at a character) to leave room for an extension within the file
// system's 255 bytes. "" for nothing usable.
std::string safeComponent(const std::string& name) {
  // Leaves 55 of the file system's 255 bytes for an extension such as ".sqlite".
  constexpr std::size_t kMaxBytes = 200;
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t n = utf8Sequence(name, i, cp);
    // The default replacement. It covers malformed bytes, C0 and C1 controls, DEL, both slashes,
    // and the line and paragraph separators. "My/App" becomes "My_App".
    std::string piece = "_";
    if (n != 0 && cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F) && cp != '/' && cp != '\\' && cp != 0x2028 &&
        cp != 0x2029)
      piece = name.substr(i, n);
    // After a malformed byte the scan moves one byte on, so each bad byte yields its own "_".
    i += n ? n : 1;
    // Stops before the piece that would cross the limit, so the cut never falls inside a multibyte
    // character.
    if (out.size() + piece.size() > kMaxBytes) break;
    out += piece;
  }
  // "." and ".." would point at the current or parent folder, so they count as unusable, just like
  // an empty result.
  if (out.empty() || out == "." || out == "..") return "";
  return out;
}

// Empty when the info dictionary has no string under that key, or when its value cleans to
// nothing.
std::string bundleName() {
  Value name = Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleName");
  return name.isString() ? safeComponent(*name.asString()) : "";
}

}  // namespace

namespace coredata {

// The state is allocated once and deliberately never freed. The reset hook closes over the raw
// pointer, so the pointer must outlive every reset.
CDRecordState& cdRecordState() {
  static CDRecordState* state = [] {
    auto* s = new CDRecordState();
    registerProcessReset([s] {
      std::lock_guard lock(s->lock);
      if (s->iCloudSetupObserver) NotificationCenter::defaultCenter().removeObserver(s->iCloudSetupObserver);
      // The next generation is computed before the fields are cleared and stored after, so the
      // whole reset happens under one lock and readers see the bump together with the empty
      // fields.
      std::uint64_t generation = s->generation + 1;
      s->model.reset();
      s->coordinator.reset();
      s->store.reset();
      s->rootContext.reset();
      s->defaultContext.reset();
      s->iCloudSetupObserver = {};
      s->errorTarget.reset();
      s->errorAction = nullptr;
      s->autoCreateModel = true;
      // The defaults restored here match the initial values declared in CDRecordState.
      s->autoCreateCoordinator = false;
      s->deleteStoreOnMismatch = false;
      s->iCloudEnabled = false;
      s->generation = generation;
      ubiquityRootOverride().reset();
    });
    return s;
  }();
  return *state;
}

// Only the address of the static char matters. It is unique for the life of the process, so it
// serves as a stable observer identity.
const void* cdRecordObserverTag() {
  static const char tag = 0;
  return &tag;
}

}  // namespace coredata

// ---- set-up ----

std::string CDRecord::defaultStoreName() {
  // For a bundle named "Notes" this yields "Notes.sqlite". A name already ending in "sqlite" is
  // kept as it is.
  std::string name = bundleName();
  if (name.empty()) name = kCDRecordDefaultStoreFileName;
  if (!hasSuffix(name, "sqlite")) name += ".sqlite";
  return name;
}

void CDRecord::setupAutoMigratingCoreDataStack() {
  setupCoreDataStackWithAutoMigratingSqliteStoreNamed(defaultStoreName());
}

void CDRecord::setupCoreDataStackWithAutoMigratingSqliteStoreNamed(const std::string& storeName) {
  // An existing default coordinator, including one created lazily by this call when the
  // auto-create flag is on, makes the whole setup a no-op.
  if (CD_defaultStoreCoordinator()) return;
  auto coordinator = NSPersistentStoreCoordinator::create(CD_defaultManagedObjectModel());
  Error error;
  // Failure is not checked here. Whether a store was actually added is decided from the
  // coordinator's store list just below.
  CD_addAutoMigratingSqliteStoreNamed(coordinator, storeName, &error);
  CD_setDefaultStoreCoordinator(coordinator);
  if (!coordinator->persistentStores().empty()) {
    CD_initializeDefaultContextWithCoordinator(coordinator);
    return;
  }
  // No contexts on a coordinator without a store: report, and try once more shortly.
  handleErrors(error);
  // The retry holds only a weak reference, so cleanUpStack can free the coordinator before the
  // delay ends.
  std::weak_ptr<NSPersistentStoreCoordinator> weak = coordinator;
  performAfterDelay(
      [weak, storeName] {
        auto c = weak.lock();
        // Also bails out when a different coordinator has become the default in the meantime.
        if (!c || CD_defaultStoreCoordinator() != c) return;  // cleaned up meanwhile
        Error again;
        // If a store appeared on the coordinator during the delay, the add is skipped and the
        // contexts are built straight away.
        if (c->persistentStores().empty() && !CD_addAutoMigratingSqliteStoreNamed(c, storeName, &again)) {
          handleErrors(again);
          CD_setDefaultStoreCoordinator(nullptr);
          return;
        }
        CD_initializeDefaultContextWithCoordinator(c);
      },
      0.5);
}

namespace {
// Unlike the auto-migrating setup, the contexts are built even when make returned a coordinator
// whose store could not be added.
void setupWith(const std::function<std::shared_ptr<NSPersistentStoreCoordinator>()>& make) {
  if (CD_defaultStoreCoordinator()) return;
  auto coordinator = make();
  CD_setDefaultStoreCoordinator(coordinator);
  CD_initializeDefaultContextWithCoordinator(coordinator);
}
}  // namespace

void CDRecord::setupCoreDataStack() {
  setupWith([] { return CD_coordinatorWithSqliteStoreNamed(defaultStoreName()); });
}

void CDRecord::setupCoreDataStackWithStoreNamed(const std::string& storeName) {
  // Capturing by reference is sound because setupWith calls make before returning.
  setupWith([&] { return CD_coordinatorWithSqliteStoreNamed(storeName); });
}

void CDRecord::setupCoreDataStackWithInMemoryStore() {
  setupWith([] { return CD_coordinatorWithInMemoryStore(); });
}

// Uses the bundle identifier as the content name key and no extra cloud path component.
void CDRecord::setupCoreDataStackWithiCloudContainer(const std::string& containerID,
                                                     const std::string& localStoreName) {
  setupCoreDataStackWithiCloudContainer(containerID, Bundle::mainBundle().bundleIdentifier(), localStoreName, "");
}

void CDRecord::setupCoreDataStackWithiCloudContainer(const std::string& containerID, const std::string& contentNameKey,
                                                     const std::string& localStoreName,
                                                     const std::string& cloudStorePathComponent,
                                                     std::function<void()> completion) {
  // Does not check for an existing default coordinator, so it replaces one. The store itself is
  // attached later, on a background queue.
  auto coordinator = CD_coordinatorWithiCloudContainerID(containerID, contentNameKey, localStoreName,
                                                         cloudStorePathComponent, std::move(completion));
  CD_setDefaultStoreCoordinator(coordinator);
  CD_initializeDefaultContextWithCoordinator(coordinator);
}

void CDRecord::setDefaultModelNamed(const std::string& modelName) {
  CD_setDefaultManagedObjectModel(CD_managedObjectModelNamed(modelName));
}

void CDRecord::cleanUp() {
  // Error handling is cleared first, so errors raised while the stack is torn down go to the
  // default handler.
  cleanUpErrorHanding();
  cleanUpStack();
}

void CDRecord::cleanUpStack() {
  // Only the model, coordinator and store are cleared here. Whatever CD_cleanUp does covers the
  // rest, and the generation bump marks per-thread contexts as stale.
  CD_cleanUp();
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  s.model.reset();
  s.coordinator.reset();
  s.store.reset();
  s.generation++;
}

std::string CDRecord::currentStack() {
  // These getters can create a model or coordinator as a side effect when the auto-create flags
  // are on.
  auto model = CD_defaultManagedObjectModel();
  auto coordinator = CD_defaultStoreCoordinator();
  auto store = CD_defaultPersistentStore();
  auto context = CD_defaultContext();
  std::string text = "Current Default Core Data Stack: ---- \n";
  text += "Model:           " + (model ? Value(model->entityVersionHashesByName()).description() : "(null)") + "\n";
  text += "Coordinator:     " + (coordinator ? coordinator->description() : "(null)") + "\n";
  text += "Store:           " + (store ? store->description() : "(null)") + "\n";
  text += "Default Context: " + (context ? CD_description(context) : "(null)") + "\n";
  text += "Context Chain:   \n" + (context ? CD_parentChain(context) : "(null)") + "\n";
  return text;
}

// ---- options ----

#define CDRECORD_FLAG(getter, setter, field) \
  bool CDRecord::getter() {                  \
    auto& s = coredata::cdRecordState();     \
    std::lock_guard lock(s.lock);            \
    return s.field;                          \
  }                                          \
  void CDRecord::setter(bool value) {        \
    auto& s = coredata::cdRecordState();     \
    std::lock_guard lock(s.lock);            \
    s.field = value;                         \
  }
// Each line expands to a getter and setter pair that reads or writes one CDRecordState flag under
// the lock.
CDRECORD_FLAG(shouldAutoCreateManagedObjectModel, setShouldAutoCreateManagedObjectModel, autoCreateModel)
CDRECORD_FLAG(shouldAutoCreateDefaultPersistentStoreCoordinator, setShouldAutoCreateDefaultPersistentStoreCoordinator,
              autoCreateCoordinator)
CDRECORD_FLAG(shouldDeleteStoreOnModelMismatch, setShouldDeleteStoreOnModelMismatch, deleteStoreOnMismatch)
CDRECORD_FLAG(isICloudEnabled, setICloudEnabled, iCloudEnabled)
#undef CDRECORD_FLAG

// ---- errors ----

void CDRecord::handleErrors(const std::optional<Error>& error) {
  if (!error) return;
  // Target and action are copied under the lock and invoked after it is released, so the action
  // runs without holding the state lock.
  std::shared_ptr<void> target;
  ErrorAction action;
  {
    auto& s = coredata::cdRecordState();
    std::lock_guard lock(s.lock);
    target = s.errorTarget;
    action = s.errorAction;
  }
  // Both must be set. A target without an action, or an action without a target, falls back to the
  // default handler.
  if (target && action) action(target, *error);
  else defaultErrorHandler(*error);
}

void CDRecord::setErrorHandlerTarget(std::shared_ptr<void> target, ErrorAction action) {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  s.errorTarget = std::move(target);
  s.errorAction = std::move(action);
}

std::shared_ptr<void> CDRecord::errorHandlerTarget() {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  return s.errorTarget;
}

CDRecord::ErrorAction CDRecord::errorHandlerAction() {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  return s.errorAction;
}

void CDRecord::cleanUpErrorHanding() { setErrorHandlerTarget(nullptr, nullptr); }

void CDRecord::defaultErrorHandler(const Error& error) {
  // Looks through the details (and lists of details) without reporting them anywhere.
  std::size_t seen = 0;
  // Array values count by their length and every other value counts as one.
  for (const auto& [key, value] : error.userInfo) {
    if (const Array* list = value.asArray()) seen += list->size();
    else ++seen;
  }
  (void)seen;
}

// ---- models ----

std::shared_ptr<NSManagedObjectModel> CD_defaultManagedObjectModel() {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  // When merging fails the model stays null, so the next call tries the merge again.
  if (!s.model && s.autoCreateModel) s.model = CD_mergedObjectModelFromMainBundle();
  return s.model;
}

void CD_setDefaultManagedObjectModel(std::shared_ptr<NSManagedObjectModel> model) {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  s.model = std::move(model);
}

std::shared_ptr<NSManagedObjectModel> CD_mergedObjectModelFromMainBundle() {
  Error error;
  // An empty bundle list is passed to the merge.
  auto model = NSManagedObjectModel::mergedModelFromBundles({}, &error);
  if (!model) CDRecord::handleErrors(error);
  return model;
}

namespace {
std::shared_ptr<NSManagedObjectModel> modelInBundle(const std::string& fileName, const std::string& directory) {
  // The default extension applies when the name has no dot, or when the only dot is the first
  // character: ".hidden" keeps base ".hidden". "Model.momd" splits into "Model" and "momd".
  std::string base = fileName, extension = NSManagedObjectModel::kModelFileExtension;
  auto dot = fileName.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    base = fileName.substr(0, dot);
    extension = fileName.substr(dot + 1);
  }
  // Rejects any part that cleaning would change, such as separators, control bytes, ".." or
  // overlong names, so the bundle lookup never sees them.
  if (safeComponent(base) != base || safeComponent(extension) != extension) return nullptr;
  auto path = Bundle::mainBundle().pathForResource(base, extension, directory);
  // A missing resource returns null without reporting an error. Only a file that exists but fails
  // to load is reported.
  if (!path) return nullptr;
  Error error;
  auto model = NSManagedObjectModel::modelWithContentsOfFile(*path, &error);
  if (!model) CDRecord::handleErrors(error);
  return model;
}
}  // namespace

std::shared_ptr<NSManagedObjectModel> CD_managedObjectModelNamed(const std::string& name) {
  return modelInBundle(name, "");
}
std::shared_ptr<NSManagedObjectModel> CD_newManagedObjectModelNamed(const std::string& name) {
  return modelInBundle(name, "");
}
std::shared_ptr<NSManagedObjectModel> CD_newModelNamedInBundleNamed(const std::string& name,
                                                                    const std::string& bundle) {
  // The bundle name is used as a directory inside the main bundle and must pass the same check as
  // the model name.
  if (safeComponent(bundle) != bundle) return nullptr;
  return modelInBundle(name, bundle);
}

// ---- stores ----

std::shared_ptr<NSPersistentStore> CD_defaultPersistentStore() {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  return s.store;
}

void CD_setDefaultPersistentStore(std::shared_ptr<NSPersistentStore> store) {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  s.store = std::move(store);
}

Url CD_applicationDocumentsDirectory() { return Url::fileURLWithPath(Sandbox::documents(), true); }

Url CD_applicationStorageDirectory() {
  std::string name = bundleName();
  std::string dir = Sandbox::applicationSupport();
  // Without a usable bundle name, the Application Support folder itself is used.
  if (!name.empty()) dir += "/" + name;
  return Url::fileURLWithPath(dir, true);
}

Url CD_urlForStoreName(const std::string& storeFileName) {
  // Keeps only the last path component: "a/b/Store.sqlite" becomes "Store.sqlite".
  std::string name =
      storeFileName.substr(storeFileName.rfind('/') == std::string::npos ? 0 : storeFileName.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") name = kCDRecordDefaultStoreFileName;
  // An existing file in Documents wins over one in the storage folder. When neither exists, the
  // storage folder is chosen.
  for (const Url& dir : {CD_applicationDocumentsDirectory(), CD_applicationStorageDirectory()}) {
    Url candidate = dir.URLByAppendingPathComponent(name);
    if (FileManager::defaultManager().fileExistsAtPath(candidate.path())) return candidate;
  }
  return CD_applicationStorageDirectory().URLByAppendingPathComponent(name);
}

Url CD_defaultLocalStoreUrl() { return CD_urlForStoreName(kCDRecordDefaultStoreFileName); }

void CD_setUbiquityContainerRootForTesting(std::optional<std::string> root) {
  ubiquityRootOverride() = std::move(root);
}

std::optional<Url> CD_cloudURLForUbiqutiousContainer(const std::string& containerID) {
  std::string root;
  // The precedence is the test override, then the environment setting, then XDG_DATA_HOME, then
  // HOME. An empty override still counts as chosen.
  if (ubiquityRootOverride()) {
    root = *ubiquityRootOverride();
  } else if (const char* setting = std::getenv("TOLLIVANCE_UBIQUITY_CONTAINER")) {
    root = setting;
  } else {
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data && *data) root = std::string(data) + "/tollivance/Ubiquity";
    else if (home && *home) root = std::string(home) + "/.local/share/tollivance/Ubiquity";
  }
  // An empty root means no account, and the caller gets nullopt.
  if (root.empty()) return std::nullopt;  // no account
  // An empty container ID falls back to the bundle identifier. If nothing usable remains after
  // cleaning, the folder is "default".
  std::string folder = safeComponent(containerID.empty() ? Bundle::mainBundle().bundleIdentifier() : containerID);
  if (folder.empty()) folder = "default";
  std::string path = root + "/" + folder;
  // The folder is created, with intermediate folders, on every call. Failure means no cloud URL.
  if (!FileManager::defaultManager().createDirectoryAtPath(path, true)) return std::nullopt;
  return Url::fileURLWithPath(path, true);
}

// ---- coordinators ----

std::shared_ptr<NSPersistentStoreCoordinator> CD_defaultStoreCoordinator() {
  auto& s = coredata::cdRecordState();
  std::unique_lock lock(s.lock);
  if (!s.coordinator && s.autoCreateCoordinator) {
    // The lock is released while the coordinator is built and set, then taken again to read the
    // field the setter stored.
    lock.unlock();
    CD_setDefaultStoreCoordinator(CD_newPersistentStoreCoordinator());
    lock.lock();
  }
  return s.coordinator;
}

void CD_setDefaultStoreCoordinator(std::shared_ptr<NSPersistentStoreCoordinator> coordinator) {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  s.coordinator = std::move(coordinator);
  // An existing default store is kept. Otherwise the first store of the new coordinator becomes
  // the default, and a coordinator with no stores leaves it empty.
  if (s.coordinator && !s.store) {
    auto stores = s.coordinator->persistentStores();
    if (!stores.empty()) s.store = stores.front();
  }
}

Dictionary CD_autoMigrationOptions() {
  return Dictionary{{kMigratePersistentStoresAutomaticallyOption, Value(true)},
                    {kInferMappingModelAutomaticallyOption, Value(true)},
                    {kSQLitePragmasOption, Value(Dictionary{{"journal_mode", Value("WAL")}})}};
}

std::shared_ptr<NSPersistentStoreCoordinator> CD_coordinatorWithAutoMigratingSqliteStoreNamed(const std::string& name) {
  auto coordinator = NSPersistentStoreCoordinator::create(CD_defaultManagedObjectModel());
  CD_addAutoMigratingSqliteStoreNamed(coordinator, name);
  return coordinator;
}

std::shared_ptr<NSPersistentStore> CD_addAutoMigratingSqliteStoreNamed(
    const std::shared_ptr<NSPersistentStoreCoordinator>& coordinator, const std::string& name, Error* lastError) {
  return CD_addSqliteStoreNamed(coordinator, name, CD_autoMigrationOptions(), lastError);
}

void CD_createPathToStoreFileIfNeccessary(const Url& storeURL) {
  Error error;
  if (!FileManager::defaultManager().createDirectoryAtPath(storeURL.URLByDeletingLastPathComponent().path(), true,
                                                           &error))
    CDRecord::handleErrors(error);
}

std::shared_ptr<NSPersistentStore> CD_addSqliteStoreNamed(
    const std::shared_ptr<NSPersistentStoreCoordinator>& coordinator, const CDStoreLocation& location,
    const Dictionary& options, Error* lastError) {
  if (!coordinator) return nullptr;
  // A URL is used as given. A name is resolved through CD_urlForStoreName, which keeps only its
  // last component.
  Url url = std::holds_alternative<Url>(location) ? std::get<Url>(location)
                                                  : CD_urlForStoreName(std::get<std::string>(location));
  CD_createPathToStoreFileIfNeccessary(url);
  Error error;
  auto store = coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", url, options, &error);
  if (store) return store;
  // The first failure is recorded even when a later retry replaces it.
  if (lastError) *lastError = error;
  if (!CDRecord::shouldDeleteStoreOnModelMismatch()) return nullptr;
  // Only these two model-mismatch errors allow deletion. Any other error is reported and the file
  // is kept.
  if (error.domain == kCocoaErrorDomain &&
      (error.code == kPersistentStoreIncompatibleVersionHashError || error.code == kMigrationMissingSourceModelError)) {
    // The journal files go with the file: left behind, they would be replayed into the new one.
    auto& fm = FileManager::defaultManager();
    // The empty suffix removes the store file itself.
    for (const char* suffix : {"", "-wal", "-shm"})
      if (fm.fileExistsAtPath(url.path() + suffix)) fm.removeItemAtPath(url.path() + suffix);
    Error again;
    store = coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", url, options, &again);
    if (!store) {
      if (lastError) *lastError = again;
      CDRecord::handleErrors(again);
    }
    return store;
  }
  CDRecord::handleErrors(error);
  return nullptr;
}

std::shared_ptr<NSPersistentStoreCoordinator> CD_coordinatorWithSqliteStoreNamed(const std::string& name,
                                                                                 const Dictionary& options) {
  auto coordinator = NSPersistentStoreCoordinator::create(CD_defaultManagedObjectModel());
  CD_addSqliteStoreNamed(coordinator, name, options);
  return coordinator;
}

std::shared_ptr<NSPersistentStoreCoordinator> CD_coordinatorWithPersistentStore(
    const std::shared_ptr<NSPersistentStore>& store) {
  auto coordinator = NSPersistentStoreCoordinator::create(CD_defaultManagedObjectModel());
  // The store's URL is added as an SQLite store with no options. A null store, or one without a
  // URL, yields a coordinator with no stores.
  if (store && store->URL()) CD_addSqliteStoreNamed(coordinator, *store->URL(), {});
  return coordinator;
}

std::shared_ptr<NSPersistentStoreCoordinator> CD_coordinatorWithInMemoryStore() {
  auto coordinator = NSPersistentStoreCoordinator::create(CD_defaultManagedObjectModel());
  CD_addInMemoryStore(coordinator);
  return coordinator;
}

std::shared_ptr<NSPersistentStoreCoordinator> CD_newPersistentStoreCoordinator() {
  return CD_coordinatorWithSqliteStoreNamed(CDRecord::defaultStoreName());
}

std::shared_ptr<NSPersistentStore> CD_addInMemoryStore(
    const std::shared_ptr<NSPersistentStoreCoordinator>& coordinator) {
  if (!coordinator) return nullptr;
  Error error;
  // An in-memory store takes no URL and no options.
  auto store = coordinator->addPersistentStoreWithType(kInMemoryStoreType, "", std::nullopt, {}, &error);
  if (!store) CDRecord::handleErrors(error);
  return store;
}

std::shared_ptr<NSPersistentStoreCoordinator> CD_coordinatorWithiCloudContainerID(
    const std::string& containerID, const std::string& contentNameKey, const std::string& localStoreName,
    const std::string& cloudStorePathComponent, std::function<void()> completion) {
  auto coordinator = NSPersistentStoreCoordinator::create(CD_defaultManagedObjectModel());
  CD_addiCloudContainerID(coordinator, containerID, contentNameKey, localStoreName, cloudStorePathComponent,
                          std::move(completion));
  return coordinator;
}

void CD_addiCloudContainerID(const std::shared_ptr<NSPersistentStoreCoordinator>& coordinator,
                             const std::string& containerID, const std::string& contentNameKey,
                             const std::string& localStoreName, const std::string& cloudStorePathComponent,
                             std::function<void()> completion) {
  if (!coordinator) return;
  // Captures by copy, so the coordinator and completion stay alive until both queued blocks have
  // run.
  DispatchQueue::global().async([=] {
    auto cloud = CD_cloudURLForUbiqutiousContainer(containerID);
    if (cloud && !cloudStorePathComponent.empty())
      cloud = cloud->URLByAppendingPathComponent(cloudStorePathComponent, true);
    // The enabled flag mirrors whether a cloud folder could be found or created, whatever the
    // caller asked for.
    CDRecord::setICloudEnabled(cloud.has_value());
    Dictionary options = CD_autoMigrationOptions();
    if (cloud)
      options = CD_dictionaryByMergingDictionary(
          options, Dictionary{{kPersistentStoreUbiquitousContentNameKey, Value(contentNameKey)},
                              {kPersistentStoreUbiquitousContentURLKey, Value(cloud->path())}});
    {
      // The store is added while the coordinator's own mutex is held, serialising it with other
      // users of that mutex.
      std::lock_guard lock(coordinator->mutex());
      CD_addSqliteStoreNamed(coordinator, localStoreName, options);
    }
    DispatchQueue::main().async([coordinator, completion] {
      auto stores = coordinator->persistentStores();
      // A default store set by anything else in the meantime is left in place.
      if (!CD_defaultPersistentStore() && !stores.empty()) CD_setDefaultPersistentStore(stores.front());
      if (completion) completion();
      NotificationCenter::defaultCenter().post(kCDRecordPSCDidCompleteiCloudSetupNotification);
    });
  });
}

Dictionary CD_dictionaryByMergingDictionary(const Dictionary& base, const Dictionary& other) {
  Dictionary merged = base;
  // On duplicate keys the value from other overwrites the one from base.
  for (const auto& [key, value] : other) merged.set(key, value);
  return merged;
}
