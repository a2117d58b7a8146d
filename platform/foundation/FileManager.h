#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform {

// File error codes (domain NSCocoaErrorDomain); the POSIX cause sits under NSUnderlyingError
// (domain NSPOSIXErrorDomain, code errno) and the path under NSFilePath.
inline constexpr long long kFileNoSuchFileError = 4;
inline constexpr long long kFileReadUnknownError = 256;
inline constexpr long long kFileReadNoPermissionError = 257;
inline constexpr long long kFileReadNoSuchFileError = 260;
inline constexpr long long kFileWriteUnknownError = 512;
inline constexpr long long kFileWriteNoPermissionError = 513;
inline constexpr long long kFileWriteFileExistsError = 516;
inline constexpr long long kFileWriteOutOfSpaceError = 640;
inline constexpr const char* kFilePathErrorKey = "NSFilePath";

// Attribute keys understood by setAttributes / createFileAtPath / createDirectoryAtPath.
inline constexpr const char* kFileModificationDate = "NSFileModificationDate";  // Date
inline constexpr const char* kFilePosixPermissions = "NSFilePosixPermissions";  // number, e.g. 0644

// File types as the platform names them.
inline constexpr const char* kFileTypeRegular = "NSFileTypeRegular";
inline constexpr const char* kFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr const char* kFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr const char* kFileTypeUnknown = "NSFileTypeUnknown";

struct FileAttributes {
  std::string type;                 // one of kFileType*
  std::uint64_t size = 0;           // bytes of content
  std::uint64_t allocatedSize = 0;  // bytes the file takes on disk
  Date modificationDate;
  Date creationDate;  // birth time where the file system reports it, else the status-change time
  int posixPermissions = 0;
  bool isDirectory() const { return type == kFileTypeDirectory; }
  bool isRegularFile() const { return type == kFileTypeRegular; }
  bool isSymbolicLink() const { return type == kFileTypeSymbolicLink; }
};

// One entry of a recursive enumeration.
struct DirectoryEntry {
  std::string path;           // full path
  std::string relativePath;   // below the enumerated folder, "a/b.txt"
  std::string name;           // last component
  FileAttributes attributes;  // of the entry itself (links are not followed)
  bool isHidden = false;      // the name starts with "."
  int level = 1;              // 1 for direct entries of the folder
};

enum DirectoryEnumerationOptions : unsigned {
  kDirectoryEnumerationSkipsSubdirectoryDescendants = 1u << 0,
  kDirectoryEnumerationSkipsHiddenFiles = 1u << 2,
};

// Depth-first, pre-order walk (a folder comes before its contents); names within one folder
// are visited in byte order. Symbolic links to folders are listed, not entered.
class DirectoryEnumerator {
 public:
  DirectoryEnumerator(std::string root, unsigned options);
  std::optional<DirectoryEntry> nextObject();
  // Do not descend into the folder last returned.
  void skipDescendants();
  // Every remaining entry.
  std::vector<DirectoryEntry> allObjects();

 private:
  struct Level {
    std::string dir;       // full path of the folder
    std::string relative;  // its relative path ("" for the root)
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  unsigned options_;
  std::vector<Level> stack_;
  std::optional<DirectoryEntry> pendingDescend_;
};

enum ItemReplacementOptions : unsigned {
  kItemReplacementUsingNewMetadataOnly = 1u << 0,
  kItemReplacementWithoutDeletingBackupItem = 1u << 1,
};

class FileManager {
 public:
  FileManager() = default;
  // The process-wide manager; every instance is stateless and thread-safe.
  static FileManager& defaultManager();

  // Follows a final symbolic link, like the platform.
  bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;

  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error = nullptr);
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, const Dictionary& attributes,
                             Error* error);
  // Writes the contents atomically, replacing an existing file; false on failure.
  bool createFileAtPath(const std::string& path, const Data& contents, const Dictionary& attributes = {});
  std::optional<Data> contentsAtPath(const std::string& path) const;

  // Fails (kFileWriteFileExistsError) when the destination exists; folders are copied recursively.
  bool copyItemAtPath(const std::string& source, const std::string& destination, Error* error = nullptr);
  // Fails when the destination exists; works across file systems.
  bool moveItemAtPath(const std::string& source, const std::string& destination, Error* error = nullptr);
  // Removes a file or a whole folder; a missing item is an error (kFileNoSuchFileError).
  bool removeItemAtPath(const std::string& path, Error* error = nullptr);
  // Puts `replacement` in the place of `original`. The original is kept under `backupItemName`
  // (in the same folder) while the swap happens and, with
  // kItemReplacementWithoutDeletingBackupItem, afterwards too; without a backup name a private
  // one is used and removed. On failure nothing changes. `resultingPath` receives the final path.
  bool replaceItemAtPath(const std::string& original, const std::string& replacement,
                         const std::string& backupItemName = "", unsigned options = 0,
                         std::string* resultingPath = nullptr, Error* error = nullptr);

  // Names of the direct entries (hidden ones included), in byte order; nullopt and an error
  // when the folder cannot be read.
  std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                    Error* error = nullptr) const;
  // nullptr when `path` is not a readable folder.
  std::unique_ptr<DirectoryEnumerator> enumeratorAtPath(const std::string& path, unsigned options = 0) const;

  std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path, Error* error = nullptr) const;
  // Supports kFileModificationDate and kFilePosixPermissions.
  bool setAttributes(const Dictionary& attributes, const std::string& path, Error* error = nullptr);
  // The sum of the size attribute of every item below the folder, at every depth, folders and
  // hidden items included (items whose attributes cannot be read count 0).
  std::uint64_t sizeOfFolderAtPath(const std::string& path) const;

  // Reads a whole file.
  std::optional<Data> readDataFromFile(const std::string& path, Error* error = nullptr) const;
  // atomically: written to a temporary file in the same folder, then renamed over `path`, so a
  // reader sees the old or the new contents, never a mix.
  bool writeDataToFile(const Data& data, const std::string& path, bool atomically = true, Error* error = nullptr);
  // When `name` is the name of a temporary file that an atomic write of `path` uses beside it,
  // the id of the process that wrote it (a write cut short leaves the file behind).
  static std::optional<long> atomicWriteProcess(const std::string& path, const std::string& name);
};

}  // namespace platform
