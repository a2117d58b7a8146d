#pragma once

// The remote configuration document: the service endpoints and the start-up messages, fetched
// at every launch and every return to the foreground and kept in Documents between launches
// as a property list. A document fetched while one is stored waits in the temporary file and
// is swapped in (the old one kept as "config.bak") at the start of the next fetch; only the
// first document of an installation is applied at once.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// Where a configuration class's document lives.
struct ConfigurationLocation {
  std::string baseUrlString;  // base URL of the request; "" = none
  std::string resourcePath;
  std::string apiVersion;
  std::string configFile;      // also the stored document's name in Documents; "" = none
  std::string configTempFile;  // a newer document waiting in Documents
};

inline constexpr char kConfigBackupFile[] = "config.bak";

class Configuration {
 public:
  // Called with YES once a fetched document was stored, NO when nothing was stored.
  using SuccessBlock = std::function<void(bool stored)>;

  explicit Configuration(std::optional<platform::Dictionary> dictionary = std::nullopt,
                         ConfigurationLocation location = {});
  virtual ~Configuration() = default;

  // The base class names no document: it has no shared instance.
  static std::shared_ptr<Configuration> sharedConfig() { return nullptr; }

  std::optional<platform::Dictionary> configDictionary() const;
  void setConfigDictionary(std::optional<platform::Dictionary> dictionary);
  // The top-level member, or null.
  platform::Value configForKey(const std::string& key) const;
  // Swaps in a waiting document, then reads the stored one (none when missing or unreadable).
  void refreshConfig();
  const ConfigurationLocation& location() const { return location_; }

  // The stored document of a location read as a dictionary; nullopt when missing, unreadable
  // or not a dictionary.
  static std::optional<platform::Dictionary> readStoredDocument(const ConfigurationLocation& location);
  // When both the document and a newer one are stored: the newer takes the document's place
  // and the old one stays as "config.bak". Otherwise (or when the swap fails) nothing changes.
  static void replaceNewConfigFile(const ConfigurationLocation& location);
  // Fetches the document. A JSON object is stored (as the document when none is stored, else
  // as the waiting one) with its null members left out, and `block` gets YES on a global
  // queue; a failed fetch, a body that is not an object, or a failed write gives NO (on the
  // main queue for fetch failures). A location without a base URL or file fetches nothing and
  // answers NO once. Returns whether no document was stored at the time of the call.
  static bool downloadConfigFileWithSuccessBlock(const ConfigurationLocation& location, SuccessBlock block);

  // The full path in Documents of a stored file.
  static std::string documentsPath(const std::string& name);
  // The value with every null inside dictionaries and arrays left out (property lists hold no
  // null), and the control characters XML cannot carry left out of its text.
  static platform::Value withoutNulls(const platform::Value& value);
  // Writes the document as an XML property list when it reads back; false (nothing written)
  // when it does not.
  static bool storeDocument(const platform::Value& document, const std::string& path, platform::Error* error);

 private:
  mutable std::mutex lock_;
  std::optional<platform::Dictionary> configDictionary_;
  ConfigurationLocation location_;
};

// This system's document: "config/vantor/tollivance/1/config.json" under the service base.
class HVConfiguration : public Configuration {
 public:
  using Configuration::Configuration;

  // Made once per process from the stored document (its dictionary null when none is stored).
  static std::shared_ptr<HVConfiguration> sharedConfig();

  static std::string configBaseUrlString();
  static std::string configResourcePath() { return "config/vantor/tollivance"; }
  static std::string apiVersion() { return "1"; }
  static std::string configFile() { return "config.json"; }
  static std::string configTempFile() { return "config_temp.json"; }
  static ConfigurationLocation classLocation();

  static void replaceNewConfigFile() { Configuration::replaceNewConfigFile(classLocation()); }
  static bool downloadConfigFileWithSuccessBlock(SuccessBlock block) {
    return Configuration::downloadConfigFileWithSuccessBlock(classLocation(), std::move(block));
  }

  // Top-level members of the document.
  platform::Value resourceEndPoint() const { return configForKey("resourceEndpoint"); }
  platform::Value contentResourceEndPoint() const { return configForKey("contentResourceEndpoint"); }
  platform::Value authorizationEndpoint() const { return configForKey("authorizationEndpoint"); }
  platform::Value revocationEndpoint() const { return configForKey("revocationEndpoint"); }
  platform::Value getAppMessages() const { return configForKey("messages"); }
};
