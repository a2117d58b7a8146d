#pragma once

// Links found in or added to a label's text, and the detector that finds them: web links and
// e-mail addresses, phone numbers, and street addresses.
//
// Addresses found: an English street address -- a house number, one to four capitalised
// words and a street word (Street, St, Avenue, Ave, Road, Rd, Boulevard, Blvd, Lane, Ln,
// Drive, Dr, Way, Court, Ct, Place, Pl, Square, Sq, Terrace, Parkway, Highway), optionally
// followed by ", City" and ", ST 12345" (a two-letter state and a 5 or 5+4 digit ZIP); and a
// Chinese address -- optional province (...省), city (...市) and district (...区/县), then a
// street (...路/街/道/巷/弄) with its house number (...号). Nothing else counts as an address.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Regex.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Url.h"

// What a link is.
enum : std::uint64_t {
  TXTextCheckingTypeAddress = platform::kTextCheckingTypeAddress,          // 16
  TXTextCheckingTypeLink = platform::kTextCheckingTypeLink,                // 32
  TXTextCheckingTypePhoneNumber = platform::kTextCheckingTypePhoneNumber,  // 2048
};

// One link: its range in the text (UTF-16) and what it points at.
struct TXTextCheckingResult {
  std::uint64_t resultType = TXTextCheckingTypeLink;
  platform::Range range;
  std::optional<platform::Url> url;  // links
  std::string phoneNumber;           // phone numbers, as written
  // Addresses: component name ("Street", "City", "State", "ZIP") and value, in text order.
  std::vector<std::pair<std::string, std::string>> addressComponents;

  static TXTextCheckingResult linkCheckingResult(platform::Range range, platform::Url url);
  static TXTextCheckingResult phoneNumberCheckingResult(platform::Range range, std::string number);
  static TXTextCheckingResult addressCheckingResult(platform::Range range,
                                                    std::vector<std::pair<std::string, std::string>> components);
  static TXTextCheckingResult fromPlatform(const platform::TextCheckingResult& r);
};

// The host of the map service that address links open.
inline constexpr char kTXMapServiceHost[] = "maps.apple.com";

// The URL that opening the link uses: an address gives the map service's search for its parts
// joined by "," (each part percent-escaped), a phone number "tel:" with its spaces removed,
// anything else its own URL. nullopt when no valid URL results.
std::optional<platform::Url> extendedURL(const TXTextCheckingResult& result);

// Finds the links of a type mask (links 32, phone numbers 2048, addresses 16) in text order,
// never overlapping.
class TXDataDetector {
 public:
  explicit TXDataDetector(std::uint64_t types);
  std::uint64_t checkingTypes() const { return types_; }
  std::vector<TXTextCheckingResult> matches(const std::string& text) const;

  // The shared detector for a mask (nullptr for 0), kept in a process-wide cache.
  static std::shared_ptr<const TXDataDetector> cachedDetectorForTypes(std::uint64_t types);

 private:
  std::uint64_t types_;
  std::optional<platform::DataDetector> platformDetector_;
};

// Addresses alone.
std::vector<TXTextCheckingResult> txDetectAddresses(const std::string& text);
