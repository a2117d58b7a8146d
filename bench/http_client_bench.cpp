// The HTTP client against plain libcurl doing the same work, in one run, on a minimal kept-alive
// server (bench/FastHTTPServer.h, its own process, four threads: connections in flight are
// answered in parallel) answering a 1 KB JSON document:
//   - sequential GETs through NetHTTPClient + NetJSONRequestOperation (request built by the
//     client, operation enqueued on its queue, body parsed, the parsed JSON handed to the success
//     block on the main run loop), with the app's default logging on (the parsed body logged,
//     secrets masked, to standard error, sent to /dev/null here) and off;
//   - the reference: plain libcurl on a transfer thread (one reused easy handle, kept-alive
//     connection, a multi handle so that the request goes out from the main thread as ours does),
//     the body parsed there with the project's JSON codec (the parse our client makes) and ONE
//     hand-over of the parsed value to the main run loop; and the same without the parse;
//   - the reference once more sending the request headers our client sends (User-Agent,
//     Accept-Language, Accept-Encoding), so that both put the same request on the wire: libcurl
//     formats each header line it is given, a cost of the request rather than of the client;
//   - plain libcurl easy requests on the calling thread (no hand-over, no parse);
//   - 100 JSON operations in flight at once against the same 100 one by one, and plain libcurl
//     multi doing the same (which shows how much the server lets requests overlap).
// Medians of interleaved repetitions; the machine's load is printed before and after.
//
// `http_client_bench --instructions=ours|ours-logged|ours-in-flight|reference|reference-unparsed|
// reference-same-headers [count]` runs only that many requests of one side (sequential; ours-in-flight: 100 at a time)
// (after a warm-up), instrumented between two markers when run under `valgrind --tool=callgrind --instr-atstart=no`:
// every thread of the process is counted, the server (another process) is not; the count divided by the requests is the
// figure per request.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Datastore/JSON/JSONCodec.h"
#include "bench/FastHTTPServer.h"
#include "bench/InterleavedMain.h"
#include "network/http/NetHTTPClient.h"
#include "network/http/NetJSONRequestOperation.h"
#include "network/http/NetLog.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"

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
  int port = 0;
  std::string url;
  std::size_t bodySize = 0;
  std::shared_ptr<NetHTTPClient> client;
  curl_slist* clientHeaders = nullptr;  // the header lines our client's requests carry
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void setUp(int port) {
  auto& f = fixture();
  f.port = port;
  f.url = "http://127.0.0.1:" + std::to_string(port) + "/doc.json";
  f.bodySize = jsonDocument().size();
  platform::Sandbox::setRoot(bench::scratchFolder("tollivance-http-bench"));
  platform::RunLoop::setMainThread();
  f.client =
      NetHTTPClient::clientWithBaseURL(*platform::Url::URLWithString("http://127.0.0.1:" + std::to_string(port) + "/"));
  // The request's own fields and the two the connection adds (its decoders, and no "Expect").
  const auto request = f.client->requestWithMethod("GET", "doc.json", std::nullopt);
  for (const auto& [name, value] : request.allHTTPHeaderFields()) {
    f.clientHeaders = curl_slist_append(f.clientHeaders, (name + ": " + value).c_str());
  }
  f.clientHeaders = curl_slist_append(f.clientHeaders, "Accept-Encoding: gzip, deflate");
  f.clientHeaders = curl_slist_append(f.clientHeaders, "Expect:");
}

// ---- ours -------------------------------------------------------------------------------------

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

bool runOursSequential(int count) {
  for (int i = 0; i < count; ++i) {
    if (!runOurs(1)) return false;
  }
  return true;
}

// The app's default logging: on, to standard error (here /dev/null, for the time of `body`).
template <class Body>
auto withDefaultLogging(Body body) {
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDERR_FILENO);
  close(null);
  NetSetLogSink(nullptr);
  NetSetLogEnabled(true);
  auto result = body();
  NetSetLogEnabled(false);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  return result;
}

void BM_OursSequential(benchmark::State& state) {
  for (auto _ : state) {
    if (!runOursSequential(kSequential)) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSequential);
}

void BM_OursSequentialLogged(benchmark::State& state) {
  withDefaultLogging([&] {
    BM_OursSequential(state);
    return 0;
  });
}

// ---- plain libcurl ----------------------------------------------------------------------------

size_t collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

// One reused easy handle fetching the document into `body`, with the given header lines (none:
// libcurl's own).
CURL* documentHandle(std::string& body, curl_slist* headers = nullptr) {
  CURL* easy = curl_easy_init();
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_URL, fixture().url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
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

// The reference: libcurl driven by a transfer thread that sleeps in epoll on libcurl's sockets.
// The main thread adds the (reused) easy handle and lets libcurl send the request at once; the
// transfer thread wakes when the answer arrives, reads it, parses it with the project's JSON
// codec (when asked) and hands the value to the main run loop: one hand-over per request.
class ReferenceClient {
 public:
  explicit ReferenceClient(bool parse, curl_slist* headers = nullptr) : parse_(parse) {
    multi_ = curl_multi_init();
    easy_ = documentHandle(body_, headers);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = stop_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &event);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ReferenceClient::socketCallback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ReferenceClient::timerCallback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] { run(); });
  }

  ~ReferenceClient() {
    std::uint64_t one = 1;
    if (write(stop_, &one, sizeof one) < 0) std::perror("reference stop");
    thread_.join();
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    close(epoll_);
    close(stop_);
  }

  // One request: sent from here, answered on the main run loop. False on failure.
  bool get() {
    int done = 0;
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_.clear();
      onDone_ = [&done, &ok](bool good) {
        ok = good;
        ++done;
      };
      curl_multi_add_handle(multi_, easy_);
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    return platform::runMainUntil([&] { return done == 1; }, kWait) && ok;
  }

 private:
  static int socketCallback(CURL*, curl_socket_t socket, int what, void* userp, void*) {
    auto* self = static_cast<ReferenceClient*>(userp);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epoll_, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event event{};
    if (what & CURL_POLL_IN) event.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
    event.data.fd = socket;
    if (epoll_ctl(self->epoll_, EPOLL_CTL_MOD, socket, &event) != 0)
      epoll_ctl(self->epoll_, EPOLL_CTL_ADD, socket, &event);
    return 0;
  }

  static int timerCallback(CURLM*, long timeoutMs, void* userp) {
    static_cast<ReferenceClient*>(userp)->timerMs_ = timeoutMs;
    return 0;
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      // libcurl's timer as it last set it; one set by the main thread while this thread sleeps
      // is seen within 100 ms (the answers of a local server wake this thread long before).
      long wait = timerMs_.load();
      int n = epoll_wait(epoll_, events, 16, wait < 0 ? 100 : static_cast<int>(std::min(wait, 100L)));
      std::lock_guard<std::mutex> lock(mutex_);
      int running = 0;
      if (n <= 0) curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == stop_) return;
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, events[i].data.fd, mask, &running);
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        bool good = message->data.result == CURLE_OK && body_.size() == fixture().bodySize;
        curl_multi_remove_handle(multi_, easy_);
        auto parsed = std::make_shared<platform::Value>();
        if (good && parse_) {
          JSONCodec codec;
          auto object = codec.objectWithString(std::string_view(body_));
          good = object.has_value();
          if (object) *parsed = std::move(*object);
        }
        auto onDone = std::move(onDone_);
        platform::RunLoop::main()->perform(
            [onDone, parsed, good, parse = parse_] { onDone(good && (!parse || parsed->isDictionary())); });
      }
    }
  }

  const bool parse_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::string body_;
  int epoll_ = -1;
  int stop_ = -1;
  std::atomic<long> timerMs_{-1};
  std::mutex mutex_;
  std::function<void(bool)> onDone_;
  std::thread thread_;
};

bool runReference(ReferenceClient& client, int count) {
  for (int i = 0; i < count; ++i) {
    if (!client.get()) return false;
  }
  return true;
}

void reference(benchmark::State& state, bool parse, curl_slist* headers = nullptr) {
  ReferenceClient client(parse, headers);
  for (auto _ : state) {
    if (!runReference(client, kSequential)) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSequential);
}

void BM_Reference(benchmark::State& state) { reference(state, true); }
void BM_ReferenceUnparsed(benchmark::State& state) { reference(state, false); }
void BM_ReferenceSameHeaders(benchmark::State& state) { reference(state, true, fixture().clientHeaders); }

// ---- in flight ----------------------------------------------------------------------------------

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
    if (!runOursSequential(kInFlight)) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

// The server's side of the in-flight comparison: plain libcurl with the same 100 requests in
// flight on one multi handle (kept handles, so kept-alive connections), against the same 100
// one by one.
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

BENCHMARK(BM_OursSequentialLogged)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_OursSequential)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_ReferenceUnparsed)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_ReferenceSameHeaders)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CurlSequential)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_OursInFlight)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_OursOneByOne)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CurlInFlight)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CurlOneByOne)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

// Runs `count` sequential requests of one side between the instruction-count markers, after a
// warm-up that opens the connection and fills the caches. 0 on success.
int countInstructions(const std::string& side, int count) {
  std::unique_ptr<ReferenceClient> reference;
  if (side == "reference" || side == "reference-unparsed")
    reference = std::make_unique<ReferenceClient>(side == "reference");
  if (side == "reference-same-headers") reference = std::make_unique<ReferenceClient>(true, fixture().clientHeaders);
  auto run = [&](int n) {
    if (reference) return runReference(*reference, n);
    if (side != "ours-in-flight") return runOursSequential(n);
    for (int done = 0; done < n; done += kInFlight) {
      if (!runOurs(kInFlight)) return false;
    }
    return true;
  };
  auto measured = [&] {
    if (!run(50)) return false;
    CALLGRIND_START_INSTRUMENTATION;
    bool ok = run(count);
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT(side.c_str());
    return ok;
  };
  bool ok = side == "ours-logged" ? withDefaultLogging(measured) : measured();
  std::printf("%s: %d requests %s\n", side.c_str(), count, ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The server first, before any thread of ours exists (it forks).
  const std::string document = jsonDocument();
  const int port = bench::FastHTTPServer::startInChildProcess(document, "application/json; charset=utf-8");
  curl_global_init(CURL_GLOBAL_ALL);
  setUp(port);
  NetSetLogEnabled(false);
  if (argc >= 2 && std::strncmp(argv[1], "--instructions=", 15) == 0) {
    return countInstructions(argv[1] + 15, argc >= 3 ? std::atoi(argv[2]) : 1000);
  }

  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  auto time = [&](const char* name) { return reporter.real(name); };
  auto each = [](double ms, int count) { return ms * 1000 / count; };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  double logged = time("BM_OursSequentialLogged"), ours = time("BM_OursSequential");
  double ref = time("BM_Reference"), unparsed = time("BM_ReferenceUnparsed"), curl = time("BM_CurlSequential");
  double sameHeaders = time("BM_ReferenceSameHeaders");
  std::printf(
      "\n%d sequential 1 KB JSON GETs (medians, us each): ours with the default logging %.1f, without logging %.1f;\n"
      "  reference (libcurl + project JSON codec on the transfer thread + one hand-over to the main run loop) %.1f,\n"
      "  the same sending our client's request headers %.1f, the same without the parse %.1f,\n"
      "  plain libcurl on the calling thread %.1f\n"
      "  ours / reference: logging on %.2f, logging off %.2f\n"
      "  ours / reference sending the same headers: logging on %.2f, logging off %.2f\n",
      kSequential, each(logged, kSequential), each(ours, kSequential), each(ref, kSequential),
      each(sameHeaders, kSequential), each(unparsed, kSequential), each(curl, kSequential), ratio(logged, ref),
      ratio(ours, ref), ratio(logged, sameHeaders), ratio(ours, sameHeaders));
  double inFlight = time("BM_OursInFlight"), oneByOne = time("BM_OursOneByOne");
  std::printf("%d requests, ours: in flight at once %.2f ms, one by one %.2f ms; in flight / one by one = %.2f\n",
              kInFlight, inFlight, oneByOne, ratio(inFlight, oneByOne));
  double curlInFlight = time("BM_CurlInFlight"), curlOneByOne = time("BM_CurlOneByOne");
  std::printf("%d requests, plain libcurl multi: in flight at once %.2f ms, one by one %.2f ms; ratio %.2f\n",
              kInFlight, curlInFlight, curlOneByOne, ratio(curlInFlight, curlOneByOne));
  return 0;
}
