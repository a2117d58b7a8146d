/*
 * Holds the people-and-pets JSON schema shared by the Core Data tests, plus two helpers that turn
 * JSON text into a model or into a file on disk. Tests that need a changed schema copy
 * kPeopleModel, edit the text, and then pass it to model(). model() parses the text with
 * JSONSerialization and hands the parsed value to NSManagedObjectModel::modelWithJSON.
 */
#pragma once

#include <cstring>
#include <string>

#include "platform/coredata/NSManagedObjectModel.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/JSONSerialization.h"

namespace coredata_test {

// People with pets: attributes of every kind and a to-many relationship with its inverse.
inline const char* kPeopleModel = R"({"entities": [
  {"name": "Person", "userInfo": {"relatedByAttribute": "personID"},
   "attributes": [
     {"name": "personID", "type": "integer64"},
     {"name": "name", "type": "string"},
     {"name": "age", "type": "integer32", "default": 0},
     {"name": "height", "type": "double"},
     {"name": "salary", "type": "decimal"},
     {"name": "born", "type": "date"},
     {"name": "active", "type": "boolean", "default": true}],
   "relationships": [{"name": "pets", "destination": "Pet", "inverse": "owner", "toMany": true,
                      "deleteRule": "cascade"}]},
  {"name": "Pet",
   "attributes": [{"name": "petID", "type": "integer64"}, {"name": "name", "type": "string"}],
   "relationships": [{"name": "owner", "destination": "Person", "inverse": "pets"}]}]})";

inline std::shared_ptr<platform::NSManagedObjectModel> model(const char* json) {
  // The length comes from strlen, so the bytes end at the first NUL and leave out the terminator.
  // Callers must pass JSON that parses, because the parsed value is dereferenced without a check.
  auto value = platform::JSONSerialization::JSONObjectWithData(platform::Data(json, json + std::strlen(json)));
  return platform::NSManagedObjectModel::modelWithJSON(*value);
}

inline void writeModelFile(const std::string& path, const char* json) {
  // Writes the same terminator-free bytes to path through the default file manager.
  platform::FileManager::defaultManager().createFileAtPath(path, platform::Data(json, json + std::strlen(json)));
}

}  // namespace coredata_test
