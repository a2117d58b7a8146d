// The pop-ups in the desktop window, as a user meets them: the app launched through its own entry
// and shown in a window on a virtual display, with the back action the executable installs; the
// pay slips' period list, the certificate form's slide-up picker and the settings' search results
// opened with clicks and closed with the back keys (Escape, the mouse's back button, Alt+Left),
// all through the desktop's own events. The keys close the pop-up as its own button does, never the
// screen beneath it (also when pressed again while it slides away), what was typed stays, and once
// the pop-up is gone the next key goes back a screen. While a field is typed into, the first key
// ends the typing and the next goes back.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/hr/payslip/HVSlipListViewController.h"
#include "app/hr/requests/ToDoListAddViewController.h"
#include "app/hr/requests/ToDoListViewController.h"
#include "app/screens/HVUserSettingsViewController.h"
#include "app/screens/NewsScreens.h"
#include "apps/BackAction.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIHost.h"
#include "tests/app/LoginSteps.h"
#include "tests/app/screens/AppWindowFixture.h"
#include "tests/app/startup/AppRoadFixture.h"
#include "tests/support/SdlEvents.h"
#include "tests/support/TestHost.h"
#include "tests/support/VirtualDisplay.h"

using namespace platform;
using namespace startup_test;
using namespace tollivance_test;

namespace {

struct BackKey {
  const char* name;
  std::function<void()> press;
  bool pressedAgain;  // once more while the pop-up slides away
};

const BackKey kBackKeys[] = {
    {"Escape", [] { pushKey(SDLK_ESCAPE); }, false},
    {"the mouse's back button", [] { pushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1, 100, 100); }, false},
    {"Alt+Left", [] { pushKey(SDLK_LEFT, KMOD_LALT); }, false},
    {"Escape twice", [] { pushKey(SDLK_ESCAPE); }, true},
};

class BackKeysWindowTest : public AppWindowTest {
 protected:
  // The app logged in at its home screen in a window (at zoom 0.5 a window pixel is a point).
  void logInInAWindow() {
    launchToLoginScreen();
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
    ASSERT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top()));
  }
  // Presses the key; one pressed again while the pop-up slides away changes nothing: it neither
  // brings the pop-up back nor cuts its slide short (`seen`: how much of it shows as drawn now, 0
  // to 1).
  void press(const BackKey& key, const std::function<double()>& seen) {
    key.press();
    pump();
    if (!key.pressedAgain) return;
    host->advance(0.2);
    const double before = seen();
    EXPECT_LT(before, 1) << "the pop-up does not go";
    key.press();
    pump();
    EXPECT_NEAR(seen(), before, 0.01) << "the second key changed the pop-up's slide";
  }
  // The share of a sliding pop-up that shows in the window as drawn now (its superview fills the
  // window).
  static double seenShare(const UIView& popUp) {
    if (!popUp.window()) return 0;
    const CALayerState drawn = popUp.layer()->presentationState();
    const CGSize size = drawn.bounds.size;
    const CGRect at =
        CGRectMake(drawn.position.x - size.width / 2, drawn.position.y - size.height / 2, size.width, size.height);
    const CGRect shown = CGRectIntersection(at, CGRectMake(0, 0, 320, 568));
    return CGRectIsNull(shown) ? 0 : shown.size.width * shown.size.height / (size.width * size.height);
  }
};

TEST_F(BackKeysWindowTest, ThePaySlipsPeriodListClosesAndTheSlipShownStays) {
  ASSERT_NO_FATAL_FAILURE(logInInAWindow());
  auto home = top();
  click(*named("工资自助查询"));
  ASSERT_TRUE(until([&] { return std::dynamic_pointer_cast<HVSlipListViewController>(top()) != nullptr; }));
  host->advance(1.5);
  auto slips = std::dynamic_pointer_cast<HVSlipListViewController>(top());
  auto page = std::dynamic_pointer_cast<HVSlipContentViewController>(slips->viewController());
  ASSERT_TRUE(page);
  const std::string period = page->headerLabel("fyear_fperiod")->text();
  ASSERT_FALSE(period.empty());

  for (const auto& key : kBackKeys) {
    SCOPED_TRACE(key.name);
    click(*named("工资月份"));
    host->advance(0.6);
    auto months = page->slipListVC();
    ASSERT_TRUE(months && months->view()->superview()) << "the click opened the period list";
    if (&key == &kBackKeys[0]) keepFrame("payslip-periods-open");
    press(key, [&] { return seenShare(*months->view()); });
    host->advance(0.8);
    EXPECT_FALSE(months->view()->superview()) << "the period list is still up";
    ASSERT_TRUE(top() == slips) << "the pay slips went back";
    EXPECT_TRUE(slips->viewController() == page);
    EXPECT_EQ(page->headerLabel("fyear_fperiod")->text(), period);
    if (&key == &kBackKeys[0]) keepFrame("payslip-periods-closed");
  }

  pushKey(SDLK_ESCAPE);
  pump();
  host->advance(0.8);
  EXPECT_TRUE(top() == home) << "with nothing in front the key goes back home";
}

TEST_F(BackKeysWindowTest, TheCertificateFormsPickerClosesAndWhatWasTypedStays) {
  ASSERT_NO_FATAL_FAILURE(logInInAWindow());
  auto requests = openCertificateRequests();
  ASSERT_TRUE(requests);
  auto form = openNewRequestForm();
  ASSERT_TRUE(form);
  ASSERT_TRUE(until([&] { return !form->valueLabel(2)->text().empty(); }));
  click(*form->tf_phone());
  host->advance(0.4);
  pushText("13912345678");
  pump();
  ASSERT_EQ(form->tf_phone()->text(), "13912345678");
  const std::string address = form->tf_receive_address()->text(), purpose = form->valueLabel(5)->text();

  for (const auto& key : kBackKeys) {
    SCOPED_TRACE(key.name);
    click(*named("证明用途"));
    host->advance(0.6);
    ASSERT_EQ(form->tagCombobox(), 5) << "the click opened the picker";
    ASSERT_TRUE(form->viewContent()->superview());
    if (&key == &kBackKeys[0]) keepFrame("request-picker-open");
    press(key, [&] { return seenShare(*form->viewContent()); });
    host->advance(0.8);
    ASSERT_TRUE(top() == form) << "the form went back";
    EXPECT_EQ(form->tagCombobox(), -1);
    EXPECT_FALSE(form->viewContent()->superview()) << "the picker is still up";
    EXPECT_EQ(form->tf_phone()->text(), "13912345678");
    EXPECT_EQ(form->tf_receive_address()->text(), address);
    EXPECT_EQ(form->valueLabel(5)->text(), purpose);
    EXPECT_TRUE(form->btnSaveRequest()->isEnabled()) << "the form is no longer complete";
    if (&key == &kBackKeys[0]) keepFrame("request-picker-closed");
  }

  pushKey(SDLK_ESCAPE);
  pump();
  host->advance(0.8);
  EXPECT_TRUE(top() == requests) << "with nothing in front the key leaves the form";
}

// A burst of back keys pressed 30 ms apart while the certificate form's picker slides away, which a
// busy machine handles only after the slide has ended, does nothing more: the form with its typed
// phone number and the requests page beneath it stay. A key pressed after the slide still acts.
TEST_F(BackKeysWindowTest, ABurstPressedWhileThePickerSlidesAwayDoesNothingMoreWhenHandledLate) {
  ASSERT_NO_FATAL_FAILURE(logInInAWindow());
  auto requests = openCertificateRequests();
  ASSERT_TRUE(requests);
  auto form = openNewRequestForm();
  ASSERT_TRUE(form);
  const std::size_t depth = delegate->nav()->viewControllers().size();
  click(*form->tf_phone());
  host->advance(0.4);
  pushText("13912345678");
  pump();
  click(*named("证明用途"));
  host->advance(0.6);
  ASSERT_EQ(form->tagCombobox(), 5) << "the click opened the picker";

  pushKey(SDLK_ESCAPE);
  pump();
  // The picker slides down in 0.5 s; the keys pressed meanwhile are handled once it is gone.
  host->advance(1.0);
  ASSERT_FALSE(form->viewContent()->superview()) << "the picker is still up";
  for (int k = 1; k <= 8; ++k) pushKeyPressedAgo(1.0 - 0.03 * k, SDLK_ESCAPE);
  pump();
  host->advance(1.0);
  EXPECT_TRUE(top() == form) << "the burst left the form";
  EXPECT_EQ(delegate->nav()->viewControllers().size(), depth);
  EXPECT_EQ(form->tf_phone()->text(), "13912345678");

  // Pressed after the slide: it acts (ending the typing, if any, then leaving the form).
  for (int k = 0; k < 2 && top() == form; ++k) {
    pushKeyPressedAgo(0.05, SDLK_ESCAPE);
    pump();
    host->advance(1.0);
  }
  EXPECT_TRUE(top() == requests);
}

// A back key pressed while a screen a click opened still slides in does nothing, also when a busy
// machine handles it after the slide; pressed once the screen is in, it goes back.
TEST_F(BackKeysWindowTest, AKeyPressedWhileAScreenSlidesInDoesNothingWhenHandledAfterIt) {
  ASSERT_NO_FATAL_FAILURE(logInInAWindow());
  auto home = top();
  click(*named("设置"));
  // The slide takes 0.5 s from the click; the key pressed 0.2 s into it is handled after it.
  host->advance(0.7);
  auto settings = top();
  ASSERT_TRUE(std::dynamic_pointer_cast<HVUserSettingsViewController>(settings));
  pushKeyPressedAgo(0.5, SDLK_ESCAPE);
  pump();
  host->advance(0.8);
  EXPECT_TRUE(top() == settings) << "the key pressed during the slide went back";
  pushKeyPressedAgo(0.1, SDLK_ESCAPE);
  pump();
  host->advance(0.8);
  EXPECT_TRUE(top() == home);
}

// While 联系电话 or 备注 is being typed into, a back key ends the typing (the caret goes) and
// keeps the form with what was typed; the next one leaves the form.
TEST_F(BackKeysWindowTest, TheFirstKeyWhileTypingEndsTheTypingAndTheNextLeavesTheForm) {
  ASSERT_NO_FATAL_FAILURE(logInInAWindow());
  auto requests = openCertificateRequests();
  ASSERT_TRUE(requests);
  for (const auto& key : kBackKeys) {
    if (key.pressedAgain) continue;
    SCOPED_TRACE(key.name);
    auto form = openNewRequestForm();
    ASSERT_TRUE(form);
    for (const auto& field : {form->tf_phone(), form->tf_remark()}) {
      click(*field);
      host->advance(0.4);
      pushText("13912345678");
      pump();
      ASSERT_TRUE(field->isFirstResponder());
      if (&key == &kBackKeys[0] && field == form->tf_remark()) keepFrame("request-typing");
      key.press();
      pump();
      host->advance(0.8);
      EXPECT_TRUE(top() == form) << "the form went back";
      EXPECT_FALSE(field->isFirstResponder()) << "still typing";
      EXPECT_FALSE(field->caretView()->window() && !field->caretView()->isHidden()) << "the caret still shows";
      EXPECT_EQ(field->text(), "13912345678");
    }
    if (&key == &kBackKeys[0]) keepFrame("request-typing-ended");
    key.press();
    pump();
    host->advance(0.8);
    EXPECT_TRUE(top() == requests) << "the next key does not leave the form";
  }
}

// A back key held down while 联系电话 is typed into acts once: the press ends the typing, and the
// desktop's repeats of it (from half a second on, every 30 ms) neither close the form nor the
// requests beneath it, whenever they are handled. Backspace held down still deletes once per
// repeat. Separate presses still go back a screen each.
TEST_F(BackKeysWindowTest, AHeldKeyGoesBackOnceHoweverLongItIsHeld) {
  ASSERT_NO_FATAL_FAILURE(logInInAWindow());
  auto requests = openCertificateRequests();
  ASSERT_TRUE(requests);
  const struct {
    const char* name;
    SDL_Keycode key;
    Uint16 mod;
  } held[] = {{"Escape", SDLK_ESCAPE, KMOD_NONE}, {"Alt+Left", SDLK_LEFT, KMOD_LALT}};
  for (const auto& key : held) {
    SCOPED_TRACE(key.name);
    auto form = openNewRequestForm();
    ASSERT_TRUE(form);
    click(*form->tf_phone());
    host->advance(0.4);
    pushText("13912345678");
    pump();
    ASSERT_TRUE(form->tf_phone()->isFirstResponder());
    pushKeyPressedAgo(0.6, SDLK_BACKSPACE);
    pushKeyPressedAgo(0.1, SDLK_BACKSPACE, KMOD_NONE, true);
    pushKeyPressedAgo(0.07, SDLK_BACKSPACE, KMOD_NONE, true);
    pump();
    EXPECT_EQ(form->tf_phone()->text(), "13912345") << "a held Backspace deletes once per repeat";

    pushKeyPressedAgo(1.2, key.key, key.mod);
    pushKeyPressedAgo(0.7, key.key, key.mod, true);
    pushKeyPressedAgo(0.67, key.key, key.mod, true);
    pump();
    host->advance(1.0);
    EXPECT_TRUE(top() == form) << "the held key left the form";
    EXPECT_FALSE(form->tf_phone()->isFirstResponder()) << "still typing";
    EXPECT_EQ(form->tf_phone()->text(), "13912345");

    pushKey(key.key, key.mod);
    pump();
    host->advance(1.0);
    ASSERT_TRUE(top() == requests) << "a second press does not leave the form";
  }
}

TEST_F(BackKeysWindowTest, TheSettingsSearchResultsCloseAndTheSettingsStay) {
  ASSERT_NO_FATAL_FAILURE(logInInAWindow());
  auto home = top();
  click(*named("设置"));
  host->advance(0.7);
  auto settings = std::dynamic_pointer_cast<HVUserSettingsViewController>(top());
  ASSERT_TRUE(settings);

  for (const auto& key : kBackKeys) {
    SCOPED_TRACE(key.name);
    click(*settings->txtSearch());
    pushText("安全");
    pump();
    ASSERT_TRUE(until([&] { return settings->tbvSearchChannel()->numberOfRowsInSection(0) > 0; }));
    host->advance(1.1);
    ASSERT_TRUE(settings->isShowedSearch());
    press(key, [&] { return settings->tbvSearchChannel()->layer()->presentationState().opacity; });
    host->advance(1.2);
    ASSERT_TRUE(top() == settings) << "the settings went back";
    EXPECT_FALSE(settings->isShowedSearch());
    EXPECT_EQ(settings->txtSearch()->text(), "");
    EXPECT_EQ(settings->tbvSearchChannel()->alpha(), 0);
  }

  pushKey(SDLK_ESCAPE);
  pump();
  host->advance(0.8);
  EXPECT_TRUE(top() == home) << "with nothing in front the key goes back home";
}

}  // namespace
