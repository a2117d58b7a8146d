/*
 * Finds the main bundle directory, keeps every Bundle it hands out alive in a process-wide list,
 * and answers questions about a bundle's Info.plist, resource paths and localized strings. The
 * directory is chosen from an environment variable, from an installed layout next to the running
 * executable, from a compile-time directory, or from this source file's own location, in that
 * order. Localizations come from the POSIX locale variables, the development region and "Base",
 * and only those with an existing .lproj directory are kept. Each strings table is read once per
 * localization and name and then cached; parseStringsFile accepts property lists or the text
 * .strings format in UTF-8 or UTF-16 with a byte order mark.
 */
#include "platform/foundation/Bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string_view>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"

namespace platform {

namespace {

// The bundle of an installed program: <prefix>/share/tollivance beside <prefix>/bin/<program>,
// found from the running executable; "" when there is none.
std::string installedBundlePath() {
  // /proc/self/exe is the Linux link to the running executable; on failure or an empty path there
  // is no installed bundle.
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return "";
  // For /usr/local/bin/prog this looks in /usr/local/share beside bin, and only counts if an
  // Info.plist file is there.
  const std::filesystem::path candidate = exe.parent_path().parent_path() / "share" / "tollivance";
  if (!std::filesystem::is_regular_file(candidate / "Info.plist", error)) return "";
  return candidate.lexically_normal().string();
}

std::string defaultBundlePath() {
  // An environment value that is set and non-empty wins over every other source.
  if (const char* env = std::getenv("TOLLIVANCE_BUNDLE"); env && *env) return env;
  if (std::string installed = installedBundlePath(); !installed.empty()) return installed;
#ifdef TOLLIVANCE_RESOURCES_DIR
  return TOLLIVANCE_RESOURCES_DIR;
#else
  // This file sits at <source>/platform/foundation/Bundle.cpp; resources are <source>/resources.
  std::string self = __FILE__;
  const std::string tail = "platform/foundation/Bundle.cpp";
  // If __FILE__ does not end with the expected path, the fallback is the relative "resources",
  // which is resolved against the working directory.
  if (self.size() >= tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0) {
    return self.substr(0, self.size() - tail.size()) + "resources";
  }
  return "resources";
#endif
}

struct MainBundleState {
  std::mutex mutex;
  Bundle* current = nullptr;
  std::vector<std::unique_ptr<Bundle>> all;  // bundles handed out stay alive
};

MainBundleState& mainState() {
  // The state is allocated once and never freed, so it stays usable during static destruction.
  static MainBundleState* s = new MainBundleState;
  return *s;
}

// A process reset only clears current; the bundles in all stay alive, so references handed out
// earlier stay valid, and the next mainBundle() call makes a new bundle.
void registerResetOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerProcessReset([] {
      auto& s = mainState();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.current = nullptr;
    });
  });
}

bool isDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
  struct stat st {};
  // Anything that is not a directory, devices and sockets included, counts as a file here.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // A slash is added only when needed: join("a/", "b") and join("a", "b") both give "a/b".
  return a.back() == '/' ? a + b : a + "/" + b;
}

// Localization candidates of one POSIX locale name: "zh_CN.UTF-8" -> zh-Hans, zh-CN, zh_CN, zh.
void addLocaleCandidates(std::string name, std::vector<std::string>& out) {
  // The codeset and modifier are dropped, so "sr_RS@latin" becomes "sr_RS"; "C" and "POSIX" give
  // no candidates.
  if (auto dot = name.find_first_of(".@"); dot != std::string::npos) name.resize(dot);
  if (name.empty() || name == "C" || name == "POSIX") return;
  std::string lang = name.substr(0, name.find_first_of("_-"));
  std::string region = name.size() > lang.size() ? name.substr(lang.size() + 1) : "";
  if (lang == "zh") {
    // The script is taken from the region: TW, HK, MO or Hant give zh-Hant, and any other region,
    // or none, gives zh-Hans.
    if (region == "TW" || region == "HK" || region == "MO" || region == "Hant") out.push_back("zh-Hant");
    else out.push_back("zh-Hans");
  }
  if (!region.empty()) {
    out.push_back(lang + "-" + region);
    out.push_back(lang + "_" + region);
  }
  out.push_back(lang);
}

// ---------------------------------------------------------------- .strings parser

class StringsParser {
 public:
  explicit StringsParser(std::string_view text) : s_(text) {}

  // The grammar is an optional pair of outer braces around entries of the form key [= value];. A
  // key with no value maps to itself, and a repeated key keeps its last value.
  std::optional<std::map<std::string, std::string>> parse() {
    std::map<std::string, std::string> out;
    if (!skip()) return std::nullopt;
    bool braced = false;
    if (i_ < s_.size() && s_[i_] == '{') {
      braced = true;
      ++i_;
    }
    for (;;) {
      if (!skip()) return std::nullopt;
      if (i_ >= s_.size()) {
        if (braced) return std::nullopt;
        return out;
      }
      if (braced && s_[i_] == '}') {
        ++i_;
        // After the closing brace, only whitespace and comments may follow.
        if (!skip() || i_ != s_.size()) return std::nullopt;
        return out;
      }
      std::string key;
      if (!token(key)) return std::nullopt;
      if (!skip()) return std::nullopt;
      std::string value = key;
      if (i_ < s_.size() && s_[i_] == '=') {
        ++i_;
        if (!skip() || !token(value) || !skip()) return std::nullopt;
      }
      if (i_ >= s_.size() || s_[i_] != ';') return std::nullopt;
      ++i_;
      out[key] = value;
    }
  }

 private:
  // Whitespace and comments; false on an unterminated comment.
  bool skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        auto end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return false;
        i_ = end + 2;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        // A line comment ends at its newline or at the end of the text; because skip() runs before
        // every token, an unquoted word cannot begin with "//".
        auto end = s_.find('\n', i_);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else {
        break;
      }
    }
    return true;
  }

  static bool isWordChar(char c) {
    // Bytes of 0x80 and above count as word characters, so unquoted UTF-8 passes through byte for
    // byte.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool token(std::string& out) {
    out.clear();
    if (i_ >= s_.size()) return false;
    if (s_[i_] != '"') {
      std::size_t start = i_;
      while (i_ < s_.size() && isWordChar(s_[i_])) ++i_;
      if (i_ == start) return false;
      out.assign(s_.substr(start, i_ - start));
      return true;
    }
    ++i_;
    // \U escapes are UTF-16 units (a pair makes one character); collected, then converted.
    std::u16string units;
    auto flush = [&] {
      out += fromUTF16(units);
      units.clear();
    };
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') {
        flush();
        return true;
      }
      if (c != '\\') {
        // Pending UTF-16 units are converted before a plain byte is added, so output keeps its
        // order.
        flush();
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'U' || e == 'u') {
        char16_t v = 0;
        int n = 0;
        // Up to four hex digits are read and fewer are accepted, so "\U41" gives 'A'; with no
        // digit at all the token fails.
        while (n < 4 && i_ < s_.size() && hex(s_[i_]) >= 0) {
          v = static_cast<char16_t>(v * 16 + hex(s_[i_++]));
          ++n;
        }
        if (n == 0) return false;
        units.push_back(v);
        continue;
      }
      if (e >= '0' && e <= '7') {
        int v = e - '0';
        // An octal escape takes up to three digits and becomes a UTF-16 unit, so "\101" gives 'A'.
        for (int n = 1; n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n) v = v * 8 + (s_[i_++] - '0');
        units.push_back(static_cast<char16_t>(v));
        continue;
      }
      flush();
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        default: out.push_back(e); break;  // \" \\ \' and anything else stand for themselves
      }
    }
    return false;  // unterminated
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::string utf16ToUtf8(const Data& d, std::size_t start, bool bigEndian) {
  std::u16string u;
  u.reserve((d.size() - start) / 2);
  // An odd trailing byte is dropped because each unit needs two bytes.
  for (std::size_t p = start; p + 1 < d.size(); p += 2) {
    u.push_back(static_cast<char16_t>(bigEndian ? (d[p] << 8) | d[p + 1] : (d[p + 1] << 8) | d[p]));
  }
  return fromUTF16(u);
}

}  // namespace

// ---------------------------------------------------------------- Bundle

Bundle::Bundle(std::string path) : path_(std::move(path)) {}

Bundle& Bundle::mainBundle() {
  registerResetOnce();
  auto& s = mainState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.current) {
    // The new bundle is owned by all, and current only points into it.
    s.all.push_back(std::make_unique<Bundle>(defaultBundlePath()));
    s.current = s.all.back().get();
  }
  return *s.current;
}

void Bundle::setMainBundlePath(const std::string& path) {
  registerResetOnce();
  auto& s = mainState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // An empty path selects the default location; earlier bundles stay alive in all.
  s.all.push_back(std::make_unique<Bundle>(path.empty() ? defaultBundlePath() : path));
  s.current = s.all.back().get();
}

std::string Bundle::bundleIdentifier() const {
  const Value& v = infoDictionary().get("CFBundleIdentifier");
  return v.isString() ? *v.asString() : std::string();
}

const Dictionary& Bundle::infoDictionary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!info_) {
    // A missing or non-dictionary Info.plist is cached as an empty dictionary and is not read
    // again.
    auto plist = readPropertyListFile(join(path_, "Info.plist"));
    if (plist && plist->isDictionary()) info_ = *plist->asDictionary();
    else info_ = Dictionary{};
  }
  return *info_;
}

Value Bundle::objectForInfoDictionaryKey(const std::string& key) const { return infoDictionary().get(key); }

std::vector<std::string> Bundle::preferredLocalizations() const {
  std::vector<std::string> candidates;
  if (const char* l = std::getenv("LANGUAGE"); l && *l) {
    std::string list = l;
    std::size_t start = 0;
    // Looping while start <= size also handles a trailing colon; the empty names it produces add
    // no candidates.
    while (start <= list.size()) {
      auto colon = list.find(':', start);
      addLocaleCandidates(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start),
                          candidates);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // Only the first of these variables that is set and non-empty is used.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* l = std::getenv(var); l && *l) {
      addLocaleCandidates(l, candidates);
      break;
    }
  }
  const Value& dev = infoDictionary().get("CFBundleDevelopmentRegion");
  candidates.push_back(dev.isString() && !dev.asString()->empty() ? *dev.asString() : "en");
  candidates.push_back("Base");
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    // Duplicates are dropped, and only candidates with an existing <name>.lproj directory are
    // kept, in order of preference.
    if (std::find(out.begin(), out.end(), c) != out.end()) continue;
    if (isDirectory(join(path_, c + ".lproj"))) out.push_back(c);
  }
  return out;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& directory) const {
  if (name.empty()) return std::nullopt;
  // The type may be given with or without a leading dot: "png" and ".png" both give name.png.
  const std::string file = type.empty() ? name : name + (type[0] == '.' ? type : "." + type);
  std::string p = join(join(path_, directory), file);
  // The unlocalized place is tried first, then each preferred localization in order.
  if (isFile(p) || isDirectory(p)) return p;
  for (const auto& loc : preferredLocalizations()) {
    p = join(join(join(path_, loc + ".lproj"), directory), file);
    if (isFile(p) || isDirectory(p)) return p;
  }
  return std::nullopt;
}

const std::map<std::string, std::string>& Bundle::table(const std::string& localization,
                                                        const std::string& name) const {
  const std::string id = localization + "/" + name;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tables_.find(id);
  // The cache key joins localization and name; a missing or unparsable file is cached as an empty
  // table and is not read again. Returned references stay valid because map nodes do not move.
  if (it != tables_.end()) return it->second;
  std::map<std::string, std::string> t;
  if (auto data = FileManager::defaultManager().readDataFromFile(
          join(join(path_, localization + ".lproj"), name + ".strings"))) {
    if (auto parsed = parseStringsFile(*data)) t = std::move(*parsed);
  }
  return tables_.emplace(id, std::move(t)).first->second;
}

std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value,
                                          const std::string& tableName) const {
  const std::string name = tableName.empty() ? "Localizable" : tableName;
  for (const auto& loc : preferredLocalizations()) {
    const auto& t = table(loc, name);
    if (auto it = t.find(key); it != t.end()) return it->second;
  }
  // With no translation, the given value is returned, or the key itself when the value is empty.
  return value.empty() ? key : value;
}

std::optional<std::map<std::string, std::string>> Bundle::parseStringsFile(const Data& contents) {
  auto startsWith = [&](const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return contents.size() >= n && std::memcmp(contents.data(), prefix, n) == 0;
  };
  // Property lists are recognised by their leading bytes, and a single non-string value rejects
  // the whole file.
  if (startsWith("bplist") || startsWith("<?xml") || startsWith("<plist")) {
    auto plist = PropertyListSerialization::propertyListWithData(contents);
    if (!plist || !plist->isDictionary()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : *plist->asDictionary()) {
      if (!v.isString()) return std::nullopt;
      out[k] = *v.asString();
    }
    return out;
  }
  std::string text;
  // A UTF-16 byte order mark picks the byte order and is skipped; a UTF-8 byte order mark is
  // dropped; anything else is taken as UTF-8.
  if (contents.size() >= 2 && contents[0] == 0xFE && contents[1] == 0xFF) {
    text = utf16ToUtf8(contents, 2, true);
  } else if (contents.size() >= 2 && contents[0] == 0xFF && contents[1] == 0xFE) {
    text = utf16ToUtf8(contents, 2, false);
  } else if (contents.size() >= 3 && contents[0] == 0xEF && contents[1] == 0xBB && contents[2] == 0xBF) {
    text.assign(contents.begin() + 3, contents.end());
  } else {
    text.assign(contents.begin(), contents.end());
  }
  return StringsParser(text).parse();
}

std::string localizedString(const std::string& key) { return Bundle::mainBundle().localizedStringForKey(key); }

}  // namespace platform
