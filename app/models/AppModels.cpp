/*
 * Registers the app's sixteen record classes with the model registry in one call, so each record's
 * schema can be found by the class name its definition gives.
 */
#include "app/models/AppModels.h"

#include "app/models/CoreRecords.h"
#include "app/models/NewsRecords.h"
#include "app/models/PaySlipRecords.h"

void registerAppModels() {
  // The accessor functions are passed, not built classes. Every class named by an object property
  // in the model files is in this list.
  ModelClass::registerClasses({&Channels::staticModelClass, &Categories::staticModelClass,
                               &CategoryChannels::staticModelClass, &UserChannels::staticModelClass,
                               &Roles::staticModelClass, &Departments::staticModelClass, &BenefitInfo::staticModelClass,
                               &Articles::staticModelClass, &ChannelArticles::staticModelClass,
                               &ArticleContents::staticModelClass, &Likes::staticModelClass, &PaySlip::staticModelClass,
                               &Users::staticModelClass, &WorkingHoursInfo::staticModelClass,
                               &DeductionInfo::staticModelClass, &IncomeInfo::staticModelClass});
}
