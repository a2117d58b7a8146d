#pragma once

#include <functional>
#include <string>

namespace platform {

// The application's folders under one root chosen per app instance (a fresh temporary
// root per test). Folders are created on first use.
class Sandbox {
 public:
  static void setRoot(const std::string& root);
  static std::string root();
  static std::string documents();           // <root>/Documents
  static std::string library();             // <root>/Library
  static std::string caches();              // <root>/Library/Caches
  static std::string preferences();         // <root>/Library/Preferences
  static std::string applicationSupport();  // <root>/Library/Application Support
  static std::string tmp();                 // <root>/tmp
  static std::string album();               // <root>/Album (photos the app saves)
};

// Process-wide state (singletons, caches, registered defaults) registers a reset here so
// that each test starts as a fresh process would. Tests call resetProcessState() through
// the test support main; production never does.
void registerProcessReset(std::function<void()> reset);
void resetProcessState();

}  // namespace platform
