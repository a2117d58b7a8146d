#pragma once

// URLs the way the platform's URL class treats them: a string that is kept as given, an
// optional base it is relative to, and accessors that read the resolved (absolute) form. A URL
// is immutable: copies share one parsed form (a copy costs a reference count).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Url {
 public:
  // Parses a URL string. nullopt for an empty string and for text that may not stand in a URL:
  // spaces, non-ASCII characters, "\"<>\\^`{|}", controls, a "%" without two hexadecimal
  // digits, a second "#", a malformed port or an unclosed "[" in the host.
  static std::optional<Url> URLWithString(std::string_view str);
  // Parses `str` relative to `base` (RFC 3986 reference resolution). A string with its own
  // scheme stands alone and keeps no base; the empty string gives the base (less its fragment).
  static std::optional<Url> URLWithString(std::string_view str, const Url& base);
  // "file://" URL of a path (made absolute against the working directory), characters outside
  // the URL path set percent-escaped; directories end in "/".
  static Url fileURLWithPath(std::string_view path, bool isDirectory);
  // The same, asking the file system whether the path is a directory.
  static Url fileURLWithPath(std::string_view path);

  // Components of the absolute form. Absent components are nullopt (an empty query after "?"
  // is "", not nullopt).
  std::optional<std::string> scheme() const;
  std::optional<std::string> host() const;  // percent-decoded, IPv6 without brackets
  // Whether host() is a non-empty string, without decoding it.
  bool hasHost() const;
  std::optional<int> port() const;
  std::optional<std::string> user() const;      // percent-decoded
  std::optional<std::string> password() const;  // percent-decoded
  // Percent-decoded path without a trailing "/" (except the root "/"); "" when there is none.
  // A path whose escapes do not decode to UTF-8 is returned as written.
  std::string path() const;
  std::optional<std::string> query() const;     // as written
  std::optional<std::string> fragment() const;  // as written
  // Everything after "scheme:" of the string as given (the whole string when it has no scheme).
  std::string resourceSpecifier() const;

  // The resolved string; for a URL without base, exactly the string it was made from.
  const std::string& absoluteString() const;
  // The string the URL was made from.
  const std::string& relativeString() const;
  // The path of the relative string, percent-decoded, without a trailing "/".
  std::string relativePath() const;
  std::optional<Url> baseURL() const;
  Url absoluteURL() const;

  // Last component of path() ("/" for the root, "" without a path).
  std::string lastPathComponent() const;
  // The part of lastPathComponent() after its last "."; "" when there is none or when the
  // only dot starts the name.
  std::string pathExtension() const;
  bool isFileURL() const;

  // A URL with one more path component (percent-escaped for a path; "/" inside it separates
  // further components). The query and fragment stay; the result has no base.
  Url URLByAppendingPathComponent(std::string_view component, bool isDirectory = false) const;
  // A URL whose path lacks its last component and ends in "/". The root stays the root.
  Url URLByDeletingLastPathComponent() const;

  friend bool operator==(const Url& a, const Url& b) { return a.absoluteString() == b.absoluteString(); }
  friend bool operator!=(const Url& a, const Url& b) { return !(a == b); }

  // Parsed pieces of a URL string, as written (escapes kept).
  struct Parts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string toString() const;
  };

 private:
  struct Form;  // the parsed form, shared by copies
  explicit Url(std::shared_ptr<const Form> form) : form_(std::move(form)) {}
  static std::optional<Url> fromParts(std::string relative, Parts parts);
  // The form; a moved-from URL reads as the empty one.
  const Form& form() const;

  std::shared_ptr<const Form> form_;
};

struct Url::Form {
  std::string relative;
  std::string absolute;
  Parts parts;          // of the absolute string
  Parts relativeParts;  // of the relative string
  std::optional<Url> base;
};

inline const Url::Form& Url::form() const {
  static const Form empty;
  return form_ ? *form_ : empty;
}
inline const std::string& Url::absoluteString() const { return form().absolute; }
inline const std::string& Url::relativeString() const { return form().relative; }

}  // namespace platform

template <>
struct std::hash<platform::Url> {
  std::size_t operator()(const platform::Url& u) const noexcept { return std::hash<std::string>()(u.absoluteString()); }
};
