#include "platform/foundation/Log.h"

#include <cstdio>
#include <mutex>

#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

struct LogState {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
};

LogState& logState() {
  static auto* state = new LogState;  // lines may still be written while statics are destroyed
  return *state;
}

const bool g_resetRegistered = [] {
  registerProcessReset([] { setSystemLogSink(nullptr); });
  return true;
}();

}  // namespace

void systemLog(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    auto& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    sink = state.sink;
  }
  if (sink) {
    sink(line);
    return;
  }
  // One write per line, so that lines of several threads do not interleave.
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void setSystemLogSink(std::function<void(const std::string&)> sink) {
  auto& state = logState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = std::move(sink);
}

}  // namespace platform
