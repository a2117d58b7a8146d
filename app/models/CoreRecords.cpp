/*
 * Defines the schema of each organisation and news-structure record. Each gets a class name,
 * DbObject as its base, a table and, for most, an identity property, then one mapping per field
 * with its model type. Each accessor builds its class once and returns the same reference
 * afterwards. Link records such as CategoryChannels and UserChannels refer to other records by
 * class name rather than by C++ type, so those strings and the names given to define are what tie
 * the records together.
 */
#include "app/models/CoreRecords.h"

const ModelClass& Channels::staticModelClass() {
  // This is a function-local static, so define runs on the first call only and later calls return
  // the same class. C++ makes that first initialization thread-safe.
  static const ModelClass& cls =
      ModelClass::define<Channels>("Channels", DbObject::staticModelClass(), [](ModelClass& c) {
        // The identity names one of the properties mapped below, here channelId, a Number.
        c.setTableName("channels").setIdentity("channelId");
        c.property("channelId", model_type::Number, &Channels::channelId);
        c.property("createdDate", model_type::Number, &Channels::createdDate);
        c.property("lastModifiedDate", model_type::Number, &Channels::lastModifiedDate);
        c.property("sequence", model_type::Number, &Channels::sequence);
        c.property("name", model_type::String, &Channels::name);
        c.property("title", model_type::String, &Channels::title);
        c.property("defaultImage", model_type::String, &Channels::defaultImage);
        // channelArticles and Categories' categoryChannel are the only ForeignCollections
        // properties in this file. The matching link records each hold an object property that
        // points back at Channels or Categories.
        c.property("channelArticles", model_type::ForeignCollections, &Channels::channelArticles);
      });
  return cls;
}

const ModelClass& Categories::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<Categories>("Categories", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("categories").setIdentity("categoryId");
        c.property("categoryId", model_type::Number, &Categories::categoryId);
        c.property("createdDate", model_type::Number, &Categories::createdDate);
        c.property("lastModifiedDate", model_type::Number, &Categories::lastModifiedDate);
        c.property("name", model_type::String, &Categories::name);
        c.property("filterName", model_type::String, &Categories::filterName);
        c.property("categoryChannel", model_type::ForeignCollections, &Categories::categoryChannel);
      });
  return cls;
}

const ModelClass& CategoryChannels::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<CategoryChannels>("CategoryChannels", DbObject::staticModelClass(), [](ModelClass& c) {
        // The identity cateChanId names the link row itself; categoryId is kept as a plain Number
        // next to the categories object.
        c.setTableName("category_channels").setIdentity("cateChanId");
        c.property("cateChanId", model_type::Number, &CategoryChannels::cateChanId);
        c.property("createdDate", model_type::Number, &CategoryChannels::createdDate);
        c.property("lastModifiedDate", model_type::Number, &CategoryChannels::lastModifiedDate);
        c.property("categoryId", model_type::Number, &CategoryChannels::categoryId);
        // Object properties give their target class by the name passed to define, so renaming a
        // class means changing these strings too.
        c.property("channel", model_type::object("Channels"), &CategoryChannels::channel);
        c.property("categories", model_type::object("Categories"), &CategoryChannels::categories);
      });
  return cls;
}

const ModelClass& UserChannels::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<UserChannels>("UserChannels", DbObject::staticModelClass(), [](ModelClass& c) {
        // Links a Users record, defined in PaySlipRecords.cpp, to a Channels record. It has no
        // fields of its own besides its id and dates.
        c.setTableName("user_channels").setIdentity("userChannelId");
        c.property("userChannelId", model_type::Number, &UserChannels::userChannelId);
        c.property("createdDate", model_type::Number, &UserChannels::createdDate);
        c.property("lastModifiedDate", model_type::Number, &UserChannels::lastModifiedDate);
        c.property("user", model_type::object("Users"), &UserChannels::user);
        c.property("channel", model_type::object("Channels"), &UserChannels::channel);
      });
  return cls;
}

const ModelClass& Roles::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<Roles>("Roles", DbObject::staticModelClass(), [](ModelClass& c) {
    c.setTableName("roles").setIdentity("roleId");
    c.property("roleId", model_type::Number, &Roles::roleId);
    c.property("createdDate", model_type::Number, &Roles::createdDate);
    c.property("lastModifiedDate", model_type::Number, &Roles::lastModifiedDate);
    // The mapped name is description while the member is description_. The string, not the member
    // name, is what the schema carries.
    c.property("description", model_type::String, &Roles::description_);
    c.property("scopes", model_type::String, &Roles::scopes);
  });
  return cls;
}

const ModelClass& Departments::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<Departments>("Departments", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("departments").setIdentity("departmentId");
        c.property("departmentId", model_type::Number, &Departments::departmentId);
        // deleted is mapped as a Number, not a flag type, like every other non-text field in this
        // file.
        c.property("deleted", model_type::Number, &Departments::deleted);
        c.property("createdDate", model_type::Number, &Departments::createdDate);
        c.property("lastModifiedDate", model_type::Number, &Departments::lastModifiedDate);
        c.property("name", model_type::String, &Departments::name);
      });
  return cls;
}

const ModelClass& BenefitInfo::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<BenefitInfo>("BenefitInfo", DbObject::staticModelClass(), [](ModelClass& c) {
        // Sets only a table name. This is the only record in this file with no setIdentity call,
        // like the pay-slip parts in PaySlipRecords.cpp; all six of its fields are Numbers.
        c.setTableName("benefit_info");
        c.property("performanceIncentive", model_type::Number, &BenefitInfo::performanceIncentive);
        c.property("yearsOfServiceAward", model_type::Number, &BenefitInfo::yearsOfServiceAward);
        c.property("adjForLastMonth", model_type::Number, &BenefitInfo::adjForLastMonth);
        c.property("leavePay", model_type::Number, &BenefitInfo::leavePay);
        c.property("allowanceTaxable", model_type::Number, &BenefitInfo::allowanceTaxable);
        c.property("otherBonus", model_type::Number, &BenefitInfo::otherBonus);
      });
  return cls;
}
