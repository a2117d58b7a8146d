/*
 * Defines the pay-slip schema and the records it is built from. PaySlip carries dozens of Number
 * amounts and hours, four strings and five object properties naming Users, WorkingHoursInfo,
 * DeductionInfo, BenefitInfo and IncomeInfo. Users is the only record here with an identity, the
 * username string, and it points at Roles. Each accessor builds its class once on first call and
 * returns the same reference afterwards. The object properties name their targets by class name,
 * and every such target is in the list registerAppModels passes.
 */
#include "app/models/PaySlipRecords.h"

const ModelClass& PaySlip::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<PaySlip>("PaySlip", DbObject::staticModelClass(), [](ModelClass& c) {
        // The table name epay_slip differs from the class name, and no identity is set.
        c.setTableName("epay_slip");
        // The Number properties run from here through socialInsurance, covering money amounts,
        // hour counts and fields such as fPeriod, fYear and webRead alike.
        c.property("gOtherTaxableAllowance", model_type::Number, &PaySlip::gOtherTaxableAllowance);
        c.property("fPutNo", model_type::Number, &PaySlip::fPutNo);
        c.property("gFactoryLeavePay", model_type::Number, &PaySlip::gFactoryLeavePay);
        c.property("examLeavePay", model_type::Number, &PaySlip::examLeavePay);
        c.property("netPay", model_type::Number, &PaySlip::netPay);
        c.property("marriageLeavePay", model_type::Number, &PaySlip::marriageLeavePay);
        c.property("paternityLeavePay", model_type::Number, &PaySlip::paternityLeavePay);
        c.property("injuryLeavePay", model_type::Number, &PaySlip::injuryLeavePay);
        c.property("annualLeaveHours", model_type::Number, &PaySlip::annualLeaveHours);
        c.property("unemploymentInsurance", model_type::Number, &PaySlip::unemploymentInsurance);
        c.property("medicalInsurance", model_type::Number, &PaySlip::medicalInsurance);
        c.property("extraAnnualLeavePay", model_type::Number, &PaySlip::extraAnnualLeavePay);
        c.property("fPeriod", model_type::Number, &PaySlip::fPeriod);
        c.property("shortWorkingPay", model_type::Number, &PaySlip::shortWorkingPay);
        c.property("sickLeavePay", model_type::Number, &PaySlip::sickLeavePay);
        c.property("annualLeavePay", model_type::Number, &PaySlip::annualLeavePay);
        c.property("statutoryHolidayHours", model_type::Number, &PaySlip::statutoryHolidayHours);
        c.property("unspentAnnualLeavePay", model_type::Number, &PaySlip::unspentAnnualLeavePay);
        c.property("compassionateLeavePay", model_type::Number, &PaySlip::compassionateLeavePay);
        c.property("otherLeavePay", model_type::Number, &PaySlip::otherLeavePay);
        c.property("statutoryHolidayPay", model_type::Number, &PaySlip::statutoryHolidayPay);
        c.property("nopayLeavePay", model_type::Number, &PaySlip::nopayLeavePay);
        c.property("fclsId", model_type::Number, &PaySlip::fclsId);
        c.property("jccEeDeduction", model_type::Number, &PaySlip::jccEeDeduction);
        c.property("webRead", model_type::Number, &PaySlip::webRead);
        c.property("leaveDeduction", model_type::Number, &PaySlip::leaveDeduction);
        c.property("juryServiceLeavePay", model_type::Number, &PaySlip::juryServiceLeavePay);
        c.property("maternityLeavePay", model_type::Number, &PaySlip::maternityLeavePay);
        c.property("gStatutoryHolidaysPay", model_type::Number, &PaySlip::gStatutoryHolidaysPay);
        c.property("fYear", model_type::Number, &PaySlip::fYear);
        c.property("compensationLeavePay", model_type::Number, &PaySlip::compensationLeavePay);
        c.property("attendanceBonus", model_type::Number, &PaySlip::attendanceBonus);
        c.property("gMealAllowance", model_type::Number, &PaySlip::gMealAllowance);
        // socialInsurance is mapped both here and in DeductionInfo, as separate properties of
        // separate records.
        c.property("socialInsurance", model_type::Number, &PaySlip::socialInsurance);
        // These four are the only String properties of PaySlip.
        c.property("fOrgFullName", model_type::String, &PaySlip::fOrgFullName);
        c.property("fSocialInsuranceAccount", model_type::String, &PaySlip::fSocialInsuranceAccount);
        c.property("fPositionName", model_type::String, &PaySlip::fPositionName);
        c.property("fidCardId", model_type::String, &PaySlip::fidCardId);
        // Each part of the slip is an object property naming its class. The Users target is the
        // same record the user_info table maps.
        c.property("userInfo", model_type::object("Users"), &PaySlip::userInfo);
        c.property("workingHoursInfo", model_type::object("WorkingHoursInfo"), &PaySlip::workingHoursInfo);
        c.property("deductionInfo", model_type::object("DeductionInfo"), &PaySlip::deductionInfo);
        // The mapped name is spelled bennefitInfo, while its target class is BenefitInfo, defined
        // in CoreRecords.cpp.
        c.property("bennefitInfo", model_type::object("BenefitInfo"), &PaySlip::bennefitInfo);
        c.property("incomeInfo", model_type::object("IncomeInfo"), &PaySlip::incomeInfo);
      });
  return cls;
}

const ModelClass& Users::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<Users>("Users", DbObject::staticModelClass(), [](ModelClass& c) {
    // The identity is username, a String, unlike the numeric ids of the core records.
    c.setTableName("user_info").setIdentity("username");
    c.property("username", model_type::String, &Users::username);
    // role is an object property naming Roles from CoreRecords.cpp.
    c.property("role", model_type::object("Roles"), &Users::role);
    c.property("createdDate", model_type::Number, &Users::createdDate);
    c.property("lastModifiedDate", model_type::Number, &Users::lastModifiedDate);
    c.property("payTypeName", model_type::String, &Users::payTypeName);
    // The schema name className maps to the member className_.
    c.property("className", model_type::String, &Users::className_);
    c.property("employmentCode", model_type::String, &Users::employmentCode);
    c.property("localName", model_type::String, &Users::localName);
    c.property("productionLineCode", model_type::String, &Users::productionLineCode);
    c.property("departmentName", model_type::String, &Users::departmentName);
    c.property("companyName", model_type::String, &Users::companyName);
    // hourlyRate, minimumWage and monthlyRate are the Users fields mapped as Numbers, besides the
    // two dates.
    c.property("hourlyRate", model_type::Number, &Users::hourlyRate);
    c.property("minimumWage", model_type::Number, &Users::minimumWage);
    c.property("monthlyRate", model_type::Number, &Users::monthlyRate);
  });
  return cls;
}

const ModelClass& WorkingHoursInfo::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<WorkingHoursInfo>("WorkingHoursInfo", DbObject::staticModelClass(), [](ModelClass& c) {
        // Has no identity, like PaySlip and the other parts; all six hour fields are Numbers.
        c.setTableName("working_hours_info");
        c.property("stdWorkingHours", model_type::Number, &WorkingHoursInfo::stdWorkingHours);
        c.property("otHoursRestdays", model_type::Number, &WorkingHoursInfo::otHoursRestdays);
        c.property("otHoursNormal", model_type::Number, &WorkingHoursInfo::otHoursNormal);
        c.property("normalWorkingHours", model_type::Number, &WorkingHoursInfo::normalWorkingHours);
        c.property("totalWorkingHours", model_type::Number, &WorkingHoursInfo::totalWorkingHours);
        c.property("otHoursStatutoryHolidays", model_type::Number, &WorkingHoursInfo::otHoursStatutoryHolidays);
      });
  return cls;
}

const ModelClass& DeductionInfo::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<DeductionInfo>("DeductionInfo", DbObject::staticModelClass(), [](ModelClass& c) {
        // Eight Number fields, with totalDeduction mapped next to the separate deduction items.
        // The schema holds no rule linking them.
        c.setTableName("deduction_info");
        c.property("otherdeductionsTaxable", model_type::Number, &DeductionInfo::otherdeductionsTaxable);
        c.property("incomeTaxWithHeld", model_type::Number, &DeductionInfo::incomeTaxWithHeld);
        c.property("commercialInsuranceDeduction", model_type::Number, &DeductionInfo::commercialInsuranceDeduction);
        c.property("socialInsurance", model_type::Number, &DeductionInfo::socialInsurance);
        c.property("adminDeduction", model_type::Number, &DeductionInfo::adminDeduction);
        c.property("otherdeductionsNontaxable", model_type::Number, &DeductionInfo::otherdeductionsNontaxable);
        c.property("totalDeduction", model_type::Number, &DeductionInfo::totalDeduction);
        c.property("housingProvidentFund", model_type::Number, &DeductionInfo::housingProvidentFund);
      });
  return cls;
}

const ModelClass& IncomeInfo::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<IncomeInfo>("IncomeInfo", DbObject::staticModelClass(), [](ModelClass& c) {
        // Five Number fields. grossPay is mapped beside the pay items, and the schema computes
        // nothing from them.
        c.setTableName("income_info");
        c.property("otPayRestdays", model_type::Number, &IncomeInfo::otPayRestdays);
        c.property("otPayNormal", model_type::Number, &IncomeInfo::otPayNormal);
        c.property("basicPay", model_type::Number, &IncomeInfo::basicPay);
        c.property("otPayStatutoryHolidays", model_type::Number, &IncomeInfo::otPayStatutoryHolidays);
        c.property("grossPay", model_type::Number, &IncomeInfo::grossPay);
      });
  return cls;
}
