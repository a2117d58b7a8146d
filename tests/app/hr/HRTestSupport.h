#pragma once
// What the HR tests share besides their fixtures: a sample pay slip and waiting for the
// service while the clock moves on.

#include <functional>
#include <string>

#include "platform/dispatch/RunMain.h"
#include "tests/support/TestHost.h"

namespace hr_test {

// Waits for the service while the clock moves on in frames (slides and fades run on it).
inline bool untilAdvancing(tollivance_test::TestHost& host, const std::function<bool()>& predicate) {
  for (int i = 0; i < 600; ++i) {
    if (predicate()) return true;
    host.advance(1.0 / 60);
    platform::runMainUntil(predicate, 0.03);
  }
  return predicate();
}

// Slips with distinct figures: "2014年<n>月", net pay 6000 + n.
inline std::string slipJSON(int month, const std::string& totalDeduction = "1234.565") {
  const std::string m = std::to_string(month);
  return R"({"netpay": 600)" + m + R"(.5, "fyear": 2014, "fperiod": )" + m + R"(, "fputno": 3,
    "user_info": {"fempcode": "10001", "fcompanyname": "Vantor", "fdepartmentname": "人力资源部",
                  "productionlinecode": "HR-01", "fpaytypename": "月薪", "monthlyrate": 5200.00,
                  "hourlyrate": 29.89, "minimumwage": 21.0},
    "working_hours_info": {"stdworkinghours": 174, "normalworkinghours": 166, "ot_hours_normal": 12.5,
                           "ot_hours_restdays": 8, "ot_hours_statutoryholidays": 8.5, "total_working_hours": 195},
    "income_info": {"basicpay": 2000, "ot_pay_normal": 150.5, "ot_pay_restdays": 0,
                    "ot_pay_statutoryholidays": 49.5, "grosspay": 2500.50},
    "benefit_info": {"leave_pay": 120, "performanceincentive": 310, "otherbonus": 50, "allowance_taxable": 180,
                     "adjforlastmonth": -15.5, "yearsofserviceaward": "200.00"},
    "deduction_info": {"social_insurance": 412.35, "commercialinsurancededuction": 20, "admindeduction": 5,
                       "otherdeductions_nontaxable": 0, "otherdeductions_taxable": 12, "incometaxwithheld": 86.4,
                       "housingprovidentfund": 240, "total_deduction": )" +
         totalDeduction + "}}";
}

}  // namespace hr_test
