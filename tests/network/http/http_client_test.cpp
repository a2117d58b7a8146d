/*
 * Exercises NetHTTPClient end to end: choosing an operation class from its registry, sending verb
 * conveniences to a local test server, cancelling enqueued operations, running batches, and
 * archiving or copying the client. Registry and archive tests use a client whose base URL points
 * at port 9 on the loopback address; they only build operations or inspect state and never wait
 * for a response. Server-backed tests derive from HTTPClientTest and wait for callbacks by pumping
 * the main queue with runMainUntil, because the client delivers its blocks on the main thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "network/http/NetHTTPClient.h"
#include "network/http/NetJSONRequestOperation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/Locale.h"
#include "platform/net/URLError.h"
#include "tests/network/http/NetTestSupport.h"

using net_test::kWait;
using platform::Dictionary;
using platform::Error;
using platform::Url;
using platform::URLRequest;
using platform::Value;

namespace {

// Two operation classes that accept every request.
class FirstOperation : public NetHTTPRequestOperation {
 public:
  using NetHTTPRequestOperation::NetHTTPRequestOperation;
  // The registry tests learn which class the client picked by comparing this string.
  std::string className() const override { return "FirstOperation"; }
};
class SecondOperation : public NetHTTPRequestOperation {
 public:
  using NetHTTPRequestOperation::NetHTTPRequestOperation;
  std::string className() const override { return "SecondOperation"; }
};

// Registers T with the free NetRegisterOperationClass, under the HTTP operation class as parent,
// with a predicate that accepts any request and a factory that builds T; a client's
// registerHTTPOperationClass can then find it by name.
template <typename T>
void registerAcceptingClass(const std::string& name) {
  NetRegisterOperationClass({name, NetHTTPRequestOperation::ClassName, [](const URLRequest&) { return true; },
                             [](const URLRequest& request) -> std::shared_ptr<NetHTTPRequestOperation> {
                               return std::make_shared<T>(request);
                             }});
}

// No server runs behind this base URL, so callers must not start the operations they make from it.
std::shared_ptr<NetHTTPClient> offlineClient() {
  return NetHTTPClient::clientWithBaseURL(*Url::URLWithString("http://127.0.0.1:9/api"));
}

// With no names registered, the client falls back to the plain HTTP class even when the Accept
// header asks for JSON.
TEST(OperationRegistryTest, EmptyRegistryMakesPlainHTTPOperations) {
  auto client = offlineClient();
  URLRequest json = client->requestWithMethod("GET", "config.json", std::nullopt);
  json.setValueForHTTPHeaderField("application/json", "Accept");
  // HTTPRequestOperationWithRequest only builds the operation; it neither starts it nor adds it to
  // the client's queue, as the next two checks show.
  auto operation = client->HTTPRequestOperationWithRequest(json, nullptr, nullptr);
  EXPECT_EQ(operation->className(), "NetHTTPRequestOperation");
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_EQ(client->operationQueue()->operationCount(), 0u);  // made, not enqueued
}

// Registration fails, and the list stays empty, both for a known class outside the HTTP request
// family and for a name with no class behind it.
TEST(OperationRegistryTest, RefusesClassesOutsideTheHTTPFamily) {
  auto client = offlineClient();
  EXPECT_FALSE(client->registerHTTPOperationClass("NetURLConnectionOperation"));
  EXPECT_FALSE(client->registerHTTPOperationClass("NoSuchClass"));
  EXPECT_TRUE(client->registeredHTTPOperationClassNames().empty());
  EXPECT_TRUE(client->registerHTTPOperationClass("NetJSONRequestOperation"));
  EXPECT_EQ(client->registeredHTTPOperationClassNames(), std::vector<std::string>{"NetJSONRequestOperation"});
}

TEST(OperationRegistryTest, EarliestRegisteredClassIsAskedFirst) {
  registerAcceptingClass<FirstOperation>("FirstOperation");
  registerAcceptingClass<SecondOperation>("SecondOperation");
  auto client = offlineClient();
  URLRequest request = client->requestWithMethod("GET", "x", std::nullopt);
  ASSERT_TRUE(client->registerHTTPOperationClass("FirstOperation"));
  ASSERT_TRUE(client->registerHTTPOperationClass("SecondOperation"));
  // With both registered and neither re-registered, the class registered first wins.
  EXPECT_EQ(client->HTTPRequestOperationWithRequest(request, nullptr, nullptr)->className(), "FirstOperation");
  // Registering an already present name succeeds and moves it to the front of the list; the list
  // is asked from the back, so First is now asked last and Second wins.
  ASSERT_TRUE(client->registerHTTPOperationClass("FirstOperation"));
  EXPECT_EQ(client->registeredHTTPOperationClassNames(),
            (std::vector<std::string>{"FirstOperation", "SecondOperation"}));
  EXPECT_EQ(client->HTTPRequestOperationWithRequest(request, nullptr, nullptr)->className(), "SecondOperation");
  client->unregisterHTTPOperationClass("SecondOperation");
  // A second unregister of the same name is a no-op and must not disturb First.
  client->unregisterHTTPOperationClass("SecondOperation");
  EXPECT_EQ(client->HTTPRequestOperationWithRequest(request, nullptr, nullptr)->className(), "FirstOperation");
}

TEST(OperationRegistryTest, SkipsNamesWithoutAClassAndUsesTheJsonClassWhenItAccepts) {
  auto client = offlineClient();
  // registeredHTTPOperationClassNames returns a mutable reference, so a name with no class can be
  // pushed straight in; lookup has to skip it rather than fail.
  client->registeredHTTPOperationClassNames().push_back("Ghost");
  ASSERT_TRUE(client->registerHTTPOperationClass("NetJSONRequestOperation"));
  // The default credential is attached to operations the client makes, checked on the JSON
  // operation below.
  client->setDefaultCredential(platform::URLCredential("u", "p", platform::URLCredentialPersistence::None));
  URLRequest plain = client->requestWithMethod("GET", "items", std::nullopt);
  URLRequest json = client->requestWithMethod("GET", "items.json", std::nullopt);
  // "items" has neither a .json extension nor a JSON Accept header, so the JSON class declines and
  // the plain class is used; "items.json" is accepted by the JSON class.
  auto first = client->HTTPRequestOperationWithRequest(plain, nullptr, nullptr);
  auto second = client->HTTPRequestOperationWithRequest(json, nullptr, nullptr);
  EXPECT_EQ(first->className(), "NetHTTPRequestOperation");
  EXPECT_TRUE(std::dynamic_pointer_cast<NetJSONRequestOperation>(second));
  ASSERT_TRUE(second->credential());
  EXPECT_EQ(second->credential()->user(), "u");
}

class HTTPClientTest : public ::testing::Test {
 protected:
  // Languages are set before the client is created, so the Accept-Language default built from them
  // gives zh-Hans q=1 and en q=0.9, as checked in VerbTest.
  HTTPClientTest() {
    platform::Locale::setPreferredLanguages({"zh-Hans", "en"});
    client = NetHTTPClient::clientWithBaseURL(*Url::URLWithString(server.url("/api")));
  }

  // Declared before client, so the client is destroyed first and the server outlives any request
  // it still holds.
  net_test::LocalServer server;
  std::shared_ptr<NetHTTPClient> client;
};

struct VerbCase {
  const char* method;
  NetBodyParameterEncoding encoding;
  const char* target;  // as the server sees it
  // Expected echoed body and Content-Type; both empty for verbs whose parameters go into the query
  // string.
  const char* body;
  const char* contentType;
};

class VerbTest : public HTTPClientTest, public ::testing::WithParamInterface<VerbCase> {};

TEST_P(VerbTest, ConveniencesSendTheRequestAndReportOnTheMainQueue) {
  const auto& c = GetParam();
  // The handler echoes what it read (the server's request log is taken before bodies arrive).
  server.on(c.method, "/api/items", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes method, body and Content-Type joined by "|", e.g.
    // "POST|n=1&name=a%20b|application/x-www-form-urlencoded; charset=utf-8".
    res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("Content-Type"), "text/plain");
  });
  client->setParameterEncoding(c.encoding);
  // The space in "a b" checks percent-encoding: form and query encoding give "a%20b", JSON keeps
  // "a b".
  Dictionary parameters{{"name", "a b"}, {"n", 1}};
  std::atomic<bool> done{false};
  std::string body;
  bool onMain = false;
  auto success = [&](const std::shared_ptr<NetHTTPRequestOperation>&, const Value& object) {
    body = net_test::text(*object.asData());
    // Recorded inside the block so the test can check the client delivers success on the main
    // thread.
    onMain = platform::Thread::isMainThread();
    done = true;
  };
  auto failure = [&](const std::shared_ptr<NetHTTPRequestOperation>&, const Error& error) {
    body = error.description();
    done = true;
  };
  std::string method = c.method;
  if (method == "GET") client->getPath("items", parameters, success, failure);
  if (method == "POST") client->postPath("items", parameters, success, failure);
  if (method == "PUT") client->putPath("items", parameters, success, failure);
  if (method == "DELETE") client->deletePath("items", parameters, success, failure);
  if (method == "PATCH") client->patchPath("items", parameters, success, failure);
  // The blocks are queued to the main thread, so they only run while runMainUntil pumps it; kWait
  // bounds the wait.
  ASSERT_TRUE(platform::runMainUntil([&] { return done.load(); }, kWait));
  EXPECT_EQ(body, method + "|" + c.body + "|" + c.contentType);
  EXPECT_TRUE(onMain);

  auto received = server.lastRequest();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->method, method);
  EXPECT_EQ(received->target, c.target);
  // The language list set in the fixture yields q=1 for the first entry and q=0.9 for the second.
  EXPECT_EQ(received->header("Accept-Language"), "zh-Hans;q=1, en;q=0.9");
  EXPECT_EQ(received->header("User-Agent"), NetUserAgentHeader());
}

// GET and DELETE always put parameters in the query, even with JSON encoding selected, as the
// DELETE case shows; POST, PUT and PATCH send them in the body with a utf-8 charset in
// Content-Type. Each case is named after its method.
INSTANTIATE_TEST_SUITE_P(
    Verbs, VerbTest,
    ::testing::Values(VerbCase{"GET", NetFormURLParameterEncoding, "/api/items?n=1&name=a%20b", "", ""},
                      VerbCase{"DELETE", NetJSONParameterEncoding, "/api/items?n=1&name=a%20b", "", ""},
                      VerbCase{"POST", NetFormURLParameterEncoding, "/api/items", "n=1&name=a%20b",
                               "application/x-www-form-urlencoded; charset=utf-8"},
                      VerbCase{"PUT", NetJSONParameterEncoding, "/api/items", "{\"name\":\"a b\",\"n\":1}",
                               "application/json; charset=utf-8"},
                      VerbCase{"PATCH", NetJSONParameterEncoding, "/api/items", "{\"name\":\"a b\",\"n\":1}",
                               "application/json; charset=utf-8"}),
    [](const ::testing::TestParamInfo<VerbCase>& info) { return std::string(info.param.method); });

TEST_F(HTTPClientTest, ClientAndOperationMayBeDroppedAfterEnqueueing) {
  server.on("POST", "/api/token",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("granted", "text/plain"); });
  std::atomic<bool> done{false};
  std::string body;
  std::weak_ptr<NetHTTPRequestOperation> watched;
  {
    // The client exists only inside this scope; releasing it right after postPath must not cancel
    // or drop the enqueued request.
    auto local = NetHTTPClient::clientWithBaseURL(*Url::URLWithString(server.url("/api")));
    local->postPath(
        "token", Dictionary{{"grant_type", "password"}},
        [&](const std::shared_ptr<NetHTTPRequestOperation>& operation, const Value& object) {
          // Only a weak reference is kept, so the test holds nothing that would keep the operation
          // alive.
          watched = operation;
          body = net_test::text(*object.asData());
          done = true;
        },
        nullptr);
  }
  ASSERT_TRUE(platform::runMainUntil([&] { return done.load(); }, kWait));
  EXPECT_EQ(body, "granted");
  // Once its blocks have run, nothing keeps the operation.
  EXPECT_TRUE(platform::runMainUntil([&] { return watched.expired(); }, kWait));
}

TEST_F(HTTPClientTest, CancelsQueuedOperationsByMethodAndPath) {
  server.on("GET", "/api/.*",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.on("POST", "/api/.*",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  // Suspending the queue keeps every operation waiting, so cancellation happens before any request
  // is sent.
  client->operationQueue()->setSuspended(true);
  auto make = [&](const std::string& method, const std::string& path) {
    auto operation = client->HTTPRequestOperationWithRequest(client->requestWithMethod(method, path, std::nullopt),
                                                             nullptr, nullptr);
    client->enqueueHTTPRequestOperation(operation);
    return operation;
  };
  auto getItems = make("GET", "items");
  auto postItems = make("POST", "items");
  auto getWithQuery = make("GET", "items?x=1");
  auto getOther = make("GET", "other");
  auto postOther = make("POST", "other");

  // A missing method matches any verb; the path must match exactly, so "items?x=1" is not
  // cancelled by "items".
  client->cancelAllHTTPOperationsWithMethod(std::nullopt, "items");
  client->cancelAllHTTPOperationsWithMethod(std::string("POST"), "other");
  // No PUT to "other" was queued, so this call cancels nothing.
  client->cancelAllHTTPOperationsWithMethod(std::string("PUT"), "other");
  EXPECT_TRUE(getItems->isCancelled());
  EXPECT_TRUE(postItems->isCancelled());
  EXPECT_FALSE(getWithQuery->isCancelled());
  EXPECT_FALSE(getOther->isCancelled());
  EXPECT_TRUE(postOther->isCancelled());

  client->operationQueue()->setSuspended(false);
  for (const auto& operation : {getItems, postItems, getWithQuery, getOther, postOther}) {
    ASSERT_TRUE(net_test::waitFinished(operation));
  }
  // A cancelled operation finishes with kURLErrorCancelled; the uncancelled ones finish without an
  // error.
  EXPECT_EQ(getItems->error()->code, platform::kURLErrorCancelled);
  EXPECT_FALSE(getOther->error());
  // Only getWithQuery and getOther reach the server: cancelled operations never send their
  // request.
  EXPECT_EQ(server.requestCount(), 2u);
}

// Operations added together start at once on the adding thread, their requests already sent;
// cancelled right after, each still ends exactly once: its failure block with the cancellation
// on the main thread, never its success block, also when the answer arrives afterwards.
TEST_F(HTTPClientTest, ABurstCancelledRightAfterItsDirectStartEndsOnceEachWithTheCancellation) {
  // Holds each server handler until released, so every response can only arrive after the burst
  // has been cancelled; arrived counts handlers that have entered.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> arrived{0};
    void release() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
      }
      opened.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // Releases the gate when the test returns, including early on a failed ASSERT, so blocked
  // handlers do not hold up the server's shutdown for the whole kWait.
  struct Releaser {
    std::shared_ptr<Gate> gate;
    ~Releaser() { gate->release(); }
  } releaser{gate};
  server.on("GET", "/api/held", [gate](const httplib::Request&, httplib::Response& res) {
    ++gate->arrived;
    std::unique_lock<std::mutex> lock(gate->mutex);
    // Bounded only so that a broken test ends instead of hanging.
    gate->opened.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return gate->open; });
    res.set_content("{\"late\":true}", "application/json");
  });
  constexpr int kBurst = 4;
  std::atomic<int> successes{0}, failures{0}, cancelled{0}, offMain{0};
  std::vector<std::shared_ptr<NetJSONRequestOperation>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(NetJSONRequestOperation::JSONRequestOperationWithRequest(
        client->requestWithMethod("GET", "held", std::nullopt),
        [&](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const Value&) {
          if (!platform::Thread::isMainThread()) ++offMain;
          ++successes;
        },
        [&](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const platform::Error& error,
            const Value&) {
          if (!platform::Thread::isMainThread()) ++offMain;
          // Counts only cancellation errors; together with failures this shows every failure was
          // the cancellation.
          if (error.code == platform::kURLErrorCancelled) ++cancelled;
          ++failures;
        }));
    client->enqueueHTTPRequestOperation(burst.back());
    // The queue is not suspended, so enqueueHTTPRequestOperation starts each operation immediately
    // on this thread.
    EXPECT_TRUE(burst.back()->isExecuting()) << i;  // started while adding
  }
  // All four handlers must have been entered before cancelling, proving every request was already
  // on the wire.
  ASSERT_TRUE(platform::runMainUntil([&] { return gate->arrived.load() == kBurst; }, kWait));
  client->operationQueue()->cancelAllOperations();
  // All four failure blocks must run before the gate opens, so they cannot depend on a response
  // arriving.
  ASSERT_TRUE(platform::runMainUntil([&] { return failures.load() == kBurst; }, kWait));
  // Opening the gate now lets the late {"late":true} answers arrive; none of them may trigger a
  // success block.
  gate->release();
  for (const auto& operation : burst) ASSERT_TRUE(net_test::waitFinished(operation));
  // A round through the main queue for any late block.
  std::atomic<bool> flushed{false};
  // Any block already queued to the main thread runs before this one, so the counts below also
  // cover late deliveries.
  platform::DispatchQueue::main().async([&] { flushed = true; });
  ASSERT_TRUE(platform::runMainUntil([&] { return flushed.load(); }, kWait));
  EXPECT_EQ(successes.load(), 0);
  EXPECT_EQ(failures.load(), kBurst);
  EXPECT_EQ(cancelled.load(), kBurst);
  EXPECT_EQ(offMain.load(), 0);
}

TEST_F(HTTPClientTest, EmptyBatchCompletesOnceWithoutProgress) {
  int progressCalls = 0;
  int completions = 0;
  bool onMain = false;
  client->enqueueBatchOfHTTPRequestOperations(
      {}, [&](std::size_t, std::size_t) { ++progressCalls; },
      [&](const auto& operations) {
        EXPECT_TRUE(operations.empty());
        onMain = platform::Thread::isMainThread();
        ++completions;
      });
  // runMainUntilIdle then drains whatever is left, so a second completion or a stray progress call
  // would still be counted.
  ASSERT_TRUE(platform::runMainUntil([&] { return completions == 1; }, kWait));
  platform::runMainUntilIdle();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(progressCalls, 0);
  EXPECT_TRUE(onMain);
}

TEST_F(HTTPClientTest, BatchReportsProgressPerOperationAndCompletesOnceAfterAll) {
  server.on("GET", "/api/ok/.*",
            [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.path, "text/plain"); });
  server.on("GET", "/api/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  std::mutex mutex;
  std::vector<std::string> events;
  // Events are appended under a mutex because both the operations' own blocks and the batch blocks
  // write to the same vector.
  auto note = [&](std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  };
  std::vector<std::shared_ptr<NetHTTPRequestOperation>> operations;
  for (const char* path : {"ok/1", "ok/2", "missing"}) {
    operations.push_back(client->HTTPRequestOperationWithRequest(
        client->requestWithMethod("GET", path, std::nullopt),
        [&, path](const auto&, const Value&) { note(std::string("success ") + path); },
        [&, path](const auto&, const Error&) { note(std::string("failure ") + path); }));
  }
  std::vector<std::size_t> totals;
  int completions = 0;
  client->enqueueBatchOfHTTPRequestOperations(
      operations,
      [&](std::size_t finished, std::size_t total) {
        // Progress is called once per finished operation, with the count finished so far and the
        // batch size.
        EXPECT_GE(finished, 1u);
        EXPECT_LE(finished, total);
        totals.push_back(total);
        note("progress");
      },
      [&](const auto& finished) {
        EXPECT_EQ(finished.size(), 3u);
        // Completion runs only after every operation in the batch has finished, the 404 one
        // included.
        for (const auto& operation : finished) EXPECT_TRUE(operation->isFinished());
        ++completions;
        note("completion");
      });
  ASSERT_TRUE(platform::runMainUntil([&] { return completions == 1; }, kWait));
  platform::runMainUntilIdle();
  EXPECT_EQ(completions, 1);
  // Three progress calls, one per operation, each reporting a total of 3.
  EXPECT_EQ(totals, (std::vector<std::size_t>{3, 3, 3}));
  std::lock_guard<std::mutex> lock(mutex);
  // Completion is the last event, after every operation's own success or failure block and every
  // progress call.
  EXPECT_EQ(events.back(), "completion");
  EXPECT_EQ(std::count(events.begin(), events.end(), "progress"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "failure missing"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "success ok/1"), 1);
}

TEST_F(HTTPClientTest, BatchOfRequestsCountsCancelledOperations) {
  server.on("GET", "/api/a",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("a", "text/plain"); });
  // Suspended so that "b" can be cancelled before either request starts; no handler exists for
  // /api/b, and it is never sent.
  client->operationQueue()->setSuspended(true);
  int progressCalls = 0;
  std::vector<std::shared_ptr<NetHTTPRequestOperation>> done;
  client->enqueueBatchOfHTTPRequestOperationsWithRequests(
      {client->requestWithMethod("GET", "a", std::nullopt), client->requestWithMethod("GET", "b", std::nullopt)},
      [&](std::size_t, std::size_t total) {
        EXPECT_EQ(total, 2u);
        ++progressCalls;
      },
      [&](const auto& operations) { done = operations; });
  client->cancelAllHTTPOperationsWithMethod(std::string("GET"), "b");
  client->operationQueue()->setSuspended(false);
  ASSERT_TRUE(platform::runMainUntil([&] { return done.size() == 2; }, kWait));
  // The cancelled operation still counts as finished, so progress runs twice and completion gets
  // both.
  EXPECT_EQ(progressCalls, 2);
  EXPECT_FALSE(done[0]->error());
  // Completion receives operations in request order: index 1 is the cancelled "b".
  EXPECT_EQ(done[1]->error()->code, platform::kURLErrorCancelled);
}

TEST(HTTPClientArchiveTest, DecodedClientHasExactlyTheArchivedState) {
  auto client = offlineClient();
  client->setStringEncoding(platform::StringEncoding::ISOLatin1);
  client->setParameterEncoding(NetPropertyListParameterEncoding);
  // Assigning through the mutable reference bypasses registration checks, so the class-less
  // "Ghost" is archived as well.
  client->registeredHTTPOperationClassNames() = {"NetJSONRequestOperation", "Ghost"};
  // Setting a default header to nullopt removes it; the decoded client must keep it removed.
  client->setDefaultHeader("User-Agent", std::nullopt);
  client->setDefaultHeader("X-Client", "7");
  client->setDefaultCredential(platform::URLCredential("u", "p", platform::URLCredentialPersistence::None));

  platform::Error error;
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(
      std::static_pointer_cast<const platform::Coding>(client), &error);
  ASSERT_TRUE(archive) << error.description();
  auto decoded = std::dynamic_pointer_cast<NetHTTPClient>(
      platform::KeyedUnarchiver::unarchiveCodingObjectWithData(*archive, &error));
  ASSERT_TRUE(decoded) << error.description();
  EXPECT_EQ(decoded->baseURL().absoluteString(), "http://127.0.0.1:9/api/");
  EXPECT_EQ(decoded->stringEncoding(), platform::StringEncoding::ISOLatin1);
  EXPECT_EQ(decoded->parameterEncoding(), NetPropertyListParameterEncoding);
  EXPECT_EQ(decoded->registeredHTTPOperationClassNames(),
            (std::vector<std::string>{"NetJSONRequestOperation", "Ghost"}));
  EXPECT_EQ(decoded->defaultHeaders(), client->defaultHeaders());
  EXPECT_FALSE(decoded->defaultValueForHeader("User-Agent"));
  // The default credential is not archived, so the decoded client has none.
  EXPECT_FALSE(decoded->defaultCredential());
  ASSERT_TRUE(decoded->operationQueue());
  // The decoded client gets its own new operation queue rather than sharing the archived client's.
  EXPECT_NE(decoded->operationQueue(), client->operationQueue());
}

TEST(HTTPClientArchiveTest, CopyIsIndependent) {
  auto client = offlineClient();
  client->setParameterEncoding(NetJSONParameterEncoding);
  client->setDefaultHeader("X-Client", "7");
  client->setDefaultCredential(platform::URLCredential("u", "p", platform::URLCredentialPersistence::None));
  // A copy takes base URL, parameter encoding and headers, but not the credential, and gets a
  // queue of its own.
  auto copy = client->copy();
  EXPECT_EQ(copy->baseURL(), client->baseURL());
  EXPECT_EQ(copy->parameterEncoding(), NetJSONParameterEncoding);
  EXPECT_EQ(copy->defaultHeaders(), client->defaultHeaders());
  EXPECT_FALSE(copy->defaultCredential());
  EXPECT_NE(copy->operationQueue(), client->operationQueue());
  copy->setDefaultHeader("X-Client", "8");
  copy->registeredHTTPOperationClassNames().push_back("NetJSONRequestOperation");
  // Changing the copy's headers and registry list leaves the original's untouched, so neither
  // container is shared.
  EXPECT_EQ(client->defaultValueForHeader("X-Client"), "7");
  EXPECT_TRUE(client->registeredHTTPOperationClassNames().empty());
}

}  // namespace
