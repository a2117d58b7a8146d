#pragma once

// Page views recorded by the client itself: the screen the user sees is timed under its
// controller's class name (Tally::beginLogPageView and endLogPageView) from when it is shown until
// another screen covers or replaces it. A screen is what a navigating controller (a navigation
// controller, or the window's root holding the screens) shows on top, or what is presented over
// it; navigating controllers and the controllers a screen holds are no pages. Pages shown when
// the app resigns active end there, so that the session ending with it holds them, and begin
// again when it becomes active.
namespace tally {

// Installs the appearance observer and the life-cycle observers (once per process). Install before
// Tally::startWithAppkey: the pages end before the session does.
void installPageViewTracking();

}  // namespace tally
