#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// The local-database layer's exception: raised from Db upward when SQLite reports an error
// or a record operation cannot go on. The reason text is looked up in the application's
// localized strings with the text itself as the key, then its "%@" placeholders are filled.
class DBError : public std::runtime_error {
 public:
  // A reason used exactly as given (SQLite's own messages).
  explicit DBError(const std::string& reason);

  const std::string& reason() const { return reason_; }

  // Looks `format` up in the main bundle's localized strings (falling back to the text
  // itself) and fills each "%@" in order with `arguments`.
  static DBError localized(const std::string& format, const std::vector<std::string>& arguments = {});
  [[noreturn]] static void raise(const std::string& format, const std::vector<std::string>& arguments = {});

 private:
  std::string reason_;
};
