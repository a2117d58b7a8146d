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

TEST_F(RequestFramingTest, TricklingHeadsHoldNoWorker) {
  auto options = defaultOptions();
  options.connections.workerThreads = 2;
  startService(options);
  u1 = passwordGrant();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(service->port()));
    ASSERT_TRUE(slow.back()->send("GET /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  client->set_read_timeout(3, 0);
  for (int i = 0; i < 5; ++i) {
    auto res = signedGet(u1, "/api/notes");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // Kept-alive connections waiting for their next request hold none either.
  httplib::Client keep("127.0.0.1", service->port());
  keep.set_keep_alive(true);
  keep.set_read_timeout(3, 0);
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
