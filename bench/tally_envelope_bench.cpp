// Assembling, deflating and enveloping 10,000 buffered analytics events, against serialising the
// same generated structs and calling zlib's compress2 directly, in the same run.
#include <benchmark/benchmark.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <zlib.h>

#include <cstdio>

#include "analytics/TAEvents.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "analytics/TallyThrift.h"
#include "analytics/TallyUpload.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/Sandbox.h"
#include "bench/InterleavedMain.h"

namespace {

constexpr int kEvents = 10000;

// The static flag lets both benchmarks share one filled store, whichever runs first. setUp is
// called before each timed loop, so appending never counts. Odd i gives "articles" and even i
// gives "epay_slip". The label cycles through 50 values, so i = 123 gets "Quarterly results 23".
void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  platform::Sandbox::setRoot(bench::scratchFolder("tally-envelope-bench"));
  TallyApp::sharedInstance().setAppid(std::string("0123456789abcdef01234567"));
  auto& store = TallyInternal::sharedInstance();
  for (int i = 0; i < kEvents; ++i) {
    auto e = std::make_shared<TAEvent>();
    e->event_id = i % 2 ? "articles" : "epay_slip";
    e->label = "Quarterly results " + std::to_string(i % 50);
    e->acc = 1;
    // Adds i × 0.001 to the event's default ts, so event 5 is 0.005 later than event 0.
    e->ts += i * 0.001;
    store.append(TAList::Events, e);
  }
}

// Each iteration assembles the entity from the buffered records, then has the envelope wrap it.
// Both counters are filled after the loop, and the extra entityData call for entity_bytes is not
// timed.
void BM_OurAssemblyDeflateEnvelope(benchmark::State& state) {
  setUp();
  auto& envelope = TallyEnvelope::sharedInstance();
  for (auto _ : state) {
    auto entity = TallyThrift::sharedInstance().entityData();
    auto bytes = envelope.toDataWithEntity(entity);
    benchmark::DoNotOptimize(bytes->size());
  }
  state.counters["events"] = static_cast<double>(TallyInternal::sharedInstance().records(TAList::Events).size());
  state.counters["entity_bytes"] = static_cast<double>(TallyThrift::sharedInstance().entityData()->size());
}

// Rebuilds by hand, from the same records, what the other side assembles, then serialises,
// deflates and envelopes it. events.front() needs at least one record, which setUp's 10,000
// supply.
void BM_GeneratedStructsAndCompress2(benchmark::State& state) {
  setUp();
  using apache::thrift::protocol::TBinaryProtocol;
  using apache::thrift::transport::TMemoryBuffer;
  auto& store = TallyInternal::sharedInstance();
  for (auto _ : state) {
    tally_wire::UALogEntry entry;
    tally_wire::InstantMsg message;
    {
      const auto events = store.records(TAList::Events);
      message.__set_id(events.front()->session_id);
      for (const auto& r : events) {
        // Every record in the Events list was appended as a TAEvent in setUp, so this downcast
        // matches.
        const auto* e = static_cast<const TAEvent*>(r.get());
        tally_wire::Event ev;
        ev.__set_name(e->event_id);
        tally_wire::PropertyValue pv;
        pv.__set_string_value(e->label);
        // Each event gets one property, keyed by its event_id and holding its label. emplace
        // bypasses the __set_ helper, so the isset flag is set by hand.
        ev.properties.emplace(e->event_id, std::move(pv));
        ev.__isset.properties = true;
        ev.__set_duration(e->du);
        ev.__set_acc(static_cast<std::int32_t>(e->acc));
        // ts × 1000 is truncated toward zero, so 1.0025 becomes 1002.
        ev.__set_ts(static_cast<std::int64_t>(e->ts * 1000.0));
        message.events.push_back(std::move(ev));
      }
      message.__isset.events = true;
    }
    entry.instant_msgs.push_back(std::move(message));
    entry.__isset.instant_msgs = true;
    auto out = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol protocol(out);
    entry.write(&protocol);
    const std::string raw = out->getBufferAsString();
    // compressBound gives the worst-case deflated size. compress2 writes the real length back into
    // length, and the resize trims the buffer to it.
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    std::string deflated(length, '\0');
    compress2(reinterpret_cast<Bytef*>(deflated.data()), &length, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
    deflated.resize(length);
    tally_wire::TAEnvelope envelope;
    envelope.__set_entity(deflated);
    // The checksum is the MD5 of the deflated bytes, written as hex.
    envelope.__set_checksum(platform::hexString(platform::md5(std::string_view(deflated)), false));
    auto envOut = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol envProtocol(envOut);
    envelope.write(&envProtocol);
    benchmark::DoNotOptimize(envOut->available_read());
  }
}

BENCHMARK(BM_OurAssemblyDeflateEnvelope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedStructsAndCompress2)->Unit(benchmark::kMillisecond);

}  // namespace

// Prints the two medians and their ratio, ours over the generated-structs reference.
int main(int argc, char** argv) {
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  const char* ours = "BM_OurAssemblyDeflateEnvelope";
  const char* raw = "BM_GeneratedStructsAndCompress2";
  std::printf("\n%d events: ours %.2f ms, generated structs + compress2 %.2f ms, ours / reference = %.2f\n", kEvents,
              reporter.real(ours), reporter.real(raw), reporter.ratio(ours, raw));
  return 0;
}
