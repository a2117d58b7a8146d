#pragma once

// Crash capture: uncaught C++ exceptions (the terminate handler) and the fatal signals SIGABRT,
// SIGILL, SIGSEGV, SIGFPE and SIGBUS. The handlers first write a report prepared in advance to a
// file opened in advance (".<bundle id>_tally_crash.log" in Caches) with write(2): the version
// line, the crashed session's identifier and the main executable's image facts as this process
// loaded it (both kept ready beforehand), the crash's time and the stack. Then they end the
// session as the client does when it stops, without an upload, so that the crashed session's
// records reach the cache file; a watchdog alarm bounds that step, as it runs where the crash left
// the process. Then the process ends by the default action. The next start takes the report (a
// regular file of the user's own, small, never through a link) and, once the app has set its
// version, turns a report of that version into an error record of the crashed session with the
// crashed process's image facts; a report of another version is dropped.

#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class TallyCrash {
 public:
  // A report file larger than this is not read (64 frames of stack take about 15 KiB).
  static constexpr std::size_t kMaxReportBytes = 64 * 1024;
  // Longest version line and reason kept.
  static constexpr std::size_t kMaxVersionBytes = 255;
  static constexpr std::size_t kMaxReasonBytes = 4096;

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
  // What the handlers run after the report is written: the session's end without an upload,
  // saved at once (the client installs it).
  static void setSessionEndOnCrash(void (*end)());
  // Takes a report left by a crashed process out of the crash file (done when the handlers are
  // installed, before the file is reused; a report taken is judged later).
  void takePendingReport();
  // Turns a taken report into an error record when its version is the app's version now (taking
  // it first when the handlers are not installed); another version's report is dropped.
  void recordPendingCrash();
  // What a report says of the process that crashed.
  struct CrashFacts {
    double time = 0;        // seconds since 1970; 0: unknown
    std::string sessionID;  // "" : unknown
    // "image_name", "image_base_address", "slide_address", "binary_uuid", "cpu_arch".
    platform::Dictionary image;
  };
  // An error record from a report text with the crashed process's facts: stamped at its time (now
  // when unknown), in its session, with its image; nothing without all five image facts.
  static void error(const std::string& report, const CrashFacts& facts);
  // The report text with every absolute path cut to its file name.
  static std::string withoutDirectories(const std::string& text);

 private:
  TallyCrash() = default;
  void install();
  std::mutex mutex_;
  std::optional<std::string> pending_;
};
