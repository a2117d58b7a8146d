// The HTTP client against plain libcurl, in one run, on a local keep-alive server answering a
// 1 KB JSON document:
//   - 1,000 sequential GETs through NetHTTPClient + NetJSONRequestOperation (request built by
//     the client, operation enqueued on its queue, parsed JSON handed to the success block on
//     the main loop) beside 1,000 plain libcurl easy requests on one reused handle;
//   - 100 JSON operations in flight at once beside the same 100 one by one.
// The times and both ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/InterleavedMain.h"
#include "network/http/NetHTTPClient.h"
#include "network/http/NetJSONRequestOperation.h"
#include "network/http/NetLog.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/server/TestServer.h"

namespace {

constexpr int kSequential = 1000;
constexpr int kInFlight = 100;
constexpr double kWait = 60;

std::string jsonDocument() {
  std::string s = "{\"items\":[";
  for (int i = 0; s.size() < 1000; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"title\":\"Item " + std::to_string(i) +
         "\",\"likes\":" + std::to_string(i * 7 % 100) + "}";
  }
  s += "],\"total\":1}";
  return s;
}

struct Fixture {
  std::unique_ptr<tollivance_test::TestServer> server;
  std::shared_ptr<NetHTTPClient> client;
  std::string url;
  std::size_t bodySize = 0;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    const std::string root = bench::scratchFolder("tollivance-http-bench");
    platform::Sandbox::setRoot(root);
    platform::RunLoop::setMainThread();
    // One worker per kept-alive connection of the two in-flight runs (ours and libcurl's), and
    // some to spare.
    made->server = std::make_unique<tollivance_test::TestServer>(2 * kInFlight + 16, true);
    // Idle connections stay open between repetitions (the test server's own 1 s would close
    // them while other benchmarks run): every in-flight repetition then finds its connections
    // open, as the one-by-one repetitions find theirs, instead of paying for new ones some times.
    made->server->server().set_keep_alive_timeout(300);
    static const std::string doc = jsonDocument();
    made->bodySize = doc.size();
    made->server->on("GET", "/doc.json", [](const httplib::Request&, httplib::Response& res) {
      // With a charset the test server does not compress the answer: both clients get the same bytes.
      res.set_content(doc, "application/json; charset=utf-8");
    });
    made->url = made->server->url("/doc.json");
    NetSetLogEnabled(false);  // the figures are those of a client that logs nothing
    made->client = NetHTTPClient::clientWithBaseURL(*platform::Url::URLWithString(made->server->baseURL()));
    return made;
  }();
  return *f;
}

// Enqueues `count` JSON operations at once and runs the main loop until every success block has
// run; false on any failure.
bool runOurs(int count) {
  auto& f = fixture();
  int done = 0;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    auto request = f.client->requestWithMethod("GET", "doc.json", std::nullopt);
    auto operation = NetJSONRequestOperation::JSONRequestOperationWithRequest(
        request,
        [&done, &ok](const platform::URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&,
                     const platform::Value& json) {
          if (!json.isDictionary()) ok = false;
          ++done;
        },
        [&done, &ok](const platform::URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&,
                     const platform::Error&, const platform::Value&) {
          ok = false;
          ++done;
        });
    f.client->enqueueHTTPRequestOperation(operation);
  }
  if (!platform::runMainUntil([&] { return done == count; }, kWait)) return false;
  return ok;
}

void BM_OursSequential(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kSequential; ++i) {
      if (!runOurs(1)) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kSequential);
}

size_t collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

// One reused easy handle fetching the document into `body`.
CURL* documentHandle(std::string& body) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, fixture().url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1");
  return easy;
}

void BM_CurlSequential(benchmark::State& state) {
  auto& f = fixture();
  std::string body;
  CURL* easy = documentHandle(body);
  for (auto _ : state) {
    for (int i = 0; i < kSequential; ++i) {
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK || body.size() != f.bodySize) {
        state.SkipWithError("request failed");
        curl_easy_cleanup(easy);
        return;
      }
    }
  }
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * kSequential);
}

// The same with logging on (the app's default), into a sink that keeps the lines' length.
void BM_OursSequentialLogged(benchmark::State& state) {
  std::size_t logged = 0;
  NetSetLogSink([&logged](const std::string& line) { logged += line.size(); });
  NetSetLogEnabled(true);
  BM_OursSequential(state);
  NetSetLogEnabled(false);
  NetSetLogSink(nullptr);
  benchmark::DoNotOptimize(logged);
}

// Plain libcurl on a worker thread, each completion handed to the main thread, which sleeps
// on a condition variable until it arrives: the hand-over our client makes. With `parse`, the
// worker also parses the body with nlohmann-json and hands the parsed document over, which the
// main thread checks and frees: the work our client does for a JSON operation.
void curlHandOver(benchmark::State& state, bool parse) {
  auto& f = fixture();
  std::mutex mutex;
  std::condition_variable wake;
  int requested = 0, completed = 0;
  bool stop = false, failed = false;
  nlohmann::json handed;
  std::thread worker([&] {
    std::string body;
    CURL* easy = documentHandle(body);
    std::unique_lock<std::mutex> lock(mutex);
    for (int done = 0;;) {
      wake.wait(lock, [&] { return stop || requested > done; });
      if (stop) break;
      lock.unlock();
      body.clear();
      bool ok = curl_easy_perform(easy) == CURLE_OK && body.size() == f.bodySize;
      nlohmann::json parsed;
      if (ok && parse) {
        parsed = nlohmann::json::parse(body, nullptr, false);
        ok = !parsed.is_discarded();
      }
      lock.lock();
      if (!ok) failed = true;
      handed = std::move(parsed);
      completed = ++done;
      wake.notify_all();
    }
    curl_easy_cleanup(easy);
  });
  for (auto _ : state) {
    for (int i = 0; i < kSequential; ++i) {
      nlohmann::json received;
      {
        std::unique_lock<std::mutex> lock(mutex);
        const int target = ++requested;
        wake.notify_all();
        wake.wait(lock, [&] { return completed == target; });
        if (failed) break;
        received = std::move(handed);
      }
      if (parse && !received.is_object()) {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        break;
      }
    }
    if (failed) {
      state.SkipWithError("request failed");
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_all();
  worker.join();
  state.SetItemsProcessed(state.iterations() * kSequential);
}

void BM_CurlHandOver(benchmark::State& state) { curlHandOver(state, false); }
void BM_CurlHandOverParsed(benchmark::State& state) { curlHandOver(state, true); }

void BM_OursInFlight(benchmark::State& state) {
  for (auto _ : state) {
    if (!runOurs(kInFlight)) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

void BM_OursOneByOne(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kInFlight; ++i) {
      if (!runOurs(1)) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

// The server's side of the in-flight comparison: plain libcurl with the same 100 requests in
// flight on one multi handle (kept handles, so kept-alive connections), against the same 100
// one by one. Shows whether the server answers in parallel.
void curlMulti(benchmark::State& state, bool inFlight) {
  auto& f = fixture();
  static std::vector<std::string> bodies(kInFlight);
  static std::vector<CURL*> handles = [] {
    std::vector<CURL*> made;
    for (int i = 0; i < kInFlight; ++i) made.push_back(documentHandle(bodies[i]));
    return made;
  }();
  CURLM* multi = curl_multi_init();
  for (auto _ : state) {
    const int wave = inFlight ? kInFlight : 1;
    for (int first = 0; first < kInFlight; first += wave) {
      for (int i = first; i < first + wave; ++i) {
        bodies[i].clear();
        curl_multi_add_handle(multi, handles[i]);
      }
      int running = 1;
      while (running) {
        curl_multi_perform(multi, &running);
        if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) state.SkipWithError("request failed");
      }
      for (int i = first; i < first + wave; ++i) {
        curl_multi_remove_handle(multi, handles[i]);
        if (bodies[i].size() != f.bodySize) state.SkipWithError("request failed");
      }
    }
  }
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

void BM_CurlInFlight(benchmark::State& state) { curlMulti(state, true); }
void BM_CurlOneByOne(benchmark::State& state) { curlMulti(state, false); }

BENCHMARK(BM_OursSequential)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CurlSequential)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_OursSequentialLogged)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CurlHandOver)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CurlHandOverParsed)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_OursInFlight)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_OursOneByOne)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CurlInFlight)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CurlOneByOne)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  fixture();
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  auto time = [&](const char* name) { return reporter.real(name); };
  double ours = time("BM_OursSequential"), curl = time("BM_CurlSequential");
  double inFlight = time("BM_OursInFlight"), oneByOne = time("BM_OursOneByOne");
  double logged = time("BM_OursSequentialLogged"), handOver = time("BM_CurlHandOver");
  double parsed = time("BM_CurlHandOverParsed");
  auto each = [](double ms) { return ms * 1000 / kSequential; };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "\n%d sequential GETs (medians, us each): ours logging on %.1f, logging off %.1f; libcurl with a hand-over to "
      "a sleeping main thread %.1f, the same parsing the body with nlohmann-json %.1f\n"
      "  against the reference doing the same work (hand-over + parse): logging on %.2f, logging off %.2f\n"
      "  against the hand-over without parsing: logging on %.2f, logging off %.2f\n",
      kSequential, each(logged), each(ours), each(handOver), each(parsed), ratio(logged, parsed), ratio(ours, parsed),
      ratio(logged, handOver), ratio(ours, handOver));
  std::printf(
      "\n%d sequential GETs: NetHTTPClient + NetJSONRequestOperation %.1f ms (%.1f us each), "
      "plain libcurl %.1f ms (%.1f us each); ours / libcurl = %.2f\n",
      kSequential, ours, ours * 1000 / kSequential, curl, curl * 1000 / kSequential, curl > 0 ? ours / curl : 0.0);
  std::printf("%d requests: in flight at once %.2f ms, one by one %.2f ms; in flight / one by one = %.2f\n", kInFlight,
              inFlight, oneByOne, oneByOne > 0 ? inFlight / oneByOne : 0.0);
  double curlInFlight = time("BM_CurlInFlight"), curlOneByOne = time("BM_CurlOneByOne");
  std::printf("%d requests, plain libcurl multi: in flight at once %.2f ms, one by one %.2f ms; ratio %.2f\n",
              kInFlight, curlInFlight, curlOneByOne, ratio(curlInFlight, curlOneByOne));
  return 0;
}
