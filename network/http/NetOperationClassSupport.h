#pragma once

// Shared between the layer's operation sources only; not part of the library's interface.
// The class-level plumbing each operation class needs: its entry in the client's class table,
// its archive factory and its processing queue.

#include <memory>
#include <string>

#include "network/http/NetHTTPRequestOperation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/KeyedArchiver.h"

namespace nethttp {

// The class-table entry of `Operation`: its name, its acceptance test and its factory.
template <class Operation>
NetHTTPOperationClass NetOperationClassOf(std::string superclassName) {
  return {Operation::ClassName, std::move(superclassName), &Operation::canProcessRequest,
          [](const platform::URLRequest& request) -> std::shared_ptr<NetHTTPRequestOperation> {
            return Operation::create(request);
          }};
}

// Lets the keyed unarchiver make an `Operation` from an archive of the class `name`.
template <class Operation>
void NetRegisterOperationCodingClass(const std::string& name) {
  platform::registerCodingClass(name, [](platform::KeyedUnarchiver& coder) {
    return std::shared_ptr<platform::Coding>(NetURLConnectionOperation::decodeWithCoder(
        coder, [](const platform::URLRequest& request) { return Operation::create(request); }));
  });
}

// The concurrent queue `Operation` parses bodies on: made on first use and kept for the life
// of the process.
template <class Operation>
platform::DispatchQueue NetProcessingQueue(const char* label) {
  static platform::DispatchQueue* queue = nullptr;
  static platform::DispatchOnce once;
  platform::dispatchOnce(
      once, [label] { queue = new platform::DispatchQueue(label, platform::DispatchQueue::Attribute::Concurrent); });
  return *queue;
}

}  // namespace nethttp

using nethttp::NetOperationClassOf;
using nethttp::NetProcessingQueue;
using nethttp::NetRegisterOperationCodingClass;
