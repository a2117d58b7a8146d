/*
 * ServiceTest starts a service from the seed fixture before each test and keeps one httplib client
 * aimed at its port; startService replaces both, dropping the old service before making the new
 * one. A test gets a Grant from passwordGrant, which posts a form-encoded password grant with the
 * client's Basic credentials, then hands it to signedGet or signedSend, which sign the very target
 * string the client sends through macAuthorization. RawConnection stands apart from the fixture
 * and writes bytes over TCP directly.
 */
#pragma once
// Shared by the service tests: a running service on 127.0.0.1, a plain HTTP client, token
// grants and a MAC signer written independently of the service's verifier.

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Hmac.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Strings.h"
#include "service/JsonBody.h"
#include "service/Service.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/TestSupport.h"

namespace service_test {

using service::Json;

inline std::string seedPath() { return tollivance_test::sourceDir() + "/service/fixtures/seed.json"; }

// The seed's options; with a folder name, kept in a data file in that folder of the test's sandbox.
inline service::ServiceOptions defaultOptions(const std::string& dataFolder = "") {
  service::ServiceOptions options;
  options.seedFile = seedPath();
  // With an empty folder name the data directory keeps whatever default ServiceOptions gives it.
  if (!dataFolder.empty()) options.dataDirectory = platform::Sandbox::root() + "/" + dataFolder;
  return options;
}

// Reads fields of the token endpoint's JSON answer; a field that is missing reads as an empty
// string.
struct Grant {
  Json body;
  std::string accessToken() const { return body.value("access_token", ""); }
  std::string refreshToken() const { return body.value("refresh_token", ""); }
  std::string kid() const { return body.value("kid", ""); }
  std::string macKey() const { return body.value("mac_key", ""); }
  std::string macAlgorithm() const { return body.value("mac_algorithm", ""); }
};

// Joins the pairs in the order given with '&', each key and value passed through percentEscape
// keeping alphanumerics, so {{"a","1"},{"b","2"}} gives "a=1&b=2".
inline std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string text;
  for (const auto& [k, v] : fields) {
    if (!text.empty()) text += "&";
    text += platform::percentEscape(k, platform::CharacterSet::alphanumerics()) + "=" +
            platform::percentEscape(v, platform::CharacterSet::alphanumerics());
  }
  return text;
}

// The "Authorization" value of a MAC-signed request: the text signed is the method, the
// decoded path without a trailing slash, the raw query, the protocol, the timestamp in
// milliseconds and the header-name list, each line ended by a line feed.
inline std::string macAuthorization(const Grant& grant, const std::string& method, const std::string& target,
                                    bool withAccessToken = true, const std::string& h = "Accept",
                                    std::optional<double> at = std::nullopt) {
  // Seconds become rounded milliseconds: 12.3456 gives "12346"; passing `at` lets a test sign at a
  // chosen time.
  double now = at ? *at : platform::Clock::current()->now().timeIntervalSince1970;
  std::string ts = std::to_string(std::llround(now * 1000.0));
  std::size_t q = target.find('?');
  std::string path = *platform::percentUnescape(target.substr(0, q));
  // Only a trailing slash after something else goes, so "/" stays "/" while "/api/notes/?x=1"
  // signs "GET /api/notes?x=1 HTTP/1.1".
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string text = method + " " + path + (q == std::string::npos ? "" : "?" + target.substr(q + 1)) + " HTTP/1.1\n" +
                     ts + "\n" + h + "\n";
  // Every algorithm name other than "hmac-sha-256" is signed with SHA-1.
  platform::Data mac = grant.macAlgorithm() == "hmac-sha-256" ? platform::hmacSha256(grant.macKey(), text)
                                                              : platform::hmacSha1(grant.macKey(), text);
  std::string value = "MAC ";
  // Without the access token the header names only the kid.
  if (withAccessToken) value += "access_token=\"" + grant.accessToken() + "\",";
  value += "kid=\"" + grant.kid() + "\",ts=" + ts + ",h=\"" + h + "\",mac=\"" + platform::base64Encode(mac) + "\"";
  return value;
}

// A plain TCP connection to the service, for requests no HTTP client would send.
class RawConnection {
 public:
  // A failed connect does not throw; callers check connected() before sending.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  int localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; true only when
  // one call sent every byte.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the service closes the connection; nullopt when it stays open `seconds` longer.
  std::optional<std::string> readUntilClosed(double seconds = 5) {
    // The timeout is split into whole seconds and microseconds: 2.5 gives 2 s and 500000 µs, after
    // which recv fails rather than blocking.
    timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A reset counts as closed, and whatever arrived before it is returned.
      if (n == 0 || errno == ECONNRESET) return out;
      return std::nullopt;  // timed out: still open
    }
  }
  // The status code of an HTTP answer read until the service closed the connection (0 when none).
  static int statusOf(const std::string& answer) {
    // Needs the "HTTP/1.1 " prefix and three digits after it: "HTTP/1.1 404 Not Found" gives 404.
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { startService(defaultOptions()); }
  // The service pointer may be empty if SetUp failed before startService finished.
  void TearDown() override {
    if (service) service->stop();
  }

  void startService(service::ServiceOptions options) {
    // Gone before the next one is made: one service per data folder.
    service.reset();
    service = std::make_unique<service::Service>(std::move(options));
    service->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
    // Unencoded targets reach the wire as written, so the path and query the service checks match
    // the text macAuthorization signed; without keep-alive each request opens its own connection.
    client->set_url_encode(false);
    client->set_keep_alive(false);
  }

  // Used as the grant's audience, so it must carry the port the service actually bound.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(service->port()); }

  httplib::Headers basic(const std::string& id, const std::string& secret) const {
    return {{"Authorization", "Basic " + platform::base64Encode(id + ":" + secret)}};
  }
  httplib::Headers clientAuth() const { return basic(service->clientId(), service->clientSecret()); }

  httplib::Result postToken(const std::string& body, const std::string& path = "/oauth/auth",
                            std::optional<httplib::Headers> headers = std::nullopt) {
    return client->Post(path.c_str(), headers ? *headers : clientAuth(), body, "application/x-www-form-urlencoded");
  }

  // Failures are recorded through EXPECT and the test goes on with an empty Grant, so later
  // assertions report the cause.
  Grant passwordGrant(const std::string& user = "u1", const std::string& password = "tollivance-u1",
                      const std::string& tokenType = "MAC") {
    auto res = postToken(form({{"username", user},
                               {"password", password},
                               {"grant_type", "password"},
                               {"audience", origin()},
                               {"token_type", tokenType}}));
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value instead of
    // throwing.
    return Grant{Json::parse(res->body, nullptr, false)};
  }

  httplib::Result signedGet(const Grant& grant, const std::string& target, bool withAccessToken = true) {
    // The only header sent besides Authorization is Accept, matching the header list
    // macAuthorization signs by default.
    return client->Get(target.c_str(), {{"Accept", "application/json"},
                                        {"Authorization", macAuthorization(grant, "GET", target, withAccessToken)}});
  }

  httplib::Result signedSend(const Grant& grant, const std::string& method, const std::string& target,
                             const Json& body = nullptr, httplib::Headers extra = {}) {
    // Headers are added to the multimap even when `extra` already holds these names.
    extra.emplace("Accept", "application/json");
    extra.emplace("Authorization", macAuthorization(grant, method, target));
    // A null body sends nothing; GET and DELETE drop the text, and any method other than GET, POST
    // or PUT goes out as DELETE.
    std::string text = body.is_null() ? "" : body.dump();
    if (method == "GET") return client->Get(target.c_str(), extra);
    if (method == "POST") return client->Post(target.c_str(), extra, text, "application/json");
    if (method == "PUT") return client->Put(target.c_str(), extra, text, "application/json");
    return client->Delete(target.c_str(), extra);
  }

  // The result must hold a response, as the body is read without checking.
  static Json json(const httplib::Result& res) { return Json::parse(res->body, nullptr, false); }

  std::unique_ptr<service::Service> service;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace service_test
