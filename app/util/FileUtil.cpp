/*
 * Maps the numeric path types to sandbox and bundle folders. Each file operation is forwarded to
 * the default file manager, and its answer is returned unchanged. Paths are built as plain strings
 * by joinPath, and safeFileName is a pure string filter that touches no file.
 */
#include "app/util/FileUtil.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"

using platform::FileManager;

namespace {

// Joins with one "/" between the parts when either side already has one: ("a/", "/b") and ("a",
// "b") both give "a/b". An empty part returns the other part unchanged. Only one slash is dropped,
// so "a/" with "//b" still gives "a//b".
std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  if (folder.back() == '/') return folder + (name.front() == '/' ? name.substr(1) : name);
  return folder + (name.front() == '/' ? name : "/" + name);
}

}  // namespace

std::optional<std::string> FileUtil::pathForPathType(std::int32_t type) {
  switch (type) {
    case kLibrary: return platform::Sandbox::library();
    case kDocuments: return platform::Sandbox::documents();
    case kBundleResources: return platform::Bundle::mainBundle().resourcePath();
    case kBundle: return platform::Bundle::mainBundle().bundlePath();
    case kTemporary: return temporaryDirectory();
    case kCaches: return platform::Sandbox::caches();
    // Unknown types give nullopt, which pathOfFile passes on instead of joining.
    default: return std::nullopt;
  }
}

std::optional<std::string> FileUtil::pathOfFile(const std::string& fileName, std::int32_t type) {
  auto folder = pathForPathType(type);
  if (!folder) return std::nullopt;
  return joinPath(*folder, fileName);
}

bool FileUtil::fileExistsAtPath(const std::string& path) {
  return FileManager::defaultManager().fileExistsAtPath(path);
}

bool FileUtil::copyFileFromPath(const std::string& source, const std::string& destination) {
  return FileManager::defaultManager().copyItemAtPath(source, destination);
}

bool FileUtil::deleteFileAtPath(const std::string& path) {
  return FileManager::defaultManager().removeItemAtPath(path);
}

bool FileUtil::createDirectoryAtPath(const std::string& path, const platform::Dictionary& attributes) {
  // true asks the manager to make missing intermediate folders. The error out-parameter is null,
  // so only the boolean reaches the caller.
  return FileManager::defaultManager().createDirectoryAtPath(path, true, attributes, nullptr);
}

bool FileUtil::createFileAtPath(const std::string& path, const platform::Data& data,
                                const platform::Dictionary& attributes) {
  return FileManager::defaultManager().createFileAtPath(path, data, attributes);
}

std::optional<platform::Data> FileUtil::dataFromPath(const std::string& path) {
  return FileManager::defaultManager().contentsAtPath(path);
}

std::optional<std::vector<std::string>> FileUtil::contentsOfDirectoryAtPath(const std::string& path) {
  return FileManager::defaultManager().contentsOfDirectoryAtPath(path);
}

std::uint64_t FileUtil::sizeOfFolderPath(const std::string& path) {
  return FileManager::defaultManager().sizeOfFolderAtPath(path);
}

platform::Url FileUtil::applicationDocumentsDirectory() {
  return platform::Url::fileURLWithPath(platform::Sandbox::documents(), true);
}

std::string FileUtil::temporaryDirectory() { return platform::Sandbox::tmp(); }

std::optional<std::string> FileUtil::safeFileName(const std::string& name) {
  // Both separators count, so "dir/x.txt" and "dir\x.txt" both reduce to "x.txt".
  std::size_t cut = name.find_last_of("/\\");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  std::string clean;
  clean.reserve(last.size());
  for (unsigned char c : last) {
    if (c < 0x20 || c == 0x7f) continue;
    clean.push_back(static_cast<char>(c));
  }
  // The dot checks run after control characters are removed, so ".." with an embedded control
  // character is still refused.
  if (clean.empty() || clean == "." || clean == "..") return std::nullopt;
  return clean;
}
