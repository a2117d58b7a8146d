#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

// A folder of resources: "Info.plist" (the information dictionary), files found by name and
// type, and localized string tables "<language>.lproj/<table>.strings".
class Bundle {
 public:
  explicit Bundle(std::string path);

  // The application's bundle: the folder named by the environment variable TOLLIVANCE_BUNDLE,
  // else the source tree's resources/ folder. Never destroyed.
  static Bundle& mainBundle();
  // Points mainBundle() at another folder (tests); an empty path restores the default. Bundles
  // handed out earlier stay valid. A process reset restores the default.
  static void setMainBundlePath(const std::string& path);

  const std::string& bundlePath() const { return path_; }
  const std::string& resourcePath() const { return path_; }
  // CFBundleIdentifier, empty when absent.
  std::string bundleIdentifier() const;

  // The path of "<name>.<type>" (just "<name>" when type is empty) in the bundle folder (or its
  // subfolder `directory`), else in the preferred localization folders; nullopt when absent.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type,
                                             const std::string& directory = "") const;

  // The parsed Info.plist (an empty dictionary when it is missing or unreadable).
  const Dictionary& infoDictionary() const;
  // The information value for key, or null.
  Value objectForInfoDictionaryKey(const std::string& key) const;

  // The translation of key in table (empty = "Localizable") for the preferred localization;
  // when there is none, `value` unless it is empty, else the key itself.
  std::string localizedStringForKey(const std::string& key, const std::string& value = "",
                                    const std::string& table = "") const;
  // Localization folders present in the bundle, in the order they are searched: the user's
  // languages (LC_ALL / LC_MESSAGES / LANG / LANGUAGE), then the development region
  // (CFBundleDevelopmentRegion, else "en"), then "Base".
  std::vector<std::string> preferredLocalizations() const;

  // Parses the platform's ".strings" text ("key" = "value"; with /* */ and // comments, escapes
  // \" \\ \n \t \r \Uxxxx, unquoted words allowed) or a property-list dictionary of strings.
  // nullopt when the text is malformed.
  static std::optional<std::map<std::string, std::string>> parseStringsFile(const Data& contents);

 private:
  const std::map<std::string, std::string>& table(const std::string& localization, const std::string& name) const;

  std::string path_;
  mutable std::mutex mutex_;
  mutable std::optional<Dictionary> info_;
  mutable std::map<std::string, std::map<std::string, std::string>> tables_;
};

// The main bundle's translation of key in the default table (the platform's NSLocalizedString).
std::string localizedString(const std::string& key);

}  // namespace platform
