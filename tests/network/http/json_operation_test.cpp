/*
 * Tests the JSON request operation end to end against a local HTTP server. Most tests register a
 * route on the fixture's server, build an operation through one of the two factories, and enqueue
 * it on a client whose base URL is that server. They then pump the main run loop until a
 * completion block has run. The fixture sends every line the network layer logs into a list, so
 * tests can check what a response logged. Cases cover parsed bodies, bodies that give no JSON,
 * status and content-type failures, charsets, hidden log values, transport errors, cancellation,
 * size limits and the order of notices.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "network/http/NetHTTPClient.h"
#include "network/http/NetHTTPConstants.h"
#include "network/http/NetJSONRequestOperation.h"
#include "network/http/NetLog.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/URLError.h"
#include "tests/network/http/NetTestSupport.h"
#include "tests/support/PortHolder.h"

using net_test::kWait;
using platform::Error;
using platform::URLRequest;
using platform::Value;

namespace {

// Collects what a completion block saw. The counters are atomic because the wait predicates read
// them while the blocks write them.
struct Result {
  std::atomic<int> successes{0};
  std::atomic<int> failures{0};
  Value JSON;
  std::optional<Error> error;
  std::shared_ptr<platform::HTTPURLResponse> response;
  bool onMain = false;
  // Total number of block calls. The helpers wait until this reaches exactly one, so a second call
  // shows up as a failed count check rather than as a hang.
  int calls() const { return successes.load() + failures.load(); }
};

class JSONOperationTest : public ::testing::Test {
 protected:
  // Installs the log sink for the fixture's lifetime. The sink captures this, so the lines end up
  // in this fixture's list.
  JSONOperationTest() {
    // The sink and log() both take logMutex, so tests can read the lines while operations may
    // still be writing them.
    NetSetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      logLines.push_back(line);
    });
  }

  // Serves `body` with `contentType` and `status` at /r and runs a JSON operation on it.
  std::shared_ptr<NetJSONRequestOperation> serveAndRun(int status, const std::string& contentType,
                                                       const std::string& body, Result& result) {
    // The handler captures by value because the server keeps it after serveAndRun returns.
    // Registering /r again replaces the previous response for later requests.
    server.on("GET", "/r", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // With neither a body nor a type, no content is set at all, which is how the 204 case sends
      // an empty response without a Content-Type.
      if (!body.empty() || !contentType.empty()) res.set_content(body, contentType);
    });
    return run(server.request("/r"), result);
  }

  // Runs the request through the factory that passes the parsed Value, recording the response, the
  // JSON, any error and the calling thread into result. It returns the operation so tests can
  // inspect responseJSON() and error() afterwards.
  std::shared_ptr<NetJSONRequestOperation> run(const URLRequest& request, Result& result) {
    auto operation = NetJSONRequestOperation::JSONRequestOperationWithRequest(
        request,
        [&result](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>& response, const Value& JSON) {
          result.JSON = JSON;
          result.response = response;
          result.onMain = platform::Thread::isMainThread();
          ++result.successes;
        },
        [&result](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>& response, const Error& error,
                  const Value& JSON) {
          result.JSON = JSON;
          result.response = response;
          result.error = error;
          result.onMain = platform::Thread::isMainThread();
          ++result.failures;
        });
    client->enqueueHTTPRequestOperation(operation);
    // Pumps the main run loop until one block has run or kWait passes; the main-thread checks only
    // hold because the blocks are delivered there.
    EXPECT_TRUE(platform::runMainUntil([&] { return result.calls() == 1; }, kWait));
    return operation;
  }

  // The same request through the factory whose success block shares the kept value.
  std::shared_ptr<NetJSONRequestOperation> runSharing(const URLRequest& request, std::shared_ptr<const Value>& shared) {
    std::atomic<int> calls{0};
    auto operation = NetJSONRequestOperation::JSONRequestOperationSharingJSON(
        request,
        [&](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&,
            const std::shared_ptr<const Value>& JSON) {
          // The block stores the pointer it was given. When the operation has no JSON, the pointer
          // is null, and that is what the NoJSON test checks.
          shared = JSON;
          ++calls;
        },
        [&](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const Error&, const Value&) {
          ++calls;
        });
    client->enqueueHTTPRequestOperation(operation);
    EXPECT_TRUE(platform::runMainUntil([&] { return calls.load() == 1; }, kWait));
    return operation;
  }

  // Returns a copy taken under the mutex, so callers compare a stable snapshot.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
  }

  // The server is declared before the client, and members initialise in declaration order, so
  // server.url() is ready when the client's base URL is built.
  net_test::LocalServer server;
  std::shared_ptr<NetHTTPClient> client =
      NetHTTPClient::clientWithBaseURL(*platform::Url::URLWithString(server.url("/")));
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

TEST_F(JSONOperationTest, ObjectBodyReachesTheSuccessBlockAndTheLog) {
  Result result;
  // The body holds an object with a number and a one-element array, so the checks can reach both a
  // scalar and a nested value.
  auto operation = serveAndRun(200, "application/json", R"({"a":1,"list":["x"]})", result);
  ASSERT_EQ(result.successes.load(), 1);
  EXPECT_TRUE(result.onMain);
  ASSERT_TRUE(result.JSON.isDictionary());
  EXPECT_EQ(result.JSON["a"].intValue(), 1);
  EXPECT_TRUE(result.JSON["a"].isDecimal());  // the persistence framework's parser
  EXPECT_EQ(result.JSON["list"][0].stringValue(), "x");
  EXPECT_EQ(result.response->statusCode(), 200);
  // A success with JSON logs exactly one line, the description of the parsed value.
  EXPECT_EQ(log(), std::vector<std::string>{result.JSON.description()});
  // The operation keeps the same value it handed to the success block.
  EXPECT_EQ(operation->responseJSON(), result.JSON);
  EXPECT_FALSE(operation->error());

  // Shared: the very value the operation keeps, not a copy of it.
  std::shared_ptr<const Value> shared;
  auto sharing = runSharing(server.request("/r"), shared);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, result.JSON);
  EXPECT_EQ(sharing->responseJSON(), *shared);
  // At least two owners, the operation and this test, show that the block received the kept value
  // itself.
  EXPECT_GE(shared.use_count(), 2) << "the operation and the block hold one value";
  // Dropping the operation leaves the value alive through the shared pointer, and it can still be
  // read.
  sharing.reset();
  EXPECT_EQ((*shared)["list"][0].stringValue(), "x");
}

// One response that should succeed without producing JSON: its status, Content-Type and body.
struct NoJSONCase {
  const char* name;
  int status;
  const char* contentType;
  const char* body;
};

class NoJSONTest : public JSONOperationTest, public ::testing::WithParamInterface<NoJSONCase> {};

TEST_P(NoJSONTest, SucceedsWithoutJSONAndWithoutError) {
  Result result;
  auto operation = serveAndRun(GetParam().status, GetParam().contentType, GetParam().body, result);
  ASSERT_EQ(result.successes.load(), 1);
  // None of these bodies gives JSON: blank, non-JSON text, truncated text, a bare scalar, or no
  // content. Each still counts as a success, with a null value.
  EXPECT_TRUE(result.JSON.isNull());
  EXPECT_FALSE(operation->error());
  EXPECT_FALSE(operation->JSONError());
  // Even with no JSON, the success path writes one log line, the literal (null).
  EXPECT_EQ(log(), std::vector<std::string>{"(null)"});

  // Starts non-null so the test can see the sharing block overwrite it with a null pointer.
  auto shared = std::make_shared<const Value>("unset");
  runSharing(server.request("/r"), shared);
  EXPECT_FALSE(shared) << "no value to share";
}

// The last lambda turns each case's name field into the test name suffix.
INSTANTIATE_TEST_SUITE_P(Bodies, NoJSONTest,
                         ::testing::Values(NoJSONCase{"SingleSpace", 200, "application/json", " "},
                                           NoJSONCase{"Words", 200, "application/json", "plain words, not JSON"},
                                           NoJSONCase{"Truncated", 200, "text/json", "{\"a\":"},
                                           NoJSONCase{"Scalar", 200, "application/json", "42"},
                                           NoJSONCase{"NoContent", 204, "", ""}),
                         [](const ::testing::TestParamInfo<NoJSONCase>& info) { return std::string(info.param.name); });

// A non-2xx status goes to the failure block, but the JSON body is still parsed and passed along
// with the error.
TEST_F(JSONOperationTest, UnauthorizedBodyIsParsedForTheFailureBlock) {
  Result result;
  serveAndRun(401, "application/json", R"({"error":"invalid_token","message":"is not authorized"})", result);
  ASSERT_EQ(result.failures.load(), 1);
  EXPECT_TRUE(result.onMain);
  EXPECT_EQ(result.error->domain, NetHTTPErrorDomain);
  // The test pairs this code with the status-range message checked next.
  EXPECT_EQ(result.error->code, -1011);
  EXPECT_EQ(result.error->localizedDescription(), "Expected status code in (200-299), got 401");
  EXPECT_EQ(result.response->statusCode(), 401);
  EXPECT_EQ(result.JSON["error"].stringValue(), "invalid_token");
  // Failures write nothing to the log, unlike every success path above.
  EXPECT_TRUE(log().empty());
}

TEST_F(JSONOperationTest, HtmlBodyFailsWithTheContentTypeError) {
  Result result;
  serveAndRun(200, "text/html", "<html>maintenance</html>", result);
  ASSERT_EQ(result.failures.load(), 1);
  // A text/html body fails with this code even with status 200. The raw body comes back as the
  // error's recovery suggestion, and no JSON is parsed.
  EXPECT_EQ(result.error->code, -1016);
  EXPECT_EQ(result.error->localizedRecoverySuggestion(), "<html>maintenance</html>");
  EXPECT_TRUE(result.JSON.isNull());
}

// One non-ASCII body with a Content-Type; the name field decides which decoded text is expected.
struct CharsetCase {
  const char* name;
  const char* contentType;
  std::string body;
};

class CharsetTest : public JSONOperationTest, public ::testing::WithParamInterface<CharsetCase> {};

// JSON text is UTF-8: without a charset the bytes are read as UTF-8 whatever the JSON type,
// and a named charset is honoured.
TEST_P(CharsetTest, NonAsciiTextArrivesIntact) {
  Result result;
  serveAndRun(200, GetParam().contentType, GetParam().body, result);
  ASSERT_EQ(result.successes.load(), 1);
  // rfind with position 0 is a starts-with test. Both Latin-1 cases carry only the single-byte
  // text, while the others carry the mixed CJK and accented text.
  EXPECT_EQ(result.JSON["name"].stringValue(),
            std::string(GetParam().name).rfind("Latin1", 0) == 0 ? "café" : "员工 café");
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, CharsetTest,
    ::testing::Values(CharsetCase{"TextJson", "text/json", R"({"name":"员工 café"})"},
                      CharsetCase{"ApplicationJson", "application/json", R"({"name":"员工 café"})"},
                      CharsetCase{"TextJavascriptUtf8", "text/javascript; charset=utf-8", R"({"name":"员工 café"})"},
                      CharsetCase{"Latin1", "text/json; charset=iso-8859-1", std::string("{\"name\":\"caf\xE9\"}")},
                      // No charset and bytes that are not UTF-8: read as Latin-1 rather than lost.
                      CharsetCase{"Latin1WithoutCharset", "application/json", std::string("{\"name\":\"caf\xE9\"}")}),
    [](const ::testing::TestParamInfo<CharsetCase>& info) { return std::string(info.param.name); });

// The logged line must hide the values of the token, refresh token and key fields and of a nested
// password. The other values stay visible: the token type and the nested name.
TEST_F(JSONOperationTest, LoggedResponsesNeverShowSecrets) {
  Result result;
  serveAndRun(200, "application/json",
              R"({"access_token":"AT-secret-1","token_type":"MAC","refresh_token":"RT-secret-2",)"
              R"("mac_key":"MK-secret-3","user":{"password":"PW-secret-4","name":"li"}})",
              result);
  ASSERT_EQ(result.successes.load(), 1);
  // Redaction applies only to the log; the parsed value keeps every field.
  EXPECT_EQ(result.JSON["access_token"].stringValue(), "AT-secret-1");  // the caller gets the real values
  auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  for (const char* secret : {"AT-secret-1", "RT-secret-2", "MK-secret-3", "PW-secret-4"}) {
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
  }
  EXPECT_NE(lines[0].find("MAC"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("li"), std::string::npos) << lines[0];
}

TEST_F(JSONOperationTest, TransportFailuresAndCancellationReachTheFailureBlock) {
  // A port the test holds where nothing listens.
  const tollivance_test::PortHolder closed;
  const int closedPort = closed.port();
  Result refused;
  // Connecting to the held but unused port is refused, so there is no response object and no JSON,
  // only the transport error code.
  run(URLRequest(platform::Url::URLWithString("http://127.0.0.1:" + std::to_string(closedPort) + "/x")), refused);
  ASSERT_EQ(refused.failures.load(), 1);
  EXPECT_EQ(refused.error->code, platform::kURLErrorCannotConnectToHost);
  EXPECT_FALSE(refused.response);
  EXPECT_TRUE(refused.JSON.isNull());

  Result cancelled;
  // Passes no success block; only the failure block is needed to observe cancellation.
  auto operation = NetJSONRequestOperation::JSONRequestOperationWithRequest(
      server.request("/never"), nullptr, [&](const URLRequest&, const auto&, const Error& error, const Value&) {
        cancelled.error = error;
        ++cancelled.failures;
      });
  // Cancelling before enqueueing still delivers the failure block, with the cancelled code, once
  // the client runs the operation.
  operation->cancel();
  client->enqueueHTTPRequestOperation(operation);
  ASSERT_TRUE(platform::runMainUntil([&] { return cancelled.failures.load() == 1; }, kWait));
  EXPECT_EQ(cancelled.error->code, platform::kURLErrorCancelled);
}

// With no success block, the body is still parsed and kept, but nothing is logged, since logging
// happens on the success path checked above.
TEST_F(JSONOperationTest, WithoutASuccessBlockNothingIsLogged) {
  server.on("GET", "/quiet",
            [](const httplib::Request&, httplib::Response& res) { res.set_content(R"([1,2,3])", "application/json"); });
  auto operation = NetJSONRequestOperation::JSONRequestOperationWithRequest(server.request("/quiet"), nullptr, nullptr);
  EXPECT_TRUE(operation->responseJSON().isNull());  // not finished: nothing parsed, nothing kept
  client->enqueueHTTPRequestOperation(operation);
  // There are no blocks to wait on, so the test waits for the operation to finish instead.
  ASSERT_TRUE(net_test::waitFinished(operation));
  ASSERT_TRUE(operation->responseJSON().isArray());
  EXPECT_EQ(operation->responseJSON().asArray()->size(), 3u);
  // Drains queued main-thread work first, so that any late log write would show up before the
  // empty check.
  platform::runMainUntilIdle();
  EXPECT_TRUE(log().empty());
}

}  // namespace

namespace {

// A body larger than the operation holds in memory fails instead of filling it: the default
// limit, a smaller one set by the caller, and no limit at all.
TEST_F(JSONOperationTest, ResponsesLargerThanTheLimitFail) {
  // The provider declares a length one byte past the default limit but writes only three bytes, so
  // the test never has to send the full size.
  const long long huge = NetURLConnectionOperation::kDefaultMaximumResponseSize + 1;
  server.on("GET", "/huge", [huge](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<std::size_t>(huge), "application/json",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the client has stopped by now
                               sink.write("[1,", 3);
                               return true;
                             });
  });
  // One bracket, 4000 spaces and "1]" make 4003 bytes: above the 1000-byte limit set below, yet
  // parsing to the one-element array [1].
  const std::string document = "[" + std::string(4000, ' ') + "1]";
  server.on("GET", "/doc", [document](const httplib::Request&, httplib::Response& res) {
    res.set_content(document, "application/json");
  });

  Result byDefault;
  run(server.request("/huge"), byDefault);
  ASSERT_EQ(byDefault.failures.load(), 1);
  EXPECT_EQ(byDefault.error->code, platform::kURLErrorDataLengthExceedsMaximum);

  Result limited;
  auto operation = NetJSONRequestOperation::JSONRequestOperationWithRequest(
      server.request("/doc"), nullptr,
      [&limited](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const Error& error,
                 const Value&) {
        limited.error = error;
        ++limited.failures;
      });
  // Lowers the limit for this operation only, below the document's 4003 bytes.
  operation->setMaximumResponseSize(1000);
  client->enqueueHTTPRequestOperation(operation);
  ASSERT_TRUE(platform::runMainUntil([&] { return limited.calls() == 1; }, kWait));
  EXPECT_EQ(limited.error->code, platform::kURLErrorDataLengthExceedsMaximum);

  Result unlimited;
  auto open = NetJSONRequestOperation::JSONRequestOperationWithRequest(
      server.request("/doc"),
      [&unlimited](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const Value& JSON) {
        unlimited.JSON = JSON;
        ++unlimited.successes;
      },
      nullptr);
  // Zero lifts the limit, so the same 4003-byte document parses.
  open->setMaximumResponseSize(0);
  client->enqueueHTTPRequestOperation(open);
  ASSERT_TRUE(platform::runMainUntil([&] { return unlimited.calls() == 1; }, kWait));
  EXPECT_EQ(unlimited.JSON, Value(platform::Array{Value(1)}));
}

}  // namespace

// Small bodies are parsed where the load finished, larger ones on the processing queue; either
// way the main thread hears started, then finished, then the success block with the whole JSON.
TEST_F(JSONOperationTest, NoticesComeBeforeTheSuccessBlockForSmallAndLargeBodies) {
  // The two sizes fall on either side of the inline-completion threshold, which the assert below
  // checks.
  for (std::size_t items : {3u, 4000u}) {
    std::string body = "[";
    // The first item has no leading comma. Three items give the 13-byte body ["0","1","2"].
    for (std::size_t i = 0; i < items; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    body += "]";
    // Fails if the threshold moves so that the small body is no longer at or below it, or the
    // large one no longer above it.
    ASSERT_EQ(body.size() > NetURLConnectionOperation::kInlineCompletionBytes, items > 3);
    std::vector<std::string> heard;
    auto& center = platform::NotificationCenter::defaultCenter();
    // The address of tag identifies both observers, so one removeObserver call drops them
    // together.
    int tag = 0;
    center.addObserver(
        &tag, [&](const platform::Notification&) { heard.push_back("started"); },
        NetURLConnectionOperationStartedNotification);
    center.addObserver(
        &tag, [&](const platform::Notification&) { heard.push_back("finished"); },
        NetURLConnectionOperationFinishedNotification);
    Result result;
    std::string path = "/list" + std::to_string(items);
    server.on("GET", path,
              [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    run(server.request(path), result);
    // Appended after run() returns, so it can only follow the notices if both were heard before
    // the success block completed the wait.
    heard.push_back("success");
    center.removeObserver(&tag);
    ASSERT_EQ(result.successes.load(), 1) << items;
    EXPECT_TRUE(result.onMain);
    ASSERT_TRUE(result.JSON.isArray());
    EXPECT_EQ(result.JSON.asArray()->size(), items);
    EXPECT_EQ(heard, (std::vector<std::string>{"started", "finished", "success"})) << items;
  }
}
