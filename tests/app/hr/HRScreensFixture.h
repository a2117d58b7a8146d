#pragma once
// The HR screens on a navigation stack in a TestHost, over the local service; pay slips either
// from the service or from JSON text, and a pictures folder of the test's own.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/JsonObjectElement.h"
#include "Datastore/PrimitiveElement.h"
#include "Datastore/RestStore.h"
#include "app/hr/HRScreens.h"
#include "app/services/UserManager.h"
#include "platform/foundation/Sandbox.h"
#include "tests/app/AppServicesFixture.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

namespace hr_test {

class HRScreensTest : public app_test::AppServicesTest {
 protected:
  void SetUp() override {
    AppServicesTest::SetUp();
    defaults().setObject(platform::Value(service->resourceURL()), "resourceEndpoint");
    // Pictures go to a folder of this test, as the desktop's user-dirs.dirs names it.
    const std::string config = platform::Sandbox::root() + "/config";
    pictures = platform::Sandbox::root() + "/Pictures of the test";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/user-dirs.dirs") << "# written by the test\nXDG_PICTURES_DIR=\"" << pictures << "\"\n";
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) savedConfigHome = old;
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  void TearDown() override {
    host.reset();
    nav.reset();
    if (savedConfigHome) ::setenv("XDG_CONFIG_HOME", savedConfigHome->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    AppServicesTest::TearDown();
  }

  void showStack() {
    host = std::make_unique<tollivance_test::TestHost>();
    root = std::make_shared<platform::UIViewController>();
    nav = std::make_shared<FlipCustomNavigationController>(root);
    host->setRootViewController(nav);
    host->advance(0.1);
  }
  void push(const std::shared_ptr<platform::UIViewController>& screen) {
    nav->pushViewController(screen);
    host->advance(1.5);
  }
  std::shared_ptr<platform::UIViewController> top() const { return nav->viewControllers().back(); }

  // Waits for the service while the clock moves on in frames (slides and fades run on it).
  bool until(const std::function<bool()>& predicate) {
    for (int i = 0; i < 600; ++i) {
      if (predicate()) return true;
      host->advance(1.0 / 60);
      platform::runMainUntil(predicate, 0.03);
    }
    return predicate();
  }

  // Signs in through the session service, as the login screen does.
  bool login(const std::string& user, const std::string& password) {
    bool done = false, ok = false;
    UserManager::sharedInstance().loginWithUsername(user, password, [&](bool granted, const platform::Value&) {
      done = true;
      ok = granted;
    });
    EXPECT_TRUE(waitFor([&] { return done; }));
    if (ok) defaults().setObject(platform::Value(user), "userName");
    return ok;
  }

  static std::shared_ptr<ArrayElement> slipsFromJSON(const std::string& json) {
    auto value = JSONFragmentValue(json);
    EXPECT_TRUE(value && value->asArray()) << json;
    return std::dynamic_pointer_cast<ArrayElement>(RestStore::elementFromJSON(value ? *value : platform::Value()));
  }

  void tap(const std::shared_ptr<platform::UIView>& view, double settle = 0.7) {
    ASSERT_TRUE(view);
    host->tap(*view);
    host->advance(settle);
  }
  void tapText(const std::string& text, double settle = 0.7) { tap(host->findByText(text), settle); }
  // The front-most view of that accessibility label (screens below the top keep theirs).
  void tapLabel(const std::string& label, double settle = 0.7) {
    std::shared_ptr<platform::UIView> found;
    for (auto& view : host->allViews())
      if (view->accessibilityLabel() == label) found = view;
    tap(found, settle);
  }

  // Screenshot compared with the reference of that name (TOLLIVANCE_UPDATE_REFERENCES rewrites it).
  void expectMatchesReference(const std::string& name) {
    std::string shot = (std::filesystem::temp_directory_path() / ("tollivance-" + name + ".png")).string();
    ASSERT_TRUE(host->screenshot(shot));
    if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
      std::filesystem::copy_file(shot, std::string(keep) + "/" + name + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
    std::string reference = tollivance_test::sourceDir() + "/tests/app/hr/reference/" + name + ".png";
    if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
      std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
    std::string why;
    EXPECT_TRUE(tollivance_test::comparePNG(shot, reference, 24, 0.002, &why)) << why;
  }

  std::string pictures;
  std::optional<std::string> savedConfigHome;
  std::unique_ptr<tollivance_test::TestHost> host;
  std::shared_ptr<platform::UIViewController> root;
  std::shared_ptr<FlipCustomNavigationController> nav;
};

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
                       "housingprovidentfund": 240, "total_deduction": )" + totalDeduction + "}}";
}

}  // namespace hr_test
