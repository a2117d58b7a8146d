#pragma once

// Shared helpers of the HTTP layer's tests: a local server and waits on the main run loop.

#include <memory>
#include <optional>
#include <string>

#include "network/http/NetURLConnectionOperation.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Url.h"
#include "platform/net/URLRequest.h"
#include "tests/support/server/TestServer.h"

namespace net_test {

// A bound on waits for the network: a safety net, never a measured delay.
inline constexpr double kWait = 10;

inline std::string text(const std::optional<platform::Data>& data) {
  return data ? std::string(data->begin(), data->end()) : std::string("<nil>");
}

inline bool waitFinished(const std::shared_ptr<NetURLConnectionOperation>& operation) {
  return platform::runMainUntil([&] { return operation->isFinished(); }, kWait);
}

// The test server, answering one request per connection so that it never waits on an idle
// keep-alive connection when the test ends.
class LocalServer : public tollivance_test::TestServer {
 public:
  LocalServer() { server().set_keep_alive_max_count(1); }
  platform::URLRequest request(const std::string& path) const {
    return platform::URLRequest(platform::Url::URLWithString(url(path)));
  }
};

}  // namespace net_test
