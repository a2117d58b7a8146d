/*
 * Exercises view controllers through a test host that owns a window, a simulated clock and tap and
 * typing input. The tests check the order of containment and appearance callbacks, modal
 * presentation and dismissal, including overlaps, input blocking and presenters that leave the
 * screen, plus navigation push and pop. Layout files are loaded through nibBindings, which connect
 * named outlets and actions to members of the owning object. Controllers that log append to a
 * vector the test owns, and that vector must outlive the host because the host's teardown still
 * reports disappearances.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UINavigationController.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UIViewController.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// Logs every appearance and containment call under its name.
class LoggingController : public UIViewController {
 public:
  // log_ is not owned; the vector it points to must outlive the controller and the host.
  LoggingController(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void viewDidLoad() override { log_->push_back(name_ + " viewDidLoad"); }
  void viewWillAppear(bool) override { log_->push_back(name_ + " viewWillAppear"); }
  void viewDidAppear(bool) override { log_->push_back(name_ + " viewDidAppear"); }
  void viewWillDisappear(bool) override { log_->push_back(name_ + " viewWillDisappear"); }
  void viewDidDisappear(bool) override { log_->push_back(name_ + " viewDidDisappear"); }
  void willMoveToParentViewController(const std::shared_ptr<UIViewController>& p) override {
    log_->push_back(name_ + (p ? " willMoveToParent" : " willMoveToParent(nil)"));
  }
  void didMoveToParentViewController(const std::shared_ptr<UIViewController>& p) override {
    log_->push_back(name_ + (p ? " didMoveToParent" : " didMoveToParent(nil)"));
  }
  void didReceiveMemoryWarning() override { log_->push_back(name_ + " memoryWarning"); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

using Log = std::vector<std::string>;

// Appearance follows from being in the window: a root controller loads and appears as soon as it
// is set, and a child appears when its view joins a view already in the window.
TEST(Controllers, ContainmentAndAppearanceComeInThePlatformsOrder) {
  Log log;  // outlives the host, whose teardown still reports disappearances
  TestHost host;
  auto parent = std::make_shared<LoggingController>("parent", &log);
  host.setRootViewController(parent);
  EXPECT_EQ(log, (Log{"parent viewDidLoad", "parent viewWillAppear", "parent viewDidAppear"}));
  log.clear();

  auto child = std::make_shared<LoggingController>("child", &log);
  // addChildViewController itself reports willMoveToParent, before the child's view is first used
  // and loaded; didMoveToParent is left to the caller.
  parent->addChildViewController(child);
  parent->view()->addSubview(child->view());
  child->didMoveToParentViewController(parent);
  EXPECT_EQ(log, (Log{"child willMoveToParent", "child viewDidLoad", "child viewWillAppear", "child viewDidAppear",
                      "child didMoveToParent"}));
  EXPECT_EQ(child->parentViewController(), parent);
  EXPECT_EQ(parent->childViewControllers().size(), 1u);
  log.clear();

  // The caller reports willMoveToParent(nil); removing the view causes the disappearance, and
  // removeFromParentViewController reports didMoveToParent(nil).
  child->willMoveToParentViewController(nullptr);
  child->view()->removeFromSuperview();
  child->removeFromParentViewController();
  EXPECT_EQ(log, (Log{"child willMoveToParent(nil)", "child viewWillDisappear", "child viewDidDisappear",
                      "child didMoveToParent(nil)"}));
  EXPECT_EQ(child->parentViewController(), nullptr);

  log.clear();
  // The warning reaches both controllers, including the child already removed from its parent;
  // sorting makes the check independent of delivery order.
  UIApplication::sharedApplication()->simulateMemoryWarning();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{"child memoryWarning", "parent memoryWarning"}));
  // The defaults accept only portrait.
  EXPECT_TRUE(parent->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation::Portrait));
  EXPECT_FALSE(parent->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation::LandscapeLeft));
  EXPECT_EQ(parent->supportedInterfaceOrientations(), UIInterfaceOrientationMaskPortrait);
}

// Runs once without and once with animation; the same callback order is expected in both, with the
// completion last.
TEST(Controllers, ModalPresentAndDismissWithCompletions) {
  for (bool animated : {false, true}) {
    Log log;  // outlives the host, whose teardown still reports disappearances
    TestHost host;
    auto root = std::make_shared<LoggingController>("root", &log);
    host.setRootViewController(root);
    log.clear();
    auto modal = std::make_shared<LoggingController>("modal", &log);
    modal->setModalTransitionStyle(animated ? UIModalTransitionStyle::CoverVertical
                                            : UIModalTransitionStyle::CrossDissolve);
    root->presentViewController(modal, animated, [&] { log.push_back("presented"); });
    // Animated transitions are given 0.5 s of simulated time; the non-animated run only advances
    // by zero.
    host.advance(animated ? 0.5 : 0);
    EXPECT_EQ(log, (Log{"modal viewDidLoad", "root viewWillDisappear", "modal viewWillAppear", "modal viewDidAppear",
                        "root viewDidDisappear", "presented"}))
        << "animated " << animated;
    EXPECT_EQ(root->presentedViewController(), modal);
    EXPECT_EQ(modal->presentingViewController(), root);
    EXPECT_EQ(modal->view()->window(), host.window());
    EXPECT_EQ(modal->view()->frame(), host.window()->bounds());
    // Once the modal fully covers it, the presenter's view is taken out of the window.
    EXPECT_EQ(root->view()->window(), nullptr) << "covered";

    log.clear();
    modal->dismissViewControllerAnimated(animated, [&] { log.push_back("dismissed"); });
    host.advance(animated ? 0.5 : 0);
    EXPECT_EQ(log, (Log{"modal viewWillDisappear", "root viewWillAppear", "modal viewDidDisappear",
                        "root viewDidAppear", "dismissed"}))
        << "animated " << animated;
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(root->view()->window(), host.window());
    EXPECT_EQ(modal->view()->window(), nullptr);
  }
}

// A dismissal asked for while the presentation still runs waits for its end (dismissed halfway in,
// the covered screen stayed out of the window); one asked for again while the dismissal runs does
// nothing, its completion included.
TEST(Controllers, ADismissalWaitsForThePresentationAndIsNotRepeated) {
  // Presents with animation, then asks for a dismissal 0.1 s in, while the presentation is still
  // running.
  Log log;  // outlives the host, whose teardown still reports disappearances
  TestHost host;
  auto root = std::make_shared<LoggingController>("root", &log);
  host.setRootViewController(root);
  auto modal = std::make_shared<LoggingController>("modal", &log);
  root->presentViewController(modal, true, [&] { log.push_back("presented"); });
  host.advance(0.1);
  log.clear();
  EXPECT_TRUE(modal->isBeingPresented());
  modal->dismissViewControllerAnimated(true, [&] { log.push_back("dismissed"); });
  EXPECT_TRUE(log.empty()) << "dismissed while coming in";
  // By 0.45 s the expectations require the presentation to have ended and the deferred dismissal
  // to have started.
  host.advance(0.35);
  EXPECT_FALSE(modal->isBeingPresented());
  EXPECT_TRUE(modal->isBeingDismissed());
  // Both further dismissal requests, from the presenter and from the modal, must add nothing to
  // the log, not even their completions.
  root->dismissViewControllerAnimated(true, [&] { log.push_back("dismissed again"); });
  modal->dismissViewControllerAnimated(true, [&] { log.push_back("dismissed again"); });
  host.advance(0.5);
  EXPECT_EQ(log, (Log{"modal viewDidAppear", "root viewDidDisappear", "presented", "modal viewWillDisappear",
                      "root viewWillAppear", "modal viewDidDisappear", "root viewDidAppear", "dismissed"}));
  EXPECT_FALSE(modal->isBeingDismissed());
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(root->view()->window(), host.window());
  EXPECT_EQ(modal->view()->window(), nullptr);
}

// While a screen comes in and while it goes, the window holds input: a tap reaches neither that
// screen nor the one beneath it. Before and after, taps land as ever.
TEST(Controllers, TapsDuringAPresentationOrItsDismissalReachNoScreen) {
  // Each screen is covered by a full-screen button that counts its own taps, so any tap that gets
  // through shows up in a counter.
  TestHost host;
  auto root = std::make_shared<UIViewController>();
  host.setRootViewController(root);
  auto modal = std::make_shared<UIViewController>();
  modal->setModalTransitionStyle(UIModalTransitionStyle::CrossDissolve);
  int rootTaps = 0, modalTaps = 0;
  // The button has no target object, only a lambda that increments the counter it was given.
  const auto counting = [](int* taps) {
    auto button = UIButton::buttonWithType(UIButtonType::Custom);
    button->setFrame(CGRectMake(0, 0, 320, 568));
    button->addTarget(
        nullptr, [taps](const std::shared_ptr<UIControl>&, UIEvent*) { ++*taps; }, UIControlEventTouchUpInside);
    return button;
  };
  root->view()->addSubview(counting(&rootTaps));
  modal->view()->addSubview(counting(&modalTaps));
  const CGPoint at = CGPointMake(160, 300);
  host.tap(at);
  EXPECT_EQ(rootTaps, 1);

  root->presentViewController(modal, true);
  // Each pass checks and then advances 0.1 s, so the loop covers 0.3 s and the advance after it
  // brings the total to 0.5 s, where input must be back.
  for (double after : {0.0, 0.1, 0.3}) {
    SCOPED_TRACE("presenting, at " + std::to_string(after) + " s");
    EXPECT_TRUE(host.window()->isIgnoringInteractionEvents());
    host.tap(at);
    EXPECT_EQ(rootTaps, 1) << "the screen beneath took the tap";
    EXPECT_EQ(modalTaps, 0);
    host.advance(0.1);
  }
  host.advance(0.2);
  EXPECT_FALSE(host.window()->isIgnoringInteractionEvents());
  host.tap(at);
  EXPECT_EQ(modalTaps, 1);

  modal->dismissViewControllerAnimated(true);
  // The same holds on the way out: neither the leaving modal nor the returning root may take a
  // tap.
  for (double after : {0.0, 0.1, 0.3}) {
    SCOPED_TRACE("dismissing, at " + std::to_string(after) + " s");
    EXPECT_TRUE(host.window()->isIgnoringInteractionEvents());
    host.tap(at);
    EXPECT_EQ(rootTaps, 1) << "the screen coming back took the tap";
    EXPECT_EQ(modalTaps, 1) << "the screen going took the tap";
    host.advance(0.1);
  }
  host.advance(0.2);
  EXPECT_FALSE(host.window()->isIgnoringInteractionEvents());
  EXPECT_FALSE(root->presentedViewController());
  host.tap(at);
  // After the dismissal the root's button counts again.
  EXPECT_EQ(rootTaps, 2);
}

// A presenter taken off its screen beneath its presentation (popped while the presented screen
// comes in or once it is in) is kept until the dismissal: the presented screen still goes, and
// the screen its presentation covered comes back, showing what it shows now.
TEST(Controllers, APresenterPoppedBeneathItsPresentationStillDismissesIt) {
  // Pops once during the presentation (0.1 s) and once after it ends (0.6 s).
  for (double poppedAfter : {0.1, 0.6}) {
    SCOPED_TRACE("popped " + std::to_string(poppedAfter) + " s after the presentation began");
    TestHost host;
    auto first = std::make_shared<UIViewController>();
    auto nav = UINavigationController::create(first);
    host.setRootViewController(nav);
    auto second = std::make_shared<UIViewController>();
    nav->pushViewController(second, false);
    auto modal = std::make_shared<UIViewController>();
    second->presentViewController(modal, true);
    host.advance(poppedAfter);
    nav->popViewControllerAnimated(true);
    std::weak_ptr<UIViewController> presenter = second;
    // Drops the test's strong reference, so only the presentation can keep the presenter alive, as
    // the weak pointer then shows.
    second.reset();
    host.advance(1.0);
    EXPECT_EQ(nav->topViewController(), first);
    ASSERT_FALSE(presenter.expired()) << "the presenter went while its presentation is up";
    EXPECT_EQ(modal->presentingViewController(), presenter.lock());
    EXPECT_EQ(modal->view()->window(), host.window());

    modal->dismissViewControllerAnimated(true);
    host.advance(0.5);
    EXPECT_FALSE(modal->view()->window()) << "the presented screen stayed";
    // The navigation controller's view returns to the window, now showing first instead of the
    // popped second.
    EXPECT_EQ(nav->view()->window(), host.window()) << "the covered screen did not come back";
    EXPECT_EQ(first->view()->window(), host.window());
    // After the dismissal nothing keeps the presenter alive.
    EXPECT_TRUE(presenter.expired()) << "the presenter outlived its dismissal";
    EXPECT_FALSE(modal->presentingViewController());
  }
}

// The animated presentation is mid-slide at 0.2 s and finished by 0.5 s, when its completion has
// run.
TEST(Controllers, AnimatedPresentationSlidesUpFromTheBottom) {
  TestHost host;
  auto root = std::make_shared<UIViewController>();
  host.setRootViewController(root);
  auto modal = std::make_shared<UIViewController>();
  bool done = false;
  root->presentViewController(modal, true, [&] { done = true; });
  host.advance(0.2);
  EXPECT_FALSE(done);
  // Between 0 and the 568-point screen height, the modal's on-screen frame is partway up from the
  // bottom.
  EXPECT_GT(modal->view()->presentationFrame().origin.y, 0);
  EXPECT_LT(modal->view()->presentationFrame().origin.y, 568);
  host.advance(0.3);
  EXPECT_TRUE(done);
  // A second presentation while one is shown is refused.
  auto other = std::make_shared<UIViewController>();
  root->presentViewController(other, false);
  // The refused presentation leaves the first one in place.
  EXPECT_EQ(root->presentedViewController(), modal);
}

// The pushed view sits below a 64-point bar: 568 - 64 = 504 tall.
TEST(Controllers, NavigationControllerPushesAndPops) {
  Log log;  // outlives the host, whose teardown still reports disappearances
  TestHost host;
  auto first = std::make_shared<LoggingController>("first", &log);
  auto nav = UINavigationController::create(first);
  host.setRootViewController(nav);
  auto second = std::make_shared<LoggingController>("second", &log);
  log.clear();
  nav->pushViewController(second, true);
  host.advance(UINavigationController::kTransitionDuration);
  EXPECT_EQ(nav->topViewController(), second);
  EXPECT_EQ(second->navigationController(), nav);
  EXPECT_EQ(first->view()->window(), nullptr);
  EXPECT_EQ(second->view()->frame(), CGRectMake(0, 64, 320, 504));
  // Popping returns the popped controller; with only the root left, popping returns null and the
  // stack keeps the root.
  EXPECT_EQ(nav->popViewControllerAnimated(false), second);
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(nav->popViewControllerAnimated(false), nullptr);
  EXPECT_EQ(first->view()->window(), host.window());
  EXPECT_EQ(second->parentViewController(), nullptr);
}

// The owner of the sample layout.
class SampleLoginController : public UIViewController, public UITextFieldDelegate {
 public:
  // Binds layout-file names to members: three outlets and the loginPress: action, which counts
  // presses and keeps the sender.
  SampleLoginController() {
    nibBindings().outlet("txtUserName", txtUserName);
    nibBindings().outlet("btnLogin", btnLogin);
    nibBindings().outlet("versionLabel", versionLabel);
    nibBindings().action("loginPress:", [this](const std::shared_ptr<Object>& sender) {
      ++presses;
      lastSender = sender;
    });
  }
  std::string className() const override { return "SampleLoginController"; }
  // Counts each return key and returns false.
  bool textFieldShouldReturn(UITextField&) override {
    ++returns;
    return false;
  }
  std::shared_ptr<UITextField> txtUserName;
  std::shared_ptr<UIButton> btnLogin;
  // Held weakly, so the test must lock it and check for null before use.
  std::weak_ptr<UILabel> versionLabel;
  int presses = 0, returns = 0;
  std::shared_ptr<Object> lastSender;
};

class LayoutFiles : public ::testing::Test {
 protected:
  // Points the main bundle at the test fixtures so layout files are looked up there.
  void SetUp() override {
    Bundle::setMainBundlePath(tollivance_test::sourceDir() + "/tests/platform/uikit/fixtures/bundle");
  }
};

TEST_F(LayoutFiles, LoadAControllerWithOutletsActionsAndDelegates) {
  TestHost host;
  auto c = std::make_shared<SampleLoginController>();
  host.setRootViewController(c);
  ASSERT_TRUE(c->txtUserName);
  ASSERT_TRUE(c->btnLogin);
  ASSERT_TRUE(c->versionLabel.lock());
  // The view's tag tells which layout variant was loaded: 568 for the tall one.
  EXPECT_EQ(c->view()->tag(), 568) << "the -568h variant on a 568-point screen";
  EXPECT_EQ(c->txtUserName->placeholder(), "厂牌号");
  EXPECT_EQ(c->txtUserName->borderStyle(), UITextBorderStyle::RoundedRect);
  // Compares raw pointers through the UITextFieldDelegate base, since the controller is the text
  // field's delegate through that base.
  EXPECT_EQ(c->txtUserName->delegate().get(), static_cast<UITextFieldDelegate*>(c.get()));
  EXPECT_EQ(c->btnLogin->titleForState(UIControlStateDisabled), "Wait");
  EXPECT_EQ(c->versionLabel.lock()->font()->fontName(), "HelveticaNeue-Light");
  EXPECT_EQ(c->versionLabel.lock()->textAlignment(), NSTextAlignment::Center);
  EXPECT_EQ(c->view()->autoresizingMask(), UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);

  // Tapping the control labelled "login" runs the bound action with the button as its sender.
  host.tap(*host.findByAccessibilityLabel("login"));
  EXPECT_EQ(c->presses, 1);
  EXPECT_EQ(c->lastSender, c->btnLogin);
  // Focuses the text field, then a typed newline reaches the delegate's textFieldShouldReturn.
  host.tap(*c->txtUserName);
  host.type("\n");
  EXPECT_EQ(c->returns, 1);
}

// No host here: reading view() loads the layout, and after the main screen is set to 480 points
// tall, the variant with tag 480 must be chosen.
TEST_F(LayoutFiles, TheTallVariantIsNotChosenOnA480PointScreen) {
  UIScreen::mainScreen().setBounds(CGRectMake(0, 0, 320, 480));
  auto c = std::make_shared<SampleLoginController>();
  EXPECT_EQ(c->view()->tag(), 480);
  EXPECT_EQ(c->view()->frame(), CGRectMake(0, 0, 320, 480));
  // In the 480 variant the version label sits 440 down.
  EXPECT_EQ(c->versionLabel.lock()->frame().origin.y, 440);
}

// A cell whose layout file makes it, with its own outlets and an action aimed at the owner.
class SampleCell : public UIView {
 public:
  // Outlets bound on the cell itself are filled from the cell's own layout file, while actions in
  // that file are looked up on the owner.
  SampleCell() {
    nibBindings().outlet("lblTitle", lblTitle);
    nibBindings().outlet("imgIconCheck", imgIconCheck);
  }
  std::string className() const override { return "SampleCell"; }
  std::shared_ptr<UILabel> lblTitle;
  std::shared_ptr<UIImageView> imgIconCheck;
};

class CellOwner : public UIView {
 public:
  CellOwner() {
    // The only binding on the owner: an action that counts taps.
    nibBindings().action("btnCheckDidTaped:", [this](const std::shared_ptr<Object>&) { ++taps; });
  }
  int taps = 0;
};

TEST_F(LayoutFiles, FirstTopLevelObjectOfACellFileAndClearErrors) {
  // Registers a factory so the layout's "SampleCell" class name makes this subclass.
  UINib::registerClass("SampleCell", [] { return std::make_shared<SampleCell>(); });
  auto owner = std::make_shared<CellOwner>();
  std::string error;
  // Returns the file's top-level objects, setting error when loading fails.
  auto objects = UINib::instantiate("SampleCell", owner.get(), &error);
  ASSERT_EQ(objects.size(), 1u) << error;
  auto cell = std::dynamic_pointer_cast<SampleCell>(objects.front());
  ASSERT_TRUE(cell);
  ASSERT_TRUE(cell->lblTitle);
  // The outlet's label is placed inside the cell, not at the top level.
  EXPECT_EQ(cell->lblTitle->superview(), cell);
  EXPECT_EQ(cell->imgIconCheck->contentMode(), UIViewContentMode::Center);
  // The cell's last subview is a button whose touchUpInside action was bound to the owner's
  // btnCheckDidTaped:.
  std::dynamic_pointer_cast<UIButton>(cell->subviews().back())
      ->sendActionsForControlEvents(UIControlEventTouchUpInside);
  EXPECT_EQ(owner->taps, 1);

  // Each bad layout text must give no objects and exactly this error message; the cases show a
  // top-level array is accepted, and an object whose "objects" member is not an array is refused.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{", "not JSON"},
      {R"({"objects": 3})", "no \"objects\" array"},
      {R"([{"class": "NoSuchView"}])", "unknown class \"NoSuchView\""},
      {R"([{"class": "UIView", "outlet": "missing"}])", "no outlet \"missing\" on the owner"},
      {R"([{"class": "UIButton", "actions": [{"event": "touchUpInside", "action": "nothing:"}]}])",
       "no action \"nothing:\" on owner"},
      {R"([{"class": "UIView", "outlets": {"x": "nowhere"}}])",
       "outlet \"x\" refers to \"nowhere\", which is not in the file"},
  };
  for (auto& c : cases) {
    std::string err;
    EXPECT_TRUE(UINib::instantiateWithText(c.text, owner.get(), &err).empty()) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
  // A name that climbs out of the bundle with "../" finds no path.
  EXPECT_FALSE(UINib::pathForLayout("../SampleCell"));
  // An unknown name gives no objects and names the missing file in the error.
  EXPECT_TRUE(UINib::instantiate("Nothing", owner.get(), &error).empty());
  EXPECT_EQ(error, "no layout file named \"Nothing\"");
}

}  // namespace
