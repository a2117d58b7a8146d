// Writing and reading 10,000 analytics event records: the client's record classes against the
// bare structs the Thrift compiler generates, both through a TBinaryProtocol over a
// TMemoryBuffer, in the same run.
#include <benchmark/benchmark.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "analytics/wire/TTRecords.h"

namespace {

constexpr int kEvents = 10000;

// Each iteration builds kEvents records, each with one property and ts 1700000000000 + i (so i = 9
// gives …009). It then serialises the message and reads it back into a second one, and times the
// whole round trip.
void BM_OurRecords(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<TTEvent> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) {
      TTEvent e;
      e.setName("articles");
      e.setProperties({{"articles", TTPropertyValue("Quarterly results", 0)}});
      e.setAcc(1);
      e.setTs(1700000000000LL + i);
      events.push_back(std::move(e));
    }
    TTInstantMsg msg;
    msg.setId("0123456789ABCDEF0123456789ABCDEF");
    msg.setEvents(std::move(events));
    const std::string bytes = tally::ttSerialize(msg);
    TTInstantMsg back;
    tally::ttDeserialize(bytes, back);
    benchmark::DoNotOptimize(back.raw().events.size());
  }
}

// Same values through the generated structs. The isset flags for properties and events are set by
// hand because those fields are filled directly. The message is written into one TMemoryBuffer and
// read back from another built over the written bytes.
void BM_BareGeneratedStructs(benchmark::State& state) {
  using apache::thrift::protocol::TBinaryProtocol;
  using apache::thrift::transport::TMemoryBuffer;
  for (auto _ : state) {
    std::vector<tally_wire::Event> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) {
      tally_wire::Event e;
      tally_wire::PropertyValue v;
      v.__set_string_value("Quarterly results");
      // Both string_value and long_value are set, matching the two values passed to
      // TTPropertyValue on the other side.
      v.__set_long_value(0);
      e.__set_name("articles");
      e.properties.emplace("articles", std::move(v));
      e.__isset.properties = true;
      e.__set_acc(1);
      e.__set_ts(1700000000000LL + i);
      events.push_back(std::move(e));
    }
    tally_wire::InstantMsg msg;
    msg.__set_id("0123456789ABCDEF0123456789ABCDEF");
    msg.events = std::move(events);
    msg.__isset.events = true;
    auto out = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol writer(out);
    msg.write(&writer);
    const std::string bytes = out->getBufferAsString();
    // The buffer's constructor takes a non-const pointer, hence the const_cast. The bytes are only
    // read here.
    auto in = std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                                              static_cast<std::uint32_t>(bytes.size()));
    TBinaryProtocol reader(in);
    tally_wire::InstantMsg back;
    back.read(&reader);
    benchmark::DoNotOptimize(back.events.size());
  }
}

BENCHMARK(BM_OurRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGeneratedStructs)->Unit(benchmark::kMillisecond);

}  // namespace

// The standard Google Benchmark main runs both benchmarks with its default reporter, so no ratio
// is printed.
BENCHMARK_MAIN();
