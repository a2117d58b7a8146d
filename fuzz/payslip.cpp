// The pay-slip reader on whatever JSON the service might send: every field, the period title,
// the tabs and the detail sections are read without a crash, and their shape holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/Store/RestStore.h"
#include "app/hr/payslip/PaySlipManager.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A printed decimal: an optional "-", digits, at most one "." followed by digits.
bool plainDecimal(const std::string& text, std::size_t maxFraction) {
  std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  std::size_t digits = 0, fraction = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '.' && !point) {
      point = true;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return text == "NaN";
    ++(point ? fraction : digits);
  }
  return digits > 0 && (!point || fraction > 0) && fraction <= maxFraction;
}

void readSlip(const std::shared_ptr<ObjectElement>& slip) {
  PaySlipManager m(slip);
  for (auto getter :
       {&PaySlipManager::get_netpay, &PaySlipManager::get_total_working_hours, &PaySlipManager::get_grosspay,
        &PaySlipManager::get_fpaytypename, &PaySlipManager::get_monthlyrate, &PaySlipManager::get_hourlyrate,
        &PaySlipManager::get_productionlinecode, &PaySlipManager::get_total_pay, &PaySlipManager::get_year,
        &PaySlipManager::get_month, &PaySlipManager::get_fempcode, &PaySlipManager::get_fputno,
        &PaySlipManager::get_yearsofserviceaward, &PaySlipManager::get_minimumwage, &PaySlipManager::get_fcompanyname,
        &PaySlipManager::get_fdepartmentname})
    (void)(m.*getter)();
  if (auto total = m.get_total_deduction(); total && *total != "(null)") require(plainDecimal(*total, 2));
  (void)m.getTimeFormat();
  m.retrieveDataForTabBar();
  m.retrieveDataForTable();
  m.retrieveTitleSectionForTable();
  require(m.tabDataArray() && m.tabDataArray()->size() == 4);
  const std::size_t tabRows[] = {6, 5, 5, 7};
  for (std::size_t t = 0; t < 4; ++t) require((*m.tabDataArray())[t].size() == tabRows[t]);
  require(m.tableDataArray() && m.tableDataArray()->size() == 6);
  require(m.tableTitleArray() && m.tableTitleArray()->size() == 6);
  const std::size_t sectionRows[] = {7, 3, 6, 9, 8, 1};
  for (std::size_t s = 0; s < 6; ++s) require((*m.tableDataArray())[s].size() == sectionRows[s]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = JSONFragmentValue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  // As the pay-slip query hands the answer on: an array of slips, or one slip.
  auto element = RestStore::elementFromJSON(*value);
  if (!element) return 0;
  if (auto slips = element->asArrayElement()) {
    for (const auto& slip : slips->values())
      if (auto object = slip ? slip->asObjectElement() : nullptr) readSlip(object);
  } else if (auto object = element->asObjectElement()) {
    readSlip(object);
  }
  return 0;
}
