#pragma once

// Reads one monthly pay slip, as the service delivers it, into the texts of the pay-slip
// screens: header values, the rows of the four tabs of a slip page, the six sections of the
// detail table and the period title. Money and hours stay exact decimals from the JSON text to
// the printed value; a field the slip lacks, or holds as another kind of value, reads as
// nothing and its row shows an empty value.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "platform/foundation/Decimal.h"

// A row: the label first, the value second (a fixed pair: a page of rows is one allocation).
using PaySlipRow = std::array<std::string, 2>;
using PaySlipRows = std::vector<PaySlipRow>;

class PaySlipManager {
 public:
  explicit PaySlipManager(std::shared_ptr<ObjectElement> element);

  // --- one reader per field: nullopt when the path is absent or holds another kind of value
  std::optional<std::string> get_netpay() const;
  std::optional<std::string> get_total_working_hours() const;
  std::optional<std::string> get_grosspay() const;
  std::optional<std::string> get_total_deduction() const;  // rounded to 2 places
  std::optional<std::string> get_fpaytypename() const;
  std::optional<std::string> get_monthlyrate() const;
  std::optional<std::string> get_hourlyrate() const;
  std::optional<std::string> get_productionlinecode() const;
  std::optional<std::string> get_total_pay() const;  // the exact sum of the four income parts
  std::optional<std::string> get_year() const;
  std::optional<std::string> get_month() const;
  std::optional<std::string> get_fempcode() const;
  std::optional<std::string> get_stdworkinghours() const;
  std::optional<std::string> get_normalworkinghours() const;
  std::optional<std::string> get_ot_hours_normal() const;
  std::optional<std::string> get_ot_hours_restdays() const;
  std::optional<std::string> get_ot_hours_statutoryholidays() const;
  std::optional<std::string> get_basicpay() const;
  std::optional<std::string> get_ot_pay_normal() const;
  std::optional<std::string> get_ot_pay_restdays() const;
  std::optional<std::string> get_ot_pay_statutoryholidays() const;
  std::optional<std::string> get_leave_pay() const;
  std::optional<std::string> get_performanceincentive() const;
  std::optional<std::string> get_otherbonus() const;
  std::optional<std::string> get_allowance_taxable() const;
  std::optional<std::string> get_adjforlastmonth() const;
  std::optional<std::string> get_social_insurance() const;
  std::optional<std::string> get_commercialinsurancededuction() const;
  std::optional<std::string> get_admindeduction() const;
  std::optional<std::string> get_otherdeductions_nontaxable() const;
  std::optional<std::string> get_otherdeductions_taxable() const;
  std::optional<std::string> get_incometaxwithheld() const;
  std::optional<std::string> get_housingprovidentfund() const;
  std::optional<std::string> get_fcompanyname() const;
  std::optional<std::string> get_fdepartmentname() const;
  std::optional<std::string> get_minimumwage() const;
  std::optional<std::string> get_fputno() const;
  std::optional<std::string> get_yearsofserviceaward() const;

  // The period title, "2014年5月"; empty when the slip lacks its year or month.
  std::string getTimeFormat() const;

  // Each appends one list per tab (four) or per section (six); run once per reader.
  void retrieveDataForTabBar();
  void retrieveDataForFirstTab();
  void retrieveDataForSecondTab();
  void retrieveDataForThirdTab();
  void retrieveDataForFourthTab();
  void retrieveDataForTable();
  void getDataFirstSection();
  void getDataSecondSection();
  void getDataThirdSection();
  void getDataFourthSection();
  void getDataFifthSection();
  void getDataSixthSection();
  void retrieveTitleSectionForTable();

  // The text followed by "小时" / "元"; an empty text stays empty.
  static std::string addingHourUnitForString(const std::string& text);
  static std::string addingDolarUnitForString(const std::string& text);

  const std::shared_ptr<ObjectElement>& element() const { return element_; }
  void setElement(std::shared_ptr<ObjectElement> element);
  // Unset until a builder runs.
  const std::optional<std::vector<PaySlipRows>>& tabDataArray() const { return tabDataArray_; }
  const std::optional<std::vector<PaySlipRows>>& tableDataArray() const { return tableDataArray_; }
  const std::optional<std::vector<std::string>>& tableTitleArray() const { return tableTitleArray_; }

  // The decimal at a path, exactly as the slip holds it.
  std::optional<platform::Decimal> decimalAt(std::string_view path) const;

 private:
  // The plain value of the scalar at a path of one or two steps ("netpay",
  // "income_info/basicpay"); nullptr when the path is absent or holds no scalar.
  const platform::Value* scalar(std::string_view path, platform::Value& scratch) const;
  std::optional<std::string> text(const char* path) const;
  // The printed decimal at a path; `field` numbers the decimal fields, one per getter.
  std::optional<std::string> decimalText(int field, const char* path) const;
  std::optional<std::string> integerText(const char* path) const;
  void appendTab(PaySlipRows rows);
  void appendSection(PaySlipRows rows);

  std::shared_ptr<ObjectElement> element_;
  bool readsPaths_ = false;  // the element reads a path of steps at once (JSON)
  // The slip's parts ("user_info", ...) as looked up so far (other kinds of element).
  mutable std::vector<std::pair<std::string, std::shared_ptr<ObjectElement>>> parts_;
  // Decimal fields as printed, by field number; a set bit marks a field read.
  static constexpr int kDecimalFields = 27;
  mutable std::array<std::optional<std::string>, kDecimalFields> texts_;
  mutable std::uint32_t textsRead_ = 0;
  std::optional<std::vector<PaySlipRows>> tabDataArray_;
  std::optional<std::vector<PaySlipRows>> tableDataArray_;
  std::optional<std::vector<std::string>> tableTitleArray_;
};

// Labels the page recognises and the detail table fills in.
inline constexpr char kPaySlipLabelOtPayNormal[] = "正常加班工资";
inline constexpr char kPaySlipLabelOtPayRestdays[] = "公休加班工资";
inline constexpr char kPaySlipLabelOtPayHolidays[] = "节日加班工资";
inline constexpr char kPaySlipLabelPrintTime[] = "打印时间";
