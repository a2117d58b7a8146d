/*
 * Keeps the shared default and root saving contexts, hands out child and per-thread contexts,
 * saves them up the parent chain, and wires the notifications that carry changes between contexts.
 * The shared state from coredata::cdRecordState() is read and written under its lock. The
 * private-queue root saving context holds the store coordinator, and the main-queue default
 * context is its child, so the root has to be set before the default. Nearly every save goes
 * through CD_saveWithOptions, which saves on the context's own queue and can repeat the save on
 * each parent up to the root; completions passed to it run on the main queue.
 */
#include "coredata/NSManagedObjectContext+CDRecord.h"

#include <cstdio>

#include "coredata/CDRecordState.h"
#include "coredata/NSPersistentStoreCoordinator+CDRecord.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/NotificationExecutors.h"
#include "platform/dispatch/Thread.h"

using namespace platform;

namespace {

// Formats a pointer with %p for log text; the 32-byte buffer holds any 64-bit pointer text.
std::string address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// The context cached for one background thread, together with the state generation it was made
// under; a different generation in the shared state makes it stale.
struct ThreadContext {
  std::uint64_t generation = 0;
  ContextPtr context;
};
thread_local ThreadContext tlsContext;

}  // namespace

// ---- contexts ----

ContextPtr CD_defaultContext() {
  auto& s = coredata::cdRecordState();
  // The lock is held only while the shared pointer is copied, so callers get their own reference.
  std::lock_guard lock(s.lock);
  return s.defaultContext;
}

ContextPtr CD_rootSavingContext() {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  return s.rootContext;
}

void CD_setRootSavingContext(ContextPtr context) {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  // Observers on the old root are keyed by its raw pointer, which also covers the will-save
  // observer from CD_obtainPermanentIDsBeforeSaving, so they are removed before the pointer is
  // replaced.
  if (s.rootContext) NotificationCenter::defaultCenter().removeObserver(s.rootContext.get());
  s.rootContext = std::move(context);
  // Passing nullptr only clears the root, which is how CD_cleanUp tears it down.
  if (!s.rootContext) return;
  CD_obtainPermanentIDsBeforeSaving(s.rootContext);
  s.rootContext->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
  CD_setWorkingName(s.rootContext, "BACKGROUND SAVING (ROOT)");
}

void CD_setDefaultContext(ContextPtr context) {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  auto& center = NotificationCenter::defaultCenter();
  // Unregisters the old default and any pending iCloud-setup observer, then removes the root
  // did-save observer by tag and name, so a context set again does not end up with two observers.
  if (s.defaultContext) center.removeObserver(s.defaultContext.get());
  if (s.iCloudSetupObserver) {
    center.removeObserver(s.iCloudSetupObserver);
    s.iCloudSetupObserver = {};
  }
  if (s.iCloudEnabled && s.defaultContext) CD_stopObservingiCloudChangesInCoordinator(s.defaultContext, s.coordinator);
  center.removeObserver(coredata::cdRecordObserverTag(), kManagedObjectContextDidSaveNotification);
  s.defaultContext = std::move(context);
  if (!s.defaultContext) return;
  CD_setWorkingName(s.defaultContext, "DEFAULT");
  // rootContextChanged is registered only when a root already exists, so a default set before its
  // root gets no merges of root saves.
  if (s.rootContext)
    center.addObserver(coredata::cdRecordObserverTag(), rootContextChanged, kManagedObjectContextDidSaveNotification,
                       Value(std::static_pointer_cast<Object>(s.rootContext)));
  CD_obtainPermanentIDsBeforeSaving(s.defaultContext);
  if (s.iCloudEnabled) {
    CD_observeiCloudChangesInCoordinator(s.defaultContext, s.coordinator);
  } else {
    // The lambda holds a weak reference to the coordinator present now, so it does not keep the
    // coordinator alive. Once setup completes, it reads the current default context at that later
    // time.
    std::weak_ptr<NSPersistentStoreCoordinator> coordinatorAtSetUp = s.coordinator;
    s.iCloudSetupObserver =
        center.addObserverForName(kCDRecordPSCDidCompleteiCloudSetupNotification, Value(),
                                  executorFor(DispatchQueue::main()), [coordinatorAtSetUp](const Notification&) {
                                    if (auto context = CD_defaultContext())
                                      CD_observeiCloudChangesInCoordinator(context, coordinatorAtSetUp.lock());
                                  });
  }
}

void CD_initializeDefaultContextWithCoordinator(const std::shared_ptr<NSPersistentStoreCoordinator>& coordinator) {
  auto& s = coredata::cdRecordState();
  std::lock_guard lock(s.lock);
  // Does nothing if a default context already exists, so calling it again keeps the first stack.
  if (s.defaultContext) return;
  // The root is made first so that CD_setDefaultContext can attach the root did-save merge, and
  // the parent link is set last.
  CD_setRootSavingContext(CD_contextWithStoreCoordinator(coordinator));
  auto context = CD_newMainQueueContext();
  CD_setDefaultContext(context);
  context->setParentContext(CD_rootSavingContext());
}

ContextPtr CD_contextWithStoreCoordinator(const std::shared_ptr<NSPersistentStoreCoordinator>& coordinator) {
  // A null coordinator gives a null context rather than a context with no store.
  if (!coordinator) return nullptr;
  auto context = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  // The coordinator is set on the private context's own queue, and the call waits, so the context
  // is ready when it is returned.
  context->performBlockAndWait([&] { context->setPersistentStoreCoordinator(coordinator); });
  return context;
}

ContextPtr CD_context() { return CD_contextWithParent(CD_defaultContext()); }

// Every context made here saves through its parent and gets permanent IDs for new objects before
// each save.
ContextPtr CD_contextWithParent(const ContextPtr& parent) {
  auto context = CD_contextWithoutParent();
  context->setParentContext(parent);
  CD_obtainPermanentIDsBeforeSaving(context);
  return context;
}

ContextPtr CD_contextWithoutParent() {
  return NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
}

ContextPtr CD_newMainQueueContext() {
  return NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
}

// The reset is queued on the main queue because the default context is a main-queue context; the
// call returns before the reset runs.
void CD_resetDefaultContext() {
  DispatchQueue::main().async([] {
    if (auto context = CD_defaultContext()) context->reset();
  });
}

// The default is cleared before the root so that its root did-save observer is gone first.
void CD_cleanUp() {
  CD_setDefaultContext(nullptr);
  CD_setRootSavingContext(nullptr);
}

void CD_setWorkingName(const ContextPtr& context, const std::string& name) {
  if (context) context->setUserInfoValue(kCDRecordContextWorkingNameKey, Value(name));
}

std::string CD_workingName(const ContextPtr& context) {
  Value name = context ? context->userInfoValue(kCDRecordContextWorkingNameKey) : Value();
  // Gives "UNNAMED" for a null context, a missing name, or a name that is not a string.
  return name.isString() ? *name.asString() : "UNNAMED";
}

// context must be non-null; its class name is read with no check.
std::string CD_description(const ContextPtr& context) {
  return "<" + context->className() + " (" + address(context.get()) + "): *** " + CD_workingName(context) +
         " ***> on " + (Thread::isMainThread() ? "*** MAIN THREAD ***" : "*** BACKGROUND THREAD ***");
}

// Walks parentContext up to the top, one line per context, and marks the starting one with (*).
// For example, a child of the default gives three lines: the child (*), DEFAULT, and BACKGROUND
// SAVING (ROOT).
std::string CD_parentChain(const ContextPtr& context) {
  std::string text = "\n";
  for (auto c = context; c; c = c->parentContext())
    text += "- " + CD_workingName(c) + " (" + address(c.get()) + ") " + (c == context ? "(*)" : "") + "\n";
  return text;
}

void CD_obtainPermanentIDsBeforeSaving(const ContextPtr& context) {
  if (!context) return;
  // The observer holds only a weak reference so the notification center does not keep the context
  // alive; the observer tag is the raw pointer, which is how the setters remove it later.
  std::weak_ptr<NSManagedObjectContext> weak = context;
  NotificationCenter::defaultCenter().addObserver(
      context.get(),
      [weak](const Notification&) {
        if (auto c = weak.lock()) CD_contextWillSave(c);
      },
      kManagedObjectContextWillSaveNotification, Value(std::static_pointer_cast<Object>(context)));
}

void CD_contextWillSave(const ContextPtr& context) {
  auto inserted = context->insertedObjects();
  // With no inserted objects there are no temporary IDs to replace, so nothing is asked of the
  // context.
  if (inserted.empty()) return;
  Error error;
  if (!context->obtainPermanentIDsForObjects(inserted, &error)) CDRecord::handleErrors(error);
}

void rootContextChanged(const Notification& notification) {
  // The notification is copied into the block because the merge runs later on the main thread,
  // where the default context lives.
  runOnMain([notification] {
    if (auto context = CD_defaultContext()) context->mergeChangesFromContextDidSaveNotification(notification);
  });
}

// ---- threading ----

ContextPtr CD_contextForCurrentThread() {
  // The main thread always shares the default context instead of a cached child.
  if (Thread::isMainThread()) return CD_defaultContext();
  std::uint64_t generation;
  {
    auto& s = coredata::cdRecordState();
    std::lock_guard lock(s.lock);
    generation = s.generation;
  }
  // A new child of the default is made the first time a thread asks or after the shared generation
  // changes. For example, cached generation 3 against state generation 4 gives a fresh context;
  // matching generations reuse the cached one.
  if (tlsContext.generation != generation || !tlsContext.context) {
    tlsContext.context = CD_contextWithParent(CD_defaultContext());
    tlsContext.generation = generation;
  }
  return tlsContext.context;
}

void CD_resetContextForCurrentThread() { CD_contextForCurrentThread()->reset(); }

// ---- saving ----

void CD_saveWithOptions(const ContextPtr& context, unsigned options, CDRecordSaveCompletion completion) {
  if (!context) return;
  // Every outcome is posted to the main queue, so callers never get the completion on the saving
  // queue.
  auto finish = [completion](bool ok, std::optional<Error> error) {
    if (completion) DispatchQueue::main().async([completion, ok, error] { completion(ok, error); });
  };
  if (!context->hasChanges()) {
    // Nothing to save is reported as false with no error, so handlers that act only on an error
    // stay silent.
    finish(false, std::nullopt);
    return;
  }
  auto block = [context, options, completion, finish] {
    Error error;
    bool ok = false;
    bool failed = false;
    // A thrown exception and a false return are both failures. Only the false return carries an
    // Error to the completion.
    try {
      ok = context->save(&error);
      failed = !ok;
    } catch (const std::exception&) {
      // A platform exception is a failure without an error.
      CDRecord::handleErrors(std::nullopt);
      finish(false, std::nullopt);
      return;
    }
    if (failed) {
      CDRecord::handleErrors(error);
      finish(false, error);
      return;
    }
    auto parent = context->parentContext();
    // Saving the default context always continues into its parent, the root, so default changes
    // reach the store. Any other context continues only with CDRecordSaveParentContexts. The same
    // options and completion go to the parent call, so the completion fires once, for the last
    // context reached; a parent with no changes ends the chain with false.
    if (parent && (context == CD_defaultContext() || (options & CDRecordSaveParentContexts))) {
      CD_saveWithOptions(parent, options, completion);
      return;
    }
    finish(true, std::nullopt);
  };
  // With CDRecordSaveSynchronously each level waits on its context's queue, so the whole chain has
  // been saved when the outer call returns.
  if (options & CDRecordSaveSynchronously) context->performBlockAndWait(block);
  else context->performBlock(block);
}

void CD_saveOnlySelfWithCompletion(const ContextPtr& c, CDRecordSaveCompletion completion) {
  CD_saveWithOptions(c, 0, std::move(completion));
}
void CD_saveOnlySelfAndWait(const ContextPtr& c) { CD_saveWithOptions(c, CDRecordSaveSynchronously, nullptr); }
void CD_saveToPersistentStoreWithCompletion(const ContextPtr& c, CDRecordSaveCompletion completion) {
  CD_saveWithOptions(c, CDRecordSaveParentContexts, std::move(completion));
}
void CD_saveToPersistentStoreAndWait(const ContextPtr& c) {
  CD_saveWithOptions(c, CDRecordSaveParentContexts | CDRecordSaveSynchronously, nullptr);
}
void CD_save(const ContextPtr& c) { CD_saveToPersistentStoreAndWait(c); }

void CD_saveWithErrorCallback(const ContextPtr& c, std::function<void(const Error&)> callback) {
  CD_saveWithOptions(c, CDRecordSaveParentContexts | CDRecordSaveSynchronously,
                     [callback](bool, const std::optional<Error>& error) {
                       if (error && callback) callback(*error);
                     });
}

void CD_saveInBackgroundCompletion(const ContextPtr& c, std::function<void()> completion) {
  CD_saveWithOptions(c, 0, [completion](bool ok, const std::optional<Error>&) {
    if (ok && completion) completion();
  });
}

namespace {
// Success calls only completion. A failure with an error calls only handler. A failure with no
// error, such as no changes or an exception, calls neither.
CDRecordSaveCompletion splitCompletion(std::function<void(const Error&)> handler, std::function<void()> completion) {
  return [handler, completion](bool ok, const std::optional<Error>& error) {
    if (ok) {
      if (completion) completion();
    } else if (error && handler) {
      handler(*error);
    }
  };
}
}  // namespace

void CD_saveInBackgroundErrorHandler(const ContextPtr& c, std::function<void(const Error&)> handler,
                                     std::function<void()> completion) {
  CD_saveWithOptions(c, 0, splitCompletion(std::move(handler), std::move(completion)));
}

void CD_saveNestedContexts(const ContextPtr& c) { CD_saveWithOptions(c, CDRecordSaveParentContexts, nullptr); }

void CD_saveNestedContextsErrorHandler(const ContextPtr& c, std::function<void(const Error&)> handler,
                                       std::function<void()> completion) {
  CD_saveWithOptions(c, CDRecordSaveParentContexts, splitCompletion(std::move(handler), std::move(completion)));
}

// ---- save actions ----

void CDRecord::saveWithBlock(CDRecordContextBlock block, CDRecordSaveCompletion completion) {
  // Each call makes a new private child of the root, runs the block on that child's queue, and
  // then saves up to the store.
  auto local = CD_contextWithParent(CD_rootSavingContext());
  local->performBlock([local, block, completion] {
    if (block) block(local);
    CD_saveWithOptions(local, CDRecordSaveParentContexts, completion);
  });
}

void CDRecord::saveWithBlockAndWait(const CDRecordContextBlock& block) {
  auto local = CD_contextWithParent(CD_rootSavingContext());
  // Captures by reference because performBlockAndWait returns only after the block has run.
  local->performBlockAndWait([&] {
    if (block) block(local);
    CD_saveWithOptions(local, CDRecordSaveParentContexts | CDRecordSaveSynchronously, nullptr);
  });
}

void CDRecord::saveUsingCurrentThreadContextWithBlock(CDRecordContextBlock block, CDRecordSaveCompletion completion) {
  // Reuses the thread's cached context, which is the default on the main thread, so changes made
  // there earlier are saved too.
  auto local = CD_contextForCurrentThread();
  local->performBlock([local, block, completion] {
    if (block) block(local);
    CD_saveWithOptions(local, CDRecordSaveParentContexts, completion);
  });
}

void CDRecord::saveUsingCurrentThreadContextWithBlockAndWait(const CDRecordContextBlock& block) {
  auto local = CD_contextForCurrentThread();
  local->performBlockAndWait([&] {
    if (block) block(local);
    CD_saveWithOptions(local, CDRecordSaveParentContexts | CDRecordSaveSynchronously, nullptr);
  });
}

void CDRecord::saveInBackgroundWithBlock(CDRecordContextBlock block, std::function<void()> completion) {
  // The completion runs on the child's queue once the synchronous save is done, whatever its
  // outcome, and not on the main queue.
  auto local = CD_contextWithParent(CD_defaultContext());
  local->performBlock([local, block, completion] {
    if (block) block(local);
    CD_saveToPersistentStoreAndWait(local);
    if (completion) completion();
  });
}

void CDRecord::saveInBackgroundUsingCurrentContextWithBlock(CDRecordContextBlock block,
                                                            std::function<void()> completion,
                                                            std::function<void(const Error&)> errorHandler) {
  auto local = CD_contextForCurrentThread();
  local->performBlock([local, block, completion, errorHandler] {
    if (block) block(local);
    CD_saveWithOptions(local, CDRecordSaveParentContexts, splitCompletion(errorHandler, completion));
  });
}

// ---- observing ----

void CD_observeContext(const ContextPtr& context, const ContextPtr& other) {
  // Merges every did-save of other into context; the registration is keyed by context's pointer
  // and other, the same pair CD_stopObservingContext removes.
  std::weak_ptr<NSManagedObjectContext> weak = context;
  NotificationCenter::defaultCenter().addObserver(
      context.get(),
      [weak](const Notification& n) {
        if (auto c = weak.lock()) CD_mergeChangesFromNotification(c, n);
      },
      kManagedObjectContextDidSaveNotification, Value(std::static_pointer_cast<Object>(other)));
}

void CD_observeContextOnMainThread(const ContextPtr& context, const ContextPtr& other) {
  std::weak_ptr<NSManagedObjectContext> weak = context;
  NotificationCenter::defaultCenter().addObserver(
      context.get(),
      [weak](const Notification& n) {
        if (auto c = weak.lock()) CD_mergeChangesOnMainThread(c, n);
      },
      kManagedObjectContextDidSaveNotification, Value(std::static_pointer_cast<Object>(other)));
}

void CD_stopObservingContext(const ContextPtr& context, const ContextPtr& other) {
  NotificationCenter::defaultCenter().removeObserver(context.get(), kManagedObjectContextDidSaveNotification,
                                                     Value(std::static_pointer_cast<Object>(other)));
}

void CD_mergeChangesFromNotification(const ContextPtr& context, const Notification& notification) {
  context->mergeChangesFromContextDidSaveNotification(notification);
}

void CD_mergeChangesOnMainThread(const ContextPtr& context, const Notification& notification) {
  // Already on the main thread the merge runs directly; otherwise it is handed to the main thread
  // with the context and notification copied.
  if (Thread::isMainThread()) context->mergeChangesFromContextDidSaveNotification(notification);
  else
    performOnMainThread([context, notification] { context->mergeChangesFromContextDidSaveNotification(notification); },
                        true);
}

void CD_observeiCloudChangesInCoordinator(const ContextPtr& context,
                                          const std::shared_ptr<NSPersistentStoreCoordinator>& coordinator) {
  // Does nothing unless iCloud is enabled and both pointers are set; the stop call checks the
  // same, so the two stay paired.
  if (!context || !coordinator || !CDRecord::isICloudEnabled()) return;
  std::weak_ptr<NSManagedObjectContext> weak = context;
  NotificationCenter::defaultCenter().addObserver(
      context.get(),
      [weak](const Notification& n) {
        if (auto c = weak.lock()) CD_mergeChangesFromiCloud(c, n);
      },
      kPersistentStoreDidImportUbiquitousContentChangesNotification,
      Value(std::static_pointer_cast<Object>(coordinator)));
}

void CD_stopObservingiCloudChangesInCoordinator(const ContextPtr& context,
                                                const std::shared_ptr<NSPersistentStoreCoordinator>& coordinator) {
  if (!context || !coordinator || !CDRecord::isICloudEnabled()) return;
  NotificationCenter::defaultCenter().removeObserver(context.get(),
                                                     kPersistentStoreDidImportUbiquitousContentChangesNotification,
                                                     Value(std::static_pointer_cast<Object>(coordinator)));
}

void CD_mergeChangesFromiCloud(const ContextPtr& context, const Notification& notification) {
  // The merge runs on the context's own queue. Observers of
  // kCDRecordDidMergeChangesFromiCloudNotification are told afterward, with the context as the
  // object and the import's user info passed on.
  context->performBlock([context, notification] {
    context->mergeChangesFromContextDidSaveNotification(notification);
    NotificationCenter::defaultCenter().post(kCDRecordDidMergeChangesFromiCloudNotification,
                                             Value(std::static_pointer_cast<Object>(context)), notification.userInfo);
  });
}
