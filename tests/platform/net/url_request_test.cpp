/*
 * Unit tests of the request and response value types and URL errors, with no network involved.
 * They check URLRequest defaults, header field rules and the exclusive choice between body data
 * and body stream. They check how HTTPURLResponse reads the type, charset, length, file name and
 * status text, how both types make a round trip through KeyedArchiver, and what a URL error
 * carries.
 */
#include <gtest/gtest.h>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

using namespace platform;

namespace {

// Dereferences the optional from URLWithString, so it must only be given strings that parse.
Url url(const char* s) { return *Url::URLWithString(s); }

TEST(URLRequestTest, DefaultsFollowThePlatform) {
  URLRequest r(url("http://example.test/a"));
  EXPECT_EQ(r.HTTPMethod(), "GET");
  EXPECT_EQ(r.timeoutInterval(), 60);
  EXPECT_EQ(r.cachePolicy(), URLRequestCachePolicy::UseProtocolCachePolicy);
  EXPECT_TRUE(r.HTTPShouldHandleCookies());
  EXPECT_FALSE(r.HTTPShouldUsePipelining());
  EXPECT_FALSE(r.allowsInvalidCertificates());
  EXPECT_FALSE(r.HTTPBody());
  EXPECT_TRUE(r.allHTTPHeaderFields().empty());
}

TEST(URLRequestTest, HeaderFieldsAreCaseInsensitiveOrderedAndAddedWithComma) {
  URLRequest r(url("http://example.test/"));
  // Names match regardless of case: the set on x-token replaces X-Token, and the add on accept
  // appends to Accept after a bare comma.
  r.setValueForHTTPHeaderField("text/html", "Accept");
  r.setValueForHTTPHeaderField("abc", "X-Token");
  r.addValueForHTTPHeaderField("application/json", "accept");
  r.setValueForHTTPHeaderField("def", "x-token");
  r.addValueForHTTPHeaderField("en", "Accept-Language");

  EXPECT_EQ(r.valueForHTTPHeaderField("ACCEPT"), "text/html,application/json");
  EXPECT_EQ(r.valueForHTTPHeaderField("X-TOKEN"), "def");
  // Fields keep insertion order and the name as first written, so X-Token stays second and keeps
  // its original case.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "text/html,application/json"}, {"X-Token", "def"}, {"Accept-Language", "en"}};
  EXPECT_EQ(r.allHTTPHeaderFields().fields(), expected);

  // Setting nullopt removes the field, which leaves two.
  r.setValueForHTTPHeaderField(std::nullopt, "x-TOKEN");
  EXPECT_FALSE(r.valueForHTTPHeaderField("X-Token"));
  EXPECT_EQ(r.allHTTPHeaderFields().size(), 2u);
}

TEST(URLRequestTest, BodyDataAndBodyStreamExcludeEachOther) {
  URLRequest r(url("http://example.test/"));
  r.setHTTPBody(Data{1, 2, 3});
  auto stream = InputStream::inputStreamWithData(Data{4});
  // Setting a stream clears the data body, and setting data later clears the stream.
  r.setHTTPBodyStream(stream);
  EXPECT_FALSE(r.HTTPBody());
  EXPECT_EQ(r.HTTPBodyStream(), stream);
  r.setHTTPBody(Data{5});
  EXPECT_EQ(r.HTTPBodyStream(), nullptr);
  EXPECT_EQ(*r.HTTPBody(), Data{5});
}

TEST(URLRequestTest, ArchivedRequestComesBackEqual) {
  URLRequest r(url("https://example.test/path?q=1"), URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 15);
  r.setHTTPMethod("PUT");
  r.setValueForHTTPHeaderField("application/json", "Content-Type");
  r.setValueForHTTPHeaderField("bytes=10-", "Range");
  r.setHTTPBody(Data{'{', '}'});
  r.setHTTPShouldHandleCookies(false);
  r.setAllowsInvalidCertificates(true);
  // The request is wrapped in URLRequestObject to be archived, and the decoded copy must equal r
  // in every field set above.
  auto archived = KeyedArchiver::archivedDataWithRootObject(std::make_shared<URLRequestObject>(r));
  ASSERT_TRUE(archived);
  auto decoded = std::dynamic_pointer_cast<URLRequestObject>(KeyedUnarchiver::unarchiveCodingObjectWithData(*archived));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->request(), r);
}

TEST(HTTPURLResponseTest, ReadsTypeEncodingAndLengthFromHeaders) {
  struct Case {
    HTTPHeaderFields headers;
    std::optional<std::string> mime;
    std::optional<std::string> encoding;
    long long length;
  };
  // First case: the type is lowercased, while the charset keeps its case and loses its quotes.
  // Second: there is no charset and no length, so the length is -1. Third: Content-Encoding makes
  // the length -1 despite Content-Length 10. Fourth: a non-numeric length gives -1.
  std::vector<Case> cases = {
      {{{"Content-Type", "Text/HTML; Charset=\"ISO-8859-1\""}, {"Content-Length", "42"}},
       "text/html",
       "ISO-8859-1",
       42},
      {{{"content-type", "application/json"}}, "application/json", std::nullopt, -1},
      {{{"Content-Length", "10"}, {"Content-Encoding", "gzip"}}, std::nullopt, std::nullopt, -1},
      {{{"Content-Length", "abc"}}, std::nullopt, std::nullopt, -1},
  };
  for (const auto& c : cases) {
    HTTPURLResponse r(url("http://example.test/x"), 200, "HTTP/1.1", c.headers);
    EXPECT_EQ(r.MIMEType(), c.mime);
    EXPECT_EQ(r.textEncodingName(), c.encoding);
    EXPECT_EQ(r.expectedContentLength(), c.length);
  }
}

TEST(HTTPURLResponseTest, HeaderLookupIgnoresCase) {
  HTTPHeaderFields h;
  // Names that differ only in case merge into one field, joined with the given separator, so
  // allHeaderFields has a single entry.
  h.add("Set-Cookie", "a=1", ", ");
  h.add("set-cookie", "b=2", ", ");
  HTTPURLResponse r(url("http://example.test/"), 404, "HTTP/1.1", h);
  EXPECT_EQ(r.valueForHTTPHeaderField("SET-COOKIE"), "a=1, b=2");
  EXPECT_EQ(r.allHeaderFields().size(), 1u);
  EXPECT_EQ(r.statusCode(), 404);
}

TEST(HTTPURLResponseTest, SuggestedFilenameIsASafeLastComponent) {
  HTTPURLResponse fromDisposition(url("http://example.test/dl"), 200, "HTTP/1.1",
                                  {{"Content-Disposition", "attachment; filename=\"../../etc/passwd\""}});
  // Only the last path component of the disposition's filename is kept.
  EXPECT_EQ(fromDisposition.suggestedFilename(), "passwd");
  HTTPURLResponse fromURL(url("http://example.test/files/report.pdf?x=1"), 200, "HTTP/1.1", {});
  // Without a disposition, the last component of the URL path is used, with the query left out.
  EXPECT_EQ(fromURL.suggestedFilename(), "report.pdf");
  HTTPURLResponse none(url("http://example.test/"), 200, "HTTP/1.1", {});
  // With no last path component, the name falls back to "Unknown".
  EXPECT_EQ(none.suggestedFilename(), "Unknown");
}

TEST(HTTPURLResponseTest, StatusTexts) {
  EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(200), "no error");
  EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(404), "not found");
  EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(500), "internal server error");
  // Codes without their own text get the text of their class: 299 reads "success" and 451 "client
  // error".
  EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(299), "success");
  EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(451), "client error");
}

TEST(HTTPURLResponseTest, ArchivedResponseKeepsStatusAndHeaders) {
  auto r = HTTPURLResponse::create(url("http://example.test/a.json"), 203, "HTTP/1.1",
                                   {{"Content-Type", "application/json; charset=utf-8"}, {"ETag", "\"v1\""}});
  // Archived as a const Coding pointer; dynamic_pointer_cast on the way back gives null if the
  // decoded object is of another type.
  auto archived = KeyedArchiver::archivedDataWithRootObject(std::static_pointer_cast<const Coding>(r));
  ASSERT_TRUE(archived);
  auto decoded = std::dynamic_pointer_cast<HTTPURLResponse>(KeyedUnarchiver::unarchiveCodingObjectWithData(*archived));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->statusCode(), 203);
  EXPECT_EQ(decoded->URL(), r->URL());
  // The MIME type and charset come back as read from the Content-Type header given at creation.
  EXPECT_EQ(decoded->MIMEType(), "application/json");
  EXPECT_EQ(decoded->textEncodingName(), "utf-8");
  EXPECT_EQ(decoded->valueForHTTPHeaderField("etag"), "\"v1\"");
}

TEST(URLErrorTest, CarriesFailingURLAndDescription) {
  Error e = makeURLError(kURLErrorTimedOut, url("http://example.test/slow"));
  EXPECT_EQ(e.domain, "NSURLErrorDomain");
  EXPECT_EQ(e.code, -1001);
  // The failing URL appears under two keys, both holding its absolute string.
  EXPECT_EQ(e.userInfo.get("NSErrorFailingURLKey").stringValue(), "http://example.test/slow");
  EXPECT_EQ(e.userInfo.get("NSErrorFailingURLStringKey").stringValue(), "http://example.test/slow");
  EXPECT_EQ(e.localizedDescription(), "The request timed out.");
}

}  // namespace
