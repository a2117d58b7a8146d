#include "platform/foundation/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/LogMasking.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Value.h"

namespace platform {

namespace {

bool initialDebugLogEnabled() {
  for (const char* name : {"TOLLIVANCE_LOG", "TOLLIVANCE_NET_LOG"}) {
    const char* value = std::getenv(name);
    if (value && std::string_view(value) == "0") return false;
  }
  return true;
}

std::atomic<bool> g_debugLogEnabled{initialDebugLogEnabled()};

struct LogState {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
  std::atomic<bool> hasSink{false};  // lines to standard error skip the lock
};

LogState& logState() {
  static auto* state = new LogState;  // lines may still be written while statics are destroyed
  return *state;
}

const bool g_resetRegistered = [] {
  registerProcessReset([] {
    setSystemLogSink(nullptr);
    g_debugLogEnabled = initialDebugLogEnabled();
  });
  return true;
}();

// The one place lines leave: the installed sink or standard error. The line is the caller's
// own: its newline is added in place for the write and taken off again (no copy of a long line).
void writeMasked(std::string& line) {
  auto& state = logState();
  if (state.hasSink.load(std::memory_order_acquire)) {
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      sink = state.sink;
    }
    if (sink) {
      sink(line);
      return;
    }
  }
  // One write per line, so that lines of several threads do not interleave.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  line.pop_back();
}

}  // namespace

void systemLog(const std::string& line) {
  std::string masked = maskSecretsInText(line);
  writeMasked(masked);
}

void setSystemLogSink(std::function<void(const std::string&)> sink) {
  auto& state = logState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = std::move(sink);
  state.hasSink.store(static_cast<bool>(state.sink), std::memory_order_release);
}

bool debugLogEnabled() { return g_debugLogEnabled.load(std::memory_order_relaxed); }

void setDebugLogEnabled(bool enabled) { g_debugLogEnabled.store(enabled, std::memory_order_relaxed); }

void debugLog(const std::string& line) {
  if (debugLogEnabled()) systemLog(line);
}

void debugLogValue(const Value& value) {
  if (!debugLogEnabled()) return;
  if (!log_masking::isCollection(value)) {
    std::string text = maskedDescription(value);
    writeMasked(text);
    return;
  }
  // Lines are written on the thread that makes them: its own buffer, kept from line to line.
  thread_local std::string line;
  log_masking::describeInto(value, line);
  writeMasked(line);
  if (line.capacity() > 256 * 1024) std::string().swap(line);  // a huge body's memory is not kept
}

void standardOutputLog(const std::string& text) {
  if (!debugLogEnabled()) return;
  const std::string masked = maskSecretsInText(text);
  std::fwrite(masked.data(), 1, masked.size(), stdout);
  std::fflush(stdout);
}

}  // namespace platform
