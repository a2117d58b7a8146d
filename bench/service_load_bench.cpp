// The local service under load: 50 signed-in clients issue reads and writes as fast as they
// can for SERVICE_LOAD_SECONDS (default 3) per repetition while SERVICE_SLOW_CONNECTIONS
// (default 1,000) slow connections trickle a byte of a request head every 2 s, with and without
// keep-alive, on a data file as the service is run. Every answer is checked; a wrong or missing
// answer, or one that took over a second, is counted. The comparison in the same run: plain
// cpp-httplib answering a fixed JSON document to the same clients under the same slow connections.
//
// BM_ServiceSignedGet (on a data file and in memory) and BM_RawHttplibGet compare signed reads of
// one record with the raw library answering the same text, without slow connections.
//
// BM_SlowBodyLogin: 8 clients log in (a password grant on a new connection each) while
// SERVICE_SLOW_BODIES (default 1,000) connections send request bodies a byte every 2 s (declared
// lengths, four-megabyte change sets, chunks, and bodies after "Expect: 100-continue"); with none
// for the floor. BM_RawSlowBodyLogin: plain cpp-httplib with as many workers checking the same
// password hash and answering a fixed token to the same logins under the same slow bodies.
//
// BM_ServiceSignedList and BM_RawHttplibList: signed list queries on kept-alive connections;
// the reference (plain cpp-httplib, 128 workers as the service has) gets the same signed
// requests and answers the same body and headers, and its clients check the answer the same
// way, so only the servers differ. bench/service_instructions.sh counts the instructions each
// server spends per request under callgrind.
//
// Repetitions are interleaved at random (bench/InterleavedMain.h); the summary gives medians of
// requests per second and of p50 and p99 latency, and the ratios to the raw library.
//
//   service_load_bench [--benchmark_repetitions=3] [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/InterleavedMain.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Hmac.h"
#include "platform/foundation/Strings.h"
#include "service/JsonBody.h"
#include "service/Service.h"
#include "service/ServiceCrypto.h"

namespace {

using Clock = std::chrono::steady_clock;
using service::Json;

constexpr int kClients = 50;
int slowConnections() {
  const char* text = std::getenv("SERVICE_SLOW_CONNECTIONS");
  int n = text ? std::atoi(text) : 1000;
  return n >= 0 ? n : 1000;
}

int slowBodies() {
  const char* text = std::getenv("SERVICE_SLOW_BODIES");
  int n = text ? std::atoi(text) : 1000;
  return n >= 0 ? n : 1000;
}

double runSeconds() {
  const char* text = std::getenv("SERVICE_LOAD_SECONDS");
  double s = text ? std::atof(text) : 3;
  return s > 0 ? s : 3;
}

// Requests per second and p99 of every repetition, by benchmark name, for the medians.
struct Figures {
  std::vector<double> perSecond, p50, p99, wrong;
};
std::mutex g_figuresMutex;
std::map<std::string, Figures> g_figures;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Grant {
  std::string accessToken, kid, macKey, algorithm;
};

std::string escaped(const std::string& text) {
  return platform::percentEscape(text, platform::CharacterSet::alphanumerics());
}

Grant login(int port, const service::Service& svc, const std::string& user, const std::string& password) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);  // a password check under callgrind takes seconds
  std::string form = "grant_type=password&token_type=MAC&username=" + escaped(user) + "&password=" + escaped(password) +
                     "&audience=" + escaped(svc.origin());
  auto res = c.Post("/oauth/auth",
                    {{"Authorization", "Basic " + platform::base64Encode(svc.clientId() + ":" + svc.clientSecret())}},
                    form, "application/x-www-form-urlencoded");
  if (!res || res->status != 200) return {};
  Json body = Json::parse(res->body);
  return {body["access_token"], body["kid"], body["mac_key"], body["mac_algorithm"]};
}

std::string macHeader(const Grant& g, const std::string& method, const std::string& target) {
  using namespace std::chrono;
  std::string ts = std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  std::size_t q = target.find('?');
  std::string path = *platform::percentUnescape(target.substr(0, q));
  std::string text = method + " " + path + (q == std::string::npos ? "" : "?" + target.substr(q + 1)) + " HTTP/1.1\n" +
                     ts + "\nAccept\n";
  platform::Data mac =
      g.algorithm == "hmac-sha-256" ? platform::hmacSha256(g.macKey, text) : platform::hmacSha1(g.macKey, text);
  return "MAC kid=\"" + g.kid + "\",ts=" + ts + ",h=\"Accept\",mac=\"" + platform::base64Encode(mac) + "\"";
}

// What slow connections send before they trickle: a request head, or a whole head and the
// start of a body.
enum class Slow { Heads, Bodies };

// Connections that send a byte every two seconds and never finish a request; a closed one is
// opened again.
class SlowConnections {
 public:
  SlowConnections(int port, int count, Slow kind = Slow::Heads) : port_(port), count_(count), kind_(kind) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowConnections() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int reopened() const { return reopened_; }

 private:
  int open() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server whose accept queue is full drops the handshake: give up after a second rather
    // than through minutes of retries, so the run can stop.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    static const char* const heads[] = {"GET /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "};
    static const char* const bodies[] = {
        "POST /oauth/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 1000\r\n\r\ngrant_type=password&username=",
        "PUT /api/notes/synchronize HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 4000000\r\n\r\n{\"createOrUpdate\":[",
        "POST /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n400\r\n{\"title\":\"",
        "POST /oauth/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n",
    };
    const char* start = kind_ == Slow::Heads ? heads[0] : bodies[opened_++ % 4];
    ::send(fd, start, std::strlen(start), MSG_NOSIGNAL);
    return fd;
  }
  void run() {
    fds_.assign(static_cast<std::size_t>(count_), -1);
    for (int& fd : fds_) fd = open();
    while (!stop_) {
      for (int& fd : fds_) {
        if (stop_) break;
        if (fd < 0 || ::send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
          if (fd >= 0) ::close(fd);
          fd = open();
          ++reopened_;
        }
      }
      for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  int port_;
  int count_;
  Slow kind_;
  std::size_t opened_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::vector<int> fds_;
  std::thread thread_;
};

struct Totals {
  std::atomic<long long> requests{0};
  std::atomic<long long> wrong{0};
  std::atomic<long long> slow{0};
  std::mutex mutex;
  std::vector<double> latencies;  // milliseconds
  std::string firstError;
  void fail(const std::string& what) {
    ++wrong;
    std::lock_guard lock(mutex);
    if (firstError.empty()) firstError = what;
  }
};

// Runs the clients for the configured time; `one` makes and checks one request.
template <typename OneRequest>
void drive(benchmark::State& state, const std::string& label, int port, bool keepAlive, int slowCount, OneRequest one,
           Slow slowKind = Slow::Heads, int clientCount = kClients) {
  Totals totals;
  SlowConnections slow(port, slowCount, slowKind);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the slow ones hold workers first
  const auto end = Clock::now() + std::chrono::duration<double>(runSeconds());
  const auto started = Clock::now();
  // Under callgrind (bench/service_instructions.sh) only what runs while the clients run is
  // counted: what the server spends on these requests alone.
  CALLGRIND_START_INSTRUMENTATION;
  std::vector<std::thread> clients;
  for (int i = 0; i < clientCount; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(keepAlive);
      c.set_url_encode(false);
      // Bounded, so a server that cannot take the client (all its threads held by slow
      // connections) shows as failures instead of a run that never ends.
      c.set_connection_timeout(5, 0);
      c.set_read_timeout(5, 0);
      c.set_write_timeout(5, 0);
      std::vector<double> mine;
      for (long long n = 0; Clock::now() < end; ++n) {
        auto t0 = Clock::now();
        std::string error = one(c, i, n);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        mine.push_back(ms);
        ++totals.requests;
        if (!error.empty()) totals.fail(error);
        if (ms > 1000) ++totals.slow;
      }
      std::lock_guard lock(totals.mutex);
      totals.latencies.insert(totals.latencies.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : clients) t.join();
  CALLGRIND_STOP_INSTRUMENTATION;
  if (RUNNING_ON_VALGRIND)
    std::fprintf(stderr, "callgrind requests: %s: %lld\n", label.c_str(), totals.requests.load());
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::sort(totals.latencies.begin(), totals.latencies.end());
  auto percentile = [&](double p) {
    if (totals.latencies.empty()) return 0.0;
    return totals.latencies[std::min(totals.latencies.size() - 1,
                                     static_cast<std::size_t>(p * static_cast<double>(totals.latencies.size())))];
  };
  state.counters["requests_per_s"] = static_cast<double>(totals.requests) / seconds;
  state.counters["requests"] = static_cast<double>(totals.requests.load());
  state.counters["p50_ms"] = percentile(0.5);
  state.counters["p99_ms"] = percentile(0.99);
  state.counters["max_ms"] = totals.latencies.empty() ? 0 : totals.latencies.back();
  state.counters["over_1s"] = static_cast<double>(totals.slow.load());
  state.counters["wrong"] = static_cast<double>(totals.wrong.load());
  state.counters["slow_reopened"] = slow.reopened();
  {
    std::lock_guard lock(g_figuresMutex);
    Figures& f = g_figures[label];
    f.perSecond.push_back(static_cast<double>(totals.requests) / seconds);
    f.p50.push_back(percentile(0.5));
    f.p99.push_back(percentile(0.99));
    f.wrong.push_back(static_cast<double>(totals.wrong + totals.slow));
  }
  if (totals.wrong || totals.slow)
    std::fprintf(stderr, "%s: %lld wrong, %lld over one second; first wrong: %s\n",
                 (keepAlive ? "keep-alive" : "a connection per request"), totals.wrong.load(), totals.slow.load(),
                 totals.firstError.c_str());
}

// A service (requests not recorded) with u1 and u2 signed in.
struct SignedIn {
  std::unique_ptr<service::Service> svc;
  Grant grants[2];
  // onFile: a data file in a scratch folder, as the service is run; else memory.
  bool start(benchmark::State& state, bool onFile) {
    service::ServiceOptions options;
    options.recordRequests = false;
    if (const char* loops = std::getenv("SERVICE_EVENT_LOOPS")) options.connections.eventLoops = std::atoi(loops);
    if (onFile) options.dataDirectory = bench::scratchFolder("service-load");
    svc = std::make_unique<service::Service>(options);
    svc->start();
    grants[0] = login(svc->port(), *svc, "u1", "tollivance-u1");
    grants[1] = login(svc->port(), *svc, "u2", "tollivance-u2");
    if (grants[0].accessToken.empty() || grants[1].accessToken.empty()) {
      state.SkipWithError("login failed");
      return false;
    }
    return true;
  }
};

void BM_Service(benchmark::State& state) {
  const bool keepAlive = state.range(0) != 0;
  for (auto _ : state) {
    SignedIn run;
    if (!run.start(state, true)) return;
    service::Service& svc = *run.svc;
    const int port = svc.port();
    const Grant* grants = run.grants;
    drive(state, keepAlive ? "mixed, kept alive" : "mixed, a connection each", port, keepAlive, slowConnections(),
          [&](httplib::Client& c, int client, long long n) -> std::string {
            const Grant& g = grants[client % 2];
            const std::string like = client % 2 == 0 ? "1-1" : "1-3";
            switch (n % 4) {
              case 0: {
                const std::string target = "/api/notes?priority[gte]=2&$orderby=priority%20asc";
                auto res = c.Get(target.c_str(),
                                 {{"Accept", "application/json"}, {"Authorization", macHeader(g, "GET", target)}});
                if (!res) return "list: " + httplib::to_string(res.error());
                if (res->status != 200) return "list: status " + std::to_string(res->status);
                Json records = Json::parse(res->body, nullptr, false);
                if (!records.is_array() || records.size() != 4 || records[0]["id"] != 2 || records[1]["id"] != 4)
                  return "list: wrong records";
                return "";
              }
              case 1: {
                const std::string target = "/api/notes/3?$expand=folder,related";
                auto res = c.Get(target.c_str(),
                                 {{"Accept", "application/json"}, {"Authorization", macHeader(g, "GET", target)}});
                if (!res) return "read: " + httplib::to_string(res.error());
                if (res->status != 200) return "read: status " + std::to_string(res->status);
                Json record = Json::parse(res->body, nullptr, false);
                if (record["folder"]["name"] != "Archive" || record["related"].size() != 2) return "read: wrong record";
                return "";
              }
              case 2: {
                // Like and unlike in turn (the caller's own like of the article).
                const bool liking = (n / 4) % 2 == 0;
                const std::string target = liking ? std::string("/api/likes") : "/api/likes/" + like;
                const httplib::Headers headers{{"Accept", "application/json"},
                                               {"Authorization", macHeader(g, liking ? "POST" : "DELETE", target)}};
                auto res = liking
                               ? c.Post(target.c_str(), headers, Json{{"resource_id", like}}.dump(), "application/json")
                               : c.Delete(target.c_str(), headers);
                if (!res) return "write: " + httplib::to_string(res.error());
                if (res->status != 200 && res->status != 201) return "write: status " + std::to_string(res->status);
                if (!Json::parse(res->body, nullptr, false)["like_count"].is_number_integer())
                  return "write: wrong answer";
                return "";
              }
              default: {
                auto res = c.Get("/api/likes?resource_id[in]=1-1,1-2,1-3");  // a public read
                if (!res) return "public: " + httplib::to_string(res.error());
                if (res->status != 200) return "public: status " + std::to_string(res->status);
                if (Json::parse(res->body, nullptr, false).size() != 3) return "public: wrong records";
                return "";
              }
            }
          });
    svc.stop();
  }
}

// One request of a client, checked: "" or what was wrong.
using OneRequest = std::function<std::string(httplib::Client&, int client, long long n)>;

void driveRawServer(benchmark::State& state, const std::string& label, bool keepAlive, int slowCount,
                    const std::string& document, const std::string& type, std::size_t threads,
                    OneRequest request = nullptr, const httplib::Headers& headers = {});

constexpr int kLoginClients = 8;

// One password grant on a connection of its own, as the app logs in; checked.
std::string loginOnce(httplib::Client& c, const std::string& origin, const std::string& basic) {
  static const std::string users[] = {"u1", "u2", "u3", "u4"};
  static std::atomic<unsigned> next{0};
  const std::string& user = users[next++ % 4];
  std::string form = "grant_type=password&token_type=MAC&username=" + user + "&password=tollivance-" + user +
                     "&audience=" + escaped(origin);
  auto res = c.Post("/oauth/auth", {{"Authorization", basic}}, form, "application/x-www-form-urlencoded");
  if (!res) return "login: " + httplib::to_string(res.error());
  if (res->status != 200) return "login: status " + std::to_string(res->status);
  if (Json::parse(res->body, nullptr, false).value("access_token", "").empty()) return "login: no token";
  return "";
}

// Logins while slow bodies arrive (range(0) of them).
void BM_SlowBodyLogin(benchmark::State& state) {
  const int slowCount = static_cast<int>(state.range(0)) ? slowBodies() : 0;
  for (auto _ : state) {
    service::ServiceOptions options;
    options.recordRequests = false;
    options.dataDirectory = bench::scratchFolder("service-slow-bodies");
    service::Service svc(options);
    svc.start();
    const std::string basic = "Basic " + platform::base64Encode(svc.clientId() + ":" + svc.clientSecret());
    const std::string origin = svc.origin();
    drive(
        state, slowCount ? "login, slow bodies" : "login, no slow bodies", svc.port(), false, slowCount,
        [&](httplib::Client& c, int, long long) { return loginOnce(c, origin, basic); }, Slow::Bodies, kLoginClients);
    svc.stop();
  }
}

// The raw library as shipped but with the service's worker count, checking a password as the
// service does and answering a fixed token.
void BM_RawSlowBodyLogin(benchmark::State& state) {
  const int slowCount = slowBodies();
  const std::string token =
      R"({"access_token":"a","token_type":"MAC","expires_in":3600,"refresh_token":"r","kid":"k","mac_key":"m","mac_algorithm":"hmac-sha-256"})";
  for (auto _ : state) {
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(128); };
    server.set_tcp_nodelay(true);
    // The same password check as the service's (PBKDF2 of the seed's strength).
    const std::string stored = service::hashPassword("tollivance-u1");
    server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      if (service::verifyPassword("tollivance-u1", stored)) res.set_content(token, "application/json");
      else res.status = 400;
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    drive(
        state, "raw login, slow bodies", port, false, slowCount,
        [&](httplib::Client& c, int, long long) -> std::string {
          auto res = c.Post("/oauth/auth", "grant_type=password", "application/x-www-form-urlencoded");
          if (!res) return "raw: " + httplib::to_string(res.error());
          if (res->status != 200 || res->body != token) return "raw: wrong answer";
          return "";
        },
        Slow::Bodies, kLoginClients);
    server.stop();
    listener.join();
  }
}

// The raw library: a fixed JSON document, no signing, no store; as many workers as the service
// has, since each slow connection holds one of the library's.
void BM_RawHttplib(benchmark::State& state) {
  const bool keepAlive = state.range(0) != 0;
  const std::string document =
      R"([{"id":2,"title":"beta","priority":2},{"id":4,"title":"delta","priority":2},{"id":3,"title":"gamma","priority":3}])";
  for (auto _ : state)
    driveRawServer(state, keepAlive ? "raw, kept alive" : "raw, a connection each", keepAlive, slowConnections(),
                   document, "application/json", 128);
}

// Plain cpp-httplib answering `document` to every GET, with `threads` workers (0: its own pool
// as shipped), and TCP_NODELAY and the keep-alive count the service has (without them it would
// stall on delayed acknowledgements and reconnect every few requests); the clients drive it as
// they drive the service.
void driveRawServer(benchmark::State& state, const std::string& label, bool keepAlive, int slowCount,
                    const std::string& document, const std::string& type, std::size_t threads, OneRequest request,
                    const httplib::Headers& headers) {
  httplib::Server server;
  if (threads) server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_content(document, type.c_str());
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!request)
    request = [&](httplib::Client& c, int, long long) -> std::string {
      auto res = c.Get("/api/notes/2");
      if (!res) return "raw: " + httplib::to_string(res.error());
      if (res->status != 200 || res->body != document) return "raw: wrong answer";
      return "";
    };
  drive(state, label, port, keepAlive, slowCount, request);
  server.stop();
  listener.join();
}

// Signed reads alone on kept-alive connections: one record by key, signed in turn by two users.
void BM_ServiceSignedGet(benchmark::State& state) {
  for (auto _ : state) {
    SignedIn run;
    if (!run.start(state, state.range(0) != 0)) return;
    service::Service& svc = *run.svc;
    const int port = svc.port();
    const Grant* grants = run.grants;
    drive(state, state.range(0) ? "signed GET, on file" : "signed GET, in memory", port, true, 0,
          [&](httplib::Client& c, int client, long long) -> std::string {
            const std::string target = "/api/notes/2";
            auto res = c.Get(target.c_str(), {{"Accept", "application/json"},
                                              {"Authorization", macHeader(grants[client % 2], "GET", target)}});
            if (!res) return "get: " + httplib::to_string(res.error());
            if (res->status != 200) return "get: status " + std::to_string(res->status);
            if (Json::parse(res->body, nullptr, false)["id"] != 2) return "get: wrong record";
            return "";
          });
    svc.stop();
  }
}

// The raw library answering the same record's text, without signing or store: as shipped (its
// own thread pool; the reference) and, to compare, with the 128 threads of a thread-per-connection setup.
void BM_RawHttplibGet(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    service::Service svc;  // only to take the same record's text
    svc.start();
    const Grant g = login(svc.port(), svc, "u1", "tollivance-u1");
    httplib::Client fetch("127.0.0.1", svc.port());
    auto answer = fetch.Get("/api/notes/2",
                            {{"Accept", "application/json"}, {"Authorization", macHeader(g, "GET", "/api/notes/2")}});
    svc.stop();
    if (!answer || answer->status != 200) {
      state.SkipWithError("no record to answer");
      return;
    }
    driveRawServer(state, threads ? "raw GET, " + std::to_string(threads) + " threads" : "raw GET", true, 0,
                   answer->body, "application/json; charset=utf-8", threads);
  }
}

constexpr const char* kListTarget = "/api/notes?priority[gte]=2&$orderby=priority%20asc";

// One signed list query, its answer checked: the service and its reference get the same
// request and do the same work with the answer, so only the servers differ.
std::string listOnce(httplib::Client& c, const Grant& grant) {
  const std::string target = kListTarget;
  auto res =
      c.Get(target.c_str(), {{"Accept", "application/json"}, {"Authorization", macHeader(grant, "GET", target)}});
  if (!res) return "list: " + httplib::to_string(res.error());
  if (res->status != 200) return "list: status " + std::to_string(res->status);
  Json records = Json::parse(res->body, nullptr, false);
  if (!records.is_array() || records.size() != 4 || records[0]["id"] != 2) return "list: wrong records";
  return "";
}

// Signed list queries on kept-alive connections, signed in turn by two users, on a data file.
void BM_ServiceSignedList(benchmark::State& state) {
  for (auto _ : state) {
    SignedIn run;
    if (!run.start(state, true)) return;
    service::Service& svc = *run.svc;
    const Grant* grants = run.grants;
    drive(state, "signed list, on file", svc.port(), true, 0,
          [&](httplib::Client& c, int client, long long) { return listOnce(c, grants[client % 2]); });
    svc.stop();
  }
}

// The raw library answering the same list's text with a pool of the service's worker count.
void BM_RawHttplibList(benchmark::State& state) {
  for (auto _ : state) {
    service::Service svc;  // only to take the same list's text
    svc.start();
    // The same signed requests (the raw server reads and ignores their signatures).
    const Grant grants[2] = {login(svc.port(), svc, "u1", "tollivance-u1"),
                             login(svc.port(), svc, "u2", "tollivance-u2")};
    httplib::Client fetch("127.0.0.1", svc.port());
    fetch.set_url_encode(false);
    auto answer = fetch.Get(
        kListTarget, {{"Accept", "application/json"}, {"Authorization", macHeader(grants[0], "GET", kListTarget)}});
    svc.stop();
    if (!answer || answer->status != 200) {
      state.SkipWithError("no list to answer");
      return;
    }
    // The same headers as the service's answer besides the ones the library writes itself.
    httplib::Headers headers;
    for (const auto& [name, value] : answer->headers)
      if (name == "Cache-Control" || name == "Content-Range") headers.emplace(name, value);
    driveRawServer(
        state, "raw list, 128 threads", true, 0, answer->body, "application/json; charset=utf-8", 128,
        [&](httplib::Client& c, int client, long long) { return listOnce(c, grants[client % 2]); }, headers);
  }
}

BENCHMARK(BM_ServiceSignedList)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RawHttplibList)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ServiceSignedGet)
    ->ArgName("on_file")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RawHttplibGet)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(128)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SlowBodyLogin)
    ->ArgName("slow_bodies")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RawSlowBodyLogin)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Service)->ArgName("keep_alive")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RawHttplib)->ArgName("keep_alive")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void printSummary() {
  std::lock_guard lock(g_figuresMutex);
  std::printf("\nmedians of %s repetitions each:\n",
              g_figures.empty() ? "0" : std::to_string(g_figures.begin()->second.perSecond.size()).c_str());
  for (const auto& [name, f] : g_figures)
    std::printf("  %-40s %9.0f requests/s  p50 %7.2f ms  p99 %7.2f ms  wrong or over 1 s: %.0f\n", name.c_str(),
                median(f.perSecond), median(f.p50), median(f.p99), median(f.wrong));
  auto ratio = [&](const std::string& ours, const std::string& raw) {
    auto a = g_figures.find(ours);
    auto b = g_figures.find(raw);
    if (a == g_figures.end() || b == g_figures.end() || median(a->second.perSecond) <= 0) return;
    auto over = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("  %s against %s: %.2fx the time per request (raw requests/s / ours), p50 %.2fx, p99 %.2fx\n",
                ours.c_str(), raw.c_str(), over(median(b->second.perSecond), median(a->second.perSecond)),
                over(median(a->second.p50), median(b->second.p50)), over(median(a->second.p99), median(b->second.p99)));
  };
  ratio("signed list, on file", "raw list, 128 threads");
  ratio("signed GET, on file", "raw GET");
  ratio("signed GET, in memory", "raw GET");
  ratio("login, slow bodies", "raw login, slow bodies");
  ratio("login, slow bodies", "login, no slow bodies");
  ratio("mixed, kept alive", "raw, kept alive");
  ratio("mixed, a connection each", "raw, a connection each");
}

}  // namespace

int main(int argc, char** argv) {
  // Each repetition runs for seconds: fewer than the shared default unless asked.
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=3";
  args.push_back(repetitions.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  bench::MedianReporter reporter;
  bench::runInterleaved(static_cast<int>(args.size()), args.data(), reporter);
  printSummary();
  return 0;
}
