/*
 * Tests the resource bundle: the main bundle and its test override, resource lookup with localized
 * folders, localized string tables and the strings-file parser. Most tests use a fixture bundle in
 * the source tree. Lookup follows the locale environment variables, so the fixture clears them
 * before each test and restores them afterwards, and each test sets LANG itself when it needs a
 * language.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

// Raw bytes of a string, in the Data form parseStringsFile takes.
Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

// Pins the locale variables the bundle reads, restoring them afterwards.
class BundleTest : public ::testing::Test {
 protected:
  // Records each variable's value, or that it was unset, before unsetting it, so TearDown can put
  // back exactly what was there.
  void SetUp() override {
    for (const char* var : kVars) {
      const char* v = std::getenv(var);
      saved_[var] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(var);
    }
    fixture = tollivance_test::sourceDir() + "/tests/platform/foundation/fixtures/TestBundle";
  }
  void TearDown() override {
    for (const auto& [var, v] : saved_) {
      if (v) ::setenv(var.c_str(), v->c_str(), 1);
      else ::unsetenv(var.c_str());
    }
  }
  // The last variable supplies a main-bundle path when an empty path is set, as
  // SettableForTestsAndRestoredByAReset relies on.
  static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "TOLLIVANCE_BUNDLE"};
  std::map<std::string, std::optional<std::string>> saved_;
  std::string fixture;
};

// By default the main bundle is the resources directory of the source tree. Each URL key must be a
// string starting with the local http prefix checked below, and an unknown key reads as null.
TEST_F(BundleTest, MainBundleIsTheApplicationResources) {
  Bundle& main = Bundle::mainBundle();
  EXPECT_EQ(main.bundlePath(), tollivance_test::sourceDir() + "/resources");
  EXPECT_EQ(main.bundleIdentifier(), "com.vantor.tollivance");
  EXPECT_EQ(main.objectForInfoDictionaryKey("CFBundleName"), Value("Tollivance"));
  EXPECT_EQ(main.objectForInfoDictionaryKey("CFBundleDisplayName"), Value("Tollivance"));
  EXPECT_EQ(main.objectForInfoDictionaryKey("CFBundleShortVersionString"), Value("1.0"));
  EXPECT_EQ(main.objectForInfoDictionaryKey("CFBundleVersion"), Value("1"));
  for (const char* key : {"URL dev", "URL dev auth", "URL dev revoke token", "URL download DB"}) {
    const Value& v = main.infoDictionary().get(key);
    ASSERT_TRUE(v.isString()) << key;
    EXPECT_EQ(v.asString()->rfind("http://127.0.0.1:", 0), 0u) << key;
  }
  EXPECT_TRUE(main.objectForInfoDictionaryKey("No such key").isNull());
}

// setMainBundlePath replaces the main bundle until resetProcessState restores the default. A
// reference taken earlier keeps reading the fixture, and an empty path makes the bundle take its
// path from the environment variable set just above.
TEST_F(BundleTest, SettableForTestsAndRestoredByAReset) {
  Bundle::setMainBundlePath(fixture);
  Bundle& held = Bundle::mainBundle();
  EXPECT_EQ(held.bundleIdentifier(), "com.example.fixture");
  EXPECT_EQ(held.objectForInfoDictionaryKey("Pages"), Value(5));

  resetProcessState();
  EXPECT_EQ(Bundle::mainBundle().bundleIdentifier(), "com.vantor.tollivance");
  EXPECT_EQ(held.bundleIdentifier(), "com.example.fixture");  // earlier references stay valid

  ::setenv("TOLLIVANCE_BUNDLE", fixture.c_str(), 1);
  Bundle::setMainBundlePath("");
  EXPECT_EQ(Bundle::mainBundle().bundlePath(), fixture);
}

// Lookup takes a name, an extension and an optional subdirectory; an empty extension means the
// name already carries it. A localized copy is found only when its language is preferred, so
// notes.txt appears once LANG is zh_CN.
TEST_F(BundleTest, FindsResources) {
  Bundle b(fixture);
  EXPECT_EQ(b.pathForResource("Info", "plist"), fixture + "/Info.plist");
  EXPECT_EQ(b.pathForResource("thing", "json", "data"), fixture + "/data/thing.json");
  EXPECT_EQ(b.pathForResource("thing.json", "", "data"), fixture + "/data/thing.json");
  EXPECT_EQ(b.pathForResource("thing", "json"), std::nullopt);
  EXPECT_EQ(b.pathForResource("missing", "png"), std::nullopt);
  EXPECT_EQ(b.pathForResource("notes", "txt"), std::nullopt);  // zh-Hans is not a preferred language here
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(b.pathForResource("notes", "txt"), fixture + "/zh-Hans.lproj/notes.txt");

  // A directory without an Info.plist gives an empty info dictionary and an empty identifier.
  Bundle empty(Sandbox::tmp());
  EXPECT_TRUE(empty.infoDictionary().empty());
  EXPECT_EQ(empty.bundleIdentifier(), "");
}

// With no language set, only en is preferred. A missing key returns the given fallback, else the
// key itself, and so does a missing table.
TEST_F(BundleTest, LocalizedStringsFollowTheLanguageAndFallBackToTheKey) {
  {
    Bundle b(fixture);
    EXPECT_EQ(b.preferredLocalizations(), std::vector<std::string>{"en"});
    EXPECT_EQ(b.localizedStringForKey("Hello"), "Hello!");
    EXPECT_EQ(b.localizedStringForKey("Quote"), "Say \"hi\"\nthen go");
    EXPECT_EQ(b.localizedStringForKey("Unquoted"), "word");
    EXPECT_EQ(b.localizedStringForKey("Unicode"), "中文");
    EXPECT_EQ(b.localizedStringForKey("Database is locked", "", "Errors"), "The database is busy");
    EXPECT_EQ(b.localizedStringForKey("no such key"), "no such key");
    EXPECT_EQ(b.localizedStringForKey("no such key", "fallback"), "fallback");
    EXPECT_EQ(b.localizedStringForKey("Hello", "", "NoSuchTable"), "Hello");
  }
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  {
    Bundle b(fixture);
    // LANG zh_CN maps to zh-Hans, followed by the development region en, so a key absent from the
    // Chinese table still finds its English text.
    EXPECT_EQ(b.preferredLocalizations(), (std::vector<std::string>{"zh-Hans", "en"}));
    EXPECT_EQ(b.localizedStringForKey("Hello"), "你好");                    // UTF-16 table
    EXPECT_EQ(b.localizedStringForKey("Only in English"), "English only");  // development region
  }
  // localizedString reads through the main bundle, so pointing that at the fixture brings in its
  // tables; a key absent from every table comes back unchanged.
  Bundle::setMainBundlePath(fixture);
  EXPECT_EQ(localizedString("Hello"), "你好");
  EXPECT_EQ(localizedString("数据库错误"), "数据库错误");
}

TEST_F(BundleTest, ParsesStringsFiles) {
  using Table = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::optional<Table> expected;
  };
  // Covers comments, a bare key mapping to itself, octal and surrogate-pair escapes, a braced form
  // with unquoted words, and a repeated key where the last wins. Any of the five syntax errors
  // makes the whole parse return nothing.
  const std::vector<Case> cases = {
      {"empty", "", Table{}},
      {"comments only", "/* nothing */\n// here\n", Table{}},
      {"pair", "\"a\" = \"b\";", Table{{"a", "b"}}},
      {"spacing and comments between", "\"a\"/*x*/=\n  \"b\" // y\n;", Table{{"a", "b"}}},
      {"key only", "\"same\";", Table{{"same", "same"}}},
      {"escapes", R"("k" = "tab\there \\ \"q\" \101";)", Table{{"k", "tab\there \\ \"q\" A"}}},
      {"surrogate pair", R"("e" = "\UD83D\UDE00";)", Table{{"e", "😀"}}},
      {"braced", "{ \"a\" = \"1\"; b = 2; }", Table{{"a", "1"}, {"b", "2"}}},
      {"later wins", "\"a\" = \"1\"; \"a\" = \"2\";", Table{{"a", "2"}}},
      {"missing semicolon", "\"a\" = \"b\"", std::nullopt},
      {"unterminated string", "\"a\" = \"b;", std::nullopt},
      {"unterminated comment", "/* \"a\" = \"b\";", std::nullopt},
      {"missing value", "\"a\" = ;", std::nullopt},
      {"stray character", "\"a\" = \"b\"; =", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bundle::parseStringsFile(bytesOf(c.text)), c.expected);
  }
  // An XML property-list dictionary is accepted in place of strings syntax.
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>k</key><string>v</string></dict>"
      "</plist>";
  EXPECT_EQ(Bundle::parseStringsFile(bytesOf(plist)), (Table{{"k", "v"}}));
}

}  // namespace
