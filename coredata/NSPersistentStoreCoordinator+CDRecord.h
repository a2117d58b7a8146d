#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/coredata/NSPersistentStoreCoordinator.h"
#include "platform/foundation/Url.h"

// A store is named by a file name (placed by CD_urlForStoreName) or given as a URL.
using CDStoreLocation = std::variant<std::string, platform::Url>;

// ---- NSManagedObjectModel(CDRecord) ----
std::shared_ptr<platform::NSManagedObjectModel> CD_defaultManagedObjectModel();
void CD_setDefaultManagedObjectModel(std::shared_ptr<platform::NSManagedObjectModel> model);
std::shared_ptr<platform::NSManagedObjectModel> CD_mergedObjectModelFromMainBundle();
// The model file of the main bundle found by the name's base and extension ("People.cdmodel").
std::shared_ptr<platform::NSManagedObjectModel> CD_managedObjectModelNamed(const std::string& modelFileName);
std::shared_ptr<platform::NSManagedObjectModel> CD_newManagedObjectModelNamed(const std::string& modelFileName);
std::shared_ptr<platform::NSManagedObjectModel> CD_newModelNamedInBundleNamed(const std::string& modelFileName,
                                                                              const std::string& bundleName);

// ---- NSPersistentStore(CDRecord) ----
std::shared_ptr<platform::NSPersistentStore> CD_defaultPersistentStore();
void CD_setDefaultPersistentStore(std::shared_ptr<platform::NSPersistentStore> store);
// Documents, or <Application Support>/<bundle name>, as directory URLs.
platform::Url CD_applicationDocumentsDirectory();
platform::Url CD_applicationStorageDirectory();
// The first of Documents and the storage directory that holds a file of that name, else the
// storage directory. Only the name's last path component is used.
platform::Url CD_urlForStoreName(const std::string& storeFileName);
platform::Url CD_defaultLocalStoreUrl();
// The folder that stands in for the ubiquity container of the identifier: the setting
// TOLLIVANCE_UBIQUITY_CONTAINER (an empty value means no account), else
// $XDG_DATA_HOME/tollivance/Ubiquity (~/.local/share/...); the identifier becomes one safe
// folder name below it. nullopt without an account.
std::optional<platform::Url> CD_cloudURLForUbiqutiousContainer(const std::string& containerID);
// Tests point the container root elsewhere (nullopt: back to the setting).
void CD_setUbiquityContainerRootForTesting(std::optional<std::string> root);

// ---- NSPersistentStoreCoordinator(CDRecord) ----
std::shared_ptr<platform::NSPersistentStoreCoordinator> CD_defaultStoreCoordinator();
void CD_setDefaultStoreCoordinator(std::shared_ptr<platform::NSPersistentStoreCoordinator> coordinator);
platform::Dictionary CD_autoMigrationOptions();
std::shared_ptr<platform::NSPersistentStoreCoordinator> CD_coordinatorWithAutoMigratingSqliteStoreNamed(
    const std::string& storeName);
std::shared_ptr<platform::NSPersistentStore> CD_addAutoMigratingSqliteStoreNamed(
    const std::shared_ptr<platform::NSPersistentStoreCoordinator>& coordinator, const std::string& storeName,
    platform::Error* lastError = nullptr);
// Answers the store or nullptr; `lastError` receives the failure of the last attempt.
std::shared_ptr<platform::NSPersistentStore> CD_addSqliteStoreNamed(
    const std::shared_ptr<platform::NSPersistentStoreCoordinator>& coordinator, const CDStoreLocation& store,
    const platform::Dictionary& options, platform::Error* lastError = nullptr);
void CD_createPathToStoreFileIfNeccessary(const platform::Url& storeURL);
std::shared_ptr<platform::NSPersistentStoreCoordinator> CD_coordinatorWithSqliteStoreNamed(
    const std::string& storeName, const platform::Dictionary& options = {});
std::shared_ptr<platform::NSPersistentStoreCoordinator> CD_coordinatorWithPersistentStore(
    const std::shared_ptr<platform::NSPersistentStore>& store);
std::shared_ptr<platform::NSPersistentStoreCoordinator> CD_coordinatorWithInMemoryStore();
std::shared_ptr<platform::NSPersistentStoreCoordinator> CD_newPersistentStoreCoordinator();
std::shared_ptr<platform::NSPersistentStore> CD_addInMemoryStore(
    const std::shared_ptr<platform::NSPersistentStoreCoordinator>& coordinator);
// Answered at once; the store is added on a global queue and the completion and
// kCDRecordPSCDidCompleteiCloudSetupNotification follow on the main queue.
std::shared_ptr<platform::NSPersistentStoreCoordinator> CD_coordinatorWithiCloudContainerID(
    const std::string& containerID, const std::string& contentNameKey, const std::string& localStoreName,
    const std::string& cloudStorePathComponent, std::function<void()> completion = nullptr);
void CD_addiCloudContainerID(const std::shared_ptr<platform::NSPersistentStoreCoordinator>& coordinator,
                             const std::string& containerID, const std::string& contentNameKey,
                             const std::string& localStoreName, const std::string& cloudStorePathComponent,
                             std::function<void()> completion = nullptr);

// ---- NSDictionary(Merging) ----
platform::Dictionary CD_dictionaryByMergingDictionary(const platform::Dictionary& base,
                                                      const platform::Dictionary& other);
