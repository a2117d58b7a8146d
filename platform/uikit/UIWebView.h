#pragma once

// A web view that shows pages as plain text: the document is loaded through the URL
// connection (or given as a string), parsed as HTML, and its text is laid out as paragraphs
// (headings, paragraphs, list items, table rows, line breaks) in a scroll view. Scripts,
// styles and embedded objects are not run or shown; links are not followed.
//
// What a loaded answer shows follows its type: text/plain as lines of text, an image (PNG,
// JPEG, GIF, WebP) as the picture fitted to the view's width and scrolled, HTML (and an answer
// that names no type and is no picture) as above, and any other type as a short message that
// names the type, never its bytes. Such an answer is reported to the delegate as a failed load.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIView.h"

namespace platform {

class UIWebView;
class URLConnection;

enum class UIWebViewNavigationType : int {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5,
};

class UIWebViewDelegate {
 public:
  virtual ~UIWebViewDelegate() = default;
  // false: the load does not start (no further calls).
  virtual bool webViewShouldStartLoadWithRequest(UIWebView& webView, const URLRequest& request,
                                                 UIWebViewNavigationType type) {
    (void)webView, (void)request, (void)type;
    return true;
  }
  virtual void webViewDidStartLoad(UIWebView& webView) { (void)webView; }
  virtual void webViewDidFinishLoad(UIWebView& webView) { (void)webView; }
  virtual void webViewDidFailLoadWithError(UIWebView& webView, const Error& error) { (void)webView, (void)error; }
};

class UIWebView : public UIView {
 public:
  static std::shared_ptr<UIWebView> create(const CGRect& frame = CGRectZero);
  explicit UIWebView(const CGRect& frame = CGRectZero);
  ~UIWebView() override;

  // Held weakly.
  void setDelegate(std::weak_ptr<UIWebViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<UIWebViewDelegate> delegate() const { return delegate_.lock(); }

  // Loads asynchronously on the calling thread's run loop; a load in progress is cancelled
  // first (without callbacks).
  void loadRequest(const URLRequest& request);
  // Shows the document at once; the delegate hears start and finish.
  void loadHTMLString(const std::string& html, const std::optional<Url>& baseURL);
  void stopLoading();
  void reload();
  bool isLoading() const { return connection_ != nullptr; }
  // The request of the last load (none for an HTML string without a base URL).
  const std::optional<URLRequest>& request() const { return request_; }

  // The text shown, one entry per paragraph, whitespace collapsed.
  const std::vector<std::string>& paragraphs() const { return paragraphs_; }
  // The picture shown for an image answer, nullptr otherwise.
  const std::shared_ptr<UIImage>& image() const { return image_; }
  // The page title (from <title>), empty when none.
  const std::string& title() const { return title_; }
  const std::shared_ptr<UIScrollView>& scrollView() const { return scrollView_; }
  bool scalesPageToFit() const { return scalesPageToFit_; }
  void setScalesPageToFit(bool on) { scalesPageToFit_ = on; }
  // Scripts do not run: always empty.
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script) {
    (void)script;
    return {};
  }

  // Parses an HTML document into paragraphs of text (and its title).
  static std::vector<std::string> paragraphsOfHTML(const std::string& html, std::string* title = nullptr);

  void layoutSubviews() override;
  std::string className() const override { return "UIWebView"; }

 private:
  class Loader;
  friend class Loader;
  enum class Kind { Html, Text, Image, Unsupported };
  static Kind kindOf(const std::string& mimeType, const std::string& body);
  void show(const std::string& document, bool html);
  void showImage(std::shared_ptr<UIImage> image);
  void finished(const std::string& body, const std::string& mimeType);
  void failed(const Error& error);

  std::weak_ptr<UIWebViewDelegate> delegate_;
  std::shared_ptr<UIScrollView> scrollView_;
  std::shared_ptr<UIView> pageView_;
  std::shared_ptr<UIImageView> imageView_;
  std::shared_ptr<UIImage> image_;
  std::shared_ptr<URLConnection> connection_;
  std::shared_ptr<Loader> loader_;
  std::optional<URLRequest> request_;
  std::vector<std::string> paragraphs_;
  std::string title_;
  bool scalesPageToFit_ = false;
};

}  // namespace platform
