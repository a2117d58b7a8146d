/*
 * Turns one pay slip element into label/value rows for four tabs and six table sections, plus six
 * section titles. Each getter reads a scalar through scalar(), which hands JSON-backed elements
 * the whole path and, for other elements, looks up the path's first step once and keeps it in
 * parts_. Decimal fields are printed once and kept in texts_, with a bit per field in textsRead_,
 * so a value shown in both a tab and a section is read only once. setElement empties all of these
 * caches. The builders append to optional vectors that stay unset until the first builder runs,
 * and each further call appends another list.
 */
#include "app/hr/payslip/PaySlipManager.h"

#include <algorithm>
#include <cstdint>

#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"

using platform::Decimal;

namespace {

// Turns an absent value into "", so the unit helpers add no unit to a missing field.
std::string orEmpty(std::optional<std::string>&& value) { return value ? std::move(*value) : std::string(); }

// A label and its value, written straight into the row that shows them (a row is made in place
// and each text lands there once, instead of being moved through temporaries).
struct Cell {
  // Views a string literal or a label constant, which outlives the row built from it; rowsOf
  // copies it into the row.
  std::string_view label;
  std::optional<std::string> value;
};

// Builds N two-cell rows in one vector; a nullopt value leaves the value cell empty, so Cell{"批次",
// nullopt} gives the row {"批次", ""}.
template <std::size_t N>
PaySlipRows rowsOf(Cell (&&cells)[N]) {
  PaySlipRows out(N);
  for (std::size_t i = 0; i < N; ++i) {
    out[i][0].assign(cells[i].label);
    if (cells[i].value) out[i][1] = std::move(*cells[i].value);
  }
  return out;
}

}  // namespace

// Goes through setElement so that readsPaths_ and the caches start out the same way as after a
// later element swap.
PaySlipManager::PaySlipManager(std::shared_ptr<ObjectElement> element) { setElement(std::move(element)); }

void PaySlipManager::setElement(std::shared_ptr<ObjectElement> element) {
  element_ = std::move(element);
  // A null element or any non-JSON element gives false, and scalar then resolves paths one part at
  // a time.
  readsPaths_ = dynamic_cast<const JsonObjectElement*>(element_.get()) != nullptr;
  // Cached parts and printed texts belong to the previous element, so they are dropped; a
  // textsRead_ of 0 marks every field as unread.
  parts_.clear();
  texts_ = {};
  textsRead_ = 0;
}

// For "income_info/basicpay" on a non-JSON element, "income_info" is looked up once and stored
// even when it is absent or not an object (a null entry), so later reads of that part skip the
// lookup and return nullptr. Everything after the first slash goes to the part.
const platform::Value* PaySlipManager::scalar(std::string_view path, platform::Value& scratch) const {
  if (!element_) return nullptr;
  const std::size_t slash = path.find('/');
  // A slip read from JSON answers a whole path from its text, without elements for its parts.
  if (slash == std::string_view::npos || readsPaths_) return element_->primitiveValueAt(path, scratch);
  const std::string_view part = path.substr(0, slash);
  auto known = std::find_if(parts_.begin(), parts_.end(), [&](const auto& p) { return p.first == part; });
  if (known == parts_.end()) {
    // The getters use five parts: user_info, working_hours_info, income_info, benefit_info and
    // deduction_info.
    if (parts_.empty()) parts_.reserve(5);  // the slip's five parts
    auto node = element_->valueForProperty(std::string(part));
    parts_.emplace_back(std::string(part), node ? node->asObjectElement() : nullptr);
    known = parts_.end() - 1;
  }
  return known->second ? known->second->primitiveValueAt(path.substr(slash + 1), scratch) : nullptr;
}

// A NaN decimal counts as absent, so NaN is never printed.
std::optional<Decimal> PaySlipManager::decimalAt(std::string_view path) const {
  platform::Value scratch;
  const platform::Value* value = scalar(path, scratch);
  auto decimal = value ? value->asDecimal() : std::nullopt;
  if (!decimal || decimal->isNaN()) return std::nullopt;
  return decimal;
}

// Only string values count; a number stored at a text path reads as nullopt.
std::optional<std::string> PaySlipManager::text(const char* path) const {
  platform::Value scratch;
  const platform::Value* value = scalar(path, scratch);
  if (const std::string* string = value ? value->asString() : nullptr) return *string;
  return std::nullopt;
}

// A field outside 0..26 bypasses the cache. Inside that range, the first call sets the field's bit
// even when the value is absent, so a missing field is not looked up again and stays nullopt. For
// example, get_basicpay for the second tab reads and prints; the fourth section then gets the
// stored text.
std::optional<std::string> PaySlipManager::decimalText(int field, const char* path) const {
  // The tabs and the sections show many fields twice: each is read and printed once.
  if (field < 0 || field >= kDecimalFields) {
    auto value = decimalAt(path);
    return value ? std::optional<std::string>(value->description()) : std::nullopt;
  }
  // Field 26 is the highest bit, 1<<26, which fits in 32 bits; kDecimalFields must stay at 32 or
  // below.
  const std::uint32_t bit = std::uint32_t{1} << field;
  auto& text = texts_[static_cast<std::size_t>(field)];
  if (!(textsRead_ & bit)) {
    textsRead_ |= bit;
    auto value = decimalAt(path);
    if (value) text = value->description();
  }
  return text;
}

// Accepts a plain number or a decimal and prints it as an integer, so an fperiod of 5 gives "5"
// with no zero padding.
std::optional<std::string> PaySlipManager::integerText(const char* path) const {
  platform::Value scratch;
  const platform::Value* value = scalar(path, scratch);
  if (!value || (!value->isNumber() && !value->isDecimal())) return std::nullopt;
  return std::to_string(static_cast<std::int32_t>(value->longLongValue()));
}

// Each cached getter owns a distinct field number from 0 to 26; if two getters shared a number,
// they would return the same cached text.
std::optional<std::string> PaySlipManager::get_netpay() const { return decimalText(0, "netpay"); }
std::optional<std::string> PaySlipManager::get_total_working_hours() const {
  return decimalText(1, "working_hours_info/total_working_hours");
}
std::optional<std::string> PaySlipManager::get_grosspay() const { return decimalText(2, "income_info/grosspay"); }
std::optional<std::string> PaySlipManager::get_total_deduction() const {
  // Not cached: it reads the decimal and rounds it on every call.
  auto value = decimalAt("deduction_info/total_deduction");
  return value ? std::optional<std::string>(value->rounded(2).description()) : std::nullopt;
}
std::optional<std::string> PaySlipManager::get_fpaytypename() const { return text("user_info/fpaytypename"); }
std::optional<std::string> PaySlipManager::get_monthlyrate() const { return decimalText(3, "user_info/monthlyrate"); }
std::optional<std::string> PaySlipManager::get_hourlyrate() const { return decimalText(4, "user_info/hourlyrate"); }
std::optional<std::string> PaySlipManager::get_productionlinecode() const {
  return text("user_info/productionlinecode");
}
// If any one of the four parts is absent, the whole total reads as nullopt, and the row shows an
// empty value instead of a partial sum.
std::optional<std::string> PaySlipManager::get_total_pay() const {
  Decimal sum;
  for (const char* path : {"income_info/basicpay", "income_info/ot_pay_normal", "income_info/ot_pay_restdays",
                           "income_info/ot_pay_statutoryholidays"}) {
    auto part = decimalAt(path);
    if (!part) return std::nullopt;  // a sum without one of its parts would be a wrong total
    sum = sum + *part;
  }
  // Checked again after the additions, so a NaN sum never prints.
  if (sum.isNaN()) return std::nullopt;
  return sum.description();
}
// fyear, fperiod and fputno are one-step paths that the element answers directly, without any part
// lookup.
std::optional<std::string> PaySlipManager::get_year() const { return integerText("fyear"); }
std::optional<std::string> PaySlipManager::get_month() const { return integerText("fperiod"); }
std::optional<std::string> PaySlipManager::get_fempcode() const { return text("user_info/fempcode"); }
std::optional<std::string> PaySlipManager::get_stdworkinghours() const {
  return decimalText(5, "working_hours_info/stdworkinghours");
}
std::optional<std::string> PaySlipManager::get_normalworkinghours() const {
  return decimalText(6, "working_hours_info/normalworkinghours");
}
std::optional<std::string> PaySlipManager::get_ot_hours_normal() const {
  return decimalText(7, "working_hours_info/ot_hours_normal");
}
std::optional<std::string> PaySlipManager::get_ot_hours_restdays() const {
  return decimalText(8, "working_hours_info/ot_hours_restdays");
}
std::optional<std::string> PaySlipManager::get_ot_hours_statutoryholidays() const {
  return decimalText(9, "working_hours_info/ot_hours_statutoryholidays");
}
std::optional<std::string> PaySlipManager::get_basicpay() const { return decimalText(10, "income_info/basicpay"); }
std::optional<std::string> PaySlipManager::get_ot_pay_normal() const {
  return decimalText(11, "income_info/ot_pay_normal");
}
std::optional<std::string> PaySlipManager::get_ot_pay_restdays() const {
  return decimalText(12, "income_info/ot_pay_restdays");
}
std::optional<std::string> PaySlipManager::get_ot_pay_statutoryholidays() const {
  return decimalText(13, "income_info/ot_pay_statutoryholidays");
}
std::optional<std::string> PaySlipManager::get_leave_pay() const { return decimalText(14, "benefit_info/leave_pay"); }
std::optional<std::string> PaySlipManager::get_performanceincentive() const {
  return decimalText(15, "benefit_info/performanceincentive");
}
std::optional<std::string> PaySlipManager::get_otherbonus() const { return decimalText(16, "benefit_info/otherbonus"); }
std::optional<std::string> PaySlipManager::get_allowance_taxable() const {
  return decimalText(17, "benefit_info/allowance_taxable");
}
std::optional<std::string> PaySlipManager::get_adjforlastmonth() const {
  return decimalText(18, "benefit_info/adjforlastmonth");
}
std::optional<std::string> PaySlipManager::get_social_insurance() const {
  return decimalText(19, "deduction_info/social_insurance");
}
std::optional<std::string> PaySlipManager::get_commercialinsurancededuction() const {
  return decimalText(20, "deduction_info/commercialinsurancededuction");
}
std::optional<std::string> PaySlipManager::get_admindeduction() const {
  return decimalText(21, "deduction_info/admindeduction");
}
std::optional<std::string> PaySlipManager::get_otherdeductions_nontaxable() const {
  return decimalText(22, "deduction_info/otherdeductions_nontaxable");
}
std::optional<std::string> PaySlipManager::get_otherdeductions_taxable() const {
  return decimalText(23, "deduction_info/otherdeductions_taxable");
}
std::optional<std::string> PaySlipManager::get_incometaxwithheld() const {
  return decimalText(24, "deduction_info/incometaxwithheld");
}
std::optional<std::string> PaySlipManager::get_housingprovidentfund() const {
  return decimalText(25, "deduction_info/housingprovidentfund");
}
std::optional<std::string> PaySlipManager::get_fcompanyname() const { return text("user_info/fcompanyname"); }
std::optional<std::string> PaySlipManager::get_fdepartmentname() const { return text("user_info/fdepartmentname"); }
std::optional<std::string> PaySlipManager::get_minimumwage() const { return decimalText(26, "user_info/minimumwage"); }
std::optional<std::string> PaySlipManager::get_fputno() const { return integerText("fputno"); }
std::optional<std::string> PaySlipManager::get_yearsofserviceaward() const {
  return text("benefit_info/yearsofserviceaward");
}

std::string PaySlipManager::getTimeFormat() const {
  auto year = get_year();
  auto month = get_month();
  if (!year || !month) return "";
  return *year + "年" + *month + "月";
}

std::string PaySlipManager::addingHourUnitForString(const std::string& text) {
  return text.empty() ? text : text + "小时";
}

std::string PaySlipManager::addingDolarUnitForString(const std::string& text) {
  return text.empty() ? text : text + "元";
}

// The first call creates the list with room for four tabs. The optional then stays set, so calling
// retrieveDataForTabBar twice leaves eight lists.
void PaySlipManager::appendTab(PaySlipRows rows) {
  if (!tabDataArray_) tabDataArray_.emplace().reserve(4);
  tabDataArray_->push_back(std::move(rows));
}

void PaySlipManager::appendSection(PaySlipRows rows) {
  if (!tableDataArray_) tableDataArray_.emplace().reserve(6);
  tableDataArray_->push_back(std::move(rows));
}

// The call order fixes the tab indexes 0 to 3 that the page reads.
void PaySlipManager::retrieveDataForTabBar() {
  retrieveDataForFirstTab();
  retrieveDataForSecondTab();
  retrieveDataForThirdTab();
  retrieveDataForFourthTab();
}

// The same six rows as the third section; the field cache lets the two share one read per value.
void PaySlipManager::retrieveDataForFirstTab() {
  appendTab(rowsOf({Cell{"标准工时", get_stdworkinghours()}, Cell{"正常工时", get_normalworkinghours()},
                    Cell{"正常加班", get_ot_hours_normal()}, Cell{"公休加班", get_ot_hours_restdays()},
                    Cell{"节日加班", get_ot_hours_statutoryholidays()}, Cell{"总工时", get_total_working_hours()}}));
}

void PaySlipManager::retrieveDataForSecondTab() {
  appendTab(
      rowsOf({Cell{"正常工时工资", get_basicpay()}, Cell{kPaySlipLabelOtPayNormal, get_ot_pay_normal()},
              Cell{kPaySlipLabelOtPayRestdays, get_ot_pay_restdays()},
              Cell{kPaySlipLabelOtPayHolidays, get_ot_pay_statutoryholidays()}, Cell{"总工資", get_total_pay()}}));
}

void PaySlipManager::retrieveDataForThirdTab() {
  appendTab(rowsOf({Cell{"假补工资", get_leave_pay()}, Cell{"绩效奖", get_performanceincentive()},
                    Cell{"其他奖", get_otherbonus()}, Cell{"津贴", get_allowance_taxable()},
                    Cell{"补上月", get_adjforlastmonth()}}));
}

// Leaves out the housing fund; the total is the value rounded to 2 places.
void PaySlipManager::retrieveDataForFourthTab() {
  appendTab(rowsOf({Cell{"社保", get_social_insurance()}, Cell{"商业保险", get_commercialinsurancededuction()},
                    Cell{"行政扣款", get_admindeduction()}, Cell{"人事代收", get_otherdeductions_nontaxable()},
                    Cell{"其他代收", get_otherdeductions_taxable()}, Cell{"个人税", get_incometaxwithheld()},
                    Cell{"扣款总额", get_total_deduction()}}));
}

// The call order fixes the section indexes 0 to 5, which line up with the six titles.
void PaySlipManager::retrieveDataForTable() {
  getDataFirstSection();
  getDataSecondSection();
  getDataThirdSection();
  getDataFourthSection();
  getDataFifthSection();
  getDataSixthSection();
}

void PaySlipManager::getDataFirstSection() {
  // An absent minimum wage stays "" without "元", because orEmpty yields "" and the unit helper
  // leaves empty text alone.
  appendSection(rowsOf({Cell{"员工号", get_fempcode()}, Cell{"分公司", get_fcompanyname()},
                        Cell{"部门", get_fdepartmentname()}, Cell{"组别", get_productionlinecode()},
                        Cell{"工资性质", get_fpaytypename()}, Cell{"工资基数", get_monthlyrate()},
                        Cell{"最低时薪", addingDolarUnitForString(orEmpty(get_minimumwage()))}}));
}

void PaySlipManager::getDataSecondSection() {
  // 年月 is empty when either the year or the month is missing; 批次 is fputno printed as an integer.
  appendSection(rowsOf({Cell{"年月", getTimeFormat()}, Cell{"批次", get_fputno()},
                        Cell{"实发工资", addingDolarUnitForString(orEmpty(get_netpay()))}}));
}

void PaySlipManager::getDataThirdSection() {
  appendSection(
      rowsOf({Cell{"标准工时", get_stdworkinghours()}, Cell{"正常工时", get_normalworkinghours()},
              Cell{"正常加班", get_ot_hours_normal()}, Cell{"公休加班", get_ot_hours_restdays()},
              Cell{"节日加班", get_ot_hours_statutoryholidays()}, Cell{"总工时", get_total_working_hours()}}));
}

void PaySlipManager::getDataFourthSection() {
  appendSection(
      rowsOf({Cell{"正常工时工资", get_basicpay()}, Cell{kPaySlipLabelOtPayNormal, get_ot_pay_normal()},
              Cell{kPaySlipLabelOtPayRestdays, get_ot_pay_restdays()},
              Cell{kPaySlipLabelOtPayHolidays, get_ot_pay_statutoryholidays()}, Cell{"假补工资", get_leave_pay()},
              Cell{"绩效奖", get_performanceincentive()}, Cell{"其他奖", get_otherbonus()},
              Cell{"津贴", get_allowance_taxable()}, Cell{"薪资总额", get_grosspay()}}));
}

void PaySlipManager::getDataFifthSection() {
  appendSection(
      rowsOf({Cell{"行政扣款", get_admindeduction()}, Cell{"商业保险", get_commercialinsurancededuction()},
              Cell{"住房公积金", get_housingprovidentfund()}, Cell{"个人税", get_incometaxwithheld()},
              Cell{"其他代收", get_otherdeductions_taxable()}, Cell{"人事代收", get_otherdeductions_nontaxable()},
              Cell{"社保", get_social_insurance()}, Cell{"扣款总额", get_total_deduction()}}));
}

// A single row whose value is left empty here.
void PaySlipManager::getDataSixthSection() { appendSection(rowsOf({Cell{kPaySlipLabelPrintTime, std::nullopt}})); }

// Six titles in section order; the second and sixth sections have empty titles. Calling this again
// appends six more.
void PaySlipManager::retrieveTitleSectionForTable() {
  if (!tableTitleArray_) tableTitleArray_.emplace().reserve(6);
  for (const char* title : {"员工工资条工资", "", "工时明细(小时)", "工资明细(元)", "代扣明细(元)", ""})
    tableTitleArray_->push_back(title);
}
