#pragma once

// The system log: one line at a time to standard error, or to the sink a test installs. Every
// library writes its diagnostics through here, and every line is masked on its way out: the value
// after a secret key (password, access_token, Authorization ...) and every registered secret.
//
// Two kinds of lines: systemLog is always written (failures, warnings, what NSLog would print);
// debugLog and debugLogValue are traces (requests, SQL, the analytics client) written only while
// the one diagnostics switch is on.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

class Value;

// What a masked value is replaced by.
inline constexpr const char* kLogMaskedValue = "<masked>";

// Writes one line, masked (a newline is added).
void systemLog(const std::string& line);
// Routes every line elsewhere (tests); an empty sink restores standard error.
void setSystemLogSink(std::function<void(const std::string&)> sink);

// The diagnostics switch. On unless switched off here or by the environment variable
// TOLLIVANCE_LOG=0 (or its older name TOLLIVANCE_NET_LOG=0) at start. Callers build costly lines
// (a parsed body's description) only while this holds.
bool debugLogEnabled();
void setDebugLogEnabled(bool enabled);
// A trace line: masked, to the system log, while the switch is on.
void debugLog(const std::string& line);
// The description of a value (a parsed body) as a trace line, masked, while the switch is on. The
// line is built only then, in one pass over the value.
void debugLogValue(const Value& value);
// A trace line to standard output instead of the system log (the analytics client's own trace,
// read there by its users): masked, one write, while the switch is on. The text is written as it
// is (no newline added).
void standardOutputLog(const std::string& text);

// A value never written in the clear (an application key, a device identifier): every line
// masks it. Empty and very short values (under 4 bytes) are ignored.
void addLogSecret(const std::string& secret);

// Whether a key names a secret: "password", "access_token", "refresh_token", "id_token",
// "mac_key", "client_secret", "Authorization", "Cookie", "Set-Cookie" (case ignored).
bool isSecretKey(std::string_view key);
// A copy with the value of every secret key in every nested dictionary masked.
Value maskSecrets(const Value& value);
// The platform's description of the value (Value::description) with secrets masked: the value
// of every member whose key is or ends in a secret key, and every text that holds a secret pair
// (as maskSecretsInText), and every registered secret.
std::string maskedDescription(const Value& value);
// The text with the value following every secret key masked (query and form pairs key=value,
// header lines "Authorization: ...", JSON members "key": "value" and the platform's dictionary
// descriptions key = value;) and every registered secret masked.
std::string maskSecretsInText(std::string_view text);

}  // namespace platform
