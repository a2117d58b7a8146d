#pragma once

// Helpers for tests that download from the local test server.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/foundation/Url.h"
#include "tests/support/server/TestServer.h"

namespace images_test {

// A latch a server handler can wait on until the test opens it (bounded in real time so a
// failing test cannot hang the server).
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(double maxSeconds = 10) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(maxSeconds), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline platform::Url urlOf(const tollivance_test::TestServer& server, const std::string& path) {
  return *platform::Url::URLWithString(server.url(path));
}

inline void serveBytes(tollivance_test::TestServer& server, const std::string& path, const platform::Data& data,
                       const std::string& type) {
  std::string body(data.begin(), data.end());
  server.on("GET", path,
            [body, type](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); });
}

}  // namespace images_test
