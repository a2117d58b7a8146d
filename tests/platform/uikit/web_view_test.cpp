/*
 * Tests the web view, which here turns loaded content into paragraphs of text or a single picture
 * instead of running pages. A Recorder set as delegate logs each callback and can refuse loads.
 * runMainUntil runs the main loop until the recorder's last call is finish or fail. The tests
 * cover the HTML-to-paragraph conversion, loads from a local test server, content types checked
 * against the actual bytes, refused and failing loads, and HTML strings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dispatch/RunMain.h"
#include "platform/net/URLError.h"
#include "platform/uikit/UIWebView.h"
#include "tests/support/TestSupport.h"
#include "tests/support/PortHolder.h"
#include "tests/support/server/TestServer.h"

using namespace platform;

namespace {

struct Recorder : UIWebViewDelegate {
  std::vector<std::string> calls;
  bool allow = true;
  long long errorCode = 0;
  // Logs the request's URL, or "-" when it has none, and answers with allow.
  bool webViewShouldStartLoadWithRequest(UIWebView&, const URLRequest& r, UIWebViewNavigationType) override {
    calls.push_back("should:" + (r.URL() ? r.URL()->absoluteString() : std::string("-")));
    return allow;
  }
  void webViewDidStartLoad(UIWebView&) override { calls.push_back("start"); }
  void webViewDidFinishLoad(UIWebView&) override { calls.push_back("finish"); }
  // Keeps the error code so a test can check that a failure carried one.
  void webViewDidFailLoadWithError(UIWebView&, const Error& e) override {
    errorCode = e.code;
    calls.push_back("fail");
  }
  // A load counts as over only once the last call is finish or fail; start alone is not enough.
  bool done() const { return !calls.empty() && (calls.back() == "finish" || calls.back() == "fail"); }
};

TEST(UIWebView, HTMLBecomesParagraphsWithoutScriptsOrStyles) {
  struct Case {
    std::string html;
    std::vector<std::string> paragraphs;
    std::string title;
  };
  // Whitespace collapses to single spaces, entities are decoded, script and style vanish, and the
  // title is trimmed. Headings, paragraphs, list items, br and table rows each start a new
  // paragraph. Inline tags join their text, and cells in one row are joined with a space.
  const std::vector<Case> cases = {
      {"<html><head><title> Pay  day </title><style>p{}</style><script>alert(1)</script></head>"
       "<body><h1>Notice</h1><p>First   line\n of text.</p><p>Second &amp; last &lt;3</p></body></html>",
       {"Notice", "First line of text.", "Second & last <3"},
       "Pay day"},
      {"<ul><li>one</li><li>two<br>three</li></ul>", {"one", "two", "three"}, ""},
      {"<p>中文段落，<b>加粗</b>文字。</p><div>English <i>and</i> 中文</div>",
       {"中文段落，加粗文字。", "English and 中文"},
       ""},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", {"a b", "c"}, ""},
      {"plain words, no tags", {"plain words, no tags"}, ""},
      {"<p>unclosed <b>bold <div>inner", {"unclosed bold", "inner"}, ""},
      {"", {}, ""},
      {"<script>document.write('x')</script><noscript>Enable nothing</noscript>", {"Enable nothing"}, ""},
  };
  for (const auto& c : cases) {
    std::string title;
    // title is filled in by paragraphsOfHTML; cases with no title element expect it empty.
    EXPECT_EQ(UIWebView::paragraphsOfHTML(c.html, &title), c.paragraphs) << c.html;
    EXPECT_EQ(title, c.title) << c.html;
  }
}

TEST(UIWebView, LoadsARequestFromTheServerAndTellsTheDelegate) {
  tollivance_test::TestServer server;
  server.on("GET", "/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><p>Hello from the server</p><p>你好</p></body></html>", "text/html; charset=utf-8");
  });
  server.on("GET", "/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("line one\n\n<p>not a tag</p>\n", "text/plain");
  });
  auto web = UIWebView::create(CGRectMake(0, 0, 320, 480));
  auto recorder = std::make_shared<Recorder>();
  web->setDelegate(recorder);

  std::string url = server.url("/page");
  web->loadRequest(URLRequest(Url::URLWithString(url)));
  // Loading is already true when loadRequest returns, before any answer arrives.
  EXPECT_TRUE(web->isLoading());
  ASSERT_TRUE(runMainUntil([&] { return recorder->done(); }, 10.0));
  // The delegate sees the decision first, then start, then finish.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"should:" + url, "start", "finish"}));
  EXPECT_FALSE(web->isLoading());
  EXPECT_EQ(web->paragraphs(), (std::vector<std::string>{"Hello from the server", "你好"}));
  web->layoutIfNeeded();
  EXPECT_GT(web->scrollView()->contentSize().height, 0);
  // After layout, the content has height and can be snapshotted.
  EXPECT_NE(web->snapshotImage(1), nullptr);

  recorder->calls.clear();
  web->loadRequest(URLRequest(Url::URLWithString(server.url("/text"))));
  ASSERT_TRUE(runMainUntil([&] { return recorder->done(); }, 10.0));
  EXPECT_EQ(recorder->calls.back(), "finish");
  // Plain text splits at line breaks, drops the blank line, and keeps markup as literal text.
  EXPECT_EQ(web->paragraphs(), (std::vector<std::string>{"line one", "<p>not a tag</p>"}));
}

std::string fixture(const std::string& name) {
  // Reads a test file as raw bytes. A missing file yields an empty string, which the caller
  // asserts against.
  std::ifstream in(tollivance_test::sourceDir() + "/tests/platform/graphics/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UIWebView, AnAnswerShowsAsItsTypeAndNeverAsRawBytes) {
  struct Case {
    std::string name, body, type;
    CGSize picture;  // zero: no picture
    std::vector<std::string> paragraphs;
    std::string last;  // the delegate's last call
  };
  const std::string png = fixture("rgba.png"), jpeg = fixture("baseline.jpg"), gif = fixture("still.gif"),
                    webp = fixture("lossy.webp");
  ASSERT_FALSE(png.empty() || jpeg.empty() || gif.empty() || webp.empty());
  // Each picture is fitted to 320 points wide; height 0 means the expected height comes from the
  // image's own aspect ratio, within half a point. Bytes that are not text, a picture sent as
  // octet-stream, or a picture that does not decode end in fail, with no picture and one paragraph
  // naming the declared type.
  const std::vector<Case> cases = {
      // 4 x 3 fitted to 320 points wide: 240 high.
      {"png", png, "image/png", CGSizeMake(320, 240), {}, "finish"},
      {"jpeg", jpeg, "image/jpeg", CGSizeMake(320, 640), {}, "finish"},
      {"gif", gif, "image/gif", CGSizeMake(320, 640), {}, "finish"},
      {"webp", webp, "image/webp; q=1", CGSizeMake(320, 0), {}, "finish"},
      // No type named, or plain text named for bytes that are no text: the bytes tell a picture.
      {"untyped", png, "", CGSizeMake(320, 240), {}, "finish"},
      {"picture-as-text", gif, "text/plain", CGSizeMake(320, 640), {}, "finish"},
      {"bytes-as-text",
       "%PDF-1.4\n\x01\x02"
       "binary",
       "text/plain; charset=utf-8",
       CGSizeZero,
       {"无法显示此类文件（text/plain）。"},
       "fail"},
      {"text", "第一行\n second line", "text/plain; charset=utf-8", CGSizeZero, {"第一行", "second line"}, "finish"},
      {"html", "<p>样本</p>", "text/html; charset=utf-8", CGSizeZero, {"样本"}, "finish"},
      {"pdf",
       "%PDF-1.4\n\x01\x02"
       "binary",
       "application/pdf",
       CGSizeZero,
       {"无法显示此类文件（application/pdf）。"},
       "fail"},
      {"octets",
       png,
       "application/octet-stream",
       CGSizeZero,
       {"无法显示此类文件（application/octet-stream）。"},
       "fail"},
      {"broken-picture",
       "\x89PNG\r\n\x1a\nnot really",
       "image/png",
       CGSizeZero,
       {"无法显示这张图片（image/png）。"},
       "fail"},
  };
  tollivance_test::TestServer server;
  for (const auto& c : cases) {
    // Each handler captures its case by value, so the body and type stay valid after the loop
    // ends.
    server.on("GET", "/" + c.name, [c](const httplib::Request&, httplib::Response& res) {
      res.body = c.body;
      // An empty type sends no Content-Type header at all, which leaves the bytes alone to decide.
      if (!c.type.empty()) res.set_header("Content-Type", c.type);
    });
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto web = UIWebView::create(CGRectMake(0, 0, 320, 480));
    auto recorder = std::make_shared<Recorder>();
    web->setDelegate(recorder);
    web->loadRequest(URLRequest(Url::URLWithString(server.url("/" + c.name))));
    ASSERT_TRUE(runMainUntil([&] { return recorder->done(); }, 10.0));
    EXPECT_EQ(recorder->calls.back(), c.last);
    web->layoutIfNeeded();
    EXPECT_EQ(web->paragraphs(), c.paragraphs);
    // A nonzero width marks a case that must end with a picture.
    if (c.picture.width > 0) {
      ASSERT_TRUE(web->image());
      const CGSize content = web->scrollView()->contentSize();
      EXPECT_EQ(content.width, 320);
      if (c.picture.height > 0) EXPECT_EQ(content.height, c.picture.height);
      else EXPECT_NEAR(content.height, 320 * web->image()->size().height / web->image()->size().width, 0.5);
    } else {
      EXPECT_FALSE(web->image());
    }
  }
}

TEST(UIWebView, RefusedAndFailedLoads) {
  tollivance_test::TestServer server;
  auto web = UIWebView::create(CGRectMake(0, 0, 320, 480));
  auto recorder = std::make_shared<Recorder>();
  web->setDelegate(recorder);

  recorder->allow = false;
  // The delegate refuses, so nothing is sent and no start follows.
  web->loadRequest(URLRequest(Url::URLWithString(server.url("/never"))));
  EXPECT_FALSE(web->isLoading());
  runMainUntilIdle();
  // Only the should call was logged, and the server saw no request.
  EXPECT_EQ(recorder->calls.size(), 1u);
  EXPECT_EQ(server.requestCount(), 0u);

  // Nothing listens on a port the test holds.
  const tollivance_test::PortHolder closed;
  const int port = closed.port();
  recorder->allow = true;
  recorder->calls.clear();
  web->loadRequest(URLRequest(Url::URLWithString("http://127.0.0.1:" + std::to_string(port) + "/x")));
  ASSERT_TRUE(runMainUntil([&] { return recorder->done(); }, 10.0));
  EXPECT_EQ(recorder->calls.back(), "fail");
  // The failure carries a nonzero error code.
  EXPECT_NE(recorder->errorCode, 0);

  // An HTML string: start and finish at once.
  recorder->calls.clear();
  // With no base URL given, the request the delegate sees is about:blank, and start and finish
  // both arrive before the call returns.
  web->loadHTMLString("<p>Local</p>", std::nullopt);
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"should:about:blank", "start", "finish"}));
  EXPECT_EQ(web->paragraphs(), std::vector<std::string>{"Local"});
  // Script evaluation yields an empty string.
  EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("1+1"), "");
}

}  // namespace
