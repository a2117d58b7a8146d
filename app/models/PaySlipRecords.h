/*
 * Declares the C++ records behind the pay-slip schema: PaySlip, the Users record it names, and its
 * hours, deduction and income parts. Each is a DbObject with one platform::Value per mapped
 * property. Member names and order follow PaySlipRecords.cpp, and className_ is the only member
 * whose name differs from its mapped name.
 */
#pragma once

// The shape of a pay slip and of its parts. Pay slips are read from the service's JSON and never
// stored; these records only declare the same pieces for the mapping.

#include "Datastore/Model/DbObject.h"
#include "Datastore/Model/ModelClass.h"

// The widest record of the app, with 43 members, one for each property in its schema.
class PaySlip : public DbObject {
  TOLLIVANCE_DB_MODEL(PaySlip)
 public:
  platform::Value gOtherTaxableAllowance;
  platform::Value fPutNo;
  platform::Value gFactoryLeavePay;
  platform::Value examLeavePay;
  platform::Value netPay;
  platform::Value marriageLeavePay;
  platform::Value paternityLeavePay;
  platform::Value injuryLeavePay;
  platform::Value annualLeaveHours;
  platform::Value unemploymentInsurance;
  platform::Value medicalInsurance;
  platform::Value extraAnnualLeavePay;
  platform::Value fPeriod;
  platform::Value shortWorkingPay;
  platform::Value sickLeavePay;
  platform::Value annualLeavePay;
  platform::Value statutoryHolidayHours;
  platform::Value unspentAnnualLeavePay;
  platform::Value compassionateLeavePay;
  platform::Value otherLeavePay;
  platform::Value statutoryHolidayPay;
  platform::Value nopayLeavePay;
  platform::Value fclsId;
  platform::Value jccEeDeduction;
  platform::Value webRead;
  platform::Value leaveDeduction;
  platform::Value juryServiceLeavePay;
  platform::Value maternityLeavePay;
  platform::Value gStatutoryHolidaysPay;
  platform::Value fYear;
  platform::Value compensationLeavePay;
  platform::Value attendanceBonus;
  platform::Value gMealAllowance;
  platform::Value socialInsurance;
  // The four text members, mapped as Strings.
  platform::Value fOrgFullName;
  platform::Value fSocialInsuranceAccount;
  platform::Value fPositionName;
  platform::Value fidCardId;
  // These five members carry the object properties; bennefitInfo keeps its spelling from the
  // schema.
  platform::Value userInfo;
  platform::Value workingHoursInfo;
  platform::Value deductionInfo;
  platform::Value bennefitInfo;
  platform::Value incomeInfo;
};

// Users is also the target of UserChannels::user in CoreRecords.cpp, not only of
// PaySlip::userInfo.
class Users : public DbObject {
  TOLLIVANCE_DB_MODEL(Users)
 public:
  platform::Value username;
  platform::Value role;
  platform::Value createdDate;
  platform::Value lastModifiedDate;
  platform::Value payTypeName;
  // The trailing underscore is only on the member; the schema name is className.
  platform::Value className_;
  platform::Value employmentCode;
  platform::Value localName;
  platform::Value productionLineCode;
  platform::Value departmentName;
  platform::Value companyName;
  platform::Value hourlyRate;
  platform::Value minimumWage;
  platform::Value monthlyRate;
};

class WorkingHoursInfo : public DbObject {
  TOLLIVANCE_DB_MODEL(WorkingHoursInfo)
 public:
  platform::Value stdWorkingHours;
  platform::Value otHoursRestdays;
  platform::Value otHoursNormal;
  platform::Value normalWorkingHours;
  platform::Value totalWorkingHours;
  platform::Value otHoursStatutoryHolidays;
};

// socialInsurance appears both here and in PaySlip, as distinct members.
class DeductionInfo : public DbObject {
  TOLLIVANCE_DB_MODEL(DeductionInfo)
 public:
  platform::Value otherdeductionsTaxable;
  platform::Value incomeTaxWithHeld;
  platform::Value commercialInsuranceDeduction;
  platform::Value socialInsurance;
  platform::Value adminDeduction;
  platform::Value otherdeductionsNontaxable;
  platform::Value totalDeduction;
  platform::Value housingProvidentFund;
};

// The income part of a slip, named by PaySlip::incomeInfo.
class IncomeInfo : public DbObject {
  TOLLIVANCE_DB_MODEL(IncomeInfo)
 public:
  platform::Value otPayRestdays;
  platform::Value otPayNormal;
  platform::Value basicPay;
  platform::Value otPayStatutoryHolidays;
  platform::Value grossPay;
};
