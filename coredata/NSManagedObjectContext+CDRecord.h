/*
 * Declares the context helpers: the shared default and root saving contexts, child and per-thread
 * contexts, saves that can run up the parent chain, and did-save and iCloud merge observers.
 * ContextPtr is the shared pointer they all pass around. The root owns the coordinator and has to
 * be set before the default so the default can merge root saves.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coredata/CDRecord.h"
#include "platform/coredata/NSManagedObjectContext.h"

using ContextPtr = std::shared_ptr<platform::NSManagedObjectContext>;

// ---- NSManagedObjectContext(CDRecord) ----
ContextPtr CD_defaultContext();
// The private-queue context that writes to the coordinator; the default context is its child.
ContextPtr CD_rootSavingContext();
void CD_setDefaultContext(ContextPtr context);
void CD_setRootSavingContext(ContextPtr context);
// Builds root and default in one step, and does nothing if a default already exists.
void CD_initializeDefaultContextWithCoordinator(
    const std::shared_ptr<platform::NSPersistentStoreCoordinator>& coordinator);
// A private child of the default context, which gets permanent IDs before it saves.
ContextPtr CD_context();
ContextPtr CD_contextWithParent(const ContextPtr& parent);
ContextPtr CD_contextWithoutParent();
ContextPtr CD_newMainQueueContext();
ContextPtr CD_contextWithStoreCoordinator(const std::shared_ptr<platform::NSPersistentStoreCoordinator>& coordinator);
void CD_resetDefaultContext();
void CD_cleanUp();
void CD_setWorkingName(const ContextPtr& context, const std::string& name);
std::string CD_workingName(const ContextPtr& context);
std::string CD_description(const ContextPtr& context);
std::string CD_parentChain(const ContextPtr& context);
// Registers a will-save observer that replaces temporary IDs of inserted objects before each save.
void CD_obtainPermanentIDsBeforeSaving(const ContextPtr& context);
void CD_contextWillSave(const ContextPtr& context);
// Merges a did-save notification of the root saving context into the default context, on
// the main thread.
void rootContextChanged(const platform::Notification& notification);

// ---- NSManagedObjectContext(CDThreading) ----
ContextPtr CD_contextForCurrentThread();
void CD_resetContextForCurrentThread();

// ---- NSManagedObjectContext(CDSaves) ----
void CD_saveWithOptions(const ContextPtr& context, unsigned options, CDRecordSaveCompletion completion);
void CD_saveOnlySelfWithCompletion(const ContextPtr& context, CDRecordSaveCompletion completion);
void CD_saveOnlySelfAndWait(const ContextPtr& context);
void CD_saveToPersistentStoreWithCompletion(const ContextPtr& context, CDRecordSaveCompletion completion);
void CD_saveToPersistentStoreAndWait(const ContextPtr& context);
void CD_save(const ContextPtr& context);
void CD_saveWithErrorCallback(const ContextPtr& context, std::function<void(const platform::Error&)> callback);
void CD_saveInBackgroundCompletion(const ContextPtr& context, std::function<void()> completion);
// handler gets only failures that carry an error, and completion gets only success.
void CD_saveInBackgroundErrorHandler(const ContextPtr& context, std::function<void(const platform::Error&)> handler,
                                     std::function<void()> completion = nullptr);
void CD_saveNestedContexts(const ContextPtr& context);
void CD_saveNestedContextsErrorHandler(const ContextPtr& context, std::function<void(const platform::Error&)> handler,
                                       std::function<void()> completion = nullptr);

// ---- NSManagedObjectContext(CDObserving) ----
void CD_observeContext(const ContextPtr& context, const ContextPtr& other);
void CD_observeContextOnMainThread(const ContextPtr& context, const ContextPtr& other);
void CD_stopObservingContext(const ContextPtr& context, const ContextPtr& other);
void CD_mergeChangesFromNotification(const ContextPtr& context, const platform::Notification& notification);
void CD_mergeChangesOnMainThread(const ContextPtr& context, const platform::Notification& notification);
// Does nothing unless iCloud is enabled.
void CD_observeiCloudChangesInCoordinator(const ContextPtr& context,
                                          const std::shared_ptr<platform::NSPersistentStoreCoordinator>& coordinator);
void CD_stopObservingiCloudChangesInCoordinator(
    const ContextPtr& context, const std::shared_ptr<platform::NSPersistentStoreCoordinator>& coordinator);
void CD_mergeChangesFromiCloud(const ContextPtr& context, const platform::Notification& notification);
