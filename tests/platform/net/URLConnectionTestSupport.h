/*
 * Tests build a request, call load, and then read what the Recorder kept. load starts a
 * URLConnection with the recorder as delegate and runs the main loop until a finish or fail
 * callback sets done, bounded by kSafety. The recorder answers redirect, challenge and cache
 * questions only when a test has set the matching function, and reports upload progress only when
 * trackUpload is on. Its lists share one mutex, so callback writes and test reads do not overlap.
 */
#pragma once

// What the URL connection tests share: a delegate that records every callback and the thread it
// ran on, a load driven on the main loop, a deflate helper, and the fixture with its local
// server.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/RunMain.h"
#include "platform/net/URLConnection.h"
#include "tests/support/server/TestServer.h"

namespace url_connection_test {

using namespace platform;
using tollivance_test::TestServer;

inline constexpr double kSafety = 10;  // seconds; a bound, never what a test waits for

// Dereferences the parsed result, so s must be a URL that parses.
inline Url url(const std::string& s) { return *Url::URLWithString(s); }
inline Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }
// Byte-for-byte conversions between Data and std::string, with no text encoding applied.
inline std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// Records every callback with the thread it ran on; optional answers for the questions.
class Recorder : public URLConnectionDelegate {
 public:
  // Each answer function left empty makes implements report the matching question as not handled.
  std::function<std::optional<URLRequest>(const URLRequest&, const std::shared_ptr<URLResponse>&)> onRedirect;
  std::function<void(const URLAuthenticationChallenge&)> onChallenge;
  std::function<void(const std::shared_ptr<URLConnection>&)> onData;
  std::function<std::shared_ptr<CachedURLResponse>(const std::shared_ptr<CachedURLResponse>&)> onWillCache;
  bool trackUpload = false;

  bool implements(URLConnectionDelegateMethod m) const override {
    switch (m) {
      case URLConnectionDelegateMethod::WillSendRequest: return bool(onRedirect);
      case URLConnectionDelegateMethod::DidReceiveAuthenticationChallenge: return bool(onChallenge);
      case URLConnectionDelegateMethod::DidSendBodyData: return trackUpload;
      case URLConnectionDelegateMethod::WillCacheResponse: return bool(onWillCache);
      // Every other method falls to default and is reported as not implemented.
      default: return false;
    }
  }
  std::optional<URLRequest> connectionWillSendRequest(const std::shared_ptr<URLConnection>&, const URLRequest& r,
                                                      const std::shared_ptr<URLResponse>& redirect) override {
    note("redirect");
    // implements reports this method only when onRedirect is set.
    return onRedirect(r, redirect);
  }
  void connectionDidReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>&,
                                                   const URLAuthenticationChallenge& c) override {
    note("challenge");
    {
      std::lock_guard<std::mutex> lock(mutex);
      challenges.push_back(c);
    }
    // The challenge is stored under the lock and the answer runs after it is released, so an
    // answer that calls note or reads the recorder does not lock the same std::mutex twice.
    onChallenge(c);
  }
  void connectionDidReceiveResponse(const std::shared_ptr<URLConnection>&,
                                    const std::shared_ptr<URLResponse>& r) override {
    note("response");
    std::lock_guard<std::mutex> lock(mutex);
    response = r;
  }
  void connectionDidReceiveData(const std::shared_ptr<URLConnection>& c, const Data& d) override {
    note("data");
    {
      std::lock_guard<std::mutex> lock(mutex);
      body.insert(body.end(), d.begin(), d.end());
    }
    if (onData) onData(c);
  }
  void connectionDidSendBodyData(const std::shared_ptr<URLConnection>&, long long written, long long total,
                                 long long expected) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Upload progress is stored but not added to events.
    uploads.push_back({written, total, expected});
  }
  std::shared_ptr<CachedURLResponse> connectionWillCacheResponse(const std::shared_ptr<URLConnection>&,
                                                                 const std::shared_ptr<CachedURLResponse>& c) override {
    note("willCache");
    return onWillCache(c);
  }
  void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override {
    note("finish");
    // done is set after the event is noted, so a waiter that sees it also finds finish in events.
    done = true;
  }
  void connectionDidFailWithError(const std::shared_ptr<URLConnection>&, const Error& e) override {
    note("fail");
    {
      std::lock_guard<std::mutex> lock(mutex);
      error = e;
    }
    done = true;
  }

  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    // events and threads grow together, so index i of each describes the same callback.
    threads.push_back(std::this_thread::get_id());
  }
  // Events without repeated "data" entries.
  std::vector<std::string> compactEvents() {
    // Runs of data collapse to one: response, data, data, finish becomes response, data, finish.
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e == "data" && !out.empty() && out.back() == "data") continue;
      out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<HTTPURLResponse> http() {
    std::lock_guard<std::mutex> lock(mutex);
    return asHTTPResponse(response);
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  std::shared_ptr<URLResponse> response;
  Data body;
  std::optional<Error> error;
  std::vector<URLAuthenticationChallenge> challenges;
  struct Upload {
    long long written, total, expected;
  };
  std::vector<Upload> uploads;
  // Atomic, because the wait loop polls it without taking mutex.
  std::atomic<bool> done{false};
};

// Loads the request with callbacks on the main loop and drives it until the end.
inline std::shared_ptr<Recorder> load(const URLRequest& request, std::shared_ptr<Recorder> recorder = nullptr) {
  // A caller may pass its own recorder to preset answers before the load starts.
  if (!recorder) recorder = std::make_shared<Recorder>();
  URLConnection::create(request, recorder);
  // If done is not set within kSafety the test fails here, but the recorder is still returned with
  // whatever it collected.
  EXPECT_TRUE(runMainUntil([&] { return recorder->done.load(); }, kSafety));
  return recorder;
}

inline std::string compress(const std::string& input, int windowBits) {
  z_stream z{};
  // windowBits chooses the wrapper as zlib defines it: 8 to 15 for a zlib stream, negative for raw
  // deflate, and 16 added for gzip.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // compressBound plus 32 bytes of headroom, so a single deflate call with Z_FINISH has room for
  // the whole output.
  std::string out(compressBound(input.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Trims the buffer to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class URLConnectionTest : public ::testing::Test {
 protected:
  // Each test gets its own server, built with the fixture and destroyed after the test.
  TestServer server;
};

}  // namespace url_connection_test
