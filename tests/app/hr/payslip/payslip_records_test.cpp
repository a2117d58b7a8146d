// The pay-slip records name the same pieces of a slip as the service's JSON.
#include <gtest/gtest.h>

#include "Datastore/Model/DbObject.h"
#include "Datastore/JSON/JSONCodec.h"
#include "app/models/AppModels.h"
#include "app/models/CoreRecords.h"
#include "app/models/PaySlipRecords.h"
#include "platform/foundation/Bundle.h"
#include "tests/app/hr/HRTestSupport.h"
#include "tests/support/TestSupport.h"

using platform::Decimal;
using platform::Value;

TEST(PaySlipRecordsTest, AServiceSlipMapsOntoTheRecords) {
  // The bundle is pointed at the source resources and the app's models are registered first;
  // initWithDictionary maps the dictionary through PaySlip's registered model class.
  platform::Bundle::setMainBundlePath(tollivance_test::sourceDir() + "/resources");
  registerAppModels();
  // Month 7 makes netpay 6007.5 and fPeriod 7. A three-decimal deduction shows that the record
  // level does no rounding.
  auto json = JSONValue(hr_test::slipJSON(7, "775.745"));
  ASSERT_TRUE(json);
  auto slip = std::dynamic_pointer_cast<PaySlip>(DbObject::initWithDictionary(*json, PaySlip::staticModelClass()));
  ASSERT_TRUE(slip);
  EXPECT_EQ(slip->fYear, Value(2014));
  EXPECT_EQ(slip->fPeriod, Value(7));
  EXPECT_EQ(slip->fPutNo, Value(3));
  EXPECT_EQ(slip->netPay.asDecimal(), Decimal::parse("6007.5"));
  // Nested parts are reached with `asObject<T>`; the assertions that follow check that each part
  // came back as its record type.
  auto user = slip->userInfo.asObject<Users>();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->payTypeName, Value("月薪"));
  EXPECT_EQ(user->hourlyRate.asDecimal(), Decimal::parse("29.89"));
  auto hours = slip->workingHoursInfo.asObject<WorkingHoursInfo>();
  ASSERT_TRUE(hours);
  EXPECT_EQ(hours->otHoursStatutoryHolidays.asDecimal(), Decimal::parse("8.5"));
  auto deductions = slip->deductionInfo.asObject<DeductionInfo>();
  ASSERT_TRUE(deductions);
  EXPECT_EQ(deductions->totalDeduction.asDecimal(), Decimal::parse("775.745")) << "kept exactly";
  auto income = slip->incomeInfo.asObject<IncomeInfo>();
  ASSERT_TRUE(income);
  EXPECT_EQ(income->otPayNormal.asDecimal(), Decimal::parse("150.5"));
  auto benefits = slip->bennefitInfo.asObject<BenefitInfo>();
  ASSERT_TRUE(benefits);
  EXPECT_EQ(benefits->adjForLastMonth.asDecimal(), Decimal::parse("-15.5"));
}
