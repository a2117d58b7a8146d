/*
 * Tests how URLConnection receives response bodies and sends request bodies, against the fixture's
 * test server. It covers gzip and deflate decoding, upload progress for a streamed body with and
 * without a declared length, and a 12 MB download that must arrive intact. It also covers four
 * ways a body can stop short, each of which must end in an error. Each case sets up its route,
 * loads through the fixture's load helper, and reads the Recorder's events, body and error.
 */
#include "tests/platform/net/URLConnectionTestSupport.h"

#include <fstream>

#include "platform/foundation/Sandbox.h"

using namespace url_connection_test;

namespace {

TEST_F(URLConnectionTest, ContentEncodedBodiesArriveDecoded) {
  const std::string original(5000, 'x');
  struct Case {
    const char* encoding;
    // Passed to compress: 31 for the gzip case, 15 for the deflate case.
    int windowBits;
  };
  for (Case c : {Case{"gzip", 31}, Case{"deflate", 15}}) {
    // The encoding name is appended to the body, so the two routes return different content.
    std::string compressed = compress(original + c.encoding, c.windowBits);
    server.on("GET", std::string("/") + c.encoding, [compressed, c](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", c.encoding);
      res.set_content(compressed, "application/octet-stream");
    });
    auto r = load(URLRequest(url(server.url(std::string("/") + c.encoding))));
    EXPECT_EQ(text(r->body), original + c.encoding) << c.encoding;
    ASSERT_TRUE(r->http());
    // Once decoded, the body no longer matches the encoded Content-Length, so the response reports
    // -1, unknown.
    EXPECT_EQ(r->http()->expectedContentLength(), -1);
    // The request must advertise gzip in Accept-Encoding.
    EXPECT_NE(server.lastRequest()->header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  }
}

TEST_F(URLConnectionTest, BodyStreamUploadReportsProgress) {
  server.on("POST", "/upload", [](const httplib::Request& req, httplib::Response& res) {
    // Replies with the size and the hash of what arrived, so one comparison checks both length and
    // content.
    res.set_content(std::to_string(req.body.size()) + " " + std::to_string(std::hash<std::string>()(req.body)),
                    "text/plain");
  });
  std::string payload;
  // Comma-separated counting numbers until the payload reaches 300000 bytes.
  for (int i = 0; payload.size() < 300000; ++i) payload += std::to_string(i) + ",";
  std::string path = Sandbox::tmp() + "/upload.bin";
  { std::ofstream(path, std::ios::binary) << payload; }
  struct Case {
    std::shared_ptr<InputStream> stream;
    bool withLength;
  };
  for (Case c : {Case{InputStream::inputStreamWithData(bytes(payload)), false},
                 Case{InputStream::inputStreamWithFileAtPath(path), true}}) {
    URLRequest request(url(server.url("/upload")));
    request.setHTTPMethod("POST");
    request.setHTTPBodyStream(c.stream);
    request.setValueForHTTPHeaderField("application/octet-stream", "Content-Type");
    // Only the file case declares Content-Length; the data stream's length stays unknown.
    if (c.withLength) request.setValueForHTTPHeaderField(std::to_string(payload.size()), "Content-Length");
    auto r = std::make_shared<Recorder>();
    r->trackUpload = true;
    load(request, r);
    ASSERT_TRUE(r->http()) << (r->error ? r->error->description() : "");
    EXPECT_EQ(r->http()->statusCode(), 200);
    EXPECT_EQ(text(r->body), std::to_string(payload.size()) + " " + std::to_string(std::hash<std::string>()(payload)));
    ASSERT_FALSE(r->uploads.empty());
    long long sum = 0;
    for (const auto& u : r->uploads) {
      sum += u.written;
      // Each report's total must be the running sum of the amounts written: writes of 10 and then
      // 20 must report totals 10 and then 30.
      EXPECT_EQ(u.total, sum);
      // The expected total is the declared length, or -1 when none was sent.
      EXPECT_EQ(u.expected, c.withLength ? static_cast<long long>(payload.size()) : -1);
    }
    // The last total must cover at least the whole payload.
    EXPECT_GE(r->uploads.back().total, static_cast<long long>(payload.size()));
  }
}

TEST_F(URLConnectionTest, LargeBodyArrivesWholeAndInOrder) {
  std::string big;
  big.reserve(12 << 20);
  // Lines of counting numbers up to 12 MiB, so any loss or reordering shows up as a different
  // string.
  for (int i = 0; big.size() < (12u << 20); ++i) big += std::to_string(i) + "\n";
  server.on("GET", "/big",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  auto r = load(URLRequest(url(server.url("/big"))));
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(text(r->body) == big);  // not EXPECT_EQ: no 12 MB failure message
}

// A body that stops before its end is a failure, never a finished load: short of its
// Content-Length, a chunked body without its last chunk, a gzip stream that stops early.
TEST_F(URLConnectionTest, TruncatedBodiesFail) {
  const std::string original(20000, 'z');
  std::string gz = compress(original + "tail of the document", 31);
  // Dropping the last 12 bytes leaves a gzip stream that stops before its end.
  std::string cutGzip = gz.substr(0, gz.size() - 12);
  server.on("GET", "/short", [](const httplib::Request&, httplib::Response& res) {
    // Declares 10000 bytes but writes 3000 and then returns false, so the body ends short of its
    // Content-Length.
    res.set_content_provider(10000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(std::string(3000, 'a').data(), 3000);
                               return true;
                             });
  });
  server.on("GET", "/chunked-cut", [](const httplib::Request&, httplib::Response& res) {
    // Writes one 3000-byte chunk and returns false without sink.done(), so the final chunk never
    // arrives.
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write(std::string(3000, 'b').data(), 3000);
      return true;
    });
  });
  server.on("GET", "/gzip-cut", [cutGzip](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(cutGzip, "application/octet-stream");
  });
  server.on("GET", "/gzip-cut-chunked", [cutGzip](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider("application/octet-stream",
                                     [cutGzip](std::size_t offset, httplib::DataSink& sink) {
                                       // Sends the cut gzip as one chunk and then ends the chunked
                                       // body properly, so only decoding can detect the loss.
                                       if (offset == 0) sink.write(cutGzip.data(), cutGzip.size());
                                       sink.done();
                                       return true;
                                     });
  });
  for (const char* path : {"/short", "/chunked-cut", "/gzip-cut", "/gzip-cut-chunked"}) {
    auto r = load(URLRequest(url(server.url(path))));
    ASSERT_TRUE(r->error) << path << " finished as if complete with " << r->body.size() << " bytes";
    // Either code is accepted: a framing loss and a decoding failure may be reported differently.
    EXPECT_TRUE(r->error->code == kURLErrorNetworkConnectionLost || r->error->code == kURLErrorCannotDecodeContentData)
        << path << " " << r->error->code;
    auto events = r->compactEvents();
    // Partial data may arrive, but there must be no finish event at all.
    EXPECT_EQ(std::count(events.begin(), events.end(), "finish"), 0) << path;
  }
}

}  // namespace
