/*
 * Holds the configuration dictionary behind a mutex and moves configuration documents between the
 * network and Documents. A fetch cleans the JSON object of nulls and control characters and stores
 * it either as the document itself or, when one already exists, as the waiting temporary file.
 * refreshConfig later swaps the waiting file in, keeping a backup, and then rereads the stored
 * document. HVConfiguration takes its location from the settings and its fixed names, and keeps
 * one shared instance per process. That instance is created lazily from the stored document and
 * dropped on a process reset.
 */
#include "app/startup/Configuration.h"

#include <utility>

#include "app/startup/AppLog.h"
#include "app/startup/AppSettings.h"
#include "app/util/FileUtil.h"
#include "network/http/NetHTTPClient.h"
#include "network/http/NetJSONRequestOperation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Url.h"

using namespace platform;

Configuration::Configuration(std::optional<Dictionary> dictionary, ConfigurationLocation location)
    : configDictionary_(std::move(dictionary)), location_(std::move(location)) {}

std::optional<Dictionary> Configuration::configDictionary() const {
  // Returns a copy made under the lock, so a caller never reads the dictionary while another
  // thread replaces it.
  std::lock_guard guard(lock_);
  return configDictionary_;
}

void Configuration::setConfigDictionary(std::optional<Dictionary> dictionary) {
  std::lock_guard guard(lock_);
  configDictionary_ = std::move(dictionary);
}

Value Configuration::configForKey(const std::string& key) const {
  std::lock_guard guard(lock_);
  if (!configDictionary_) return Value();
  return configDictionary_->get(key);
}

// The swap must come first: reading before it would load the old document and leave the waiting
// one unapplied until a later refresh.
void Configuration::refreshConfig() {
  replaceNewConfigFile(location_);
  setConfigDictionary(readStoredDocument(location_));
}

std::string Configuration::documentsPath(const std::string& name) {
  return *FileUtil::pathOfFile(name, FileUtil::kDocuments);
}

std::optional<Dictionary> Configuration::readStoredDocument(const ConfigurationLocation& location) {
  if (location.configFile.empty()) return std::nullopt;
  const std::string path = documentsPath(location.configFile);
  if (!FileManager::defaultManager().fileExistsAtPath(path)) return std::nullopt;
  Error error;
  auto document = readPropertyListFile(path, &error);
  if (!document) {
    AppLog("configuration: cannot read " + location.configFile + ": " + error.localizedDescription());
    return std::nullopt;
  }
  // A property list whose root is an array or a scalar is treated like a missing document.
  if (const Dictionary* dictionary = document->asDictionary()) return *dictionary;
  return std::nullopt;
}

void Configuration::replaceNewConfigFile(const ConfigurationLocation& location) {
  // Both names are needed; a location without a temporary file never swaps.
  if (location.configFile.empty() || location.configTempFile.empty()) return;
  auto& files = FileManager::defaultManager();
  const std::string current = documentsPath(location.configFile);
  const std::string waiting = documentsPath(location.configTempFile);
  // When either file is absent nothing moves, so a waiting file on its own is left in place.
  if (!files.fileExistsAtPath(current) || !files.fileExistsAtPath(waiting)) return;
  Error error;
  if (!files.replaceItemAtPath(current, waiting, kConfigBackupFile, kItemReplacementWithoutDeletingBackupItem, nullptr,
                               &error)) {
    AppLog("configuration: swap failed: " + error.localizedDescription());
    return;
  }
  // The waiting file is removed only if the replacement left it behind.
  if (files.fileExistsAtPath(waiting)) files.removeItemAtPath(waiting);
}

namespace {

// Text without the control characters a property list in XML cannot carry (tab, line feed and
// carriage return stay).
std::string withoutControlCharacters(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass, so UTF-8 multibyte sequences survive; only 0x00 to 0x1F other
    // than tab, LF and CR are dropped, so "a\x01b" becomes "ab".
    if (u >= 0x20 || c == '\t' || c == '\n' || c == '\r') kept += c;
  }
  return kept;
}

}  // namespace

Value Configuration::withoutNulls(const Value& value) {
  if (const Dictionary* dictionary = value.asDictionary()) {
    Dictionary kept;
    // Keys are cleaned too, so two keys that differ only in control characters can land on the
    // same key.
    for (const auto& [key, member] : *dictionary)
      if (!member.isNull()) kept.set(withoutControlCharacters(key), withoutNulls(member));
    return Value(std::move(kept));
  }
  if (const Array* array = value.asArray()) {
    Array kept;
    for (const Value& member : *array)
      if (!member.isNull()) kept.push_back(withoutNulls(member));
    return Value(std::move(kept));
  }
  if (const std::string* text = value.asString()) return Value(withoutControlCharacters(*text));
  // Numbers, booleans and other scalars pass through unchanged; a null given at the top level also
  // comes back as null.
  return value;
}

// Writes the document only when it reads back (the reader takes less nesting than the writer):
// a stored document that cannot be read would stand in for a good one.
bool Configuration::storeDocument(const Value& document, const std::string& path, Error* error) {
  auto data = PropertyListSerialization::dataWithPropertyList(document, PropertyListFormat::XML, error);
  if (!data) return false;
  // Parsing the serialized bytes again is the read-back test; the parsed result itself is
  // discarded.
  if (!PropertyListSerialization::propertyListWithData(*data, nullptr, error)) return false;
  return writePropertyListFile(document, path, PropertyListFormat::XML, true, error);
}

bool Configuration::downloadConfigFileWithSuccessBlock(const ConfigurationLocation& location, SuccessBlock block) {
  // Computed before anything else so the answer reflects the moment of the call, not what the
  // fetch writes later.
  const bool noneStored = location.configFile.empty() ||
                          !FileManager::defaultManager().fileExistsAtPath(documentsPath(location.configFile));
  auto base = location.baseUrlString.empty() ? std::nullopt : Url::URLWithString(location.baseUrlString);
  // With no base or no file name, the block is called synchronously, once, before returning.
  if (!base || location.configFile.empty()) {
    if (block) block(false);
    return noneStored;
  }
  // Joins resourcePath, apiVersion and configFile with single slashes and skips empty parts:
  // "config/vantor/tollivance", "1" and "config.json" give
  // "config/vantor/tollivance/1/config.json".
  std::string path = location.resourcePath;
  for (const std::string* part : {&location.apiVersion, &location.configFile}) {
    if (part->empty()) continue;
    if (!path.empty() && path.back() != '/') path += '/';
    path += *part;
  }

  auto client = NetHTTPClient::clientWithBaseURL(*base);
  client->setParameterEncoding(NetJSONParameterEncoding);
  URLRequest request = client->requestWithMethod("GET", path, std::nullopt);
  // Ignoring the local cache makes each fetch see the server's current document.
  request.setCachePolicy(URLRequestCachePolicy::ReloadIgnoringLocalCacheData);

  // The client stays alive through the blocks until the answer has come.
  auto success = [client, location, block](const URLRequest&, const std::shared_ptr<HTTPURLResponse>&,
                                           const Value& JSON) {
    if (!JSON.isDictionary()) {
      // Nothing to store: the stored document stays in force and the caller still hears of it.
      AppLog("configuration: the answer is not a JSON object; keeping the stored document");
      if (block) block(false);
      return;
    }
    // The null stripping runs here, while the lambda captures its arguments, on the calling
    // thread; only the write runs on a global queue.
    DispatchQueue::global().async([location, block, document = withoutNulls(JSON)] {
      auto& files = FileManager::defaultManager();
      // Chosen at write time: when a document already exists, the new one goes to the temporary
      // file and waits for the next replaceNewConfigFile; otherwise it becomes the document
      // directly.
      const std::string target =
          files.fileExistsAtPath(documentsPath(location.configFile)) ? location.configTempFile : location.configFile;
      Error error;
      // An empty temporary name means nothing is written and the block gets false.
      bool written = !target.empty() && storeDocument(document, documentsPath(target), &error);
      if (!written) AppLog("configuration: cannot store " + target + ": " + error.localizedDescription());
      if (block) block(written);
    });
  };
  auto failure = [client, block](const URLRequest&, const std::shared_ptr<HTTPURLResponse>&, const Error& error,
                                 const Value&) {
    AppLog("configuration: fetch failed: " + error.localizedDescription());
    if (block) block(false);
  };
  client->enqueueHTTPRequestOperation(
      NetJSONRequestOperation::JSONRequestOperationWithRequest(std::move(request), success, failure));
  return noneStored;
}

namespace {

std::mutex& configurationLock() {
  // Function-local statics are built on first use, so the reset hook can reach them whatever order
  // the namespace-scope initializers run in.
  static std::mutex lock;
  return lock;
}

std::shared_ptr<HVConfiguration>& configurationSlot() {
  static std::shared_ptr<HVConfiguration> slot;
  return slot;
}

// Runs during static initialization to register a hook that clears the shared instance, so the
// next sharedConfig call reads the stored document again.
const bool kConfigurationRegistered = [] {
  registerProcessReset([] {
    std::lock_guard guard(configurationLock());
    configurationSlot().reset();
  });
  return true;
}();

}  // namespace

std::shared_ptr<HVConfiguration> HVConfiguration::sharedConfig() {
  std::lock_guard guard(configurationLock());
  // Created under the lock, so concurrent first calls build only one instance.
  if (!configurationSlot()) {
    const ConfigurationLocation location = classLocation();
    configurationSlot() = std::make_shared<HVConfiguration>(readStoredDocument(location), location);
  }
  return configurationSlot();
}

std::string HVConfiguration::configBaseUrlString() { return AppSettings::configurationBaseURL(); }

ConfigurationLocation HVConfiguration::classLocation() {
  return {configBaseUrlString(), configResourcePath(), apiVersion(), configFile(), configTempFile()};
}
