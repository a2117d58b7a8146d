/*
 * Tests NetHTTPRequestOperation and NetJSONRequestOperation against a local server: a finished
 * response is checked first against the class's acceptable status codes and then against its
 * acceptable content types, and a failure carries an error holding the body, URL, request and
 * response. Further tests cover text decoding, Content-Range offsets, a resumed download answered
 * with a full document, callback queues, Accept-header parsing, status-range descriptions and how
 * class-level acceptable sets are widened and inherited. The run helper attaches success and
 * failure blocks, starts the operation and pumps the main queue until exactly one block has run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "network/http/NetHTTPConstants.h"
#include "network/http/NetJSONRequestOperation.h"
#include "platform/foundation/Sandbox.h"
#include "platform/net/URLError.h"
#include "tests/network/http/NetTestSupport.h"

using net_test::kWait;
using net_test::text;
using net_test::waitFinished;
using platform::Error;
using platform::URLRequest;
using platform::Value;

namespace {

// An operation class that wants only untyped bodies.
class OctetOperation : public NetHTTPRequestOperation {
 public:
  using NetHTTPRequestOperation::NetHTTPRequestOperation;
  // Overriding the class set limits this subclass to untyped or octet-stream bodies, so a
  // text/plain answer fails its content-type check.
  NetContentTypeSet classAcceptableContentTypes() const override {
    return std::set<std::string>{"application/octet-stream"};
  }
};

// Runs an operation through setCompletionBlockWithSuccess and waits for its block.
struct Outcome {
  std::atomic<int> successes{0};
  std::atomic<int> failures{0};
  Value object;
  std::optional<Error> error;
  bool onMain = false;
  // Success and failure together; exactly one per operation is expected.
  int calls() const { return successes.load() + failures.load(); }
};

// The blocks capture outcome by reference, so outcome must outlive the operation's blocks; the
// ASSERT only returns from run, so callers check the counts themselves.
void run(const std::shared_ptr<NetHTTPRequestOperation>& operation, Outcome& outcome) {
  operation->setCompletionBlockWithSuccess(
      [&outcome](const auto&, const Value& object) {
        outcome.object = object;
        outcome.onMain = platform::Thread::isMainThread();
        ++outcome.successes;
      },
      [&outcome](const auto&, const Error& error) {
        outcome.error = error;
        outcome.onMain = platform::Thread::isMainThread();
        ++outcome.failures;
      });
  operation->start();
  ASSERT_TRUE(platform::runMainUntil([&] { return outcome.calls() == 1; }, kWait));
}

class HTTPRequestOperationTest : public ::testing::Test {
 protected:
  net_test::LocalServer server;
};

TEST_F(HTTPRequestOperationTest, UnacceptableStatusFailsWithTheBodyKept) {
  // A 404 is outside 200-299, so the operation fails even though the body is valid JSON.
  server.on("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"no such item"})", "application/json");
  });
  auto operation = NetHTTPRequestOperation::create(server.request("/missing"));
  Outcome outcome;
  run(operation, outcome);
  ASSERT_EQ(outcome.failures.load(), 1);
  EXPECT_TRUE(outcome.onMain);
  const Error& error = *outcome.error;
  EXPECT_EQ(error.domain, "NetHTTPErrorDomain");
  // Status failures use code -1011, whose description names the acceptable range as
  // NetIndexSetDescription writes it.
  EXPECT_EQ(error.code, -1011);
  EXPECT_EQ(error.localizedDescription(), "Expected status code in (200-299), got 404");
  // The response body becomes the recovery suggestion, so callers can read the server's own error
  // text.
  EXPECT_EQ(error.localizedRecoverySuggestion(), R"({"error":"no such item"})");
  EXPECT_EQ(error.userInfo.get(platform::kURLErrorFailingURLErrorKey).stringValue(), server.url("/missing"));
  auto request = error.userInfo.get(NetHTTPOperationFailingURLRequestErrorKey).asObject<platform::URLRequestObject>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request().URL()->absoluteString(), server.url("/missing"));
  auto response = error.userInfo.get(NetHTTPOperationFailingURLResponseErrorKey).asObject<platform::HTTPURLResponse>();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 404);
  // The body is still there for callers that want it.
  EXPECT_EQ(text(operation->responseData()), R"({"error":"no such item"})");
  // The error is built once and stored: the one passed to the failure block equals the operation's
  // own.
  EXPECT_EQ(operation->error(), error);  // made once
  platform::runMainUntilIdle();
  // Pumping until idle catches a second block call if one were queued.
  EXPECT_EQ(outcome.calls(), 1);
}

TEST_F(HTTPRequestOperationTest, WideningAfterAResponseWasCheckedCountsForTheNextOperation) {
  // What a class accepts is kept between operations; widening must still reach the next one.
  server.on("GET", "/teapot", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_content(R"({"brew":"tea"})", "application/vnd.tea");
  });
  Outcome refused;
  run(NetJSONRequestOperation::create(server.request("/teapot")), refused);
  ASSERT_EQ(refused.failures.load(), 1);
  EXPECT_EQ(refused.error->code, -1011);

  // Only 418 is added; the vnd.tea type is still unacceptable, so the next run fails on content
  // type with -1016.
  NetJSONRequestOperation::addAcceptableStatusCodes({418});
  Outcome wrongType;
  run(NetJSONRequestOperation::create(server.request("/teapot")), wrongType);
  ASSERT_EQ(wrongType.failures.load(), 1);
  EXPECT_EQ(wrongType.error->code, -1016);  // the status passes now, the type does not

  NetJSONRequestOperation::addAcceptableContentTypes({"application/vnd.tea"});
  Outcome accepted;
  run(NetJSONRequestOperation::create(server.request("/teapot")), accepted);
  EXPECT_EQ(accepted.successes.load(), 1);
}

struct ContentTypeCase {
  const char* name;
  int status;
  const char* contentType;
  const char* body;
  // Message is the expected localized description; the body is also expected as the recovery
  // suggestion.
  long long expectedCode;  // 0: success
  const char* message;
};

class ContentTypeTest : public HTTPRequestOperationTest, public ::testing::WithParamInterface<ContentTypeCase> {};

TEST_P(ContentTypeTest, JsonOperationChecksStatusThenContentType) {
  const auto& c = GetParam();
  // Capturing c by reference is sound because GetParam refers to storage that outlives the test
  // body.
  server.on("GET", "/r", [&](const httplib::Request&, httplib::Response& res) {
    res.status = c.status;
    res.set_content(c.body, c.contentType);
  });
  auto operation = NetJSONRequestOperation::create(server.request("/r"));
  Outcome outcome;
  run(operation, outcome);
  if (c.expectedCode == 0) {
    EXPECT_EQ(outcome.successes.load(), 1);
    EXPECT_FALSE(operation->error());
    return;
  }
  ASSERT_EQ(outcome.failures.load(), 1);
  EXPECT_EQ(outcome.error->code, c.expectedCode);
  EXPECT_EQ(outcome.error->localizedDescription(), c.message);
  EXPECT_EQ(outcome.error->localizedRecoverySuggestion(), c.body);
}

// Cases: an html body fails with -1016 and lists the accepted JSON types; an empty html body
// passes because the type is only checked when there is a body; a 500 fails with -1011 because
// status is checked before type; text/javascript is one of the accepted types.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentTypeTest,
    ::testing::Values(ContentTypeCase{"HtmlBody", 200, "text/html", "<p>hi</p>", -1016,
                                      "Expected content type {(\n    \"application/json\",\n    \"text/javascript\",\n"
                                      "    \"text/json\"\n)}, got text/html"},
                      ContentTypeCase{"HtmlEmptyBodyIsNoError", 200, "text/html", "", 0, ""},
                      ContentTypeCase{"StatusIsTestedFirst", 500, "text/html", "<p>down</p>", -1011,
                                      "Expected status code in (200-299), got 500"},
                      ContentTypeCase{"JsonTypeAccepted", 200, "text/javascript", "[1]", 0, ""}),
    [](const ::testing::TestParamInfo<ContentTypeCase>& info) { return std::string(info.param.name); });

TEST_F(HTTPRequestOperationTest, ResponseWithoutTypeCountsAsOctetStream) {
  // The server library types every body it sends; an empty answer goes out untyped.
  server.on("GET", "/raw", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.on("GET", "/typed",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  auto raw = std::make_shared<OctetOperation>(server.request("/raw"));
  auto typed = std::make_shared<OctetOperation>(server.request("/typed"));
  raw->start();
  typed->start();
  ASSERT_TRUE(waitFinished(raw));
  ASSERT_TRUE(waitFinished(typed));
  EXPECT_FALSE(raw->response()->MIMEType());
  // A missing MIME type is treated as application/octet-stream, which OctetOperation accepts.
  EXPECT_TRUE(raw->hasAcceptableContentType());
  EXPECT_FALSE(raw->error());
  EXPECT_FALSE(typed->hasAcceptableContentType());
  ASSERT_TRUE(typed->error());
  EXPECT_EQ(typed->error()->code, -1016);
}

TEST_F(HTTPRequestOperationTest, TextWithoutCharsetDecodesAsLatin1) {
  server.on("GET", "/plain", [](const httplib::Request&, httplib::Response& res) {
    // A single non-UTF-8 byte with no charset: it must still decode to "café", as Latin-1.
    res.set_content(std::string("caf\xE9"), "text/plain");
  });
  server.on("GET", "/utf8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("café", "text/plain; charset=utf-8");
  });
  server.on("GET", "/binary", [](const httplib::Request&, httplib::Response& res) {
    // UTF-8 bytes sent as octet-stream still read back as "café".
    res.set_content("café", "application/octet-stream");
  });
  auto plain = NetHTTPRequestOperation::create(server.request("/plain"));
  auto utf8 = NetHTTPRequestOperation::create(server.request("/utf8"));
  auto binary = NetHTTPRequestOperation::create(server.request("/binary"));
  for (const auto& operation : {plain, utf8, binary}) operation->start();
  for (const auto& operation : {plain, utf8, binary}) ASSERT_TRUE(waitFinished(operation));
  EXPECT_EQ(plain->responseString(), "café");
  EXPECT_EQ(utf8->responseString(), "café");
  EXPECT_EQ(binary->responseString(), "café");
}

struct RangeCase {
  const char* contentRange;
  long long offset;
  long long total;
};

class ContentRangeTest : public HTTPRequestOperationTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(ContentRangeTest, PartialResponseGivesOffsetAndTotal) {
  server.on("GET", "/part", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", GetParam().contentRange);
    res.set_content(std::string(100, 'p'), "application/octet-stream");
  });
  auto operation = NetHTTPRequestOperation::create(server.request("/part"));
  operation->start();
  ASSERT_TRUE(waitFinished(operation));
  EXPECT_EQ(operation->offsetContentLength(), GetParam().offset);
  EXPECT_EQ(operation->totalContentLength(), GetParam().total);
}

// "bytes 100-199/1000" gives offset 100 and total 1000; a "*" total gives -1.
INSTANTIATE_TEST_SUITE_P(Ranges, ContentRangeTest,
                         ::testing::Values(RangeCase{"bytes 100-199/1000", 100, 1000},
                                           RangeCase{"bytes 100-199/*", 100, -1},
                                           // Not four parts: the announced length stands.
                                           RangeCase{"bytes 100-199", 0, 100}));

TEST_F(HTTPRequestOperationTest, AFullResponseAfterResumeRewritesTheFile) {
  std::string first(3000, 'o');
  std::string fresh(5000, 'n');
  std::atomic<int> calls{0};
  server.on("GET", "/doc", [&](const httplib::Request&, httplib::Response& res) {
    // calls tells the first request, which gets the partial document, from the second, which
    // follows resume.
    if (calls++ == 0) {
      // Announces 10000 bytes but writes only 3000; asked for more, the provider blocks until
      // released and then returns false, ending the first response.
      res.set_content_provider(10000, "application/octet-stream",
                               [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   server.holdUntilReleased();
                                   return false;
                                 }
                                 sink.write(first.data(), first.size());
                                 return true;
                               });
      return;
    }
    // This server ignores ranges: a plain 200 with the whole (changed) document.
    res.status = 200;
    // The second answer is a full 200 with the changed 5000-byte document instead of a ranged
    // part.
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      sink.write(fresh.data(), fresh.size());
      sink.done();
      return true;
    });
  });
  std::string path = platform::Sandbox::tmp() + "/doc.bin";
  auto operation = NetHTTPRequestOperation::create(server.request("/doc"));
  operation->setOutputStream(platform::OutputStream::outputStreamToFileAtPath(path, false));
  operation->start();
  // Pausing only after 3000 bytes ensures there is partial data on disk to resume from.
  ASSERT_TRUE(platform::runMainUntil([&] { return operation->totalBytesRead() >= 3000; }, kWait));
  operation->pause();
  // Releasing the blocked provider lets the first connection end so the resumed request can be
  // served.
  server.release();
  operation->resume();
  ASSERT_TRUE(waitFinished(operation));
  EXPECT_EQ(operation->HTTPResponse()->statusCode(), 200);
  // A 200 after resume means the whole document was sent, so offset is 0 and the file must hold
  // only the fresh bytes, with none of the first 3000 kept.
  EXPECT_EQ(operation->offsetContentLength(), 0);
  std::ifstream in(path, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, fresh);
}

TEST_F(HTTPRequestOperationTest, CallbackQueuesAreHonoured) {
  server.on("GET", "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  platform::DispatchQueue queue("com.vantor.tollivance.tests.callbacks");
  auto operation = NetHTTPRequestOperation::create(server.request("/ok"));
  // Success blocks then run on this queue instead of the main thread.
  operation->setSuccessCallbackQueue(queue);
  std::atomic<bool> done{false};
  std::atomic<bool> onQueue{false};
  std::string body;
  operation->setCompletionBlockWithSuccess(
      [&](const auto&, const Value& object) {
        onQueue = queue.isCurrent();
        body = net_test::text(*object.asData());
        done = true;
      },
      nullptr);
  operation->start();
  // runMainUntil here is only a bounded wait; the block itself runs on queue.
  ASSERT_TRUE(platform::runMainUntil([&] { return done.load(); }, kWait));
  EXPECT_TRUE(onQueue.load());
  EXPECT_EQ(body, "ok");
}

TEST(ContentTypeSetTest, ParsesAcceptHeaders) {
  // Parameters such as q are dropped and each listed type kept.
  EXPECT_EQ(NetContentTypeSetFromHeader(std::string("application/json; q=0.9, text/html")),
            (std::set<std::string>{"application/json", "text/html"}));
  // Empty items and parameter-only items are skipped, and surrounding whitespace and newlines are
  // trimmed.
  EXPECT_EQ(NetContentTypeSetFromHeader(std::string(" , ;x,\n text/plain \n")), (std::set<std::string>{"text/plain"}));
  // Case is kept as written rather than folded.
  EXPECT_EQ(NetContentTypeSetFromHeader(std::string("Text/JSON")), (std::set<std::string>{"Text/JSON"}));
  // No header gives no set, not an empty one.
  EXPECT_FALSE(NetContentTypeSetFromHeader(std::nullopt));
}

TEST(IndexSetTest, WritesRunsOfCodes) {
  NetIndexSet codes;
  for (long c = 200; c < 300; ++c) codes.insert(c);
  // Consecutive codes collapse into one "first-last" run; separate runs and single codes are
  // joined by commas, e.g. {1,3,4,6} gives "1,3-4,6", and an empty set gives "".
  EXPECT_EQ(NetIndexSetDescription(codes), "200-299");
  codes.insert(304);
  EXPECT_EQ(NetIndexSetDescription(codes), "200-299,304");
  EXPECT_EQ(NetIndexSetDescription({1, 3, 4, 6}), "1,3-4,6");
  EXPECT_EQ(NetIndexSetDescription({}), "");
}

TEST(OperationClassTest, ChoosesByAcceptHeaderOrJsonExtension) {
  URLRequest plain(platform::Url::URLWithString("http://127.0.0.1:9/items"));
  // The plain class accepts any request.
  EXPECT_TRUE(NetHTTPRequestOperation::canProcessRequest(plain));
  EXPECT_FALSE(NetJSONRequestOperation::canProcessRequest(plain));
  URLRequest accepting = plain;
  accepting.setValueForHTTPHeaderField("text/html, text/json;q=0.5", "Accept");
  // A JSON type anywhere in Accept is enough, even listed second with q=0.5.
  EXPECT_TRUE(NetJSONRequestOperation::canProcessRequest(accepting));
  URLRequest extension(platform::Url::URLWithString("http://127.0.0.1:9/config.json?v=1"));
  extension.setValueForHTTPHeaderField("image/png", "Accept");
  // A .json path extension wins even with a query string and an Accept header naming another type.
  EXPECT_TRUE(NetJSONRequestOperation::canProcessRequest(extension));
}

TEST(OperationClassTest, WideningReachesSubclassesWithoutTheirOwnSet) {
  NetHTTPRequestOperation::addAcceptableStatusCodes({304});
  EXPECT_EQ(NetIndexSetDescription(*NetHTTPRequestOperation::acceptableStatusCodes()), "200-299,304");
  // The JSON class has no status set of its own, so it sees codes added to the base class.
  EXPECT_EQ(NetIndexSetDescription(*NetJSONRequestOperation::acceptableStatusCodes()), "200-299,304");
  NetJSONRequestOperation::addAcceptableContentTypes({"text/html"});
  EXPECT_EQ(NetJSONRequestOperation::acceptableContentTypes()->count("text/html"), 1u);
  // Widening the JSON class's types leaves the base class with no content-type set at all.
  EXPECT_FALSE(NetHTTPRequestOperation::acceptableContentTypes());
  NetHTTPRequestOperation::addAcceptableContentTypes({"text/plain"});
  EXPECT_EQ(*NetHTTPRequestOperation::acceptableContentTypes(), (std::set<std::string>{"text/plain"}));
  // Once the JSON class has its own type set, types added to the base class no longer reach it.
  EXPECT_EQ(NetJSONRequestOperation::acceptableContentTypes()->count("text/plain"), 0u);
}

TEST(OperationClassTest, WideningIsUndoneBetweenTests) {
  // Defaults are back, so widenings made by other tests, such as 304 above, did not persist.
  EXPECT_EQ(NetIndexSetDescription(*NetHTTPRequestOperation::acceptableStatusCodes()), "200-299");
  EXPECT_FALSE(NetHTTPRequestOperation::acceptableContentTypes());
}

}  // namespace
