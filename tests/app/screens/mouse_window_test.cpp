// The mouse in the desktop window, as a user meets it: the app launched through its own entry and
// shown in a window on a virtual display, driven by the desktop's own events. A long press on a
// home tile leaves the tiles as they were (no edit mode, no delete badges) and a click then opens
// the tile; the wheel turns the certificate form's slide-up picker a row a notch.
#include <gtest/gtest.h>

#include <SDL.h>

#include <functional>
#include <memory>
#include <string>

#include "app/hr/payslip/HVSlipListViewController.h"
#include "app/hr/requests/ToDoListAddViewController.h"
#include "app/hr/requests/ToDoListViewController.h"
#include "app/screens/NewsScreens.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIPickerView.h"
#include "tests/app/LoginSteps.h"
#include "tests/app/screens/AppWindowFixture.h"
#include "tests/support/SdlEvents.h"
#include "ui/grid/PagedGridView.h"

using namespace platform;
using namespace tollivance_test;

namespace {

class MouseWindowTest : public AppWindowTest {
 protected:
  // The app logged in at its home screen in a window (at zoom 0.5 a window pixel is a point).
  void logInInAWindow() {
    launchToLoginScreen();
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ASSERT_TRUE(logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
    ASSERT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top()));
  }
  // The mouse held down on the view's middle for the seconds, then let go.
  void holdOn(const UIView& view, double seconds) {
    const CGRect b = view.bounds();
    const CGPoint at = view.convertPointToView(CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b)), nullptr);
    pump();
    pushMotion(static_cast<int>(at.x), static_cast<int>(at.y));
    pushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, static_cast<int>(at.x), static_cast<int>(at.y));
    pump();
    host->advance(seconds);
    pushButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, static_cast<int>(at.x), static_cast<int>(at.y));
    pump();
  }
  // The wheel turned over the view's middle.
  void wheelOver(const UIView& view, int notches) {
    const CGRect b = view.bounds();
    const CGPoint at = view.convertPointToView(CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b)), nullptr);
    pushMotion(static_cast<int>(at.x), static_cast<int>(at.y));
    pushWheel(notches);
    pump();
  }
  // Whether any grid in the window is in edit mode or shows a delete badge.
  bool tilesEditable() {
    for (const auto& grid : host->findAll<PagedGridView>())
      if (grid->editable()) return true;
    for (const auto& cell : host->findAll<PagedGridViewCell>())
      if (cell->window() && !cell->ButtonDelete()->isHidden()) return true;
    return false;
  }
};

TEST_F(MouseWindowTest, ALongPressOnAHomeTileChangesNothingAndAClickThenOpensIt) {
  ASSERT_NO_FATAL_FAILURE(logInInAWindow());
  auto home = top();
  struct Tile {
    const char* title;
    std::function<bool()> opened;
  } tiles[] = {
      {"工资自助查询", [&] { return std::dynamic_pointer_cast<HVSlipListViewController>(top()) != nullptr; }},
      {"自助办理证明", [&] { return std::dynamic_pointer_cast<ToDoListViewController>(top()) != nullptr; }},
  };
  for (const auto& tile : tiles) {
    SCOPED_TRACE(tile.title);
    holdOn(*named(tile.title), 1.5);
    host->advance(0.5);
    EXPECT_FALSE(tilesEditable()) << "the long press switched the tiles to edit mode";
    EXPECT_TRUE(top() == home);
    if (&tile == &tiles[0]) keepFrame("home-after-long-press");
    click(*named(tile.title));
    ASSERT_TRUE(until(tile.opened)) << "the click did not open the tile";
    host->advance(1.5);
    pushKey(SDLK_ESCAPE);
    pump();
    host->advance(0.8);
    ASSERT_TRUE(top() == home);
  }
}

TEST_F(MouseWindowTest, TheWheelTurnsTheFormsSlideUpPickerARowANotch) {
  ASSERT_NO_FATAL_FAILURE(logInInAWindow());
  ASSERT_TRUE(openCertificateRequests());
  auto form = openNewRequestForm();
  ASSERT_TRUE(form);
  click(*named("发薪日"));
  host->advance(0.6);
  ASSERT_TRUE(form->viewContent()->superview()) << "the click opened the picker";
  auto picker = form->pickerView();
  ASSERT_TRUE(picker);
  ASSERT_EQ(picker->selectedRowInComponent(0), 0);

  struct Case {
    const char* name;
    int notches;
    long row;
    const char* shown;
  } cases[] = {
      {"a notch towards the user: the next day", -1, 1, "每月10日"},
      {"another: the last stays", -1, 1, "每月10日"},
      {"a notch away: back", 1, 0, "每月5日"},
      {"two towards the user", -2, 1, "每月10日"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wheelOver(*picker, c.notches);
    EXPECT_EQ(picker->selectedRowInComponent(0), c.row);
    EXPECT_EQ(form->valueLabel(1)->text(), c.shown);
  }
  keepFrame("request-picker-wheel");
  click(*named("确认"));
  host->advance(0.8);
  EXPECT_FALSE(form->viewContent()->superview());
  EXPECT_EQ(form->valueLabel(1)->text(), "每月10日") << "the choice made with the wheel stays";
  EXPECT_TRUE(top() == form);
}

}  // namespace
