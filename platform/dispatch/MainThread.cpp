/*
 * Runs blocks on the main thread, directly when already there and through the main dispatch queue
 * otherwise, and checks the main-thread contract.
 */
#include "platform/dispatch/MainThread.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Thread.h"

namespace platform {

void runOnMain(std::function<void()> block) {
  if (Thread::isMainThread()) block();
  else DispatchQueue::main().async(std::move(block));
}

void runOnMainAndWait(const std::function<void()>& block) {
  if (Thread::isMainThread()) block();
  else DispatchQueue::main().sync(block);
}

void expectMainThread(const char* file, int line, const char* function) {
  // Before any main thread object exists, the contract holds on any thread.
  if (mainThreadObject() && !callerIsMainThread()) contractViolated("called on the main thread", file, line, function);
}

}  // namespace platform
