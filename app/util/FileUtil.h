#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"

// The application's standard folders by path type, and thin wrappers of the file manager that
// answer only success or the result (the platform's error is dropped).
class FileUtil {
 public:
  // Path types.
  static constexpr std::int32_t kLibrary = 0;
  static constexpr std::int32_t kDocuments = 1;
  static constexpr std::int32_t kBundleResources = 2;
  static constexpr std::int32_t kBundle = 3;
  static constexpr std::int32_t kTemporary = 4;
  static constexpr std::int32_t kCaches = 5;

  // The folder of a path type; nullopt for any other type.
  static std::optional<std::string> pathForPathType(std::int32_t type);
  // The type's folder joined with the file name; nullopt when the type names no folder.
  static std::optional<std::string> pathOfFile(const std::string& fileName, std::int32_t type);

  static bool fileExistsAtPath(const std::string& path);
  static bool copyFileFromPath(const std::string& source, const std::string& destination);
  static bool deleteFileAtPath(const std::string& path);
  // Creates the folder with intermediate folders.
  static bool createDirectoryAtPath(const std::string& path, const platform::Dictionary& attributes = {});
  static bool createFileAtPath(const std::string& path, const platform::Data& data,
                               const platform::Dictionary& attributes = {});
  static std::optional<platform::Data> dataFromPath(const std::string& path);
  // Names of the folder's direct entries.
  static std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path);
  // The sum of the sizes of every item below the folder, at every depth.
  static std::uint64_t sizeOfFolderPath(const std::string& path);
  static platform::Url applicationDocumentsDirectory();
  static std::string temporaryDirectory();

  // A name taken from outside (a URL, a server) reduced to one plain component that stays inside
  // its folder: the text after the last "/" or "\", with control characters removed. nullopt when
  // nothing usable is left ("", ".", "..").
  static std::optional<std::string> safeFileName(const std::string& name);
};
