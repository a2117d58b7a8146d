// The analytics collector's request handling: the first byte picks whether the rest is posted as
// an envelope, or as a log entry inside a well-formed envelope (so the entry reader is reached).
// What it accepts must read back.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/crypto/Digest.h"
#include "service/AnalyticsCollector.h"

namespace {

std::string wrapped(const std::string& entry) {
  uLongf length = compressBound(static_cast<uLong>(entry.size()));
  std::string deflated(length, '\0');
  compress(reinterpret_cast<Bytef*>(deflated.data()), &length, reinterpret_cast<const Bytef*>(entry.data()),
           static_cast<uLong>(entry.size()));
  deflated.resize(length);
  TAEnvelope e;
  e.setVersion("V1.0");
  e.setAddress("0123456789abcdef01234567");
  e.setSignature("s");
  e.setSerial_num(1);
  e.setTs_secs(1700000000);
  e.setLength(static_cast<std::int32_t>(entry.size()));
  e.setEntity(deflated);
  e.setGuid("g");
  e.setChecksum(
      platform::hexString(platform::md5(std::string_view("s11700000000" + std::to_string(entry.size()) + "g")), false));
  return tally::ttSerialize(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Cleared after each input, marks too: the fixed serial number is new every time.
  static service::AnalyticsCollector& collector = *new service::AnalyticsCollector();
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string body = data[0] & 1 ? wrapped(rest) : rest;
  auto accepted = collector.accept(body);
  if (accepted) {
    const auto kept = collector.collected();
    if (kept.size() != 1 || tally::ttSerialize(kept[0].entry) != tally::ttSerialize(accepted->entry)) std::abort();
  }
  collector.clear();
  return 0;
}
