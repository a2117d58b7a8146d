// Pay slips: reading 1,000 slips of the service's JSON through PaySlipManager (every tab and
// section built) next to the JSON layer alone parsing the same text and formatting the same
// fields with Decimal; and the detail table of one slip rendered whole into its picture at
// 640 points wide. Repetitions run interleaved (bench/InterleavedMain.h); the summary lines
// compare the medians.
#include "bench/BenchSource.h"
#include "bench/InterleavedMain.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/Store/RestStore.h"
#include "app/hr/payslip/PayDetailESlipViewController.h"
#include "app/hr/payslip/PaySlipManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Decimal.h"
#include "platform/foundation/Heap.h"

using namespace platform;

namespace {

// Each generated slip differs only by its id, the digits c = i % 100 folded into netpay and
// ot_pay_normal, and fperiod cycling 1 to 12.
constexpr int kSlips = 1000;

const std::string& slipsJSON() {
  // The text is built once, on first call, by a static local's initializer, so every benchmark and
  // repetition parses the same bytes and no benchmark times the building.
  static const std::string text = [] {
    std::string json = "[";
    for (int i = 0; i < kSlips; ++i) {
      const std::string c = std::to_string(i % 100);
      // A comma goes before every slip but the first, so the array stays valid JSON.
      json += (i ? "," : "");
      // For i = 7, c is "7": netpay becomes 637.93 and ot_pay_normal 448.7; for i = 42 they become
      // 6342.93 and 448.42, and fperiod is 42 % 12 + 1 = 7.
      json += R"({"id": )" + std::to_string(i) + R"(, "username": "u1", "netpay": 63)" + c + R"(.93, "fyear": 2025,
        "fperiod": )" +
              std::to_string(i % 12 + 1) + R"(, "fputno": 1,
        "user_info": {"fempcode": "10001", "fcompanyname": "Vantor", "fdepartmentname": "人力资源部",
          "productionlinecode": "HR-01", "fpaytypename": "月薪", "monthlyrate": 5200.0, "hourlyrate": 29.89,
          "minimumwage": 21.0},
        "working_hours_info": {"stdworkinghours": 174.0, "normalworkinghours": 166.0, "ot_hours_normal": 12.5,
          "ot_hours_restdays": 8.0, "ot_hours_statutoryholidays": 8.0, "total_working_hours": 194.5},
        "income_info": {"basicpay": 5200.0, "ot_pay_normal": 448.)" +
              c + R"(, "ot_pay_restdays": 478.24,
          "ot_pay_statutoryholidays": 358.66, "grosspay": 6485.18},
        "benefit_info": {"leave_pay": 120.0, "performanceincentive": 310.0, "otherbonus": 50.0,
          "allowance_taxable": 180.0, "adjforlastmonth": -15.5, "yearsofserviceaward": "200.00"},
        "deduction_info": {"social_insurance": 412.345, "commercialinsurancededuction": 20.0, "admindeduction": 5.0,
          "otherdeductions_nontaxable": 0.0, "otherdeductions_taxable": 12.0, "incometaxwithheld": 86.4,
          "housingprovidentfund": 240.0, "total_deduction": 775.745}})";
    }
    return json + "]";
  }();
  return text;
}

// The answer as the app receives it: parsed once by the JSON request operation, kept shared,
// and the slips' elements built over it.
std::shared_ptr<ArrayElement> slipElements() {
  JSONCodec codec;
  // The parsed value is moved into one shared const Value, and the element tree is built over it
  // rather than over a copy; the cast yields null if the top-level element is not an array
  // element.
  auto parsed = std::make_shared<const Value>(std::move(*codec.objectWithString(slipsJSON())));
  return std::dynamic_pointer_cast<ArrayElement>(RestStore::elementFromSharedJSON(parsed));
}

// Every tab and section of every slip, as the pages and the detail tables build them.
std::size_t readAll(const ArrayElement& slips) {
  std::size_t rows = 0;
  for (std::size_t i = 0; i < slips.count(); ++i) {
    // One manager per slip, over that slip's object element; the three retrieve calls fill the
    // tab, table and title data that the next line reads.
    PaySlipManager m(slips.valueAtIndex(i)->asObjectElement());
    m.retrieveDataForTabBar();
    m.retrieveDataForTable();
    m.retrieveTitleSectionForTable();
    // The row and character counts are summed and returned so the whole reading has a result that
    // DoNotOptimize keeps alive.
    rows += m.tabDataArray()->size() + m.tableDataArray()->size() + m.getTimeFormat().size();
  }
  return rows;
}

void BM_PaySlipManagerRead(benchmark::State& state) {
  for (auto _ : state) {
    // Parsing and the element tree are built inside the loop, so this figure covers the whole read
    // from text; BM_PaySlipManagerOnElements builds them once outside its loop.
    auto slips = slipElements();
    benchmark::DoNotOptimize(readAll(*slips));
  }
}
BENCHMARK(BM_PaySlipManagerRead)->Unit(benchmark::kMillisecond);

// The reader alone, over slips already in elements (as the list receives them from the query).
void BM_PaySlipManagerOnElements(benchmark::State& state) {
  auto slips = slipElements();
  for (auto _ : state) {
    benchmark::DoNotOptimize(readAll(*slips));
  }
}
BENCHMARK(BM_PaySlipManagerOnElements)->Unit(benchmark::kMillisecond);

// The part of the reading that is the element tree alone: parsing, and an element for every slip
// (its members are wrapped only when read).
void BM_ElementTreeOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto slips = slipElements();
    // Only the slip count is read, so lazily wrapped members stay unbuilt and the figure is the
    // parse plus the top-level elements.
    benchmark::DoNotOptimize(slips->count());
  }
}
BENCHMARK(BM_ElementTreeOnly)->Unit(benchmark::kMillisecond);

// The same fields the tabs and sections show, straight from the parsed dictionaries.
void BM_JsonAndDecimalAlone(benchmark::State& state) {
  // Per part of a slip, the decimal fields to format; a key listed twice is looked up and
  // formatted twice, so the work matches the repeated reads listed here.
  static const std::vector<std::pair<const char*, std::vector<const char*>>> decimals = {
      {"", {"netpay"}},
      {"user_info", {"monthlyrate", "hourlyrate", "minimumwage"}},
      {"working_hours_info",
       {"stdworkinghours", "normalworkinghours", "ot_hours_normal", "ot_hours_restdays", "ot_hours_statutoryholidays",
        "total_working_hours", "stdworkinghours", "normalworkinghours", "ot_hours_normal", "ot_hours_restdays",
        "ot_hours_statutoryholidays", "total_working_hours"}},
      {"income_info",
       {"basicpay", "ot_pay_normal", "ot_pay_restdays", "ot_pay_statutoryholidays", "basicpay", "ot_pay_normal",
        "ot_pay_restdays", "ot_pay_statutoryholidays", "grosspay"}},
      {"benefit_info",
       {"leave_pay", "performanceincentive", "otherbonus", "allowance_taxable", "adjforlastmonth", "leave_pay",
        "performanceincentive", "otherbonus", "allowance_taxable"}},
      {"deduction_info",
       {"social_insurance", "commercialinsurancededuction", "admindeduction", "otherdeductions_nontaxable",
        "otherdeductions_taxable", "incometaxwithheld", "admindeduction", "commercialinsurancededuction",
        "housingprovidentfund", "incometaxwithheld", "otherdeductions_taxable", "otherdeductions_nontaxable",
        "social_insurance"}},
  };
  for (auto _ : state) {
    auto value = JSONFragmentValue(slipsJSON());
    std::size_t chars = 0;
    for (const Value& slip : *value->asArray()) {
      const Dictionary& d = *slip.asDictionary();
      for (const auto& [part, keys] : decimals) {
        // The first entry names no part and reads the slip's own top-level fields, such as netpay;
        // every other entry reads the nested dictionary under its name.
        const Dictionary* from = *part ? d.get(part).asDictionary() : &d;
        for (const char* key : keys) chars += from->get(key).asDecimal()->description().size();
      }
      const Dictionary& income = *d.get("income_info").asDictionary();
      // The four pay lines are added as Decimals; for c = 7 that is 5200.0 + 448.7 + 478.24 +
      // 358.66 = 6485.60.
      Decimal total = *income.get("basicpay").asDecimal() + *income.get("ot_pay_normal").asDecimal() +
                      *income.get("ot_pay_restdays").asDecimal() + *income.get("ot_pay_statutoryholidays").asDecimal();
      chars += total.description().size();
      const Dictionary& deduction = *d.get("deduction_info").asDictionary();
      // total_deduction (775.745 in every slip) is rounded to two places and formatted twice.
      for (int twice = 0; twice < 2; ++twice)
        chars += deduction.get("total_deduction").asDecimal()->rounded(2).description().size();
      const Dictionary& user = *d.get("user_info").asDictionary();
      for (const char* key : {"fempcode", "fcompanyname", "fdepartmentname", "productionlinecode", "fpaytypename"})
        chars += user.get(key).asString()->size();
      // Year, period and number are read as decimals and printed as integers, e.g. 2025 adds 4
      // characters.
      chars += std::to_string(d.get("fyear").asDecimal()->longLongValue()).size() +
               std::to_string(d.get("fperiod").asDecimal()->longLongValue()).size() +
               std::to_string(d.get("fputno").asDecimal()->longLongValue()).size();
    }
    benchmark::DoNotOptimize(chars);
  }
}
BENCHMARK(BM_JsonAndDecimalAlone)->Unit(benchmark::kMillisecond);

// A delegate that hands the detail controller fixed tables and titles; both getters return copies
// of the stored vectors on each call.
class Sections : public PayDetailESlipViewControllerDelegate {
 public:
  std::vector<PaySlipRows> tables;
  std::vector<std::string> titles;
  std::vector<PaySlipRows> getTableData() override { return tables; }
  std::vector<std::string> getTitleData() override { return titles; }
};

void BM_DetailTablePicture640(benchmark::State& state) {
  auto slips = slipElements();
  // Only the first slip is used; its table and title data must be retrieved before the arrays are
  // copied into the delegate.
  PaySlipManager m(slips->valueAtIndex(0)->asObjectElement());
  m.retrieveDataForTable();
  m.retrieveTitleSectionForTable();
  auto sections = std::make_shared<Sections>();
  sections->tables = *m.tableDataArray();
  sections->titles = *m.tableTitleArray();
  auto detail = std::make_shared<PayDetailESlipViewController>();
  detail->setSubDelegate(sections);
  auto view = detail->view();
  // The view gets its 640 x 1136 frame and is laid out before timing, so the table has its width
  // when rendered; the width counter below reports that width.
  view->setFrame(CGRectMake(0, 0, 640, 1136));
  view->layoutIfNeeded();
  std::size_t height = 0;
  for (auto _ : state) {
    // Each iteration reloads the table and renders it whole into a picture; the heights are summed
    // so the pictures are used.
    detail->tbvData()->reloadData();
    auto picture = detail->tbvData()->renderWholeTable(1);
    height += static_cast<std::size_t>(picture->size().height);
  }
  benchmark::DoNotOptimize(height);
  state.counters["width"] = detail->tbvData()->bounds().size.width;
}
BENCHMARK(BM_DetailTablePicture640)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The app's heap policy, set at its start (the picture's bitmaps would set it midway through
  // the run otherwise), for both sides alike.
  platform::keepFreedHeapMemory();
  // Resources are looked up under the source tree's resources folder.
  Bundle::setMainBundlePath(sourceDir() + "/resources");
  bench::MedianReporter m;
  bench::runInterleaved(argc, argv, m);
  // Each summary line is printed only when every benchmark it names has run, since a filter can
  // leave some out; the ratio is the first median over the second.
  if (m.has("BM_PaySlipManagerRead") && m.has("BM_JsonAndDecimalAlone"))
    std::printf("%d slips: PaySlipManager %.2f ms, JSON layer + Decimal alone %.2f ms, ratio %.2fx (target <= 2x)\n",
                kSlips, m.real("BM_PaySlipManagerRead"), m.real("BM_JsonAndDecimalAlone"),
                m.ratio("BM_PaySlipManagerRead", "BM_JsonAndDecimalAlone"));
  // This splits the full read into building the element tree and reading over built elements, each
  // set against the same JSON and Decimal figure.
  if (m.has("BM_ElementTreeOnly") && m.has("BM_PaySlipManagerOnElements") && m.has("BM_JsonAndDecimalAlone"))
    std::printf(
        "of which: JSON layer into elements %.2f ms (%.2fx), PaySlipManager over built elements %.2f ms "
        "(%.2fx)\n",
        m.real("BM_ElementTreeOnly"), m.ratio("BM_ElementTreeOnly", "BM_JsonAndDecimalAlone"),
        m.real("BM_PaySlipManagerOnElements"), m.ratio("BM_PaySlipManagerOnElements", "BM_JsonAndDecimalAlone"));
  if (m.has("BM_DetailTablePicture640"))
    std::printf("detail table picture at 640 points: %.2f ms (target <= 50 ms)\n", m.real("BM_DetailTablePicture640"));
  return 0;
}
