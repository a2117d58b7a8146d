// Connection handling: slow clients, the request read deadline, the worker pool, the listen
// backlog, TCP_NODELAY, and expansions that do not stop other requests.
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

#include <dirent.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "service/HttpServer.h"
#include "tests/service/ServiceTestSupport.h"

namespace service_test {
namespace {

// The backlog of the TCP socket listening on `port`, from the kernel's socket diagnostics;
// nullopt when they cannot be read here.
std::optional<unsigned> listenBacklog(int port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << 10;  // listening
  std::optional<unsigned> found;
  if (::send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[16384];
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(diag->id.idiag_sport) == port) found = diag->idiag_wqueue;  // a listener's backlog
      }
    }
  }
  ::close(fd);
  return found;
}

// The service's end of a connection from `clientPort`: the socket is in this process, found
// among its descriptors by its addresses; -1 when there is none.
int serviceSideSocket(int servicePort, int clientPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (ntohs(local.sin_port) == servicePort && ntohs(peer.sin_port) == clientPort) found = fd;
  }
  ::closedir(dir);
  return found;
}

// TCP_NODELAY of the service's end of a connection from `clientPort`.
std::optional<int> serviceSideNoDelay(int servicePort, int clientPort) {
  const int fd = serviceSideSocket(servicePort, clientPort);
  int on = 0;
  socklen_t length = sizeof on;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) return std::nullopt;
  return on;
}

class ConnectionsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    u1 = passwordGrant();
  }
  Grant u1;
};

TEST_F(ConnectionsTest, SlowClientsDoNotStopOthers) {
  // Trickling requests are not cut off while the test runs: a worker held by one would stay held,
  // and the other requests' bound is a hang's.
  auto options = defaultOptions();
  options.connections.requestReadDeadline = 600;
  options.connections.idleTimeout = 600;
  startService(options);
  // More trickling connections than a small pool has workers, each holding one.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConnection>(service->port()));
    ASSERT_TRUE(slow.back()->send("GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  httplib::Client other("127.0.0.1", service->port());
  other.set_read_timeout(120, 0);
  for (int i = 0; i < 3; ++i) {
    auto res = other.Get("/api/likes");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(ConnectionsTest, AWholeRequestMustArriveBeforeTheDeadline) {
  const std::string request = "GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: abcdefghij\r\n\r\n";
  RawConnection slow(service->port());
  // A first request and its answer: the next request's time starts with that answer.
  ASSERT_TRUE(slow.send(request));
  char buffer[4096];
  ASSERT_GT(::recv(slow.fd(), buffer, sizeof buffer, 0), 0);
  // Then the next one a byte every two seconds, its request line and first header whole: the
  // service gives up ten seconds on and closes the connection.
  ASSERT_TRUE(slow.send("GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  for (std::size_t sent = 0; sent < 6; ++sent) {
    ASSERT_TRUE(slow.send("X"));
    tollivance_test::clock().advance(2);
  }
  auto answer = slow.readUntilClosed(3);
  ASSERT_TRUE(answer) << "the connection stayed open";
  EXPECT_EQ(answer->find("200 OK"), std::string::npos);

  // A request that arrives in time is answered, whatever its pace.
  RawConnection steady(service->port());
  for (char c : request) {
    ASSERT_TRUE(steady.send(std::string(1, c)));
    tollivance_test::clock().advance(0.1);
  }
  ASSERT_TRUE(steady.send("GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  auto answers = steady.readUntilClosed(5);
  ASSERT_TRUE(answers);
  EXPECT_EQ(RawConnection::statusOf(*answers), 200);
}

TEST_F(ConnectionsTest, KeptAliveConnectionsSendAtOnce) {
  RawConnection raw(service->port());
  ASSERT_TRUE(raw.send("GET /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  char buffer[256];
  ASSERT_GT(::recv(raw.fd(), buffer, sizeof buffer, 0), 0);  // accepted and answered
  auto noDelay = serviceSideNoDelay(service->port(), raw.localPort());
  ASSERT_TRUE(noDelay);
  EXPECT_EQ(*noDelay, 1);
}

TEST_F(ConnectionsTest, ASecondServiceCannotTakeAPortInUse) {
  auto options = defaultOptions();
  options.port = service->port();
  service::Service second(options);
  try {
    second.start();
    ADD_FAILURE() << "a second service listens on the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(signedGet(u1, "/api/notes/2")->status, 200);  // all reach the first
  // Once the first has stopped, the port is free again at once.
  service->stop();
  startService(options);
  EXPECT_EQ(passwordGrant().accessToken().empty(), false);
}

TEST(ConnectionsPool, OneClientAtATimeKeepsToAFewWorkers) {
  // Each worker that serves a request keeps its stack and malloc cache from then on: requests one
  // after another, as one user's, must not go round every worker of the pool.
  auto options = defaultOptions();
  options.connections.workerThreads = 16;
  service::Service service(options);
  std::mutex mutex;
  std::set<std::thread::id> served;
  service.http().Post("/which-worker", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    served.insert(std::this_thread::get_id());
    res.set_content("ok", "text/plain");
  });
  service.start();
  httplib::Client client("127.0.0.1", service.port());
  client.set_keep_alive(false);
  for (int i = 0; i < 100; ++i) {
    auto res = client.Post("/which-worker", "", "text/plain");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  service.stop();
  // Handing the requests round would use all 16; a few more than one or two come in only when a
  // busy machine leaves workers that answered unscheduled before they are back.
  EXPECT_LE(served.size(), 12u);
}

TEST(ConnectionsLoop, ALargeBodyDoesNotHoldUpTheLoopsOtherRequests) {
  // One event loop, held in a handler it answers itself while a large body and then a small
  // request arrive whole; once let go it must come to the small request before it has read all
  // of the body, whether the body is taken or refused and dropped.
  struct Case {
    const char* name;
    const char* target;
    int status;  // of the large body's answer
  };
  const Case cases[] = {{"taken", "/large", 200}, {"refused", "/oauth/token", 413}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = defaultOptions();
    options.connections.eventLoops = 1;
    options.recordRequests = false;
    service::Service service(options);
    service.http().set_socket_options([](socket_t sock) {
      int yes = 1, buffer = 4 << 20;  // what the service's sockets may hold unread: the whole body
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    });
    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    service.http().Get("/api/hold", [&](const httplib::Request&, httplib::Response& res) {
      holding.set_value();
      released.wait();
      res.set_content("held", "text/plain");
    });
    std::atomic<int> largePort{0};
    std::promise<int> unreadAtSmall;  // bytes of the body still in the socket when the small one is answered
    service.http().Get("/api/small", [&](const httplib::Request&, httplib::Response& res) {
      const int fd = serviceSideSocket(service.port(), largePort);
      int unread = -1;
      if (fd >= 0) ::ioctl(fd, FIONREAD, &unread);
      unreadAtSmall.set_value(unread);
      res.set_content("small", "text/plain");
    });
    service.http().Post(
        "/large", [](const httplib::Request&, httplib::Response& res) { res.set_content("large", "text/plain"); });
    service.start();

    RawConnection hold(service.port());
    ASSERT_TRUE(hold.send("GET /api/hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    constexpr std::size_t kBody = 1 << 20;
    RawConnection large(service.port());
    largePort = large.localPort();
    int buffer = 4 << 20;
    ::setsockopt(large.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ASSERT_TRUE(large.send(std::string("POST ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\nConnection: close\r\n\r\n" + std::string(kBody, 'b')));
    // Every byte taken by the service's socket (none left to send), before the small request.
    ASSERT_TRUE(tollivance_test::waitWhile([&] {
      int queued = -1;
      return ::ioctl(large.fd(), SIOCOUTQ, &queued) != 0 || queued != 0;
    })) << "the body did not all reach the service's socket";
    RawConnection small(service.port());
    ASSERT_TRUE(small.send("GET /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    // Accepted, so the loop takes both connections in when it is let go.
    ASSERT_TRUE(tollivance_test::waitWhile([&] { return serviceSideSocket(service.port(), small.localPort()) < 0; }));
    release.set_value();

    auto unread = unreadAtSmall.get_future();
    ASSERT_EQ(unread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GT(unread.get(), 0) << "the whole body was read before the small request";
    for (auto [connection, status] : {std::pair{&hold, 200}, std::pair{&small, 200}, std::pair{&large, c.status}}) {
      auto answer = connection->readUntilClosed(10);
      ASSERT_TRUE(answer);
      EXPECT_EQ(RawConnection::statusOf(*answer), status);
    }
    service.stop();
  }
}

TEST_F(ConnectionsTest, TheListenBacklogIsSizedForBursts) {
  auto backlog = listenBacklog(service->port());
  if (!backlog) GTEST_SKIP() << "socket diagnostics are not available here";
  EXPECT_GE(*backlog, 512u);
}

TEST_F(ConnectionsTest, ALargeExpansionDoesNotHoldUpOtherRequests) {
  // One event loop: the expansion and the requests below share it.
  auto options = defaultOptions();
  options.connections.eventLoops = 1;
  startService(options);
  u1 = passwordGrant();
  Json related = Json::array();
  for (int i = 0; i < 1200; ++i) related.push_back(i % 3 == 0 ? 1 : 1000 + i);
  auto created = signedSend(u1, "POST", "/api/notes", Json{{"title", "wide"}, {"related", related}});
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string id = json(created)["id"].dump();

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> batches{0};
  service->setExpansionHook([&] {
    if (batches++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  const std::string target = "/api/notes/" + id + "?$expand=related";
  const std::string authorization = macAuthorization(u1, "GET", target);
  auto expansion = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", service->port());
    return c.Get(target.c_str(), {{"Authorization", authorization}, {"Accept", "application/json"}});
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // While the expansion waits between batches (until released), reads and writes go on.
  client->set_read_timeout(120, 0);
  auto read = signedGet(u1, "/api/notes/2");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  auto write = signedSend(u1, "PUT", "/api/folders/1", Json{{"name", "Inbox 2"}});
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 200);

  release.set_value();
  auto res = expansion.get();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  Json expanded = json(res)["related"];
  ASSERT_EQ(expanded.size(), 1200u);
  EXPECT_EQ(expanded[0]["name"], "Inbox 2");  // read after the change: nothing held across
  EXPECT_TRUE(expanded[1].is_null());
  EXPECT_GE(batches.load(), 2);
}

TEST_F(ConnectionsTest, AClientThatDoesNotReadHoldsUpNoOne) {
  auto options = defaultOptions();
  options.connections.eventLoops = 1;  // every connection shares it
  // The stalled answers are not given up while the test runs: a request they held up would stay
  // held, and the others' bound is a hang's.
  options.connections.writeTimeout = 600;
  startService(options);
  u1 = passwordGrant();
  const std::string title(90000, 'x');
  for (int i = 0; i < 40; ++i) ASSERT_EQ(signedSend(u1, "POST", "/api/notes", Json{{"title", title}})->status, 201);
  const std::string get = "GET /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nAuthorization: " +
                          macAuthorization(u1, "GET", "/api/notes") + "\r\n";
  std::string pipelined;
  for (int i = 0; i < 7; ++i) pipelined += get + "\r\n";
  pipelined += get + "Connection: close\r\n\r\n";
  // Answers of megabytes each, far more than the sockets hold while the client does not read.
  RawConnection stalled(service->port());
  ASSERT_TRUE(stalled.send(pipelined));
  pollfd started{stalled.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&started, 1, 5000), 1);

  client->set_read_timeout(120, 0);
  for (int i = 0; i < 3; ++i) {
    auto res = signedGet(u1, "/api/notes/2");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  auto answers = stalled.readUntilClosed(20);
  ASSERT_TRUE(answers);
  std::size_t whole = 0;
  for (std::size_t at = answers->find("HTTP/1.1 200 "); at != std::string::npos;
       at = answers->find("HTTP/1.1 200 ", at + 1))
    ++whole;
  EXPECT_EQ(whole, 8u);
  EXPECT_GT(answers->size(), 8 * 40 * title.size());
}

}  // namespace
}  // namespace service_test
