#include "platform/foundation/Url.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/Strings.h"

namespace platform {
namespace {

Url parse(const std::string& s) {
  std::optional<Url> u = Url::URLWithString(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u ? *u : *Url::URLWithString("about:blank");
}

TEST(UrlParseTest, Components) {
  const Url u = parse("https://user:p%40ss@Example.com:8443/api/%E5%B7%A5/likes/?x=1&y=%20#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.user(), "user");
  EXPECT_EQ(u.password(), "p@ss");
  EXPECT_EQ(u.host(), "Example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/api/\xE5\xB7\xA5/likes");  // decoded, trailing slash dropped
  EXPECT_EQ(u.query(), "x=1&y=%20");               // as written
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(u.lastPathComponent(), "likes");
  EXPECT_EQ(u.resourceSpecifier(), "//user:p%40ss@Example.com:8443/api/%E5%B7%A5/likes/?x=1&y=%20#frag");
  EXPECT_EQ(u.absoluteString(), "https://user:p%40ss@Example.com:8443/api/%E5%B7%A5/likes/?x=1&y=%20#frag");
  EXPECT_FALSE(u.baseURL().has_value());
  EXPECT_FALSE(u.isFileURL());
}

TEST(UrlParseTest, AbsentAndEmptyComponentsDiffer) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  } cases[] = {
      {"http://a.com", "a.com", std::nullopt, "", std::nullopt, std::nullopt},
      {"http://a.com/", "a.com", std::nullopt, "/", std::nullopt, std::nullopt},
      {"http://a.com:/x?", "a.com", std::nullopt, "/x", "", std::nullopt},
      {"http://a.com#", "a.com", std::nullopt, "", std::nullopt, ""},
      {"http://[::1]:8080/v6", "::1", 8080, "/v6", std::nullopt, std::nullopt},
      {"mailto:someone@example.com", std::nullopt, std::nullopt, "someone@example.com", std::nullopt, std::nullopt},
      {"tel:021-12345678", std::nullopt, std::nullopt, "021-12345678", std::nullopt, std::nullopt},
      {"relative/path?q", std::nullopt, std::nullopt, "relative/path", "q", std::nullopt},
      {"/api/items?a[]=1&a[]=2", std::nullopt, std::nullopt, "/api/items", "a[]=1&a[]=2", std::nullopt},
  };
  for (const auto& c : cases) {
    const Url u = parse(c.text);
    EXPECT_EQ(u.host(), c.host) << c.text;
    EXPECT_EQ(u.port(), c.port) << c.text;
    EXPECT_EQ(u.path(), c.path) << c.text;
    EXPECT_EQ(u.query(), c.query) << c.text;
    EXPECT_EQ(u.fragment(), c.fragment) << c.text;
    EXPECT_EQ(u.absoluteString(), c.text);  // kept exactly as given
  }
  EXPECT_EQ(parse("relative/path").scheme(), std::nullopt);
  EXPECT_EQ(parse("HTTP://A/b/../c").absoluteString(), "HTTP://A/b/../c");  // no normalisation without a base
}

// hasHost() answers without decoding; it must agree with host() wherever the host is odd.
TEST(UrlParseTest, HasHostAgreesWithHost) {
  struct Case {
    const char* text;
    bool hasHost;
  } cases[] = {
      {"http://a.com/x", true},
      {"http:///x", false},                   // empty authority
      {"http://:8080/x", false},              // port only
      {"http://user:pw@/x", false},           // user info, no host
      {"http://user:p%40w@h:1/x", true},      // user info and host
      {"http://a@b@c/x", true},               // the last "@" ends the user info
      {"http://%41%42/x", true},              // percent-encoded host
      {"http://%00/x", true},                 // decodes to a control byte, still a host
      {"http://%E5%B7%A5.cn/", true},         // decodes to UTF-8
      {"http://[::1]:8080/v6", true},         // IPv6
      {"http://[]:8080/v6", false},           // empty brackets
      {"http://u@[fe80::1]/", true},          // user info and IPv6
      {"mailto:someone@example.com", false},  // no authority at all
      {"relative/path", false},
  };
  for (const auto& c : cases) {
    const Url u = parse(c.text);
    EXPECT_EQ(u.hasHost(), c.hasHost) << c.text;
    EXPECT_EQ(u.hasHost(), !u.host().value_or("").empty()) << c.text;
  }
  // Resolved against a base, the host comes from the base.
  const Url base = parse("https://api.example.com/v1/");
  const std::optional<Url> resolved = Url::URLWithString("items?x=1", base);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->hasHost());
  EXPECT_FALSE(parse("file:///tmp/x").hasHost());
}

TEST(UrlParseTest, InvalidStringsGiveNoURL) {
  const char* invalid[] = {
      "",
      "http://a.com/a b",
      "http://a.com/\xE5\xB7\xA5",  // raw non-ASCII
      "http://a.com/a|b",           // "|" stands raw only in a query
      "http://a.com/?q#a|b",
      "http://a.com/{x}",
      "http://a.com/\"q\"",
      "http://a.com/<x>",
      "http://a.com/back\\slash",
      "http://a.com/100%",
      "http://a.com/%zz",
      "http://a.com/%4",
      "http://a.com/#a#b",
      "http://a.com:80x/",
      "http://a.com:99999/",
      "http://[::1/",
      "http://a.com/\t",
      "$orderby=date desc",
  };
  for (const char* s : invalid) EXPECT_FALSE(Url::URLWithString(s).has_value()) << s;
  // The same texts are fine once escaped.
  EXPECT_TRUE(Url::URLWithString(addingPercentEscapes("http://a.com/a b?q=a|b")).has_value());
  // A query may hold a raw "|" (the REST query language's OR), kept as written.
  auto bar = Url::URLWithString("http://a.com/x?q=a|b&r=%7C");
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->query(), "q=a|b&r=%7C");
  EXPECT_EQ(bar->absoluteString(), "http://a.com/x?q=a|b&r=%7C");
  auto relative = Url::URLWithString("notes?a=1|b=2", *Url::URLWithString("http://a.com/api/"));
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->absoluteString(), "http://a.com/api/notes?a=1|b=2");
}

TEST(UrlResolveTest, RFC3986Examples) {
  const Url base = parse("http://a/b/c/d;p?q");
  struct Case {
    const char* ref;
    const char* expected;
  } cases[] = {
      // Normal examples (RFC 3986, 5.4.1).
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples (5.4.2).
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    std::optional<Url> u = Url::URLWithString(c.ref, base);
    ASSERT_TRUE(u.has_value()) << c.ref;
    EXPECT_EQ(u->absoluteString(), c.expected) << c.ref;
    EXPECT_EQ(u->relativeString(), c.ref);
  }
}

TEST(UrlResolveTest, BaseURLOfAClient) {
  // The HTTP client's base ends in "/"; request paths resolve below it.
  const Url base = parse("https://api.example.com/v1/");
  const Url rel = *Url::URLWithString("likes/7?x=1", base);
  EXPECT_EQ(rel.absoluteString(), "https://api.example.com/v1/likes/7?x=1");
  EXPECT_EQ(rel.host(), "api.example.com");  // accessors read the resolved URL
  EXPECT_EQ(rel.path(), "/v1/likes/7");
  EXPECT_EQ(rel.relativePath(), "likes/7");
  ASSERT_TRUE(rel.baseURL().has_value());
  EXPECT_EQ(*rel.baseURL(), base);
  EXPECT_EQ(rel.resourceSpecifier(), "likes/7?x=1");
  EXPECT_EQ(Url::URLWithString("/other", base)->absoluteString(), "https://api.example.com/other");
  EXPECT_EQ(Url::URLWithString("", base)->absoluteString(), "https://api.example.com/v1/");
  // A full URL replaces the base and keeps none.
  const Url full = *Url::URLWithString("http://cdn.example.com/x.png", base);
  EXPECT_EQ(full.absoluteString(), "http://cdn.example.com/x.png");
  EXPECT_FALSE(full.baseURL().has_value());
  // A base without a path gets one.
  EXPECT_EQ(Url::URLWithString("x", parse("http://h"))->absoluteString(), "http://h/x");
  // Invalid relative text gives no URL even with a base.
  EXPECT_FALSE(Url::URLWithString("a b", base).has_value());
  // Equality is by absolute string.
  EXPECT_EQ(rel, parse("https://api.example.com/v1/likes/7?x=1"));
  EXPECT_NE(rel, parse("https://api.example.com/v1/likes/7"));
}

// URLs are values: a copy, a relative URL's base and an absolute form made from one stay as they
// were when the URL they came from is changed or gone.
TEST(UrlResolveTest, CopiesAndBasesOutliveTheirOrigins) {
  std::optional<Url> base = Url::URLWithString("https://api.example.com/v1/");
  const Url rel = *Url::URLWithString("likes/7", *base);
  Url copy = rel;
  base = Url::URLWithString("http://elsewhere/");
  base.reset();
  ASSERT_TRUE(rel.baseURL().has_value());
  EXPECT_EQ(rel.baseURL()->absoluteString(), "https://api.example.com/v1/");
  copy = parse("http://other/");
  EXPECT_EQ(rel.absoluteString(), "https://api.example.com/v1/likes/7");
  EXPECT_EQ(copy.absoluteString(), "http://other/");
  const Url absolute = rel.absoluteURL();
  EXPECT_FALSE(absolute.baseURL().has_value());
  EXPECT_EQ(absolute.relativeString(), "https://api.example.com/v1/likes/7");
  EXPECT_EQ(absolute.path(), "/v1/likes/7");
  const Url moved = std::move(copy);
  EXPECT_EQ(moved.absoluteString(), "http://other/");
  EXPECT_EQ(moved.host(), "other");
}

TEST(UrlPathTest, LastComponentAndExtension) {
  struct Case {
    const char* url;
    const char* last;
    const char* ext;
  } cases[] = {
      {"http://h/content/db/china_20140301.db.gz", "china_20140301.db.gz", "gz"},
      {"http://h/dir/", "dir", ""},
      {"http://h/", "/", ""},
      {"http://h", "", ""},
      {"http://h/a/.hidden", ".hidden", ""},
      {"http://h/a/name.", "name.", ""},
      {"http://h/a/x.json?y=1.txt", "x.json", "json"},
      {"http://h/a/%E5%B7%A5.png", "\xE5\xB7\xA5.png", "png"},
  };
  for (const auto& c : cases) {
    const Url u = parse(c.url);
    EXPECT_EQ(u.lastPathComponent(), c.last) << c.url;
    EXPECT_EQ(u.pathExtension(), c.ext) << c.url;
  }
  // A path whose escapes are not UTF-8 comes back as written rather than lost.
  EXPECT_EQ(parse("http://h/%FF").path(), "/%FF");
}

TEST(UrlPathTest, AppendingAndDeletingComponents) {
  const Url base = parse("http://h/api");
  EXPECT_EQ(base.URLByAppendingPathComponent("").absoluteString(), "http://h/api/");
  EXPECT_EQ(parse("http://h/api/").URLByAppendingPathComponent("").absoluteString(), "http://h/api/");
  EXPECT_EQ(base.URLByAppendingPathComponent("a b?").absoluteString(), "http://h/api/a%20b%3F");
  EXPECT_EQ(base.URLByAppendingPathComponent("x/y", true).absoluteString(), "http://h/api/x/y/");
  EXPECT_EQ(parse("http://h").URLByAppendingPathComponent("x").absoluteString(), "http://h/x");
  EXPECT_EQ(parse("http://h/a?q=1#f").URLByAppendingPathComponent("b").absoluteString(), "http://h/a/b?q=1#f");
  EXPECT_EQ(parse("http://h/a/b/c").URLByDeletingLastPathComponent().absoluteString(), "http://h/a/b/");
  EXPECT_EQ(parse("http://h/a/b/").URLByDeletingLastPathComponent().absoluteString(), "http://h/a/");
  EXPECT_EQ(parse("http://h/").URLByDeletingLastPathComponent().absoluteString(), "http://h/");
}

TEST(UrlFileTest, FileURLs) {
  const Url f = Url::fileURLWithPath("/var/mobile/Documents/my db#1.sqlite", false);
  EXPECT_EQ(f.absoluteString(), "file:///var/mobile/Documents/my%20db%231.sqlite");
  EXPECT_TRUE(f.isFileURL());
  EXPECT_EQ(f.path(), "/var/mobile/Documents/my db#1.sqlite");
  EXPECT_EQ(f.lastPathComponent(), "my db#1.sqlite");
  EXPECT_EQ(f.pathExtension(), "sqlite");
  EXPECT_EQ(f.host(), "");

  const Url dir = Url::fileURLWithPath("/tmp/\xE5\xB7\xA5", true);
  EXPECT_EQ(dir.absoluteString(), "file:///tmp/%E5%B7%A5/");
  EXPECT_EQ(dir.path(), "/tmp/\xE5\xB7\xA5");

  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(Url::fileURLWithPath(cwd).absoluteString().back(), '/');  // asks the file system
  EXPECT_EQ(Url::fileURLWithPath("rel.txt", false).path(), cwd + "/rel.txt");

  EXPECT_TRUE(parse("FILE:///x").isFileURL());
  // "file://%@" of a path escaped with the legacy rule reads back as the path.
  const std::string path = "/Documents/tollivance 2.db";
  EXPECT_EQ(parse("file://" + addingPercentEscapes(path)).path(), path);
}

TEST(UrlFileTest, ReEscapingDoesNotDoubleEscape) {
  // Unescape first, then escape: an escaped space stays one escape, a plain space gets one.
  auto reencode = [](const std::string& s) { return Url::URLWithString(addingPercentEscapes(*percentUnescape(s))); };
  EXPECT_EQ(reencode("http://h/a%20b.png")->absoluteString(), "http://h/a%20b.png");
  EXPECT_EQ(reencode("http://h/a b.png")->absoluteString(), "http://h/a%20b.png");
  EXPECT_EQ(reencode("http://h/\xE5\xB7\xA5.png")->absoluteString(), "http://h/%E5%B7%A5.png");
}

}  // namespace
}  // namespace platform
