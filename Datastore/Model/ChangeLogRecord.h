#pragma once

#include "Datastore/Model/DbObject.h"

// A record of the change log (table "logs"), not a logger: which record of which model class
// was created (action 0), updated (2) or deleted (3), and when. The class keeps the
// framework's model name, "Log".
class Log : public DbObject {
  TOLLIVANCE_DB_MODEL(Log)
 public:
  platform::Value logId;        // NSNumber, assigned by the database
  platform::Value target;       // NSString, the model class name
  platform::Value identifier;   // NSString, the record's key value
  platform::Value action;       // NSNumber
  platform::Value createdDate;  // NSDate

  enum Action { Created = 0, Updated = 2, Deleted = 3 };
};

namespace datastore {

// The text a change-log row keeps for a record key: keys are compared as text later, so a
// number that arrived as a decimal or a double must not become "10.0".
inline platform::Value logIdentifier(const platform::Value& key) {
  if (key.isNull() || key.isString()) return key;
  return platform::Value(key.stringValue());
}

}  // namespace datastore
