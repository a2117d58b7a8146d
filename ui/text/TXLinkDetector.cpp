/*
 * Finds web links, phone numbers and street addresses in text and turns each into a URL to open.
 * Addresses come from two regular expressions here, and links and phone numbers come from the
 * platform's data detector. TXDataDetector::matches runs the address search first, drops any
 * platform match that overlaps an address, and sorts the rest by start. cachedDetectorForTypes
 * hands out one shared detector per type mask.
 */
#include "ui/text/TXLinkDetector.h"

#include <algorithm>
#include <map>
#include <mutex>

using namespace platform;

TXTextCheckingResult TXTextCheckingResult::linkCheckingResult(Range range, Url url) {
  TXTextCheckingResult r;
  r.resultType = TXTextCheckingTypeLink;
  r.range = range;
  r.url = std::move(url);
  return r;
}

TXTextCheckingResult TXTextCheckingResult::phoneNumberCheckingResult(Range range, std::string number) {
  TXTextCheckingResult r;
  r.resultType = TXTextCheckingTypePhoneNumber;
  r.range = range;
  r.phoneNumber = std::move(number);
  return r;
}

TXTextCheckingResult TXTextCheckingResult::addressCheckingResult(
    Range range, std::vector<std::pair<std::string, std::string>> components) {
  TXTextCheckingResult r;
  r.resultType = TXTextCheckingTypeAddress;
  r.range = range;
  r.addressComponents = std::move(components);
  return r;
}

// Carries over the type, range, URL and phone number; the result gets no address components.
TXTextCheckingResult TXTextCheckingResult::fromPlatform(const TextCheckingResult& p) {
  TXTextCheckingResult r;
  r.resultType = p.resultType;
  r.range = p.range;
  r.url = p.url;
  r.phoneNumber = p.phoneNumber;
  return r;
}

std::optional<Url> extendedURL(const TXTextCheckingResult& result) {
  switch (result.resultType) {
    // Only the component values are used, in their stored order, and the names are dropped. Street
    // "1 Main St" and City "Springfield" give the query "1%20Main%20St,Springfield".
    case TXTextCheckingTypeAddress: {
      // Unreserved characters only, so an address can never change the shape of the URL.
      static const CharacterSet unreserved =
          CharacterSet::fromString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
      std::vector<std::string> parts;
      for (const auto& [key, value] : result.addressComponents) parts.push_back(percentEscape(value, unreserved));
      return Url::URLWithString(std::string("http://") + kTXMapServiceHost +
                                "/maps?q=" + componentsJoinedByString(parts, ","));
    }
    case TXTextCheckingTypePhoneNumber: {
      std::string number;
      // Only spaces are removed, so "+1 555 0100" gives "tel:+15550100" while dashes or brackets
      // stay.
      for (char c : result.phoneNumber)
        if (c != ' ') number += c;
      return Url::URLWithString("tel:" + number);
    }
    default: return result.url;
  }
}

// ---- addresses

namespace {

const RegularExpression& englishAddress() {
  // Group 1 is the whole street part (house number, capitalised words, street word). Group 2 is an
  // optional city after a comma, and groups 3 and 4 are an optional state with its ZIP. "12 Oak
  // Lane, Rivertown" gives the street "12 Oak Lane" and the city "Rivertown".
  static const RegularExpression re = *RegularExpression::create(
      "\\b([0-9]{1,6}\\s+(?:[A-Z][A-Za-z'\\-]*\\.?\\s+){1,4}"
      "(?:Street|St|Avenue|Ave|Road|Rd|Boulevard|Blvd|Lane|Ln|Drive|Dr|Way|Court|Ct|Place|Pl|Square|Sq|Terrace|"
      "Parkway|Pkwy|Highway|Hwy)\\b\\.?)"
      "(?:,\\s*([A-Z][A-Za-z'\\-]*(?:\\s+[A-Z][A-Za-z'\\-]*){0,3}))?"
      "(?:,\\s*([A-Z]{2})\\s+([0-9]{5}(?:-[0-9]{4})?)\\b)?");
  return re;
}

const RegularExpression& chineseAddress() {
  // Lazy quantifiers keep each administrative part as short as its suffix allows. Groups 1 to 3
  // are the optional province, city and district, and group 4 is the street with its house number.
  static const RegularExpression re = *RegularExpression::create(
      "(\\p{Han}{1,7}?省)?(\\p{Han}{1,7}?市)?(\\p{Han}{1,7}?[区县])?"
      "(\\p{Han}{1,12}?(?:大道|路|街|道|巷|弄)[0-9０-９]{1,5}号)");
  return re;
}

std::string part(const std::string& text, Range r) {
  // A group that did not take part has a not-found range; that and an empty range both give "",
  // which the callers treat as absent.
  return r.found() && r.length > 0 ? substringWithRange(text, r) : std::string();
}

}  // namespace

std::vector<TXTextCheckingResult> txDetectAddresses(const std::string& text) {
  std::vector<TXTextCheckingResult> found;
  for (const auto& m : englishAddress().matches(text)) {
    std::vector<std::pair<std::string, std::string>> components;
    components.emplace_back("Street", part(text, m.rangeAtIndex(1)));
    if (auto city = part(text, m.rangeAtIndex(2)); !city.empty()) components.emplace_back("City", city);
    if (auto state = part(text, m.rangeAtIndex(3)); !state.empty()) components.emplace_back("State", state);
    if (auto zip = part(text, m.rangeAtIndex(4)); !zip.empty()) components.emplace_back("ZIP", zip);
    found.push_back(TXTextCheckingResult::addressCheckingResult(m.range, std::move(components)));
  }
  for (const auto& m : chineseAddress().matches(text)) {
    std::vector<std::pair<std::string, std::string>> components;
    if (auto province = part(text, m.rangeAtIndex(1)); !province.empty()) components.emplace_back("State", province);
    if (auto city = part(text, m.rangeAtIndex(2)); !city.empty()) components.emplace_back("City", city);
    // The district is folded into Street ahead of the road and number, so a Chinese address yields
    // at most State, City and Street.
    components.emplace_back("Street", part(text, m.rangeAtIndex(3)) + part(text, m.rangeAtIndex(4)));
    found.push_back(TXTextCheckingResult::addressCheckingResult(m.range, std::move(components)));
  }
  return found;
}

// ---- detector

TXDataDetector::TXDataDetector(std::uint64_t types) : types_(types) {
  // Only the link and phone bits go to the platform detector. With neither bit set,
  // platformDetector_ stays empty.
  std::uint64_t platformTypes = types & (TXTextCheckingTypeLink | TXTextCheckingTypePhoneNumber);
  if (platformTypes) platformDetector_ = DataDetector::create(platformTypes);
}

std::vector<TXTextCheckingResult> TXDataDetector::matches(const std::string& text) const {
  std::vector<TXTextCheckingResult> all;
  // Addresses first: a house number or ZIP inside one is not a phone number.
  if (types_ & TXTextCheckingTypeAddress) all = txDetectAddresses(text);
  if (platformDetector_) {
    for (const auto& m : platformDetector_->matches(text)) {
      bool overlaps = std::any_of(all.begin(), all.end(), [&](const TXTextCheckingResult& f) {
        // Half-open ranges overlap when each starts before the other ends. An address at 0..20 and
        // a phone at 15..25 overlap, so the phone is dropped; a phone at 20..25 is kept. Platform
        // matches are not checked against each other.
        return m.range.location < f.range.end() && f.range.location < m.range.end();
      });
      if (!overlaps) all.push_back(TXTextCheckingResult::fromPlatform(m));
    }
  }
  std::sort(all.begin(), all.end(), [](const TXTextCheckingResult& a, const TXTextCheckingResult& b) {
    return a.range.location < b.range.location;
  });
  return all;
}

std::shared_ptr<const TXDataDetector> TXDataDetector::cachedDetectorForTypes(std::uint64_t types) {
  // A zero mask returns before the lock and never enters the cache.
  if (types == 0) return nullptr;
  // "TXAttributedLabel::DataDetectorCache": one detector per mask, shared by every label.
  static std::mutex mutex;
  static std::map<std::uint64_t, std::shared_ptr<const TXDataDetector>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  // operator[] inserts an empty slot for a new mask, which is filled on this first request under
  // the lock. Entries are never removed, so later calls for the mask get the same detector.
  auto& slot = cache[types];
  if (!slot) slot = std::make_shared<const TXDataDetector>(types);
  return slot;
}
