#pragma once

// Crash capture: uncaught C++ exceptions (the terminate handler) and the fatal signals SIGABRT,
// SIGILL, SIGSEGV, SIGFPE and SIGBUS. The handlers only write a report prepared in advance to a
// file opened in advance (".<bundle id>_tally_crash.log" in Caches) with write(2), then let the
// process end with the default action. The next start turns a report of the same app version
// into an error record with the main executable's build-id and architecture; a report of
// another version is dropped.

#include <string>

#include "platform/foundation/Value.h"

class TallyCrash {
 public:
  static TallyCrash& sharedInstance();
  // Stores the switch; when on, installs the handlers once per process.
  static void setCrashReportEnabled(bool enabled);
  static std::string crashFilePath();
  // The main executable's image facts: "image_name", "image_base_address", "slide_address",
  // "binary_uuid" (the ELF build-id), "cpu_arch".
  static platform::Dictionary imageInfo();
  static std::string architectureName(unsigned elfMachine);
  // Keeps the version written with a report up to date.
  static void appVersionDidChange();
  // Turns a report left by a crashed process into an error record (same version only) and
  // empties the file.
  void recordPendingCrash();
  // An error record from a report text; nothing without image facts.
  static void error(const std::string& report);

 private:
  TallyCrash() = default;
  void install();
};
