#pragma once

// Files that are their owner's alone. What the app and the service keep (password hashes, tokens,
// pay data, what users read) is no other local user's business: their folders are 0700 and their
// files 0600.

#include <optional>
#include <string>

namespace platform {

// Creates the folder (mode 0700; missing parents as the umask says) when it is missing; when it is
// still open to others (a tree an older version left 0755/0644), takes the group's and others'
// permissions off it and off everything below it, with nothing else changed. A folder already
// closed is not walked. Symbolic links below it are neither followed nor changed. A shared
// (sticky) folder or another user's is refused. nullopt when done, else what could not be done.
std::optional<std::string> makeOwnerOnly(const std::string& folder);

// From now on, whatever this process creates is its owner's alone (umask 077): SQLite's journals,
// caches, property lists and downloads included.
void createOwnerOnlyFromNowOn();

}  // namespace platform
