#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "coredata/CDRecord.h"
#include "platform/coredata/NSManagedObjectContext.h"

namespace coredata {

// The layer's process-wide state; every field is read and written under `lock`.
struct CDRecordState {
  std::recursive_mutex lock;
  std::shared_ptr<platform::NSManagedObjectModel> model;
  std::shared_ptr<platform::NSPersistentStoreCoordinator> coordinator;
  std::shared_ptr<platform::NSPersistentStore> store;
  std::shared_ptr<platform::NSManagedObjectContext> rootContext;
  std::shared_ptr<platform::NSManagedObjectContext> defaultContext;
  platform::NotificationToken iCloudSetupObserver;
  std::shared_ptr<void> errorTarget;
  CDRecord::ErrorAction errorAction;
  bool autoCreateModel = true;
  bool autoCreateCoordinator = false;
  bool deleteStoreOnMismatch = false;
  bool iCloudEnabled = false;
  // Bumped at every reset, so per-thread contexts of an earlier stack are not reused.
  std::uint64_t generation = 1;
};

CDRecordState& cdRecordState();
// The identity under which the layer itself observes notifications.
const void* cdRecordObserverTag();

}  // namespace coredata
