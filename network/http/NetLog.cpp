/*
 * Prints log lines to standard error, or to a sink the caller sets, behind a process-wide switch.
 * Every line first passes through NetMaskSecretsInText, which looks for a secret key name at a
 * word start followed by "=" or ":" and replaces its value; NetMaskSecrets does the same for
 * dictionary members by key. A process reset clears the sink and reads the switch from the
 * environment again.
 */
#include "network/http/NetLog.h"

#include <cctype>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/Sandbox.h"

namespace {

// Matched without regard to case; the scan takes the first entry that matches at a position.
constexpr std::string_view kSecretKeys[] = {"password",      "access_token",  "refresh_token", "id_token", "mac_key",
                                            "client_secret", "authorization", "set-cookie",    "cookie"};

// Header-like secrets whose value runs to the end of the line (a cookie list holds "; ").
bool runsToEndOfLine(std::string_view key) {
  return key == "authorization" || key == "cookie" || key == "set-cookie";
}

bool initialLogEnabled() {
  const char* value = std::getenv("TOLLIVANCE_NET_LOG");
  // Logging is on unless the variable is exactly "0"; unset, empty or "1" all leave it on.
  return !(value && std::string_view(value) == "0");
}

std::atomic<bool> g_logEnabled{initialLogEnabled()};

struct LogState {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
};

LogState& logState() {
  // Made on first use and never deleted, so logging during static teardown still finds a live
  // mutex.
  static auto* state = new LogState;
  return *state;
}

void resetLogSink() {
  auto& state = logState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = nullptr;
  g_logEnabled = initialLogEnabled();
}

struct Initializer {
  Initializer() { platform::registerProcessReset(&resetLogSink); }
} g_initializer;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool isWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Or-ing 0x20 folds 'A'..'Z' onto 'a'..'z' for the letter test.
  return (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || u == '_';
}

// Could a secret key start at this byte? (The first letters of the keys, either case.)
bool mayStartSecretKey(char c) {
  switch (static_cast<unsigned char>(c) | 0x20) {
    case 'p': case 'a': case 'r': case 'i': case 'm': case 'c': case 's':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool NetLogEnabled() { return g_logEnabled.load(std::memory_order_relaxed); }

void NetSetLogEnabled(bool enabled) { g_logEnabled.store(enabled, std::memory_order_relaxed); }

void NetLog(const std::string& line) {
  if (!NetLogEnabled()) return;
  std::string masked = NetMaskSecretsInText(line);
  std::function<void(const std::string&)> sink;
  {
    auto& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The sink is copied under the lock and called after the lock is released, so a sink that logs
    // or replaces the sink does not block on the same mutex.
    sink = state.sink;
  }
  if (sink) {
    sink(masked);
  } else {
    std::fprintf(stderr, "%s\n", masked.c_str());
  }
}

void NetSetLogSink(std::function<void(const std::string&)> sink) {
  auto& state = logState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = std::move(sink);
}

bool NetIsSecretKey(std::string_view key) {
  for (auto secret : kSecretKeys) {
    if (equalsIgnoringCase(key, secret)) return true;
  }
  return false;
}

platform::Value NetMaskSecrets(const platform::Value& value) {
  if (const auto* dictionary = value.asDictionary()) {
    platform::Dictionary masked;
    for (const auto& [key, member] : *dictionary) {
      // A secret key's value is masked whole, even when it is a dictionary or an array; every
      // other member is masked recursively.
      masked.set(key, NetIsSecretKey(key) ? platform::Value(kNetMaskedValue) : NetMaskSecrets(member));
    }
    return masked;
  }
  if (const auto* array = value.asArray()) {
    platform::Array masked;
    masked.reserve(array->size());
    for (const auto& member : *array) masked.push_back(NetMaskSecrets(member));
    return masked;
  }
  return value;
}

std::string NetMaskSecretsInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The run up to the next place a key could start goes over in one piece.
    size_t k = i;
    while (k < text.size() && !(mayStartSecretKey(text[k]) && (k == 0 || !isWordChar(text[k - 1])))) ++k;
    out.append(text.substr(i, k - i));
    i = k;
    if (i >= text.size()) break;
    size_t matched = 0;
    bool isHeader = false;
    {
      for (auto secret : kSecretKeys) {
        if (i + secret.size() <= text.size() && equalsIgnoringCase(text.substr(i, secret.size()), secret) &&
            (i + secret.size() == text.size() || !isWordChar(text[i + secret.size()]))) {
          matched = secret.size();
          isHeader = runsToEndOfLine(secret);
          break;
        }
      }
    }
    if (matched == 0) {
      // No key matched at this byte: it is copied and the scan resumes one byte later.
      out += text[i++];
      continue;
    }
    // The key, an optional closing quote or subscript bracket (user[password]=...), then "="
    // or ":" with optional spaces around it.
    size_t j = i + matched;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'' || text[j] == ']')) ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    // A key not followed by "=" or ":" is copied as plain text, as in "reset password".
    if (j >= text.size() || (text[j] != '=' && text[j] != ':')) {
      out.append(text.substr(i, matched));
      i += matched;
      continue;
    }
    ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    out.append(text.substr(i, j - i));
    size_t end = j;
    // A quoted value is masked up to its closing quote, skipping backslash escapes, and the quotes
    // are kept around the masked value; an unclosed quote masks to the end of the text.
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      char quote = text[j];
      end = j + 1;
      while (end < text.size() && text[end] != quote) {
        if (text[end] == '\\' && end + 1 < text.size()) ++end;
        ++end;
      }
      out += quote;
      out += kNetMaskedValue;
      if (end < text.size()) out += quote;
      i = end < text.size() ? end + 1 : end;
      continue;
    }
    if (isHeader) {
      // A header value runs to the end of its line.
      while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    } else {
      // An unquoted value ends at a separator, so "password=abc&x=1" keeps "&x=1"; an empty value,
      // as in "password=&", gets no mask.
      while (end < text.size() && std::string_view("&;, \t\r\n\"'}),").find(text[end]) == std::string_view::npos) {
        ++end;
      }
    }
    if (end > j) out += kNetMaskedValue;
    i = end;
  }
  return out;
}
