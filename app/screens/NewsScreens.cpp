#include "app/screens/NewsScreens.h"

#include "platform/uikit/UIColor.h"

using namespace platform;

namespace {

void plainBackground(UIViewController& screen) { screen.view()->setBackgroundColor(UIColor::whiteColor()); }

}  // namespace

HVFlipChannelsViewController::HVFlipChannelsViewController(int orientation) : orientation_(orientation) {}

void HVFlipChannelsViewController::viewDidLoad() { plainBackground(*this); }
void HVAvailableChannelViewController::viewDidLoad() { plainBackground(*this); }
void HVFlipArticleListViewController::viewDidLoad() { plainBackground(*this); }
void HVDetailArticleViewController::viewDidLoad() { plainBackground(*this); }
