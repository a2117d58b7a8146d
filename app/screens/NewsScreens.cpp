#include "app/screens/NewsScreens.h"

#include "app/screens/HVUserSettingsViewController.h"
#include "app/startup/AppDelegate.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UILabel.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;

namespace {

void plainBackground(UIViewController& screen) { screen.view()->setBackgroundColor(UIColor::whiteColor()); }

}  // namespace

HVFlipChannelsViewController::HVFlipChannelsViewController(int orientation) : orientation_(orientation) {}

void HVFlipChannelsViewController::viewDidLoad() {
  plainBackground(*this);
  // Until the channel tiles arrive the home screen only leads to the settings panel.
  const CGFloat width = view()->bounds().size.width;
  auto bar = UIView::create(CGRectMake(0, 0, width, 64));
  bar->setBackgroundColor(UIColor::colorWithRed(0x8C / 255.0, 0x1D / 255.0, 0x35 / 255.0, 1));
  bar->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
  view()->addSubview(bar);
  auto title = UILabel::create(CGRectMake(80, 20, width - 160, 44));
  title->setText("Vantor");
  title->setTextColor(UIColor::whiteColor());
  title->setFont(UIFont::boldSystemFontOfSize(17));
  title->setTextAlignment(NSTextAlignment::Center);
  title->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
  bar->addSubview(title);
  auto button = [&](const char* text, CGFloat x, UIViewAutoresizing mask, void (HVFlipChannelsViewController::*action)()) {
    auto b = UIButton::buttonWithType(UIButtonType::Custom);
    b->setFrame(CGRectMake(x, 20, 70, 44));
    b->setTitle(text, UIControlStateNormal);
    b->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    b->setAccessibilityLabel(text);
    b->setAutoresizingMask(mask);
    b->addTarget(this, [this, action](const std::shared_ptr<UIControl>&, UIEvent*) { (this->*action)(); },
                 UIControlEventTouchUpInside);
    bar->addSubview(b);
  };
  button("设置", 0, UIViewAutoresizingFlexibleRightMargin, &HVFlipChannelsViewController::menuPressed);
  button("搜索", width - 70, UIViewAutoresizingFlexibleLeftMargin, &HVFlipChannelsViewController::searchPressed);
}

void HVFlipChannelsViewController::menuPressed() {
  if (auto app = AppDelegate::shared())
    if (app->popToUseSetting()) return;
  if (auto nav = slidingNavigationController(*this)) nav->pushViewController(HVUserSettingsViewController::create());
}

void HVFlipChannelsViewController::searchPressed() {
  auto panel = HVUserSettingsViewController::create();
  panel->setAutoLaunchSearch(true);
  if (auto nav = slidingNavigationController(*this)) nav->pushViewController(panel);
}
void HVAvailableChannelViewController::viewDidLoad() { plainBackground(*this); }
void HVFlipArticleListViewController::viewDidLoad() { plainBackground(*this); }
void HVDetailArticleViewController::viewDidLoad() { plainBackground(*this); }
