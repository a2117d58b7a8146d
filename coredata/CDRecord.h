#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/coredata/NSManagedObjectContext.h"
#include "platform/foundation/Error.h"

// Names, keys and notifications of the object-store convenience layer.
inline constexpr char kCDRecordDefaultStoreFileName[] = "CoreDataStore.sqlite";
inline constexpr char kCDRecordContextWorkingNameKey[] = "kNSManagedObjectContextWorkingName";
inline constexpr char kCDRecordPSCDidCompleteiCloudSetupNotification[] =
    "kCDRecordPSCDidCompleteiCloudSetupNotification";
inline constexpr char kCDRecordDidMergeChangesFromiCloudNotification[] =
    "kCDRecordDidMergeChangesFromiCloudNotification";
inline constexpr char kCDRecordThreadContextKey[] = "CDRecord_NSManagedObjectContextForThreadKey";

// Save options: bit 1 saves the parents up to the store, bit 2 waits for the save.
enum CDRecordSaveOptions : unsigned {
  CDRecordSaveParentContexts = 1,
  CDRecordSaveSynchronously = 2,
};
using CDRecordSaveCompletion = std::function<void(bool success, const std::optional<platform::Error>& error)>;
using CDRecordContextBlock = std::function<void(const std::shared_ptr<platform::NSManagedObjectContext>& localContext)>;

// The convenience layer's entry points; never instantiated.
class CDRecord {
 public:
  CDRecord() = delete;

  // ---- set-up ----
  // Creates or opens the automatically migrating store named after the application and builds
  // the root saving context and the default context on it. Does nothing when a default
  // coordinator exists. A store that cannot be added is reported to the error handler and
  // tried once more 0.5 s later on the caller's run loop; the contexts are built only on a
  // coordinator that has a store, and a second failure leaves the layer without a coordinator.
  static void setupAutoMigratingCoreDataStack();
  static void setupCoreDataStackWithAutoMigratingSqliteStoreNamed(const std::string& storeName);
  static void setupCoreDataStack();
  static void setupCoreDataStackWithStoreNamed(const std::string& storeName);
  static void setupCoreDataStackWithInMemoryStore();
  static void setupCoreDataStackWithiCloudContainer(const std::string& containerID, const std::string& localStoreName);
  static void setupCoreDataStackWithiCloudContainer(const std::string& containerID, const std::string& contentNameKey,
                                                    const std::string& localStoreName,
                                                    const std::string& cloudStorePathComponent,
                                                    std::function<void()> completion = nullptr);
  // The bundle name with "sqlite" appended once; "CoreDataStore.sqlite" without a bundle name.
  static std::string defaultStoreName();
  static void setDefaultModelNamed(const std::string& modelName);
  static void cleanUp();
  static void cleanUpStack();
  static std::string currentStack();

  // ---- options ----
  static bool shouldAutoCreateManagedObjectModel();
  static void setShouldAutoCreateManagedObjectModel(bool value);
  static bool shouldAutoCreateDefaultPersistentStoreCoordinator();
  static void setShouldAutoCreateDefaultPersistentStoreCoordinator(bool value);
  static bool shouldDeleteStoreOnModelMismatch();
  static void setShouldDeleteStoreOnModelMismatch(bool value);
  static bool isICloudEnabled();
  static void setICloudEnabled(bool value);

  // ---- errors ----
  using ErrorAction = std::function<void(const std::shared_ptr<void>& target, const platform::Error& error)>;
  static void handleErrors(const std::optional<platform::Error>& error);
  static void setErrorHandlerTarget(std::shared_ptr<void> target, ErrorAction action);
  static std::shared_ptr<void> errorHandlerTarget();
  static ErrorAction errorHandlerAction();
  static void cleanUpErrorHanding();
  static void defaultErrorHandler(const platform::Error& error);

  // ---- save actions ----
  static void saveWithBlock(CDRecordContextBlock block, CDRecordSaveCompletion completion = nullptr);
  static void saveWithBlockAndWait(const CDRecordContextBlock& block);
  static void saveUsingCurrentThreadContextWithBlock(CDRecordContextBlock block, CDRecordSaveCompletion completion);
  static void saveUsingCurrentThreadContextWithBlockAndWait(const CDRecordContextBlock& block);
  static void saveInBackgroundWithBlock(CDRecordContextBlock block, std::function<void()> completion = nullptr);
  static void saveInBackgroundUsingCurrentContextWithBlock(CDRecordContextBlock block, std::function<void()> completion,
                                                           std::function<void(const platform::Error&)> errorHandler);
};
