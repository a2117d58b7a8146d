#pragma once

#include <memory>
#include <string>

namespace platform {
class FileLock;
}  // namespace platform

namespace service {

// A shipped data file of the service (fixture, configuration, seed SQL): the installed copy in
// <prefix>/share/tollivance/service/ beside <prefix>/bin/tollivance-service when there is one,
// else the file of the source tree the build names.
std::string shippedFile(const std::string& name, const std::string& inSourceTree);

// Takes the data folder (made its owner's alone first) for this service alone: the lock on
// <folder>/service.lock. Throws std::runtime_error naming the folder, and the port written there
// by the service that holds it, when another one does, or when the folder cannot be had.
std::unique_ptr<platform::FileLock> lockDataFolder(const std::string& folder);
// The port the holder of a data folder's lock wrote there (the running service's, else the last
// one's); 0 when none.
int portInLock(const platform::FileLock& lock);

// Readies the data folder and answers the path of the database in it. The folder holds password
// hashes, MAC keys and what clients reported: it is made 0700 and every file in it 0600, also
// when an older version left it 0755/0644 (nothing else changes). The database is made 0600
// before SQLite opens it, so its journal and shared memory, which take its mode, are 0600 too.
// Throws std::runtime_error when that cannot be done.
std::string prepareDataFolder(const std::string& folder);

}  // namespace service
