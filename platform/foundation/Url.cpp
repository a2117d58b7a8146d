/*
 * Parses URL text into Parts (scheme, authority, path, query, fragment), resolves references
 * without a scheme against a base per RFC 3986, and answers component queries. Each Url shares a
 * Form holding the text as written and as resolved, the parts of both, and the base when one was
 * used. The authority stays text and is split again by splitAuthority on every host, port, user or
 * password call. Those components and the path are percent-decoded when decoding succeeds; query
 * and fragment are returned as written.
 */
#include "platform/foundation/Url.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/foundation/Strings.h"

namespace platform {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that may stand in a URL string as written (RFC 3986 unreserved, reserved and "%").
bool isURLChar(char c) {
  // ASCII only: a space or any byte of a multi-byte UTF-8 character fails, so non-ASCII text must
  // arrive percent-escaped.
  if (isAlpha(c) || isDigit(c)) return true;
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return kOthers.find(c) != std::string_view::npos;
}

// Each '%' needs two hex digits after it, and at most one '#' may appear.
bool validCharacters(std::string_view s) {
  bool sawHash = false;
  bool inQuery = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A raw "|" is accepted in the query (before any fragment): the REST query language joins
    // OR terms with it, apart from the escaped "%7C" of a value.
    if (c == '?' && !sawHash) inQuery = true;
    if (c == '|' && inQuery && !sawHash) continue;
    if (!isURLChar(c)) return false;
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    } else if (c == '#') {
      if (sawHash) return false;
      sawHash = true;
    }
  }
  return true;
}

// Views into the authority string they were split from.
struct Authority {
  std::optional<std::string_view> userinfo;
  std::string_view host;  // as written, brackets removed
  std::optional<std::string_view> port;
};

// The last '@' ends the userinfo, so "a@b@h" keeps "a@b". A bracketed host runs to the first ']'
// and may only be followed by ":port"; an unbracketed host ends at the first ':' and may hold no
// bracket. "u:p@[::1]:8080" gives "u:p", "::1" and "8080". A bare trailing ':' leaves the port
// unset.
std::optional<Authority> splitAuthority(std::string_view a) {
  Authority r;
  const std::size_t at = a.rfind('@');
  if (at != std::string_view::npos) {
    r.userinfo = a.substr(0, at);
    a = a.substr(at + 1);
  }
  std::string_view rest;
  if (!a.empty() && a[0] == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    r.host = a.substr(1, close - 1);
    rest = a.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
  } else {
    const std::size_t colon = a.find(':');
    r.host = a.substr(0, colon);
    for (char c : r.host) {
      if (c == '[' || c == ']') return std::nullopt;
    }
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
  }
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    if (port.size() > 5) return std::nullopt;
    // At most five digits: read here, without a string to hand to the library.
    int number = 0;
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;
      number = number * 10 + (c - '0');
    }
    // Five digits can reach 99999, hence the 65535 check.
    if (number > 65535) return std::nullopt;
    if (!port.empty()) r.port = port;
  }
  return r;
}

std::optional<Url::Parts> parse(std::string_view s) {
  if (!validCharacters(s)) return std::nullopt;
  Url::Parts p;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) before the first ":" (and before any of "/?#")
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && isAlpha(s[0])) {
    bool ok = true;
    for (std::size_t i = 1; i < colon; ++i) {
      const char c = s[i];
      if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) {
        ok = false;
        break;
      }
    }
    if (ok) {
      p.scheme = std::string(s.substr(0, colon));
      s = s.substr(colon + 1);
    }
  }
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (const std::size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) == "//") {
    const std::size_t slash = s.find('/', 2);
    p.authority = std::string(s.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2));
    if (!splitAuthority(*p.authority)) return std::nullopt;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  // Brackets only belong around an IPv6 host; elsewhere they are tolerated (query keys such as
  // "a[]" reach servers that way), but never in the scheme or authority outside the host.
  p.path = std::string(s);
  return p;
}

// RFC 3986 section 5.2.4, in one pass over the input: `in` only ever loses a prefix, so it is
// advanced as a view instead of being erased from the front (which made long paths quadratic).
std::string removeDotSegments(std::string_view in) {
  // "/a/b/../c/./d" becomes "/a/c/d": segments are copied with their leading '/', and "/../"
  // erases the last copied one.
  std::string output;
  output.reserve(in.size());
  auto starts = [&](std::string_view prefix) { return in.substr(0, prefix.size()) == prefix; };
  auto dropLastSegment = [&] {
    const std::size_t last = output.rfind('/');
    output.erase(last == std::string::npos ? 0 : last);
  };
  while (!in.empty()) {
    if (starts("../")) {
      in.remove_prefix(3);
    } else if (starts("./")) {
      in.remove_prefix(2);
    } else if (starts("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (starts("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      const std::size_t n = next == std::string_view::npos ? in.size() : next;
      output.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return output;
}

Url::Parts resolve(const Url::Parts& base, const Url::Parts& r) {
  Url::Parts t;
  if (r.authority) {
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    if (r.path.empty()) {
      t.path = base.path;
      t.query = r.query ? r.query : base.query;
    } else {
      if (r.path[0] == '/') {
        t.path = removeDotSegments(r.path);
      } else {
        std::string merged;
        // A base with an authority and an empty path acts as root; a base path without '/' adds
        // nothing.
        if (base.authority && base.path.empty()) {
          merged = "/" + r.path;
        } else {
          const std::size_t slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + r.path;
        }
        t.path = removeDotSegments(merged);
      }
      t.query = r.query;
    }
    t.authority = base.authority;
  }
  t.scheme = base.scheme;
  t.fragment = r.fragment;
  return t;
}

// Text with bad escapes, or not UTF-8 once decoded, comes back as written, e.g. "100%".
std::string decodeOrRaw(std::string_view s) {
  std::optional<std::string> d = percentUnescape(s);
  return d ? std::move(*d) : std::string(s);
}

// A lone "/" is kept so the root survives; "/a/" becomes "/a".
std::string stripTrailingSlash(std::string p) {
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string Url::Parts::toString() const {
  // Sized once and appended piece by piece: no temporaries, no regrowth.
  std::size_t size = path.size();
  if (scheme) size += scheme->size() + 1;
  if (authority) size += authority->size() + 2;
  if (query) size += query->size() + 1;
  if (fragment) size += fragment->size() + 1;
  std::string s;
  s.reserve(size);
  if (scheme) s.append(*scheme).push_back(':');
  if (authority) s.append("//").append(*authority);
  s += path;
  if (query) s.append(1, '?').append(*query);
  if (fragment) s.append(1, '#').append(*fragment);
  return s;
}

// For text that needs no base: the written and resolved forms are the same and no base is kept. It
// always yields a value, which callers dereference.
std::optional<Url> Url::fromParts(std::string relative, Parts parts) {
  auto form = std::make_shared<Form>();
  form->relative = std::move(relative);
  form->absolute = form->relative;
  form->relativeParts = parts;
  form->parts = std::move(parts);
  return Url(std::move(form));
}

std::optional<Url> Url::URLWithString(std::string_view str) {
  // Only this overload rejects empty text; with a base, empty text resolves to the base without
  // its fragment.
  if (str.empty()) return std::nullopt;
  std::optional<Parts> parts = parse(str);
  if (!parts) return std::nullopt;
  return fromParts(std::string(str), std::move(*parts));
}

std::optional<Url> Url::URLWithString(std::string_view str, const Url& base) {
  std::optional<Parts> parts = parse(str);
  if (!parts) return std::nullopt;
  // A reference with its own scheme ignores the base and keeps none.
  if (parts->scheme) return fromParts(std::string(str), std::move(*parts));
  auto form = std::make_shared<Form>();
  form->relative = std::string(str);
  form->parts = resolve(base.form().parts, *parts);
  form->relativeParts = std::move(*parts);
  form->absolute = form->parts.toString();
  form->base = base;
  return Url(std::move(form));
}

Url Url::fileURLWithPath(std::string_view path, bool isDirectory) {
  std::string p(path);
  // Relative or empty paths get the current directory in front; if it cannot be read, only "/" is
  // prefixed.
  if (p.empty() || p[0] != '/') {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (cwd.empty() || cwd.back() != '/') cwd += "/";
    p = cwd + p;
  }
  if (isDirectory && p.back() != '/') p += "/";
  const std::string escaped = percentEscape(p, CharacterSet::urlPathAllowed());
  return *URLWithString("file://" + escaped);
}

Url Url::fileURLWithPath(std::string_view path) {
  std::error_code ec;
  // A path that cannot be inspected, such as a missing one, counts as a file.
  const bool dir = !path.empty() && std::filesystem::is_directory(std::filesystem::path(std::string(path)), ec);
  return fileURLWithPath(path, dir);
}

std::optional<std::string> Url::scheme() const { return form().parts.scheme; }

std::optional<std::string> Url::host() const {
  const Parts& parts = form().parts;
  if (!parts.authority) return std::nullopt;
  std::optional<Authority> a = splitAuthority(*parts.authority);
  if (!a) return std::nullopt;
  // Brackets are already gone, so "[::1]" gives "::1". An empty host gives "" rather than nullopt,
  // which hasHost tells apart.
  return decodeOrRaw(a->host);
}

bool Url::hasHost() const {
  const Parts& parts = form().parts;
  if (!parts.authority) return false;
  std::optional<Authority> a = splitAuthority(*parts.authority);
  return a && !a->host.empty();
}

std::optional<int> Url::port() const {
  const Parts& parts = form().parts;
  if (!parts.authority) return std::nullopt;
  std::optional<Authority> a = splitAuthority(*parts.authority);
  if (!a || !a->port) return std::nullopt;
  int number = 0;  // digits only, at most five (splitAuthority checked)
  for (char c : *a->port) number = number * 10 + (c - '0');
  return number;
}

std::optional<std::string> Url::user() const {
  const Parts& parts = form().parts;
  if (!parts.authority) return std::nullopt;
  std::optional<Authority> a = splitAuthority(*parts.authority);
  if (!a || !a->userinfo) return std::nullopt;
  // The text before the first ':': "u:p" gives "u", and "@h" gives an empty user.
  return decodeOrRaw(a->userinfo->substr(0, a->userinfo->find(':')));
}

std::optional<std::string> Url::password() const {
  const Parts& parts = form().parts;
  if (!parts.authority) return std::nullopt;
  std::optional<Authority> a = splitAuthority(*parts.authority);
  if (!a || !a->userinfo) return std::nullopt;
  const std::size_t colon = a->userinfo->find(':');
  // No ':' means no password; "u:" gives an empty one.
  if (colon == std::string::npos) return std::nullopt;
  return decodeOrRaw(a->userinfo->substr(colon + 1));
}

// Decoded before the slash is stripped: "/dir%20a/" gives "/dir a". relativePath does the same on
// the path as written.
std::string Url::path() const { return stripTrailingSlash(decodeOrRaw(form().parts.path)); }

std::string Url::relativePath() const { return stripTrailingSlash(decodeOrRaw(form().relativeParts.path)); }

std::optional<std::string> Url::query() const { return form().parts.query; }

std::optional<std::string> Url::fragment() const { return form().parts.fragment; }

std::string Url::resourceSpecifier() const {
  const Form& f = form();
  if (!f.relativeParts.scheme) return f.relative;
  return f.relative.substr(f.relativeParts.scheme->size() + 1);
}

std::optional<Url> Url::baseURL() const { return form().base; }

Url Url::absoluteURL() const {
  const Form& f = form();
  if (!f.base) return *this;  // already its own absolute form
  // The copy drops the base: its written text and parts become the resolved ones.
  auto form = std::make_shared<Form>();
  form->relative = f.absolute;
  form->absolute = f.absolute;
  form->parts = f.parts;
  form->relativeParts = f.parts;
  return Url(std::move(form));
}

std::string Url::lastPathComponent() const {
  const std::string p = path();
  // Uses the decoded, slash-stripped path: "/a/b/" gives "b", and "" and "/" come back unchanged.
  if (p.empty() || p == "/") return p;
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Url::pathExtension() const {
  const std::string name = lastPathComponent();
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension: ".profile" gives "", and "a.tar.gz"
  // gives "gz".
  if (dot == std::string::npos || dot == 0 || name == "/") return std::string();
  return name.substr(dot + 1);
}

bool Url::isFileURL() const {
  const Parts& parts = form().parts;
  return parts.scheme && lowercase(*parts.scheme) == "file";
}

Url Url::URLByAppendingPathComponent(std::string_view component, bool isDirectory) const {
  Parts p = form().parts;
  if (p.path.empty()) {
    if (p.authority) p.path = "/";
  } else if (p.path.back() != '/') {
    p.path += "/";
  }
  p.path += percentEscape(component, CharacterSet::urlPathAllowed());
  if (isDirectory && !p.path.empty() && p.path.back() != '/') p.path += "/";
  std::string s = p.toString();
  return *fromParts(std::move(s), std::move(p));
}

// A trailing slash goes first, so "/a/b/" and "/a/b" both give "/a/", and "/a" gives "/". A path
// with no '/' becomes "/" with an authority, else "./".
Url Url::URLByDeletingLastPathComponent() const {
  Parts p = form().parts;
  std::string path = p.path;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    path = p.authority ? "/" : "./";
  } else {
    path = path.substr(0, slash + 1);
  }
  p.path = path;
  std::string s = p.toString();
  return *fromParts(std::move(s), std::move(p));
}

}  // namespace platform
