/*
 * Tests the configuration download that a startup delegate runs, and the service that serves the
 * configuration document. The first fetched JSON document is stored at once in Documents as an XML
 * property list named config.json. A later one is staged in config_temp.json and swapped in at the
 * next fetch, with the replaced file kept as config.bak. Answers that are not an object, failed
 * requests and documents nested too deeply leave the stored file in force, and nulls and control
 * characters are dropped before storing. The fixture's fetch() records what each continuation saw,
 * and answerConfig sets the body that the next request gets.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/startup/Configuration.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "tests/app/startup/StartupFixture.h"

using namespace platform;
using namespace startup_test;

namespace {

std::string documents(const std::string& name) { return Sandbox::documents() + "/" + name; }

std::string document(const std::string& resource, const std::string& message) {
  return R"({"configurations": {"resourceEndpoint": ")" + resource + R"("}, "messages": [{"title": ")" + message +
         R"("}]})";
}

// The resource endpoint of a dictionary, or "".
std::string resourceOf(const std::optional<Dictionary>& d) {
  // A missing dictionary, a missing "configurations" entry and a non-string endpoint all give "",
  // so callers can compare without checking optionals.
  if (!d) return "";
  const Dictionary* configurations = d->get("configurations").asDictionary();
  const std::string* text = configurations ? configurations->get("resourceEndpoint").asString() : nullptr;
  return text ? *text : "";
}

// Reads a stored file back with the property-list reader. A missing file, an unreadable file or a
// root that is not a dictionary gives "".
std::string resourceOfFile(const std::string& name) {
  auto stored = readPropertyListFile(documents(name));
  if (!stored || !stored->asDictionary()) return "";
  return resourceOf(*stored->asDictionary());
}

class ConfigurationTest : public StartupTest {
 protected:
  // One fetch through the delegate's wrapper: what the continuation saw.
  struct Fetch {
    bool ran = false;
    bool delivered = false;
    bool onMain = false;
    std::string resourceSeen;
  };
  // Starts one fetch and blocks until its continuation has run. The lambda captures f by
  // reference, so f must still exist when the continuation runs.
  Fetch fetch() {
    Fetch f;
    delegate->downloadConfigWithBlock([&](bool delivered) {
      f.ran = true;
      f.delivered = delivered;
      // Records whether the continuation was dispatched onto the main run loop.
      f.onMain = RunLoop::main()->isCurrent();
      // Reads the shared configuration inside the continuation, so this shows what was in force
      // when the caller was told the result, not what was written to disk.
      f.resourceSeen = resourceOf(HVConfiguration::sharedConfig()->configDictionary());
    });
    EXPECT_TRUE(waitFor([&] { return f.ran; }));
    return f;
  }

  // Each test gets its own delegate, so no fetch state carries over between tests.
  std::shared_ptr<AppDelegate> delegate = std::make_shared<AppDelegate>();
};

}  // namespace

TEST_F(ConfigurationTest, TheFirstDocumentIsStoredAndAppliedAtOnceALaterOneWaitsForTheNextFetch) {
  // No document has been stored yet, so the shared configuration starts empty.
  EXPECT_FALSE(HVConfiguration::sharedConfig()->configDictionary());
  answerConfig(document("http://a.example/api/", "one"));
  Fetch first = fetch();
  EXPECT_TRUE(first.delivered);
  EXPECT_TRUE(first.onMain);
  EXPECT_EQ(first.resourceSeen, "http://a.example/api/") << "the first document is read before the continuation";
  EXPECT_EQ(resourceOfFile("config.json"), "http://a.example/api/");
  // Kept as a property list, not as JSON.
  PropertyListFormat format{};
  // The third argument receives the format the file was read as, which tells the property-list
  // file apart from the JSON body that was downloaded.
  EXPECT_TRUE(readPropertyListFile(documents("config.json"), nullptr, &format));
  EXPECT_EQ(format, PropertyListFormat::XML);

  // A second document waits; the continuation still sees the first.
  answerConfig(document("http://b.example/api/", "two"));
  // A document is already in force, so the new one is only staged. The continuation still sees
  // "a", and config.json is left unchanged.
  Fetch second = fetch();
  EXPECT_TRUE(second.delivered);
  EXPECT_EQ(second.resourceSeen, "http://a.example/api/");
  EXPECT_EQ(resourceOfFile("config.json"), "http://a.example/api/");
  EXPECT_EQ(resourceOfFile("config_temp.json"), "http://b.example/api/");
  EXPECT_FALSE(std::filesystem::exists(documents("config.bak")));

  // The next fetch swaps it in first and keeps the replaced one as "config.bak".
  answerConfig(document("http://c.example/api/", "three"));
  // This fetch first promotes the staged "b" to config.json and moves "a" to config.bak, then
  // stages the newly fetched "c" as config_temp.json.
  Fetch third = fetch();
  EXPECT_EQ(third.resourceSeen, "http://b.example/api/");
  EXPECT_EQ(resourceOfFile("config.json"), "http://b.example/api/");
  EXPECT_EQ(resourceOfFile("config.bak"), "http://a.example/api/");
  EXPECT_EQ(resourceOfFile("config_temp.json"), "http://c.example/api/");
  // One request per fetch: three fetches, three requests.
  EXPECT_EQ(configRequestCount(), 3);
}

TEST_F(ConfigurationTest, AnswersThatAreNotADocumentKeepTheStoredOneAndStillRunTheContinuation) {
  answerConfig(document("http://a.example/api/", "one"));
  // ASSERT so that every case below runs against a stored "a" document.
  ASSERT_TRUE(fetch().delivered);
  struct Case {
    const char* label;
    std::string body;
    int status;
  };
  // The cases cover bodies that parse to a non-object, bodies that do not parse, and non-200
  // statuses even when the body is a valid document, such as the 500 case.
  const Case cases[] = {
      {"array", "[1, 2, 3]", 200},
      {"string", "\"configurations\"", 200},
      {"number", "42", 200},
      {"empty body", "", 200},
      {"not JSON", "{configurations", 200},
      {"server error", R"({"configurations": {"resourceEndpoint": "http://x.example/"}})", 500},
      {"not found", "{}", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The second argument is the status the next request answers with.
    answerConfig(c.body, c.status);
    Fetch f = fetch();
    EXPECT_FALSE(f.delivered);
    EXPECT_TRUE(f.onMain);
    EXPECT_EQ(f.resourceSeen, "http://a.example/api/");
    EXPECT_EQ(resourceOfFile("config.json"), "http://a.example/api/");
    // A failed answer never leaves a staged file behind that a later fetch could promote.
    EXPECT_FALSE(std::filesystem::exists(documents("config_temp.json")));
  }
}

TEST_F(ConfigurationTest, NullsInsideTheDocumentAreLeftOutAndTheRestIsKept) {
  // Nulls appear as an object value, as an array element and as a top-level value, so all three
  // paths are covered.
  answerConfig(R"({"configurations": {"resourceEndpoint": "http://a.example/api/", "contentResourceEndpoint": null},
                   "messages": [null, {"title": "hello", "body": null}], "extra": null})");
  Fetch f = fetch();
  EXPECT_TRUE(f.delivered);
  EXPECT_EQ(f.resourceSeen, "http://a.example/api/");
  auto stored = HVConfiguration::sharedConfig()->configDictionary();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains("extra"));
  const Dictionary* configurations = stored->get("configurations").asDictionary();
  ASSERT_TRUE(configurations);
  EXPECT_FALSE(configurations->contains("contentResourceEndpoint"));
  const Array* messages = stored->get("messages").asArray();
  ASSERT_TRUE(messages);
  // The null element is removed rather than kept as a placeholder, so two elements become one.
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(*(*messages)[0].asDictionary()->get("title").asString(), "hello");
  EXPECT_FALSE((*messages)[0].asDictionary()->contains("body"));
}

TEST_F(ConfigurationTest, OnlyDocumentsThatReadBackAreStoredAndControlCharactersAreLeftOut) {
  answerConfig(document("http://a.example/api/", "one"));
  ASSERT_TRUE(fetch().delivered);

  // Nested past what the reader takes: not stored, the stored document stays in force.
  std::string deep = "1";
  // Wraps "1" in 300 array levels. After two rounds deep is "[[1]]", and at the end the nesting is
  // 300 deep inside "deep".
  for (int i = 0; i < 300; ++i) deep = "[" + deep + "]";
  answerConfig(R"({"configurations": {"resourceEndpoint": "http://deep.example/api/"}, "deep": )" + deep + "}");
  // The parsed document cannot be read back, so it is not stored, the continuation gets false, and
  // no temporary file is left.
  EXPECT_FALSE(fetch().delivered);
  EXPECT_FALSE(std::filesystem::exists(documents("config_temp.json")));
  EXPECT_EQ(fetch().resourceSeen, "http://a.example/api/");

  // Control characters in text and keys are dropped; the document and later ones are stored.
  answerConfig(R"({"configurations": {"resourceEndpoint": "http://b.example/api/\u0001"},)"
               R"( "messages": [{"title": "bell\u0007 and tab\t", "k\u001bey": 1}]})");
  Fetch controls = fetch();
  EXPECT_TRUE(controls.delivered);
  // A document was already stored, so this one is staged, not applied.
  EXPECT_EQ(resourceOfFile("config_temp.json"), "http://b.example/api/");
  auto stored = readPropertyListFile(documents("config_temp.json"));
  ASSERT_TRUE(stored && stored->asDictionary());
  const Dictionary* message = (*stored->asDictionary()->get("messages").asArray())[0].asDictionary();
  EXPECT_EQ(*message->get("title").asString(), "bell and tab\t");
  EXPECT_TRUE(message->contains("key"));
  answerConfig(document("http://c.example/api/", "three"));
  Fetch later = fetch();
  EXPECT_TRUE(later.delivered);
  // The next fetch promotes the cleaned document, so the continuation sees the "b" endpoint
  // without its control character.
  EXPECT_EQ(later.resourceSeen, "http://b.example/api/");
  EXPECT_EQ(resourceOfFile("config_temp.json"), "http://c.example/api/");
}

TEST_F(ConfigurationTest, AClassWithoutABaseAddressFetchesNothingAndAnswersOnce) {
  int answers = 0;
  bool stored = true;
  ConfigurationLocation nowhere{"", "config", "1", "other.json", "other_temp.json"};
  // The location's first field is empty. The call still returns true because no document was
  // stored, answers false exactly once, and sends no request.
  bool noneStored = Configuration::downloadConfigFileWithSuccessBlock(nowhere, [&](bool r) {
    ++answers;
    stored = r;
  });
  // The answer may be queued on the main loop, so the loop is drained before the count is checked.
  runMainUntilIdle();
  EXPECT_TRUE(noneStored);
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(stored);
  EXPECT_EQ(configRequestCount(), 0);
  // This location's class never got a shared configuration.
  EXPECT_FALSE(Configuration::sharedConfig());
}

TEST_F(ConfigurationTest, TheFetchAnswersWhetherNoDocumentWasStoredAtTheCall) {
  answerConfig(document("http://a.example/api/", "one"));
  bool done = false;
  // The return value reports whether no document was stored at the time of the call: true before
  // the first fetch, false once one is stored.
  EXPECT_TRUE(HVConfiguration::downloadConfigFileWithSuccessBlock([&](bool) { done = true; }));
  ASSERT_TRUE(waitFor([&] { return done; }));
  done = false;
  EXPECT_FALSE(HVConfiguration::downloadConfigFileWithSuccessBlock([&](bool) { done = true; }));
  ASSERT_TRUE(waitFor([&] { return done; }));
}

TEST_F(ConfigurationTest, AnUnreadableStoredDocumentCountsAsNone) {
  std::filesystem::create_directories(Sandbox::documents());
  { std::ofstream(documents("config.json")) << "garbage"; }
  // config.json holds "garbage", which is not a property list. Loading treats it as no document
  // rather than failing, and configForKey gives a null value.
  auto config = HVConfiguration::sharedConfig();
  EXPECT_FALSE(config->configDictionary());
  EXPECT_TRUE(config->configForKey("configurations").isNull());
}

// The fixture names the endpoints relative to the service, wherever it listens; "{origin}" in a
// document becomes the service's own address.
TEST(ServiceConfiguration, TheServiceServesItsFixtureRelativeToItselfAndOriginAsItsAddress) {
  // The service loads its documents from the seed fixture in the source tree and listens on a port
  // reported by port().
  service::ServiceOptions options;
  options.seedFile = tollivance_test::sourceDir() + "/service/fixtures/seed.json";
  service::Service server(std::move(options));
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  auto answer = client.Get(kConfigPath);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->get_header_value("Content-Type").find("application/json"), std::string::npos);
  auto json = nlohmann::json::parse(answer->body);
  // Endpoints in the served document are relative paths, not full addresses.
  EXPECT_EQ(json["configurations"]["resourceEndpoint"], "/api/");
  EXPECT_EQ(json["configurations"]["authorizationEndpoint"], "/oauth/auth");
  EXPECT_EQ(json["configurations"]["revocationEndpoint"], "/oauth/token/revoke");
  EXPECT_EQ(json["configurations"]["contentResourceEndpoint"], "/content/");
  EXPECT_TRUE(json["messages"].is_array());
  // Only the configuration path is served; a nearby path answers 404.
  EXPECT_EQ(client.Get("/config/vantor/tollivance/2/config.json")->status, 404);

  // The temporary ofstream is destroyed at the end of the statement below, so the file is flushed
  // and closed before configurationDocument reads it.
  const std::string fixture = Sandbox::tmp() + "/config.json";
  std::ofstream(fixture) << R"({"configurations": {"resourceEndpoint": "{origin}/api/"}, "messages": []})";
  // configurationDocument replaces "{origin}" with the address passed in, so "{origin}/api/"
  // becomes the service's resource URL.
  auto document = nlohmann::json::parse(*service::configurationDocument(fixture, server.origin()));
  EXPECT_EQ(document["configurations"]["resourceEndpoint"], server.resourceURL());
}
