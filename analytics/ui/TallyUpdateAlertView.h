#pragma once

// The update check's alert as the platform's alert view: the app installs it once at start.
namespace tally {

// Makes TallyCheckUpdate show its alert with UIAlertView; the other button opens the download
// address through the shared application.
void installUpdateAlertView();

}  // namespace tally
