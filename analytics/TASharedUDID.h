#pragma once

// A 40-hexadecimal-digit device identifier that cooperating apps of this user agree on. It is
// kept redundantly in up to 100 slot files ("$XDG_DATA_HOME/<label>/slot.N", each readable only
// by the user, in a folder only the user can enter) and in a local copy in the user defaults;
// the value with the most slot votes wins when the local copy is missing. The chosen value is
// cached for the life of the process. Thread-safe.

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// The protocol label shared by cooperating apps: the slot folder's name and the error domain.
inline constexpr char kTASharedUDIDLabel[] = "com.vantor.tally.SharedUDID";
inline constexpr int kTASharedUDIDSlots = 100;

class TASharedUDID {
 public:
  static std::string value();
  // With the outcome in *error (domain the label, text under "description"): code 0 cached or
  // retrieved, 1 opted out (40 zeros answered), 2 the slots disagree with the local copy.
  static std::string valueWithError(platform::Error* error);
  // Opting out marks the local copy and removes this app's own slot files; opting in unmarks.
  static void setOptOut(bool optOut);

  // The folder of the slot files.
  static std::string slotDirectory();
  static std::string slotPath(int slot);
  // A slot's dictionary; empty when missing, unreadable, not ours to trust (another owner, or
  // readable by others) or not a dictionary.
  static platform::Dictionary getDictFromSlot(int slot);
  // Writes the slot atomically with mode 0600.
  static bool setDictForSlot(const platform::Dictionary& dictionary, int slot);
  static std::string generateFreshSharedUDID();

 private:
  static std::optional<platform::Dictionary> readSlot(int slot);
};
