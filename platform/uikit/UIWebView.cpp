/*
 * Shows a loaded document as plain paragraphs of text or as one picture, with no HTML rendering.
 * loadRequest starts a URL connection whose Loader buffers the body up to a size cap. finished()
 * then classifies the body by MIME type and by sniffing its bytes, and shows a picture, the
 * paragraphs of text, or a message naming the type. show and showImage replace the content and ask
 * for layout. layoutSubviews installs the scroll view and page view on its first run and sizes the
 * content. The delegate is told when a load starts, finishes or fails.
 */
#include "platform/uikit/UIWebView.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/graphics/UIGraphics.h"
#include "platform/net/URLConnection.h"
#include "platform/text/StringDrawing.h"

namespace platform {

namespace {

// Points: the page margin, the gap between paragraphs, and the font size.
constexpr CGFloat kMargin = 8;
constexpr CGFloat kSpacing = 8;
constexpr CGFloat kFontSize = 16;
// A load whose answer cannot be shown (WebKit's "frame load interrupted").
constexpr char kWebKitErrorDomain[] = "WebKitErrorDomain";
constexpr long long kWebKitErrorFrameLoadInterrupted = 102;
// Documents larger than this are refused rather than held in memory.
constexpr std::size_t kMaxDocumentBytes = 16u << 20;

// Elements whose text forms its own paragraph. br is included, so a line break splits paragraphs.
const std::set<std::string> kBlocks = {"p",       "div",     "h1",     "h2",     "h3",         "h4",        "h5",
                                       "h6",      "li",      "tr",     "br",     "ul",         "ol",        "pre",
                                       "section", "article", "header", "footer", "blockquote", "table",     "dd",
                                       "dt",      "hr",      "body",   "nav",    "figure",     "figcaption"};
// The whole subtree, text included, is skipped.
const std::set<std::string> kHidden = {"script", "style", "iframe", "object", "embed", "template", "svg", "canvas"};

// Builds one paragraph at a time in current; flush moves a finished one into paragraphs.
struct Collector {
  std::vector<std::string> paragraphs;
  std::string current;
  std::string title;

  // Collapses every run of ASCII white space into one space and never starts with one. For
  // example, "  a \n b" becomes "a b ", which flush trims to "a b". Multi-byte UTF-8 bytes pass
  // through unchanged.
  void append(const char* text) {
    for (const char* p = text; *p; ++p) {
      char c = *p;
      bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
      if (space) {
        if (!current.empty() && current.back() != ' ') current.push_back(' ');
      } else {
        current.push_back(c);
      }
    }
  }
  // Trailing spaces are trimmed and an empty paragraph is dropped. clear() leaves current empty
  // after the move.
  void flush() {
    while (!current.empty() && current.back() == ' ') current.pop_back();
    if (!current.empty()) paragraphs.push_back(std::move(current));
    current.clear();
  }

  void walk(xmlNode* node, int depth) {
    // Siblings are walked in a loop and children by recursion. The depth limit of 512 drops text
    // that is nested deeper.
    for (xmlNode* n = node; n; n = n->next) {
      if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
        if (n->content) append(reinterpret_cast<const char*>(n->content));
        continue;
      }
      if (n->type != XML_ELEMENT_NODE || !n->name) continue;
      std::string name = reinterpret_cast<const char*>(n->name);
      // Only the first title that yields text is used. Its whole content is collapsed into one
      // line by a separate Collector.
      if (name == "title" && title.empty()) {
        xmlChar* t = xmlNodeGetContent(n);
        if (t) {
          Collector c;
          c.append(reinterpret_cast<const char*>(t));
          c.flush();
          if (!c.paragraphs.empty()) title = c.paragraphs.front();
          xmlFree(t);
        }
        continue;
      }
      if (kHidden.count(name)) continue;
      // Table cells of a row stay on one line.
      if ((name == "td" || name == "th") && !current.empty() && current.back() != ' ') current.push_back(' ');
      bool block = kBlocks.count(name) != 0;
      // Flushing before and after gives the block its own paragraph. For example, "a<p>b</p>c"
      // yields "a", "b" and "c".
      if (block) flush();
      if (depth < 512) walk(n->children, depth + 1);
      if (block) flush();
    }
  }
};

// Draws the paragraphs one under the other.
class PageView : public UIView {
 public:
  std::vector<std::string> paragraphs;
  std::vector<CGRect> rects;
  std::shared_ptr<UIFont> font = UIFont::systemFontOfSize(kFontSize);

  // Lays the paragraphs out for a width; answers the height of the page.
  CGFloat layoutForWidth(CGFloat width) {
    rects.clear();
    // The text width never falls below 1, even in a view narrower than both margins.
    CGFloat textWidth = std::max<CGFloat>(1, width - 2 * kMargin);
    CGFloat y = kMargin;
    for (auto& p : paragraphs) {
      CGSize s = sizeWithFont(p, *font, CGSizeMake(textWidth, 0), NSLineBreakMode::WordWrapping);
      rects.push_back(CGRectMake(kMargin, y, textWidth, s.height));
      y += s.height + kSpacing;
    }
    // Two paragraphs 20 high give y = 8+20+8+20+8 = 64, and 64 − 8 + 8 = 64: margin, text, gap,
    // text, margin. No paragraphs gives 0.
    return paragraphs.empty() ? 0 : y - kSpacing + kMargin;
  }

  void drawRect(const CGRect& dirty) override {
    auto ctx = UIGraphicsGetCurrentContext();
    if (!ctx) return;
    // Both sizes are checked because the paragraphs can be replaced before the next layout
    // rebuilds the rects.
    for (std::size_t i = 0; i < paragraphs.size() && i < rects.size(); ++i) {
      if (!CGRectIntersectsRect(rects[i], dirty)) continue;
      drawInRect(*ctx, paragraphs[i], rects[i], *font);
    }
  }
};

// The type and subtype of a Content-Type value, lower case, without parameters.
std::string bareMIMEType(const std::string& value) {
  // For example, "Text/HTML; charset=UTF-8" gives "text/html": spaces and tabs are dropped, and
  // reading stops at the first ';'.
  std::string out;
  for (char c : value) {
    if (c == ';') break;
    if (c == ' ' || c == '\t') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A string shorter than the prefix compares unequal, so it is not a match.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The picture formats the platform decodes, by their first bytes.
bool looksLikePicture(const std::string& body) {
  return startsWith(body, "\x89PNG\r\n\x1a\n") || startsWith(body, "\xff\xd8\xff") || startsWith(body, "GIF87a") ||
         startsWith(body, "GIF89a") ||
         (body.size() >= 12 && startsWith(body, "RIFF") && body.compare(8, 4, "WEBP") == 0);
}

// Readable text: valid UTF-8 without control characters other than white space.
bool looksLikeText(const std::string& body) {
  std::size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x80) {
      // Of the control bytes, only tab, LF, CR and FF are allowed; DEL is refused.
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
      if (c == 0x7f) return false;
      ++i;
      continue;
    }
    // The sequence length follows from the lead byte: 0xc3 gives 2, 0xe4 gives 3, 0xf0 gives 4.
    // Bytes 0x80–0xc1 give 0 and are refused. Bytes 0xf5–0xff take the 3 branch and are refused by
    // the next test.
    const std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // A sequence cut off by the end of the body fails the length check.
    if (n == 0 || (n == 3 && c >= 0xf0) || i + n > body.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(body[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

UIWebView::Kind UIWebView::kindOf(const std::string& mimeType, const std::string& body) {
  const std::string type = bareMIMEType(mimeType);
  // With no type, the bytes decide between Image and Html.
  if (type.empty()) return looksLikePicture(body) ? Kind::Image : Kind::Html;
  if (type == "text/html" || type == "application/xhtml+xml") return Kind::Html;
  // Servers label files they do not know as plain text: bytes that are no text are not shown.
  if (type == "text/plain")
    return looksLikeText(body) ? Kind::Text : looksLikePicture(body) ? Kind::Image : Kind::Unsupported;
  if (type == "image/png" || type == "image/jpeg" || type == "image/jpg" || type == "image/gif" || type == "image/webp")
    return Kind::Image;
  return Kind::Unsupported;
}

class UIWebView::Loader : public URLConnectionDelegate {
 public:
  // The view is held weakly, so a running connection does not keep the view alive. cancelled_
  // silences every later callback.
  explicit Loader(std::weak_ptr<UIWebView> view) : view_(std::move(view)) {}
  void connectionDidReceiveResponse(const std::shared_ptr<URLConnection>&,
                                    const std::shared_ptr<URLResponse>& response) override {
    // The buffer restarts at each response, so only the last response's body is kept.
    body_.clear();
    if (response && response->MIMEType()) mime_ = *response->MIMEType();
  }
  void connectionDidReceiveData(const std::shared_ptr<URLConnection>& connection, const Data& data) override {
    if (cancelled_) return;
    // The limit is checked before appending. A 20-byte chunk arriving with 10 bytes left cancels
    // the load and reports the failure once.
    if (body_.size() + data.size() > kMaxDocumentBytes) {
      cancelled_ = true;
      connection->cancel();
      if (auto v = view_.lock())
        v->failed(makeURLError(kURLErrorDataLengthExceedsMaximum, connection->currentRequest().URL()));
      return;
    }
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override {
    if (cancelled_) return;
    if (auto v = view_.lock()) v->finished(body_, mime_);
  }
  void connectionDidFailWithError(const std::shared_ptr<URLConnection>&, const Error& error) override {
    if (cancelled_) return;
    if (auto v = view_.lock()) v->failed(error);
  }
  void cancel() { cancelled_ = true; }

 private:
  std::weak_ptr<UIWebView> view_;
  std::string body_;
  std::string mime_;
  bool cancelled_ = false;
};

std::shared_ptr<UIWebView> UIWebView::create(const CGRect& frame) { return std::make_shared<UIWebView>(frame); }

UIWebView::UIWebView(const CGRect& frame) : UIView(frame) {
  // The scroll view fills the frame; the scroll view and page view are added in layoutSubviews.
  scrollView_ = UIScrollView::create(CGRectMake(0, 0, frame.size.width, frame.size.height));
  scrollView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  pageView_ = std::make_shared<PageView>();
  pageView_->setOpaque(false);
  setBackgroundColor(UIColor::whiteColor());
}

UIWebView::~UIWebView() {
  // Silences the loader as well, so any callback still queued does nothing.
  if (loader_) loader_->cancel();
  if (connection_) connection_->cancel();
}

std::vector<std::string> UIWebView::paragraphsOfHTML(const std::string& html, std::string* title) {
  Collector c;
  if (!html.empty()) {
    // htmlReadMemory takes an int size, so larger documents are cut at INT_MAX.
    int size = html.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(html.size());
    // Parsing recovers from malformed markup, suppresses errors and warnings, and does no network
    // access.
    htmlDocPtr doc = htmlReadMemory(html.data(), size, nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    if (doc) {
      c.walk(xmlDocGetRootElement(doc), 0);
      c.flush();
      xmlFreeDoc(doc);
    }
  }
  // An empty or unparsable document gives no paragraphs and an empty title.
  if (title) *title = c.title;
  return c.paragraphs;
}

void UIWebView::loadRequest(const URLRequest& request) {
  // The previous load is stopped even if the delegate then refuses the new one.
  stopLoading();
  if (auto d = delegate_.lock())
    if (!d->webViewShouldStartLoadWithRequest(*this, request, UIWebViewNavigationType::Other)) return;
  request_ = request;
  loader_ = std::make_shared<Loader>(std::static_pointer_cast<UIWebView>(shared_from_this()));
  connection_ = URLConnection::create(request, loader_);
  if (auto d = delegate_.lock()) d->webViewDidStartLoad(*this);
}

void UIWebView::loadHTMLString(const std::string& html, const std::optional<Url>& baseURL) {
  stopLoading();
  URLRequest request(baseURL ? baseURL : Url::URLWithString("about:blank"));
  if (auto d = delegate_.lock())
    if (!d->webViewShouldStartLoadWithRequest(*this, request, UIWebViewNavigationType::Other)) return;
  // The request is kept for reload() only when a base URL was given.
  request_ = baseURL ? std::optional<URLRequest>(request) : std::nullopt;
  if (auto d = delegate_.lock()) d->webViewDidStartLoad(*this);
  // The document is shown before returning, so didStart and didFinish both fire inside this call.
  show(html, true);
  if (auto d = delegate_.lock()) d->webViewDidFinishLoad(*this);
}

void UIWebView::stopLoading() {
  if (loader_) loader_->cancel();
  if (connection_) connection_->cancel();
  loader_.reset();
  connection_.reset();
}

void UIWebView::reload() {
  if (request_) loadRequest(*request_);
}

void UIWebView::finished(const std::string& body, const std::string& mimeType) {
  // An image that fails to decode has a null picture and falls through to the message branch.
  loader_.reset();
  connection_.reset();
  const Kind kind = kindOf(mimeType, body);
  std::shared_ptr<UIImage> picture;
  if (kind == Kind::Image) picture = UIImage::imageWithData(Data(body.begin(), body.end()));
  if (picture) {
    showImage(std::move(picture));
  } else if (kind == Kind::Html || kind == Kind::Text) {
    show(body, kind == Kind::Html);
  } else {
    // Never the bytes of something that is no text: say what it is instead.
    const std::string type = bareMIMEType(mimeType);
    const std::string message =
        type.rfind("image/", 0) == 0 ? "无法显示这张图片（" + type + "）。" : "无法显示此类文件（" + type + "）。";
    show(message, false);
    // The failure carries the message, and didFinish is not sent.
    if (auto d = delegate_.lock())
      d->webViewDidFailLoadWithError(
          *this, Error::withDescription(kWebKitErrorDomain, kWebKitErrorFrameLoadInterrupted, message));
    return;
  }
  if (auto d = delegate_.lock()) d->webViewDidFinishLoad(*this);
}

void UIWebView::failed(const Error& error) {
  loader_.reset();
  connection_.reset();
  if (auto d = delegate_.lock()) d->webViewDidFailLoadWithError(*this, error);
}

void UIWebView::showImage(std::shared_ptr<UIImage> image) {
  title_.clear();
  paragraphs_.clear();
  // The cast holds because the constructor always makes pageView_ a PageView.
  static_cast<PageView&>(*pageView_).paragraphs.clear();
  image_ = std::move(image);
  if (!imageView_) imageView_ = UIImageView::create();
  imageView_->setImage(image_);
  // The image view is added to the scroll view in layoutSubviews.
  imageView_->setContentMode(UIViewContentMode::ScaleToFill);
  scrollView_->setContentOffset(CGPointMake(0, 0));
  setNeedsLayout();
}

void UIWebView::show(const std::string& document, bool html) {
  title_.clear();
  image_.reset();
  if (imageView_) imageView_->removeFromSuperview();
  if (html) {
    paragraphs_ = paragraphsOfHTML(document, &title_);
  } else {
    paragraphs_.clear();
    Collector c;
    std::size_t start = 0;
    // Each line becomes one paragraph, and blank lines vanish. Using <= also handles the piece
    // after the last newline. For example, "a\n\nb" yields "a" and "b".
    while (start <= document.size()) {
      std::size_t end = document.find('\n', start);
      if (end == std::string::npos) end = document.size();
      c.append(document.substr(start, end - start).c_str());
      c.flush();
      start = end + 1;
    }
    paragraphs_ = std::move(c.paragraphs);
  }
  // The page view gets its own copy. Its rects stay stale until the next layout.
  static_cast<PageView&>(*pageView_).paragraphs = paragraphs_;
  scrollView_->setContentOffset(CGPointMake(0, 0));
  setNeedsLayout();
  pageView_->setNeedsDisplay();
}

void UIWebView::layoutSubviews() {
  // Installs the subviews on the first layout.
  if (scrollView_->superview().get() != this) {
    addSubview(scrollView_);
    scrollView_->addSubview(pageView_);
  }
  scrollView_->setFrame(bounds());
  CGFloat width = bounds().size.width;
  if (image_) {
    // The picture as wide as the view, its height in proportion.
    const CGSize size = image_->size();
    // For example, a 200×100 picture in a 320-wide view gets a height of 160. A picture of zero
    // width gets a height of 0.
    const CGFloat height = size.width > 0 ? std::round(size.height * width / size.width) : 0;
    if (imageView_->superview() != scrollView_) scrollView_->addSubview(imageView_);
    // The text page collapses to zero height while a picture is shown.
    pageView_->setFrame(CGRectMake(0, 0, width, 0));
    imageView_->setFrame(CGRectMake(0, 0, width, height));
    scrollView_->setContentSize(CGSizeMake(width, height));
    return;
  }
  auto& page = static_cast<PageView&>(*pageView_);
  // Text is laid out for the current width, and the scroll range follows its height.
  CGFloat height = page.layoutForWidth(width);
  pageView_->setFrame(CGRectMake(0, 0, width, height));
  scrollView_->setContentSize(CGSizeMake(width, height));
  pageView_->setNeedsDisplay();
}

}  // namespace platform
