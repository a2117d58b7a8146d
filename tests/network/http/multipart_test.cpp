/*
 * Tests the multipart form builder and the body stream it puts on a request. Requests are built
 * either through the client helper with parameters and a block that appends parts, or straight
 * from a streaming form. The body is then read in chunks of various sizes and compared byte for
 * byte with a hand-built expectation. Further cases check file parts read at stream time, copies
 * of the stream, throttled reads on a manual clock, and how a boundary is chosen when a part
 * contains the delimiter. Finally, uploads go to a local server whose multipart parser splits the
 * body back into parts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "network/http/NetHTTPClient.h"
#include "network/http/NetHTTPConstants.h"
#include "network/http/NetMultipartFormData.h"
#include "platform/crypto/Random.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Url;
using platform::URLRequest;
using platform::Value;

namespace {

// The fixed boundary the form uses unless some part contains "--" followed by it. It is 26
// characters, so one opening line is 30 bytes.
const std::string kBoundary = "Boundary+0xAbCdEfGbOuNdArY";

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// The default base URL only serves to build requests. Tests that actually send pass the server's
// URL instead.
std::shared_ptr<NetHTTPClient> makeClient(const std::string& base = "http://127.0.0.1:9/api") {
  return NetHTTPClient::clientWithBaseURL(*Url::URLWithString(base));
}

// Reads a stream to its end with reads of at most `chunk` bytes (each read is checked not to
// overrun its buffer).
std::string readAll(platform::InputStream& stream, std::size_t chunk = 4096) {
  // The stream must be opened before reading. A read of 0 marks the end, and any negative result
  // fails the check above the break.
  stream.open();
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    long long n = stream.read(buffer.data(), buffer.size());
    EXPECT_GE(n, 0);
    EXPECT_LE(n, static_cast<long long>(chunk));
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
  stream.close();
  return out;
}

// A multipart body lives only in the body stream, not in HTTPBody(). Reading it consumes the
// stream, so each request's body can be read only once.
std::string bodyOf(const URLRequest& request, std::size_t chunk = 4096) {
  EXPECT_TRUE(request.HTTPBodyStream());
  if (!request.HTTPBodyStream()) return "";
  return readAll(*request.HTTPBodyStream(), chunk);
}

// Writing to an existing name overwrites it, which the streaming test uses to change a file after
// a part was appended.
std::string writeFile(const std::string& name, const std::string& contents) {
  std::string path = platform::Sandbox::tmp() + "/" + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// Byte i is (i * 31 + seed) mod 256; with seed 1, for example, the first bytes are 1, 32 and 63.
// Different seeds give different bytes of the same size.
std::string pattern(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

// Sends the request through the client and waits for its end: "" when it succeeded, else why not.
std::string send(NetHTTPClient& client, const URLRequest& request) {
  std::atomic<bool> done{false};
  std::string failure;
  auto operation = client.HTTPRequestOperationWithRequest(
      request, [&](const std::shared_ptr<NetHTTPRequestOperation>&, const Value&) { done = true; },
      [&](const std::shared_ptr<NetHTTPRequestOperation>&, const Error& error) {
        failure = error.description();
        done = true;
      });
  client.enqueueHTTPRequestOperation(operation);
  if (!platform::runMainUntil([&] { return done.load(); }, 20)) return "no answer in 20 s";
  return failure;
}

TEST(MultipartFormData, OneFieldIsExactly109Bytes) {
  auto client = makeClient();
  URLRequest request =
      multipartFormRequestWithMethod(*client, "POST", "upload", Dictionary{{"a", Value("1")}}, nullptr);

  EXPECT_EQ(request.URL()->absoluteString(), "http://127.0.0.1:9/api/upload");
  EXPECT_EQ(request.HTTPMethod(), "POST");
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "multipart/form-data; boundary=" + kBoundary);
  // Content-Length is set up front even though the body is a stream; the sum below shows where the
  // 109 bytes come from.
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), "109");
  EXPECT_TRUE(request.valueForHTTPHeaderField("User-Agent"));  // the client's default headers
  EXPECT_FALSE(request.HTTPBody());

  std::string expected = "--" + kBoundary + "\r\n" +                         // 30
                         "Content-Disposition: form-data; name=\"a\"\r\n" +  // 42
                         "\r\n" +                                            // 2
                         "1" +                                               // 1
                         "\r\n--" + kBoundary + "--\r\n";                    // 34
  ASSERT_EQ(expected.size(), 109u);
  EXPECT_EQ(bodyOf(request), expected);
}

TEST(MultipartFormData, PartsFollowOneAnotherWithOneClosingBoundary) {
  auto client = makeClient();
  // A null element inside an array is included on purpose to show that it produces an empty part.
  Dictionary parameters{{"b", Value(2)}, {"A", Value(platform::Array{Value("x"), Value()})}};
  URLRequest request = multipartFormRequestWithMethod(*client, "PUT", "p", parameters, [](NetMultipartFormData& form) {
    form.appendPartWithFileData(bytes("PNG"), "pic", "p.png", "image/png");
    form.appendPartWithHeaders(Dictionary{{"X-One", Value("1")}, {"X-Two", Value("2")}}, bytes("raw"));
  });

  // Parameters come first, flattened like a query string (A before b, arrays as "A[]"); a
  // null value gives an empty part.
  std::string expected = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"A[]\"\r\n\r\nx" + "\r\n--" +
                         kBoundary + "\r\nContent-Disposition: form-data; name=\"A[]\"\r\n\r\n" + "\r\n--" + kBoundary +
                         "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2" + "\r\n--" + kBoundary +
                         "\r\nContent-Disposition: form-data; name=\"pic\"; filename=\"p.png\"\r\n"
                         "Content-Type: image/png\r\n\r\nPNG" +
                         "\r\n--" + kBoundary + "\r\nX-One: 1\r\nX-Two: 2\r\n\r\nraw" + "\r\n--" + kBoundary + "--\r\n";
  // The announced length must match the bytes of the expected body exactly.
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
  // Small reads cross every phase boundary at different points; the bytes are the same.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE(chunk);
    // Each pass builds a new request, because reading a body stream consumes it.
    URLRequest again = multipartFormRequestWithMethod(*client, "PUT", "p", parameters, [](NetMultipartFormData& form) {
      form.appendPartWithFileData(bytes("PNG"), "pic", "p.png", "image/png");
      form.appendPartWithHeaders(Dictionary{{"X-One", Value("1")}, {"X-Two", Value("2")}}, bytes("raw"));
    });
    EXPECT_EQ(bodyOf(again, chunk), expected);
  }
}

// With no parameters and no parts, the helper returns the same request as requestWithMethod, with
// no multipart headers and no body stream.
TEST(MultipartFormData, NoPartsLeavesTheRequestAlone) {
  auto client = makeClient();
  URLRequest plain = client->requestWithMethod("POST", "upload", std::nullopt);
  URLRequest request = multipartFormRequestWithMethod(*client, "POST", "upload", std::nullopt, nullptr);
  EXPECT_FALSE(request.valueForHTTPHeaderField("Content-Type"));
  EXPECT_FALSE(request.valueForHTTPHeaderField("Content-Length"));
  EXPECT_FALSE(request.HTTPBodyStream());
  EXPECT_EQ(request, plain);
}

TEST(MultipartFormData, QuotesAndLineBreaksInNamesCannotEscapeTheirHeader) {
  NetStreamingMultipartFormData form(URLRequest(Url::URLWithString("http://127.0.0.1:9/")),
                                     platform::StringEncoding::UTF8);
  // The quote, carriage return and line feed in the name are percent-encoded, so the whole text
  // stays inside the quoted name and cannot start a header of its own.
  form.appendPartWithFormData(bytes("v"), "a\"\r\nX-Injected: 1");
  URLRequest request = form.requestByFinalizingMultipartFormData();
  std::string body = bodyOf(request);
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"a%22%0D%0AX-Injected: 1\"\r\n\r\nv"), std::string::npos)
      << body;
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(body.size()));
}

TEST(MultipartFormData, FileParts) {
  std::string path = writeFile("photo.png", "not really a png");
  NetStreamingMultipartFormData form(URLRequest(Url::URLWithString("http://127.0.0.1:9/")),
                                     platform::StringEncoding::UTF8);

  // A file URL that appending must reject, with the failure reason it should report.
  struct BadCase {
    const char* name;
    Url url;
    const char* reason;
  };
  const BadCase bad[] = {
      {"not a file URL", *Url::URLWithString("http://127.0.0.1:9/photo.png"), "Expected URL to be a file URL"},
      {"missing file", Url::fileURLWithPath(platform::Sandbox::tmp() + "/missing.png", false),
       "File URL not reachable."},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(form.appendPartWithFileURL(c.url, "f", &error));
    EXPECT_EQ(error.domain, "NetHTTPErrorDomain");
    EXPECT_EQ(error.code, -1000);
    EXPECT_EQ(error.localizedFailureReason(), c.reason);
    // Passing no error pointer still returns false without filling anything in.
    EXPECT_FALSE(form.appendPartWithFileURL(c.url, "f", nullptr));  // no out-parameter: fine too
  }
  // Failed appends leave the body empty.
  EXPECT_TRUE(form.bodyStream()->isEmpty());

  // The filename comes from the path's last component, and the part's type defaults to
  // application/octet-stream.
  ASSERT_TRUE(form.appendPartWithFileURL(Url::fileURLWithPath(path), "f", nullptr));
  URLRequest request = form.requestByFinalizingMultipartFormData();
  std::string expected = "--" + kBoundary +
                         "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"photo.png\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\nnot really a png\r\n--" +
                         kBoundary + "--\r\n";
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(bodyOf(request), expected);
}

TEST(MultipartFormData, FileContentIsReadWhileStreamingInTheReadersChunks) {
  std::string path = writeFile("big.bin", pattern(300000, 1));
  NetStreamingMultipartFormData form(URLRequest(Url::URLWithString("http://127.0.0.1:9/")),
                                     platform::StringEncoding::UTF8);
  ASSERT_TRUE(form.appendPartWithFileURL(Url::fileURLWithPath(path), "f", nullptr));
  URLRequest request = form.requestByFinalizingMultipartFormData();
  // Appending took only the size: the bytes are those on disk when the body is read.
  std::string later = pattern(300000, 7);
  writeFile("big.bin", later);

  std::string body = bodyOf(request, 1000);  // readAll checks no read exceeds the 1000 bytes
  EXPECT_EQ(std::to_string(body.size()), request.valueForHTTPHeaderField("Content-Length"));
  EXPECT_NE(body.find(later), std::string::npos);
}

TEST(MultipartFormData, CopyStartsAgainUnthrottled) {
  auto client = makeClient();
  URLRequest request = multipartFormRequestWithMethod(
      *client, "POST", "u", Dictionary{{"k", Value("value")}}, [](NetMultipartFormData& form) {
        form.appendPartWithFileData(bytes(pattern(5000, 3)), "d", "d.bin", "application/octet-stream");
        // Packets of 100 bytes with no delay: throttled, but with no waiting.
        form.throttleBandwidthWithPacketSize(100, 0);
      });
  auto stream = std::dynamic_pointer_cast<NetMultipartBodyStream>(request.HTTPBodyStream());
  ASSERT_TRUE(stream);
  // Reading a copy first leaves the original unopened, and gives the whole body to compare
  // against.
  std::string whole = readAll(*stream->copy());
  EXPECT_EQ(std::to_string(whole.size()), request.valueForHTTPHeaderField("Content-Length"));

  stream->open();
  std::vector<std::uint8_t> buffer(50);
  // Reads 50 bytes of the original before copying, to show that the copy does not inherit the
  // original's position or throttle settings.
  ASSERT_EQ(stream->read(buffer.data(), buffer.size()), 50);
  auto copy = std::dynamic_pointer_cast<NetMultipartBodyStream>(stream->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->streamStatus(), platform::StreamStatus::NotOpen);
  // The largest signed 64-bit value together with a zero delay are the unthrottled settings the
  // test name refers to.
  EXPECT_EQ(copy->numberOfBytesInPacket(), 0x7fffffffffffffffULL);
  EXPECT_EQ(copy->delay(), 0);
  EXPECT_EQ(readAll(*copy), whole);

  // The original goes on where it stopped; once closed it yields nothing.
  std::string rest = readAll(*stream);
  // The original's first 50 bytes plus the rest rebuild the whole body.
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()) + rest, whole);
  // readAll closed the stream, and a closed stream yields 0.
  EXPECT_EQ(stream->read(buffer.data(), buffer.size()), 0);
}

TEST(MultipartFormData, ThrottledReadsPauseAfterEachPartReadOnTheClock) {
  // Twenty parts of equal size: a 4096-byte read with 1024-byte packets reads whole parts until
  // at least 1024 bytes came out, pausing 0.2 s (on the manual clock) after each.
  NetStreamingMultipartFormData form(URLRequest(Url::URLWithString("http://127.0.0.1:9/")),
                                     platform::StringEncoding::UTF8);
  // The name uses i % 10 to keep every name two characters long, so all parts after the first have
  // the same length.
  for (int i = 0; i < 20; ++i) form.appendPartWithFormData(bytes(std::string(100, 'x')), "f" + std::to_string(i % 10));
  form.throttleBandwidthWithPacketSize(1024, 0.2);
  URLRequest request = form.requestByFinalizingMultipartFormData();
  auto stream = request.HTTPBodyStream();
  std::size_t first = form.bodyStream()->HTTPBodyParts()[0]->contentLength();
  std::size_t middle = form.bodyStream()->HTTPBodyParts()[1]->contentLength();
  // Rounds up. For example, if first were 170 and middle 172: 1 + (854 + 171) / 172 = 6 parts,
  // giving 170 + 5 * 172 = 1030 bytes, at least 1024.
  std::size_t parts = 1 + (1024 - first + middle - 1) / middle;  // whole parts until >= 1024 bytes

  // The manual test clock: time moves only when advance() is called, so the pauses cost no real
  // time.
  auto& clock = tollivance_test::clock();
  double start = clock.monotonic();
  std::atomic<bool> done{false};
  std::atomic<long long> produced{0};
  std::atomic<double> finishedAt{0};
  // Read off the main thread: the parts' phase moves come to the main run loop.
  std::thread reader([&] {
    stream->open();
    std::vector<std::uint8_t> buffer(4096);
    produced = stream->read(buffer.data(), buffer.size());
    finishedAt = platform::Clock::current()->monotonic();
    done = true;
  });
  bool finished = platform::runMainUntil(
      [&] {
        // Each poll of the main loop moves the clock forward 0.05 s while the reader is still
        // blocked in its throttled read.
        if (!done) clock.advance(0.05);
        return done.load();
      },
      10);
  reader.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(static_cast<std::size_t>(produced.load()), first + (parts - 1) * middle);
  // Expects one 0.2 s pause per part read; the small epsilon absorbs floating-point error from
  // summing the 0.05 s steps.
  EXPECT_GE(finishedAt - start, 0.2 * static_cast<double>(parts) - 1e-9);
}

// A server on 127.0.0.1 whose "/upload" takes the multipart body apart with cpp-httplib's parser.
struct UploadServer {
  UploadServer() {
    server.on("POST", "/upload", [this](const httplib::Request& req, httplib::Response& res) {
      files = req.files;
      contentType = req.get_header_value("Content-Type");
      contentLength = req.get_header_value("Content-Length");
      res.set_content("{}", "application/json");
    });
  }
  tollivance_test::TestServer server;
  httplib::MultipartFormDataMap files;
  std::string contentType, contentLength;
};

TEST(MultipartFormData, FileIsUploadedToAServer) {
  // The server takes the multipart body apart; the byte format itself is checked above.
  UploadServer upload;
  // Structured binding by reference, so these names refer to the members the handler fills.
  auto& [server, files, contentType, contentLength] = upload;
  // A 1 MiB file, so the upload spans many stream reads.
  std::string contents = pattern(1 << 20, 5);
  std::string path = writeFile("upload.bin", contents);

  auto client = makeClient(server.baseURL());
  URLRequest request = multipartFormRequestWithMethod(
      *client, "POST", "/upload", Dictionary{{"title", Value("报告")}}, [&](NetMultipartFormData& form) {
        EXPECT_TRUE(form.appendPartWithFileURL(Url::fileURLWithPath(path), "file", nullptr));
      });

  const std::string failure = send(*client, request);
  ASSERT_TRUE(failure.empty()) << failure;

  EXPECT_EQ(contentType, "multipart/form-data; boundary=" + kBoundary);
  // Built here only to compute the expected Content-Length. The title part carries the UTF-8 bytes
  // of the non-ASCII text.
  std::string expected = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n报告" +
                         "\r\n--" + kBoundary +
                         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n" +
                         contents + "\r\n--" + kBoundary + "--\r\n";
  EXPECT_EQ(contentLength, std::to_string(expected.size()));
  ASSERT_EQ(files.count("title"), 1u);
  EXPECT_EQ(files.find("title")->second.content, "报告");
  ASSERT_EQ(files.count("file"), 1u);
  const auto& file = files.find("file")->second;
  EXPECT_EQ(file.filename, "upload.bin");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  // Compares with == inside EXPECT_TRUE so a failure reports only the received size, not a
  // megabyte dump.
  EXPECT_TRUE(file.content == contents) << "received " << file.content.size() << " bytes";
}

// The boundary from the Content-Type of a multipart request.
std::string boundaryOf(const URLRequest& request) {
  const std::string type = request.valueForHTTPHeaderField("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  return type.rfind(prefix, 0) == 0 ? type.substr(prefix.size()) : "";
}

// Each search restarts one character past the last match, so overlapping occurrences are counted
// too.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Wherever a part holds the delimiter ("--" and the boundary), the body takes a random boundary
// that appears only where it separates the parts; the bare boundary text is harmless.
TEST(MultipartFormData, APartHoldingTheDelimiterGetsABoundaryOfItsOwn) {
  const std::string delimiter = "--" + kBoundary;
  // A file larger than one piece of the search, with the delimiter across two pieces.
  std::string straddling = pattern(200000, 9);
  // The delimiter starts 10 bytes before offset 65536, so it spans that offset.
  straddling.replace(65536 - 10, delimiter.size(), delimiter);
  const std::string straddlingPath = writeFile("straddling.bin", straddling);
  struct Case {
    const char* label;
    std::function<void(NetMultipartFormData&)> parts;
    // Whether this case should make the form pick a new boundary instead of the fixed one.
    bool fresh;
  };
  const Case cases[] = {
      {"form data",
       [&](NetMultipartFormData& f) { f.appendPartWithFormData(bytes("a\r\n" + delimiter + "\r\n"), "t"); }, true},
      {"file data",
       [&](NetMultipartFormData& f) { f.appendPartWithFileData(bytes(delimiter), "f", "f.txt", "text/plain"); }, true},
      {"a file across two pieces",
       [&](NetMultipartFormData& f) {
         EXPECT_TRUE(f.appendPartWithFileURL(Url::fileURLWithPath(straddlingPath), "f", nullptr));
       },
       true},
      {"a header value", [&](NetMultipartFormData& f) { f.appendPartWithFormData(bytes("v"), "n" + delimiter); }, true},
      {"the boundary without its dashes",
       [&](NetMultipartFormData& f) { f.appendPartWithFormData(bytes("-" + kBoundary + "\r\n-"), "t"); }, false},
      {"a file without it",
       [&](NetMultipartFormData& f) {
         EXPECT_TRUE(
             f.appendPartWithFileURL(Url::fileURLWithPath(writeFile("plain.bin", pattern(200000, 9))), "f", nullptr));
       },
       false},
  };
  // A seeded source makes the chosen boundaries repeatable across runs; it is reset at the end of
  // the test.
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(42));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NetStreamingMultipartFormData form(URLRequest(Url::URLWithString("http://127.0.0.1:9/")),
                                       platform::StringEncoding::UTF8);
    // Every case starts with part "a", so there are two parts and the delimiter occurs three
    // times: opening, separating and closing.
    form.appendPartWithFormData(bytes("1"), "a");
    c.parts(form);
    URLRequest request = form.requestByFinalizingMultipartFormData();
    const std::string boundary = boundaryOf(request);
    const std::string body = bodyOf(request);
    EXPECT_EQ(std::to_string(body.size()), request.valueForHTTPHeaderField("Content-Length"));
    // When no new boundary is needed, the body must begin with the fixed boundary exactly as in
    // the earlier tests.
    if (!c.fresh) {
      EXPECT_EQ(boundary, kBoundary);
      EXPECT_EQ(body.rfind("--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                               kBoundary + "\r\n",
                           0),
                0u)
          << "the fixed boundary, byte for byte";
      continue;
    }
    ASSERT_NE(boundary, kBoundary);
    // The chosen boundary is one character longer than the fixed one.
    EXPECT_EQ(boundary.size(), kBoundary.size() + 1) << boundary;
    // The delimiter opens the body, separates the two parts and closes it: nowhere else.
    EXPECT_EQ(occurrences(body, "--" + boundary), 3u);
    EXPECT_EQ(body.rfind("--" + boundary + "\r\n", 0), 0u);
    // The closing line is the boundary plus 8 bytes: "\r\n--" before it and "--\r\n" after it.
    EXPECT_EQ(body.substr(body.size() - boundary.size() - 8), "\r\n--" + boundary + "--\r\n");
    // A copy of the body stream (a redirect's, a retry's) keeps the body's boundary.
    EXPECT_EQ(readAll(*request.HTTPBodyStream()->copy()), body);
  }
  // The choice comes from the platform's random source: the same seed, the same boundary.
  auto choose = [&] {
    NetStreamingMultipartFormData form(URLRequest(Url::URLWithString("http://127.0.0.1:9/")),
                                       platform::StringEncoding::UTF8);
    form.appendPartWithFormData(bytes(delimiter), "t");
    return boundaryOf(form.requestByFinalizingMultipartFormData());
  };
  // Two forms built after setting the same seed must choose the same boundary.
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(7));
  const std::string first = choose();
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(7));
  EXPECT_EQ(choose(), first);
  // Restores the default random source so later tests do not draw from this seeded one.
  platform::setRandomSource(nullptr);
}

// A server's multipart parser takes the body apart into the parts as they were, delimiters and
// all, with no part forged from their content.
TEST(MultipartFormData, PartsHoldingTheDelimiterReachAServerIntact) {
  UploadServer upload;
  auto& [server, files, contentType, contentLength] = upload;
  const std::string delimiter = "--" + kBoundary;
  // Holds a complete fake part named forged and a closing delimiter, to show that they stay inside
  // the value that carries them.
  const std::string forged =
      "x\r\n" + delimiter + "\r\nContent-Disposition: form-data; name=\"forged\"\r\n\r\nyes\r\n" + delimiter + "--\r\n";
  std::string contents = pattern(300000, 11);
  // The file gets the delimiter across offset 65536 and the fake part at offset 200000.
  contents.replace(65536 - 7, delimiter.size(), delimiter);
  contents.replace(200000, forged.size(), forged);
  const std::string path = writeFile("report.bin", contents);

  auto client = makeClient(server.baseURL());
  URLRequest request = multipartFormRequestWithMethod(
      *client, "POST", "/upload", Dictionary{{"note", Value(forged)}}, [&](NetMultipartFormData& form) {
        EXPECT_TRUE(form.appendPartWithFileURL(Url::fileURLWithPath(path), "file", nullptr));
        form.appendPartWithFileData(bytes(delimiter), "raw", "raw.txt", "text/plain");
      });
  const std::string failure = send(*client, request);
  ASSERT_TRUE(failure.empty()) << failure;

  // A part contains the delimiter, so the fixed boundary must not have been used.
  EXPECT_NE(contentType, "multipart/form-data; boundary=" + kBoundary);
  // Exactly three parts reach the server (note, file and raw), and the fake part never appears as
  // a part of its own.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files.count("forged"), 0u);
  ASSERT_EQ(files.count("note"), 1u);
  EXPECT_EQ(files.find("note")->second.content, forged);
  ASSERT_EQ(files.count("raw"), 1u);
  EXPECT_EQ(files.find("raw")->second.content, delimiter);
  ASSERT_EQ(files.count("file"), 1u);
  EXPECT_EQ(files.find("file")->second.filename, "report.bin");
  EXPECT_TRUE(files.find("file")->second.content == contents)
      << "received " << files.find("file")->second.content.size() << " bytes";
}

}  // namespace
