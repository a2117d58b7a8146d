// The pay-slip reader over slips as the service's JSON delivers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "app/hr/payslip/PaySlipManager.h"
#include "tests/app/hr/HRTestSupport.h"

namespace {

// A slip with every field, values chosen so that each row shows something different.
const std::string kSlip = hr_test::slipJSON(1);

// Parses the text and flags anything that is not a JSON object. It still returns an element built
// from an empty dictionary, so a bad case fails its expectations instead of crashing on a null
// element.
std::shared_ptr<JsonObjectElement> slipFrom(const std::string& json) {
  auto value = JSONValue(json);
  EXPECT_TRUE(value && value->asDictionary()) << json;
  return JsonObjectElement::elementWithDictionary(value && value->asDictionary() ? *value->asDictionary()
                                                                                 : platform::Dictionary{});
}

// Takes the first cell of each row, the shown label. `at(0)` throws on a row with no cells, so a
// malformed row fails loudly instead of being read past its end.
std::vector<std::string> labels(const PaySlipRows& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.at(0));
  return out;
}
// Takes the second cell of each row, the value text exactly as the manager formats it.
std::vector<std::string> values(const PaySlipRows& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.at(1));
  return out;
}

}  // namespace

TEST(PaySlipManagerTest, TabsSectionsAndTitlesOfAFullSlip) {
  PaySlipManager m(slipFrom(kSlip));
  // A fresh manager holds no lists; each one exists only after its builder has run.
  EXPECT_FALSE(m.tabDataArray());
  EXPECT_FALSE(m.tableDataArray());
  EXPECT_FALSE(m.tableTitleArray()) << "nothing is built before a builder runs";

  // Builds four tabs; their labels show them to be hours, pay, benefits and deductions, in that
  // order.
  m.retrieveDataForTabBar();
  ASSERT_EQ(m.tabDataArray()->size(), 4u);
  const auto& tabs = *m.tabDataArray();
  EXPECT_EQ(labels(tabs[0]),
            (std::vector<std::string>{"标准工时", "正常工时", "正常加班", "公休加班", "节日加班", "总工时"}));
  EXPECT_EQ(values(tabs[0]), (std::vector<std::string>{"174", "166", "12.5", "8", "8.5", "195"}));
  EXPECT_EQ(labels(tabs[1]),
            (std::vector<std::string>{"正常工时工资", "正常加班工资", "公休加班工资", "节日加班工资", "总工資"}));
  // The last value, 2200, is the sum of the four income parts: 2000 + 150.5 + 0 + 49.5. The slip
  // carries no total_pay, and its grosspay of 2500.50 is not used here.
  EXPECT_EQ(values(tabs[1]), (std::vector<std::string>{"2000", "150.5", "0", "49.5", "2200"}));
  EXPECT_EQ(labels(tabs[2]), (std::vector<std::string>{"假补工资", "绩效奖", "其他奖", "津贴", "补上月"}));
  EXPECT_EQ(values(tabs[2]), (std::vector<std::string>{"120", "310", "50", "180", "-15.5"}));
  EXPECT_EQ(labels(tabs[3]),
            (std::vector<std::string>{"社保", "商业保险", "行政扣款", "人事代收", "其他代收", "个人税", "扣款总额"}));
  // The slip's total_deduction of 1234.565 is rounded to cents with the half going away from zero,
  // which gives 1234.57.
  EXPECT_EQ(values(tabs[3]), (std::vector<std::string>{"412.35", "20", "5", "0", "12", "86.4", "1234.57"}));

  m.retrieveDataForTable();
  m.retrieveTitleSectionForTable();
  const auto& sections = *m.tableDataArray();
  std::vector<std::size_t> counts;
  for (auto& s : sections) counts.push_back(s.size());
  // There are six sections, one per title below; the second and the last have an empty title.
  EXPECT_EQ(counts, (std::vector<std::size_t>{7, 3, 6, 9, 8, 1}));
  EXPECT_EQ(*m.tableTitleArray(),
            (std::vector<std::string>{"员工工资条工资", "", "工时明细(小时)", "工资明细(元)", "代扣明细(元)", ""}));
  EXPECT_EQ(labels(sections[0]),
            (std::vector<std::string>{"员工号", "分公司", "部门", "组别", "工资性质", "工资基数", "最低时薪"}));
  // The monthly rate 5200.00 is shown as "5200", with trailing zeros dropped. The minimum wage
  // 21.0 becomes "21元", so the unit is added after normalising.
  EXPECT_EQ(values(sections[0]),
            (std::vector<std::string>{"10001", "Vantor", "人力资源部", "HR-01", "月薪", "5200", "21元"}));
  // slipJSON(1) builds netpay as "600" + "1" + ".5", which reads 6001.5. The year-month text comes
  // from fyear 2014 and fperiod 1.
  EXPECT_EQ(sections[1], (PaySlipRows{{"年月", "2014年1月"}, {"批次", "3"}, {"实发工资", "6001.5元"}}));
  EXPECT_EQ(labels(sections[3]).back(), "薪资总额");
  // The pay section ends with grosspay, 2500.50, normalised to 2500.5, and not with the 2200 sum
  // shown on the tab.
  EXPECT_EQ(values(sections[3]).back(), "2500.5");
  // The table lists its deductions in a different order from the tab and adds the housing fund
  // row.
  EXPECT_EQ(labels(sections[4]), (std::vector<std::string>{"行政扣款", "商业保险", "住房公积金", "个人税", "其他代收",
                                                           "人事代收", "社保", "扣款总额"}));
  // The print-time row starts with an empty value; a saved picture is what gives it one.
  EXPECT_EQ(sections[5], (PaySlipRows{{"打印时间", ""}}));

  EXPECT_EQ(m.getTimeFormat(), "2014年1月");
  // This field arrives as a JSON string, so it is returned verbatim and keeps its "200.00".
  EXPECT_EQ(*m.get_yearsofserviceaward(), "200.00");
  EXPECT_EQ(*m.get_hourlyrate(), "29.89");
  EXPECT_EQ(PaySlipManager::addingHourUnitForString("8.5"), "8.5小时");
  EXPECT_EQ(PaySlipManager::addingDolarUnitForString("2200"), "2200元");
}

// Expected texts written down from Python's decimal module:
//   format(Decimal(v).quantize(Decimal("0.01"), ROUND_HALF_UP).normalize(), "f")
TEST(PaySlipManagerTest, TotalDeductionIsRoundedHalfAwayFromZeroExactly) {
  // One JSON number literal per case, the rounded total_deduction expected for it, and the netpay
  // expected for the same literal, which is only normalised.
  struct Case {
    const char* json;
    const char* rounded;
    const char* plain;
  };
  // 1.005 and -2.675 have no exact binary double, so they would round toward zero if read as
  // doubles. The 20-digit value is beyond double precision. "1e3" checks exponent form, and 0.0049
  // rounding to "0" checks that no "-0" or "0.00" appears.
  const Case cases[] = {
      {"1234.565", "1234.57", "1234.565"},
      {"100", "100", "100"},
      {"99.9", "99.9", "99.9"},
      {"12.345", "12.35", "12.345"},
      {"-0.005", "-0.01", "-0.005"},
      {"12.3", "12.3", "12.3"},
      {"775.745", "775.75", "775.745"},
      {"730.055", "730.06", "730.055"},
      {"1.005", "1.01", "1.005"},
      {"-2.675", "-2.68", "-2.675"},
      {"-1234.565", "-1234.57", "-1234.565"},
      {"12345678901234567890.125", "12345678901234567890.13", "12345678901234567890.125"},
      {"2500.50", "2500.5", "2500.5"},
      {"0.0049", "0", "0.0049"},
      {"1e3", "1000", "1000"},
  };
  for (const Case& c : cases) {
    // The same literal feeds both fields, so a single slip checks that the total is rounded to
    // cents while netpay keeps every digit.
    PaySlipManager m(slipFrom(std::string(R"({"netpay": )") + c.json + R"(, "deduction_info": {"total_deduction": )" +
                              c.json + "}}"));
    EXPECT_EQ(m.get_total_deduction().value_or("<none>"), c.rounded) << c.json;
    EXPECT_EQ(m.get_netpay().value_or("<none>"), c.plain) << c.json;
  }
}

TEST(PaySlipManagerTest, TotalPayIsTheExactSumOfTheFourIncomeParts) {
  struct Case {
    const char* basic;
    const char* normal;
    const char* restdays;
    const char* holidays;
    const char* sum;  // Python: format(sum(map(Decimal, parts)).normalize(), "f")
  };
  const Case cases[] = {
      {"2000", "150.5", "0", "49.5", "2200"},
      {"0.1", "0.2", "0.3", "0.4", "1"},
      {"5200.0", "448.28", "478.24", "358.66", "6485.18"},
      {"99999999999999999.99", "0.01", "0.005", "0.005", "100000000000000000.01"},
      {"1.1", "2.2", "3.3", "-6.6", "0"},
  };
  for (const Case& c : cases) {
    // The slip's own total_pay of 1 is ignored; the expected text is always the sum of the four
    // parts. For example, 0.1 + 0.2 + 0.3 + 0.4 is exactly "1", and 1.1 + 2.2 + 3.3 - 6.6 is
    // exactly "0".
    PaySlipManager m(slipFrom(std::string(R"({"income_info": {"basicpay": )") + c.basic + R"(, "ot_pay_normal": )" +
                              c.normal + R"(, "ot_pay_restdays": )" + c.restdays + R"(, "ot_pay_statutoryholidays": )" +
                              c.holidays + R"(, "total_pay": 1}})"));
    EXPECT_EQ(m.get_total_pay().value_or("<none>"), c.sum) << c.basic << " " << c.normal;
  }
}

TEST(PaySlipManagerTest, PeriodTitleBatchAndIntegers) {
  struct Case {
    const char* json;
    const char* title;
    const char* batch;
  };
  const Case cases[] = {
      {R"({"fyear": 2014, "fperiod": 12, "fputno": 3})", "2014年12月", "3"},
      {R"({"fyear": 2014, "fperiod": 1, "fputno": 1})", "2014年1月", "1"},
      {R"({"fyear": 2026, "fperiod": 5})", "2026年5月", "<none>"},
      {R"({"fyear": "2014", "fperiod": 5})", "", "<none>"},
      {R"({"fperiod": 5})", "", "<none>"},
  };
  for (const Case& c : cases) {
    PaySlipManager m(slipFrom(c.json));
    EXPECT_EQ(m.getTimeFormat(), c.title) << c.json;
    EXPECT_EQ(m.get_fputno().value_or("<none>"), c.batch) << c.json;
  }
}

TEST(PaySlipManagerTest, MissingOrMistypedFieldsReadAsEmptyValues) {
  // Strings where numbers belong, a number where text belongs, objects where scalars belong,
  // and whole parts missing.
  PaySlipManager m(slipFrom(R"({
    "netpay": "6353.93", "fyear": 2014, "fperiod": 2,
    "user_info": {"fempcode": 10001, "monthlyrate": {"v": 1}, "minimumwage": null},
    "income_info": {"basicpay": 2000, "ot_pay_normal": "150.5", "ot_pay_restdays": 0, "ot_pay_statutoryholidays": 1},
    "deduction_info": {"total_deduction": [1, 2]}
  })"));
  // Each getter checks the JSON type: netpay given as a string, fempcode as a number, monthlyrate
  // as an object, minimumwage as null and total_deduction as an array all read as absent.
  EXPECT_FALSE(m.get_netpay());
  EXPECT_FALSE(m.get_fempcode());
  EXPECT_FALSE(m.get_monthlyrate());
  EXPECT_FALSE(m.get_minimumwage());
  EXPECT_FALSE(m.get_total_deduction());
  EXPECT_FALSE(m.get_total_pay()) << "a sum without one of its parts is no total";
  // The whole working_hours_info part is missing, so every hour field is absent.
  EXPECT_FALSE(m.get_stdworkinghours());
  m.retrieveDataForTabBar();
  m.retrieveDataForTable();
  m.retrieveTitleSectionForTable();
  // Rows keep their labels and their order while an unusable value shows as "". ot_pay_normal is a
  // string, which leaves the total empty as well.
  EXPECT_EQ((*m.tabDataArray())[1], (PaySlipRows{{"正常工时工资", "2000"},
                                                 {"正常加班工资", ""},
                                                 {"公休加班工资", "0"},
                                                 {"节日加班工资", "1"},
                                                 {"总工資", ""}}));
  const auto& sections = *m.tableDataArray();
  EXPECT_EQ(sections[0][6], (PaySlipRow{"最低时薪", ""})) << "no unit after an empty value";
  // fputno is missing and netpay is a string, so only the year-month row has a value.
  EXPECT_EQ(sections[1], (PaySlipRows{{"年月", "2014年2月"}, {"批次", ""}, {"实发工资", ""}}));
  // Null or oddly typed JSON must never reach the screen as the text "null".
  for (auto& section : sections)
    for (auto& row : section) EXPECT_EQ(row[1].find("null"), std::string::npos) << row[0];

  // No element at all.
  PaySlipManager none(nullptr);
  // A manager without an element gives an empty title and still builds its four tabs.
  EXPECT_EQ(none.getTimeFormat(), "");
  none.retrieveDataForTabBar();
  EXPECT_EQ(none.tabDataArray()->size(), 4u);
}

TEST(PaySlipManagerTest, EachBuilderRunAppendsOneMoreList) {
  PaySlipManager m(slipFrom(kSlip));
  // Builders append rather than replace: two runs of the first-tab builder leave two lists, and
  // the title builder alone yields six titles.
  m.retrieveDataForFirstTab();
  m.retrieveDataForFirstTab();
  EXPECT_EQ(m.tabDataArray()->size(), 2u);
  m.retrieveTitleSectionForTable();
  EXPECT_EQ(m.tableTitleArray()->size(), 6u);
}
