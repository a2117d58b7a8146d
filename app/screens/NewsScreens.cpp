#include "app/screens/NewsScreens.h"

#include "platform/uikit/UIColor.h"

using namespace platform;

void HVAvailableChannelViewController::viewDidLoad() { view()->setBackgroundColor(UIColor::whiteColor()); }
