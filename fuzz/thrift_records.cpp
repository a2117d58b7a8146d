// The analytics wire records as the collector and the client read them: every struct of the
// definition from the same bytes, each under the reader's limits. Length prefixes that claim more
// than the input holds must be refused without allocating what they claim (run with
// -malloc_limit_mb=256), and whatever reads must write and read back to an equal record (a NaN
// double equals itself here: the records' own comparison says NaN != NaN).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>

#include "analytics/wire/TTRecords.h"

namespace {

// Whether some eight bytes of a written record read as a NaN double (doubles travel big-endian).
bool holdsNaN(const std::string& bytes) {
  for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < 8; ++k) bits = bits << 8 | static_cast<unsigned char>(bytes[i + k]);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isnan(value)) return true;
  }
  return false;
}

template <typename R>
void readBack(const std::string& bytes) {
  R record;
  try {
    tally::ttDeserialize(bytes, record);
  } catch (const std::exception&) {
    return;
  }
  const std::string written = tally::ttSerialize(record);
  R again;
  tally::ttDeserialize(written, again);
  // Unequal only by NaN when it holds one and writes again to the same bytes: doubles travel as
  // their bits.
  if (!(again == record) && (!holdsNaN(written) || tally::ttSerialize(again) != written)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record, the rest are its bytes.
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 22) {
    case 0: readBack<TTClientStats>(bytes); break;
    case 1: readBack<TTAppInfo>(bytes); break;
    case 2: readBack<TTResolution>(bytes); break;
    case 3: readBack<TTDeviceInfo>(bytes); break;
    case 4: readBack<TTMiscInfo>(bytes); break;
    case 5: readBack<TTActivateMsg>(bytes); break;
    case 6: readBack<TTError>(bytes); break;
    case 7: readBack<TTPropertyValue>(bytes); break;
    case 8: readBack<TTEvent>(bytes); break;
    case 9: readBack<TTInstantMsg>(bytes); break;
    case 10: readBack<TTPage>(bytes); break;
    case 11: readBack<TTLocation>(bytes); break;
    case 12: readBack<TTTraffic>(bytes); break;
    case 13: readBack<TTSession>(bytes); break;
    case 14: readBack<TTImprintValue>(bytes); break;
    case 15: readBack<TTImprint>(bytes); break;
    case 16: readBack<TTIdSnapshot>(bytes); break;
    case 17: readBack<TTIdJournal>(bytes); break;
    case 18: readBack<TTIdTracking>(bytes); break;
    case 19: readBack<TTUALogEntry>(bytes); break;
    case 20: readBack<TTResponse>(bytes); break;
    default: readBack<TAEnvelope>(bytes); break;
  }
  return 0;
}
