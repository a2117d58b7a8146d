// The pay slips in the desktop window, as a user meets them: the app launched through its own
// entry and shown in a window on a virtual display, with the back action the executable installs,
// driven by the desktop's own events. A click while a screen slides in or out reaches no screen
// beneath the sliding ones.
#include <gtest/gtest.h>

#include <SDL.h>

#include <functional>
#include <memory>
#include <string>

#include "app/hr/payslip/HVSlipListViewController.h"
#include "app/screens/NewsScreens.h"
#include "platform/foundation/Sandbox.h"
#include "tests/app/LoginSteps.h"
#include "tests/app/screens/AppWindowFixture.h"
#include "tests/support/SdlEvents.h"

using namespace platform;
using namespace startup_test;
using namespace tollivance_test;

namespace {

class PaySlipWindowTest : public AppWindowTest {
 protected:
  std::size_t details() const {
    std::size_t n = 0;
    for (auto& screen : delegate->nav()->viewControllers())
      n += std::dynamic_pointer_cast<PayDetailESlipViewController>(screen) != nullptr;
    return n;
  }
};

// The detail button lies in the bottom strip where a tap turns the page of a flipping screen; the
// screens beneath a slide (home under the pay slips) must not take a click meant for the button.
TEST_F(PaySlipWindowTest, ADoubleClickOnTheDetailButtonOpensItOnceAndHomeKeepsItsPage) {
  launchToLoginScreen();
  ASSERT_NO_FATAL_FAILURE(openWindow());
  ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
  auto home = std::dynamic_pointer_cast<HVFlipChannelsViewController>(top());
  ASSERT_TRUE(home);
  click(*named("工资自助查询"));
  ASSERT_TRUE(until([&] { return std::dynamic_pointer_cast<HVSlipListViewController>(top()) != nullptr; }));
  host->advance(1.5);
  auto slips = std::dynamic_pointer_cast<HVSlipListViewController>(top());
  auto button = named("工资明细");
  ASSERT_TRUE(button);
  const CGRect b = button->bounds();
  const CGPoint at = button->convertPointToView(CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b)), nullptr);

  // Two clicks 150 ms apart: the second comes while the detail slides in.
  click(at);
  host->advance(0.1);
  click(at);
  host->advance(1.0);
  EXPECT_EQ(details(), 1u);
  ASSERT_TRUE(std::dynamic_pointer_cast<PayDetailESlipViewController>(top()));
  keepFrame("payslip-detail-after-double-click");
  // Back, and a click on the same spot while the detail slides out.
  pushKey(SDLK_ESCAPE);
  pump();
  host->advance(0.1);
  click(at);
  host->advance(1.0);
  ASSERT_TRUE(top() == slips);
  EXPECT_EQ(slips->previousIndex(), 0) << "the pay slips turned their page";
  pushKey(SDLK_ESCAPE);
  pump();
  host->advance(1.0);
  ASSERT_TRUE(top() == home);
  EXPECT_EQ(home->previousIndex(), 0) << "home turned its page";
  EXPECT_TRUE(std::dynamic_pointer_cast<HVTopSubscribedViewController>(home->viewController()));
  keepFrame("home-after-the-pay-slips");
}

}  // namespace
