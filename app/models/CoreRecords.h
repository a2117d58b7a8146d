/*
 * Declares the C++ side of the core records. Each class derives from DbObject, uses the
 * TOLLIVANCE_DB_MODEL macro and keeps one public platform::Value per mapped property; the model
 * type in CoreRecords.cpp decides what kind of value each holds.
 */
#pragma once

// The news organisation of the content database (channels, categories and their links) and the
// organisation records of the HR side. Mapped by the annotation files of the same names in the
// application bundle.

#include "Datastore/Model/DbObject.h"
#include "Datastore/Model/ModelClass.h"

// Member names match the mapped property names except Roles::description_. Adding a field
// therefore means adding a member here and a property line in CoreRecords.cpp.
class Channels : public DbObject {
  TOLLIVANCE_DB_MODEL(Channels)
 public:
  platform::Value channelId;
  platform::Value createdDate;
  platform::Value lastModifiedDate;
  platform::Value sequence;
  platform::Value name;
  platform::Value title;
  platform::Value defaultImage;
  platform::Value channelArticles;
};

class Categories : public DbObject {
  TOLLIVANCE_DB_MODEL(Categories)
 public:
  platform::Value categoryId;
  platform::Value createdDate;
  platform::Value lastModifiedDate;
  platform::Value name;
  platform::Value filterName;
  platform::Value categoryChannel;
};

class CategoryChannels : public DbObject {
  TOLLIVANCE_DB_MODEL(CategoryChannels)
 public:
  platform::Value cateChanId;
  platform::Value createdDate;
  platform::Value lastModifiedDate;
  platform::Value categoryId;
  // These are the members mapped to the object properties that name Channels and Categories.
  platform::Value channel;
  platform::Value categories;
};

class UserChannels : public DbObject {
  TOLLIVANCE_DB_MODEL(UserChannels)
 public:
  platform::Value userChannelId;
  platform::Value createdDate;
  platform::Value lastModifiedDate;
  platform::Value user;
  platform::Value channel;
};

class Roles : public DbObject {
  TOLLIVANCE_DB_MODEL(Roles)
 public:
  platform::Value roleId;
  platform::Value createdDate;
  platform::Value lastModifiedDate;
  platform::Value description_;
  platform::Value scopes;
};

class Departments : public DbObject {
  TOLLIVANCE_DB_MODEL(Departments)
 public:
  platform::Value departmentId;
  platform::Value deleted;
  platform::Value createdDate;
  platform::Value lastModifiedDate;
  platform::Value name;
};

// One of the parts a PaySlip refers to, through its bennefitInfo property.
class BenefitInfo : public DbObject {
  TOLLIVANCE_DB_MODEL(BenefitInfo)
 public:
  platform::Value performanceIncentive;
  platform::Value yearsOfServiceAward;
  platform::Value adjForLastMonth;
  platform::Value leavePay;
  platform::Value allowanceTaxable;
  platform::Value otherBonus;
};
