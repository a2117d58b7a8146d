#pragma once

// The HTTP layer's diagnostics. Lines go to the system log (standard error) with the values of
// secrets masked, so tokens, passwords and authorization headers never reach a log.

#include <functional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// What a masked value is replaced by.
inline constexpr const char* kNetMaskedValue = "<masked>";

namespace nethttp {

// Writes one line, masked, when logging is on.
void NetLog(const std::string& line);
// Writes the description of a value (a parsed body), masked, when logging is on. The line is
// built only then, in one pass over the value: no masked copy of the value and no second pass
// over the text.
void NetLogValue(const platform::Value& value);
// Whether the layer's diagnostics are written. On unless switched off here or by the
// environment variable TOLLIVANCE_NET_LOG=0 at start. Callers build costly lines (a parsed
// body's description) only while this holds.
bool NetLogEnabled();
void NetSetLogEnabled(bool enabled);
// Routes log lines elsewhere (tests); an empty sink restores standard error.
void NetSetLogSink(std::function<void(const std::string&)> sink);

// Whether a key names a secret: "password", "access_token", "refresh_token", "id_token",
// "mac_key", "client_secret", "Authorization", "Cookie", "Set-Cookie" (case ignored).
bool NetIsSecretKey(std::string_view key);
// A copy with the value of every secret key in every nested dictionary masked.
platform::Value NetMaskSecrets(const platform::Value& value);
// The platform's description of the value (Value::description) with secrets masked: the value
// of every member whose key is or ends in a secret key, and every text that holds a secret
// pair (as NetMaskSecretsInText).
std::string NetMaskedDescription(const platform::Value& value);
// The text with the value following every secret key masked: query and form pairs
// (key=value), header lines (Authorization: ...), JSON members ("key": "value") and the
// platform's dictionary descriptions (key = value;).
std::string NetMaskSecretsInText(std::string_view text);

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
