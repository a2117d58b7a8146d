#pragma once

// The HTTP layer's diagnostics: trace lines of the system log (platform/foundation/Log.h), masked
// there, so tokens, passwords and authorization headers never reach a log.

#include <functional>
#include <string>
#include <string_view>

#include "platform/foundation/Log.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kNetMaskedValue = platform::kLogMaskedValue;

namespace nethttp {

inline void NetLog(const std::string& line) { platform::debugLog(line); }
inline void NetLogValue(const platform::Value& value) { platform::debugLogValue(value); }
inline bool NetLogEnabled() { return platform::debugLogEnabled(); }
inline void NetSetLogEnabled(bool enabled) { platform::setDebugLogEnabled(enabled); }
inline void NetSetLogSink(std::function<void(const std::string&)> sink) { platform::setSystemLogSink(std::move(sink)); }
inline bool NetIsSecretKey(std::string_view key) { return platform::isSecretKey(key); }
inline platform::Value NetMaskSecrets(const platform::Value& value) { return platform::maskSecrets(value); }
inline std::string NetMaskedDescription(const platform::Value& value) { return platform::maskedDescription(value); }
inline std::string NetMaskSecretsInText(std::string_view text) { return platform::maskSecretsInText(text); }

}  // namespace nethttp

// The global names stay for callers outside the layer.
using nethttp::NetIsSecretKey;
using nethttp::NetLog;
using nethttp::NetLogEnabled;
using nethttp::NetLogValue;
using nethttp::NetMaskedDescription;
using nethttp::NetMaskSecrets;
using nethttp::NetMaskSecretsInText;
using nethttp::NetSetLogEnabled;
using nethttp::NetSetLogSink;
