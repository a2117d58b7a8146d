#include "network/http/NetOperationClasses.h"

#include <map>
#include <mutex>

#include "network/http/NetHTTPClient.h"
#include "network/http/NetHTTPRequestOperation.h"
#include "network/http/NetImageRequestOperation.h"
#include "network/http/NetJSONRequestOperation.h"
#include "network/http/NetPropertyListRequestOperation.h"
#include "network/http/NetXMLRequestOperation.h"
#include "network/http/NetOperationClassSupport.h"
#include "platform/foundation/KeyedArchiver.h"

namespace {

struct ClassTable {
  std::mutex mutex;
  std::map<std::string, NetHTTPOperationClass> classes;
};

ClassTable& classTable() {
  static auto* table = [] {
    auto* t = new ClassTable;
    // The layer's own classes are always known. The connection operation makes no HTTP
    // operations, so the client can never choose it.
    t->classes["NetURLConnectionOperation"] = {"NetURLConnectionOperation", "NSOperation", nullptr, nullptr};
    auto http = NetHTTPRequestOperation::operationClass();
    t->classes[http.name] = http;
    // Every operation class of the layer is known by name from the start, whether or not a
    // program refers to it otherwise (a static library links only what is referred to).
    for (auto made : {NetJSONRequestOperation::operationClass(), NetImageRequestOperation::operationClass(),
                      NetPropertyListRequestOperation::operationClass(), NetXMLRequestOperation::operationClass()}) {
      t->classes[made.name] = made;
    }
    return t;
  }();
  return *table;
}

}  // namespace

void nethttp::NetRegisterOperationClass(NetHTTPOperationClass operationClass) {
  auto& table = classTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::string name = operationClass.name;
  table.classes[name] = std::move(operationClass);
}

std::optional<NetHTTPOperationClass> nethttp::NetOperationClassNamed(const std::string& name) {
  auto& table = classTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.classes.find(name);
  if (it == table.classes.end()) return std::nullopt;
  return it->second;
}

bool nethttp::NetOperationClassIsKindOf(const std::string& name, const std::string& ancestor) {
  auto& table = classTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::string current = name;
  // The chain is short; the bound only guards against a table with a cycle.
  for (int depth = 0; depth < 64; ++depth) {
    auto it = table.classes.find(current);
    if (it == table.classes.end()) return false;
    if (current == ancestor) return true;
    current = it->second.superclassName;
  }
  return false;
}

void nethttp::NetRegisterHTTPCodingClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    NetRegisterOperationCodingClass<NetURLConnectionOperation>("NetURLConnectionOperation");
    NetRegisterOperationCodingClass<NetHTTPRequestOperation>(NetHTTPRequestOperation::ClassName);
    NetRegisterOperationCodingClass<NetJSONRequestOperation>(NetJSONRequestOperation::ClassName);
    NetRegisterOperationCodingClass<NetImageRequestOperation>(NetImageRequestOperation::ClassName);
    NetRegisterOperationCodingClass<NetPropertyListRequestOperation>(NetPropertyListRequestOperation::ClassName);
    NetRegisterOperationCodingClass<NetXMLRequestOperation>(NetXMLRequestOperation::ClassName);
    platform::registerCodingClass("NetHTTPClient", [](platform::KeyedUnarchiver& coder) {
      return std::shared_ptr<platform::Coding>(NetHTTPClient::decodeWithCoder(coder));
    });
  });
}
