#include "Datastore/Model/ChangeLogRecord.h"

const ModelClass& Log::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<Log>("Log", DbObject::staticModelClass(), [](ModelClass& c) {
    c.setTableName("logs").setIdentity("logId");
    c.property("logId", model_type::Number, &Log::logId);
    c.property("target", model_type::String, &Log::target);
    c.property("identifier", model_type::String, &Log::identifier);
    c.property("action", model_type::Number, &Log::action);
    c.property("createdDate", model_type::Date, &Log::createdDate);
  });
  return cls;
}

// Known by name from the start ("Log" is a schema of the store).
static const bool kLogRegistered = (Log::staticModelClass(), true);
