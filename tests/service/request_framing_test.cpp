// Request heads on the wire: their total size, framing two readers could take differently, and
// connections whose heads trickle in while workers are few.
#include <gtest/gtest.h>

#include <future>

#include "tests/service/ServiceTestSupport.h"

namespace service_test {
namespace {

std::size_t answerCount(const std::string& stream) {
  std::size_t count = 0;
  for (std::size_t at = stream.find("HTTP/1.1 "); at != std::string::npos; at = stream.find("HTTP/1.1 ", at + 1))
    ++count;
  return count;
}

std::string headers(std::size_t lines, std::size_t bytesEach) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i)
    text += "X-Fill-" + std::to_string(i) + ": " + std::string(bytesEach, 'a') + "\r\n";
  return text;
}

class RequestFramingTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    u1 = passwordGrant();
  }
  Grant u1;
};

TEST_F(RequestFramingTest, HeadsBeyondTheSizeOrLineBoundGet431) {
  struct Case {
    const char* name;
    std::string extra;
    int status;
  };
  const Case cases[] = {
      {"many short lines", headers(150, 100), 431},
      {"few long lines, each under the line bound", headers(12, 7000), 431},
      {"just within both bounds", headers(60, 900), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(service->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.extra + "Connection: close\r\n\r\n"));
    auto answer = raw.readUntilClosed(5);
    ASSERT_TRUE(answer) << "the connection stayed open";
    EXPECT_EQ(RawConnection::statusOf(*answer), c.status);
  }
  // A head that never ends is refused once past the bound, without waiting for its end.
  RawConnection endless(service->port());
  ASSERT_TRUE(endless.send("GET /api/likes HTTP/1.1\r\n"));
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(endless.send(headers(1, 1000)));
  char buffer[256];
  timeval tv{5, 0};
  ::setsockopt(endless.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = ::recv(endless.fd(), buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(RawConnection::statusOf(std::string(buffer, static_cast<std::size_t>(n))), 431);
  EXPECT_EQ(signedGet(u1, "/api/notes")->status, 200);
}

TEST_F(RequestFramingTest, AmbiguousFramingIsRefusedAndNothingBehindItRuns) {
  // A signed deletion hidden where one reader sees a body and another a second request.
  const std::string target = "/api/notes/1";
  const std::string hidden = "DELETE " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n" +
                             "Authorization: " + macAuthorization(u1, "DELETE", target) + "\r\n\r\n";
  const std::string length = std::to_string(hidden.size());
  const std::string start = "POST /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"two Content-Length headers", start + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n" + hidden},
      {"the same length twice",
       start + "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n\r\n" + hidden},
      {"Content-Length with chunked",
       start + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden},
      {"an unknown transfer coding", start + "Transfer-Encoding: gzip\r\n\r\n" + hidden},
      {"a folded header line", start + "Content-Length: 0\r\nX-Note: a\r\n b\r\n\r\n" + hidden},
      {"a space in a header name", start + "X Note: a\r\nContent-Length: 0\r\n\r\n" + hidden},
      {"a space before the colon", start + "Content-Length : 0\r\n\r\n" + hidden},
      {"a bare line feed", start + "Content-Length: 0\nX-Note: a\r\n\r\n" + hidden},
      {"a length that is no number", start + "Content-Length: +5\r\n\r\n" + hidden},
      {"a chunk size that is no number", start + "Transfer-Encoding: chunked\r\n\r\n+5\r\nabcde\r\n0\r\n\r\n" + hidden},
      {"a chunk longer than its size", start + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcde\r\n0\r\n\r\n" + hidden},
      {"a trailer after the last chunk",
       start + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: a\r\n\r\n" + hidden},
      {"two expectations",
       start + "Expect: 100-continue\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n" + hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(service->port());
    ASSERT_TRUE(raw.send(c.request));
    auto answer = raw.readUntilClosed(5);
    ASSERT_TRUE(answer) << "the connection stayed open";
    EXPECT_EQ(RawConnection::statusOf(*answer), 400);
    EXPECT_EQ(answerCount(*answer), 1u);
  }
  EXPECT_EQ(signedGet(u1, target)->status, 200);  // the note is still there
}

TEST_F(RequestFramingTest, ABodyIsNeverTakenForARequest) {
  // A deletion carried as the body of requests whose handlers do not read one.
  const std::string target = "/api/notes/1";
  const std::string hidden = "DELETE " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n" +
                             "Authorization: " + macAuthorization(u1, "DELETE", target) + "\r\n\r\n";
  const std::string length = std::to_string(hidden.size());
  for (const std::string& head :
       {"GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length,
        "GET /images/none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length,
        std::string("GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked")}) {
    SCOPED_TRACE(head);
    std::string body = hidden;
    if (head.find("chunked") != std::string::npos) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx", hidden.size());
      body = size + ("\r\n" + hidden + "\r\n0\r\n\r\n");
    }
    RawConnection raw(service->port());
    ASSERT_TRUE(
        raw.send(head + "\r\n\r\n" + body + "GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto answers = raw.readUntilClosed(5);
    ASSERT_TRUE(answers);
    EXPECT_EQ(answerCount(*answers), 2u) << *answers;
    EXPECT_EQ(signedGet(u1, target)->status, 200);  // the note is still there
  }
}

TEST_F(RequestFramingTest, PipelinedAndPiecemealRequestsAreStillAnswered) {
  RawConnection raw(service->port());
  const std::string get = "GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(raw.send(get + get + "GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  auto answers = raw.readUntilClosed(5);
  ASSERT_TRUE(answers);
  EXPECT_EQ(answerCount(*answers), 3u);

  // A body sent in pieces after its head.
  const std::string body = Json{{"title", "piecemeal"}}.dump();
  RawConnection pieces(service->port());
  ASSERT_TRUE(pieces.send("POST /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nAuthorization: " +
                          macAuthorization(u1, "POST", "/api/notes") + "\r\nContent-Type: application/json\r\n" +
                          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  for (char c : body) ASSERT_TRUE(pieces.send(std::string(1, c)));
  auto created = pieces.readUntilClosed(5);
  ASSERT_TRUE(created);
  EXPECT_EQ(RawConnection::statusOf(*created), 201) << *created;
}

TEST_F(RequestFramingTest, ChunkedBodiesAndGoAheadsAreTaken) {
  const std::string body = Json{{"title", "framed"}}.dump();
  const std::string head =
      "POST /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nAuthorization: " +
      macAuthorization(u1, "POST", "/api/notes") + "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zX", body.size() - 3);
  const std::string chunks =
      "3;note=first\r\n" + body.substr(0, 3) + "\r\n" + size + "\r\n" + body.substr(3) + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  };
  const Case cases[] = {
      {"chunks", head + "Transfer-Encoding: chunked\r\n\r\n", chunks},
      {"a go-ahead asked for",
       head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body},
      {"chunks after a go-ahead", head + "Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n", chunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(service->port());
    ASSERT_TRUE(raw.send(c.head));
    if (c.head.find("Expect") != std::string::npos) {
      // The go-ahead comes before any of the body is sent.
      const std::string expected = "HTTP/1.1 100 Continue\r\n\r\n";
      std::string interim(expected.size(), '\0');
      timeval tv{5, 0};
      ::setsockopt(raw.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ASSERT_EQ(::recv(raw.fd(), interim.data(), interim.size(), MSG_WAITALL), static_cast<ssize_t>(expected.size()));
      EXPECT_EQ(interim, expected);
    }
    for (char ch : c.body) ASSERT_TRUE(raw.send(std::string(1, ch)));
    auto created = raw.readUntilClosed(5);
    ASSERT_TRUE(created);
    EXPECT_EQ(RawConnection::statusOf(*created), 201) << *created;
    EXPECT_EQ(answerCount(*created), 1u) << *created;
  }
  EXPECT_EQ(json(signedGet(u1, "/api/notes?title=framed")).size(), 3u);
}

TEST_F(RequestFramingTest, TricklingBodiesHoldNoWorker) {
  auto options = defaultOptions();
  options.connections.workerThreads = 2;
  // Nothing slow is cut off while the test runs: a worker held by it would stay held, and the other
  // requests' bound is a hang's.
  options.connections.requestReadDeadline = 600;
  options.connections.idleTimeout = 600;
  startService(options);
  u1 = passwordGrant();
  const std::string post = "POST /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                           std::string("Authorization: ") + macAuthorization(u1, "POST", "/api/notes") + "\r\n";
  const std::string login = "POST /oauth/auth HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string sync = "PUT /api/notes/synchronize HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Bodies begun and never finished, in every framing, many more than the workers.
  const std::string started[] = {
      post + "Content-Length: 1000\r\n\r\n{\"title\":\"",
      login + "Content-Length: 1000\r\n\r\ngrant_type=password&username=",
      sync + "Content-Length: 4000000\r\n\r\n{\"create\":[",
      post + "Transfer-Encoding: chunked\r\n\r\n400\r\n{\"title\":\"",
      login + "Transfer-Encoding: chunked\r\n\r\n",
      post + "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n",
      sync + "Expect: 100-continue\r\nContent-Length: 2000000\r\n\r\n{",
  };
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (const std::string& start : started)
    for (int i = 0; i < 6; ++i) {
      slow.push_back(std::make_unique<RawConnection>(service->port()));
      ASSERT_TRUE(slow.back()->send(start));
    }
  client->set_read_timeout(120, 0);
  for (int i = 0; i < 3; ++i) {
    auto res = postToken(form({{"username", "u2"},
                               {"password", "tollivance-u2"},
                               {"grant_type", "password"},
                               {"audience", origin()},
                               {"token_type", "MAC"}}));
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  auto created = signedSend(u1, "POST", "/api/notes", Json{{"title", "meanwhile"}});
  ASSERT_TRUE(created) << httplib::to_string(created.error());
  EXPECT_EQ(created->status, 201);
}

// The first answer head on a raw connection ("HTTP/1.1 100 Continue" when the service will read
// the body); "" when none comes within `seconds`.
std::string answerHead(RawConnection& raw, double seconds = 5) {
  timeval tv{static_cast<time_t>(seconds), 0};
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(raw.fd(), &c, 1, 0) == 1) head += c;
  return head;
}

TEST_F(RequestFramingTest, LargeBodiesAreChargedBeforeTheyAreReadAndAnonymousOnesShareLess) {
  constexpr std::size_t kMiB = 1024 * 1024;
  auto options = defaultOptions();
  options.connections.maxBodyBytesHeld = 20 * kMiB;
  options.connections.maxAnonymousBodyBytesHeld = 9 * kMiB;
  // Nothing slow is cut off while the test runs: a worker held by it would stay held, and the other
  // requests' bound is a hang's.
  options.connections.requestReadDeadline = 600;
  options.connections.idleTimeout = 600;
  startService(options);
  u1 = passwordGrant();
  // Anyone gets a client's token: the client's secret ships with the app.
  const std::string clientToken = json(postToken(form({{"grant_type", "client_credentials"}})))["access_token"];
  // Bodies of four megabytes, each charged twice (the loop's buffer and the request's copy).
  constexpr std::size_t kLength = 4000000;
  const std::string syncTarget = "/api/notes/synchronize";
  const std::string signedBy = macAuthorization(u1, "PUT", syncTarget);
  // Signed heads put a change set; the others post to a path nobody serves.
  auto head = [&](const std::string& authorization) {
    return (authorization == signedBy ? "PUT " + syncTarget : std::string("POST /nowhere")) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(kLength) +
           "\r\nExpect: 100-continue\r\n\r\n";
  };
  const std::string body = "{\"createOrUpdate\":[" + std::string(kLength - 33, ' ') + "],\"delete\":[]}";
  ASSERT_EQ(body.size(), kLength);

  // Each declared length is charged at once, before a byte of its body is sent: bodies without a
  // user's valid credentials share 9 MB of the 20, so they cannot take what signed ones need.
  struct Declaration {
    const char* name;
    std::string authorization;
    int status;
  };
  const Declaration declarations[] = {
      {"anonymous, within their share", "", 100},
      {"anonymous, past their share", "", 503},
      {"a made-up signature, past the share", "MAC kid=\"nobody\", ts=\"1\", mac=\"bm90aGluZw==\"", 503},
      {"the app's client token, past the share", "Bearer " + clientToken, 503},
      {"signed, within the budget", signedBy, 100},
      {"signed, past the budget", signedBy, 503},
  };
  std::vector<std::unique_ptr<RawConnection>> admitted;
  for (const Declaration& d : declarations) {
    SCOPED_TRACE(d.name);
    auto raw = std::make_unique<RawConnection>(service->port());
    ASSERT_TRUE(raw->send(head(d.authorization)));
    const std::string answer = answerHead(*raw);
    ASSERT_EQ(RawConnection::statusOf(answer), d.status) << answer;
    if (d.status == 503) {
      EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos);
    }
    if (d.status == 100) admitted.push_back(std::move(raw));
  }
  // Small bodies are never refused for what large ones hold.
  client->set_read_timeout(120, 0);
  EXPECT_FALSE(passwordGrant("u2", "tollivance-u2").accessToken().empty());
  auto created = signedSend(u1, "POST", "/api/notes", Json{{"title", "meanwhile"}});
  ASSERT_TRUE(created) << httplib::to_string(created.error());
  EXPECT_EQ(created->status, 201);
  // The admitted bodies are read and answered; their charge goes back before their answers.
  ASSERT_EQ(admitted.size(), 2u);
  const int answered[] = {404, 200};
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    ASSERT_TRUE(admitted[i]->send(body));
    EXPECT_EQ(RawConnection::statusOf(answerHead(*admitted[i], 20)), answered[i]);
  }
  RawConnection again(service->port());
  ASSERT_TRUE(again.send(head("")));
  EXPECT_EQ(RawConnection::statusOf(answerHead(again)), 100) << "the budget was not given back";

  // A chunked body has no length to charge first: it is charged as it arrives (twice, and the
  // buffer it grows) and refused once past the share, long before the body limit (8 MB).
  RawConnection chunked(service->port());
  ASSERT_TRUE(chunked.send("POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string megabyte = "100000\r\n" + std::string(kMiB, 'x') + "\r\n";
  for (int i = 0; i < 7; ++i)
    if (!chunked.send(megabyte)) break;  // refused and closed
  auto refused = chunked.readUntilClosed(10);
  ASSERT_TRUE(refused) << "the connection stayed open";
  EXPECT_EQ(RawConnection::statusOf(*refused), 503);
  EXPECT_EQ(signedGet(u1, "/api/notes")->status, 200);
}

TEST_F(RequestFramingTest, TricklingHeadsHoldNoWorker) {
  auto options = defaultOptions();
  options.connections.workerThreads = 2;
  // Nothing slow is cut off while the test runs: a worker held by it would stay held, and the other
  // requests' bound is a hang's.
  options.connections.requestReadDeadline = 600;
  options.connections.idleTimeout = 600;
  startService(options);
  u1 = passwordGrant();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(service->port()));
    ASSERT_TRUE(slow.back()->send("GET /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  client->set_read_timeout(120, 0);
  for (int i = 0; i < 5; ++i) {
    auto res = signedGet(u1, "/api/notes");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // Kept-alive connections waiting for their next request hold none either.
  httplib::Client keep("127.0.0.1", service->port());
  keep.set_keep_alive(true);
  keep.set_read_timeout(120, 0);
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", service->port()));
    idle.back()->set_keep_alive(true);
    ASSERT_TRUE(idle.back()->Get("/api/likes"));
  }
  for (int i = 0; i < 3; ++i) {
    auto res = keep.Get("/api/likes");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
}

}  // namespace
}  // namespace service_test
