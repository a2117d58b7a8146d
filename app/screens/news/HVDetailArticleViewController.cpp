/*
 * Shows one news article as a scrolling column built in code: a title, an optional cover image,
 * then one view per text, image or video block of the article's content, chained top to bottom.
 * viewDidLoad installs the image and link callbacks, builds the scroll view and asks DataManager
 * for the content. articleContentDidLoad then fills the column. The column scroll view sizes its
 * content from an empty end marker each time it is laid out, so images that change height as they
 * load extend the scroll range. The loaded images are kept by tag for the fullscreen viewer. The
 * like button disables itself until the service answers. Red gradient masks appear when the reader
 * scrolls past either end.
 */
#include "app/screens/news/HVDetailArticleViewController.h"

#include <algorithm>
#include <cmath>

#include "app/screens/news/NewsSupport.h"
#include "app/services/DataManager.h"
#include "app/services/HVAnalytics.h"
#include "app/services/UserManager.h"
#include "app/startup/Util.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "platform/net/URLRequest.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIColor.h"
#include "platform/graphics/Device.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIWebView.h"
#include "ui/images/FSFullscreenImageViewController.h"
#include "ui/layout/UIView+PureLayout.h"
#include "ui/navigation/SlidingNavigationController.h"
#include "ui/text/NSAttributedString+TXCommodity.h"

using namespace platform;
using namespace news;

namespace {

// A video block's web view has a fixed height. An image view starts at its own height until its
// picture loads.
constexpr CGFloat kVideoHeight = 250;
constexpr CGFloat kImageHeight = 200;
const CGColor kMaskRed{0.6392156862745098, 0.1450980392156863, 0.2549019607843137, 1};

// The column of the article: its content ends 10 points below the end marker, so the content
// height follows the column whenever it is laid out (images change their heights as they load).
// The column's views sit in a content view at the content's origin and are pinned to it, not to
// the scroll view: edges of the scroll view itself are those of the visible area, which moves
// with every scroll, and a column pinned to them would be laid out again where the reader looks.
// Every constraint of the column lies within the content view, which is as wide as the scroll
// view before anything is solved, so that a layout of the content view alone is complete.
class ArticleColumnScrollView : public UIScrollView {
 public:
  ArticleColumnScrollView() : column_(std::make_shared<UIView>()) {}
  const std::shared_ptr<UIView>& column() const { return column_; }
  std::weak_ptr<UIView> endMarker;
  // Recomputes the content size from the end marker after every layout. For example, a marker
  // whose bottom edge is at y 1200 gives a content height of 1210 at the current width. The size
  // is set only when it has changed.
  void layoutSubviews() override {
    UIScrollView::layoutSubviews();
    const CGFloat width = bounds().size.width;
    if (auto end = endMarker.lock()) {
      const CGSize size = CGSizeMake(width, CGRectGetMaxY(end->frame()) + 10);
      if (size.width != contentSize().width || size.height != contentSize().height) setContentSize(size);
    }
    fitColumn();
  }
  std::string className() const override { return "UIScrollView"; }

 protected:
  void geometryDidChange() override {
    UIScrollView::geometryDidChange();
    fitColumn();
  }

 private:
  // The column is as wide as the scroll view and as tall as the larger of the content and the
  // visible area. For example, 300 points of content in a 500-point view gives a 500-point column.
  void fitColumn() {
    const CGRect column = CGRectMake(0, 0, bounds().size.width, std::max(contentSize().height, bounds().size.height));
    if (column != column_->frame()) column_->setFrame(column);
  }
  std::shared_ptr<UIView> column_;
};

// The static cast holds only for the scroll view created in configUI, which is always an
// ArticleColumnScrollView.
const std::shared_ptr<UIView>& columnOf(const std::shared_ptr<UIScrollView>& scrollView) {
  return static_cast<ArticleColumnScrollView&>(*scrollView).column();
}

// Screens shorter than 568 points get 16-point text and all others get 17. For example, a
// 480-point screen gives 16.
double articleFontSize() { return UIScreen::mainScreen().bounds().size.height < 568 ? 16 : 17; }

// Measures the height of word-wrapped text at a fixed 280-point width with an effectively
// unlimited height. The result is used for the fixed heights of the title and of the text blocks.
double measuredHeight(const std::string& text, const std::shared_ptr<UIFont>& font) {
  return sizeWithFont(text, *font, CGSizeMake(280, 9999999), NSLineBreakMode::WordWrapping).height;
}

}  // namespace

// A single purple colour, created on first use and shared, that marks links the reader has already
// followed.
const std::shared_ptr<UIColor>& HVDetailArticleViewController::visitedLinkColor() {
  static const std::shared_ptr<UIColor> purple = UIColor::colorNamed("purple");
  return purple;
}

HVDetailArticleViewController::HVDetailArticleViewController() {
  auto& b = nibBindings();
  b.outlet("_lblPostByName", lblPostByName_);
  b.outlet("_lblDatePost", lblDatePost_);
  b.outlet("iconLike", iconLike_);
  b.outlet("btnLike", btnLike_);
  b.action("likeActionPress:", [this](const std::shared_ptr<Object>&) { likeActionPress(); });
  b.action("backPressed:", [this](const std::shared_ptr<Object>&) { backPressed(); });
}

std::shared_ptr<HVDetailArticleViewController> HVDetailArticleViewController::self() {
  return std::static_pointer_cast<HVDetailArticleViewController>(shared_from_this());
}

void HVDetailArticleViewController::viewDidLoad() {
  UIViewController::viewDidLoad();
  // Each handler holds the controller weakly, so a pending image load or a label does not keep a
  // closed screen alive. Once the controller is gone, the handlers do nothing.
  std::weak_ptr<HVDetailArticleViewController> weak = self();
  selected = [weak](AspectRatioImageView& v) {
    if (auto me = weak.lock()) me->imageSelected(v);
  };
  loadImageSuccess = [weak](AspectRatioImageView& v) {
    if (auto me = weak.lock()) me->imageLoaded(v);
  };
  // A link whose value is in visitedLinks_ is drawn purple with the dotted underline. Any other
  // link keeps the label's own colour and underline.
  colorForLink = [weak](TXAttributedLabel& label, const TXTextCheckingResult& link,
                        std::int32_t* underline) -> std::shared_ptr<UIColor> {
    auto me = weak.lock();
    if (me && me->visitedLinks_.count(linkValue(link))) {
      if (underline) *underline = 257;  // single, dotted
      return visitedLinkColor();
    }
    if (underline) *underline = label.linkUnderlineStyle();
    return label.linkColor();
  };
  // The link is recorded as visited before deciding whether it opens. The label then recomputes
  // its links, so colorForLink repaints it even when it does not open.
  shouldFollowLink = [weak](TXAttributedLabel& label, const TXTextCheckingResult& link) {
    if (auto me = weak.lock()) me->visitedLinks_.insert(linkValue(link));
    label.setNeedsRecomputeLinksInText();
    // Only web, mail and phone addresses open.
    auto url = extendedURL(link);
    return isOpenableLink(url) && UIApplication::sharedApplication()->canOpenURL(*url);
  };

  // Creates the scroll view before the content is requested, so that the content callback can
  // build the column into it.
  configUI();
  if (article_) {
    if (lblPostByName_) lblPostByName_->setText(newsText(article_, "author").value_or(""));
    if (lblDatePost_) {
      // Created once and shared by every detail screen. An article date that cannot be parsed
      // shows an empty label.
      static DateFormatter written("yyyy年MM月dd日");
      auto date = parseArticleDate(newsText(article_, "articleDate"));
      lblDatePost_->setText(date ? written.stringFromDate(*date) : "");
    }
    loadContentArticleDetal();
  }
  // The top mask sits on the scroll view's layer at the size of the view, and the bottom mask on
  // the view's layer at screen size. The bottom one is raised 20 points on systems before major
  // version 7. Both start hidden until scrollViewDidScroll shows them.
  maskLayerTop_ = redGradientTop();
  maskLayerTop_->setFrame(view()->bounds());
  maskLayerTop_->setHidden(true);
  scrollView_->layer()->addSublayer(maskLayerTop_);
  maskLayerBottom_ = redGradientBottom();
  const CGRect screen = UIScreen::mainScreen().bounds();
  const bool modern = systemMajorVersion(UIDevice::currentDevice().systemVersion()) >= 7;
  maskLayerBottom_->setFrame(CGRectMake(0, modern ? 0 : -20, screen.size.width, screen.size.height));
  maskLayerBottom_->setHidden(true);
  view()->layer()->insertSublayerAtIndex(maskLayerBottom_, view()->subviews().size() + 1);
  // The heart's first state comes from the like record held for the article, which the like calls
  // replace.
  if (iconLike_)
    iconLike_->setImage(
        newsImageNamed(UserManager::sharedInstance().isArticleLiked(articleLike_) ? "like_on.png" : "like_off.png"));
}

void HVDetailArticleViewController::configUI() {
  auto column = std::make_shared<ArticleColumnScrollView>();
  column->addSubview(column->column());
  scrollView_ = column;
  scrollView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  scrollView_->setBackgroundColor(UIColor::whiteColor());
  scrollView_->setAlwaysBounceVertical(true);
  view()->addSubview(scrollView_);
  // The scroll view fills the view below a header band kHeaderHeight tall and is pinned to the
  // other three edges.
  autoPinEdgeToSuperviewEdge(scrollView_, ALEdgeTop, kHeaderHeight);
  autoPinEdgeToSuperviewEdge(scrollView_, ALEdgeBottom, 0);
  autoPinEdgeToSuperviewEdge(scrollView_, ALEdgeLeft, 0);
  autoPinEdgeToSuperviewEdge(scrollView_, ALEdgeRight, 0);
  scrollView_->setDelegate(std::weak_ptr<UIScrollViewDelegate>(self()));
  viewArray_.clear();
}

// Only success updates the screen. A failed load leaves the column empty.
void HVDetailArticleViewController::loadContentArticleDetal() {
  std::weak_ptr<HVDetailArticleViewController> weak = self();
  DataManager::sharedInstance().getArticleContentForArticle(
      article_,
      [weak](const DataElementPtr& result, const std::string&) {
        if (auto me = weak.lock()) me->articleContentDidLoad(result);
      },
      [](const std::optional<Error>&, const std::string&) {});
}

// Holds one slot per content block plus one, because the cover image takes tag 0 and the image
// blocks take tags from 1 upwards. For example, 3 blocks give slots 0 to 3.
void HVDetailArticleViewController::initImageArray() {
  imageContentArray_.assign(arrayContent_ ? arrayContent_->count() + 1 : 1, nullptr);
}

// Marks the scroll view and then lays out the whole view at once, so ArticleColumnScrollView
// updates the content size and the column frame before the next step.
void HVDetailArticleViewController::layoutColumn() {
  scrollView_->setNeedsLayout();
  view()->layoutIfNeeded();
}

// Pins the view at the left margin, as wide as the column minus both margins, just below the last
// view in viewArray_, or below the title when that list is empty. A negative height sets no fixed
// height. Callers must append v to viewArray_ afterwards so that the next view chains below it.
void HVDetailArticleViewController::place(const std::shared_ptr<UIView>& v, double height) {
  v->setTranslatesAutoresizingMaskIntoConstraints(false);
  columnOf(scrollView_)->addSubview(v);
  autoPinEdgeToSuperviewEdge(v, ALEdgeLeft, kMargin);
  autoMatchDimension(v, ALDimensionWidth, ALDimensionWidth, columnOf(scrollView_), -2 * kMargin);
  const std::shared_ptr<UIView> above =
      viewArray_.empty() ? std::static_pointer_cast<UIView>(titleView_) : viewArray_.back();
  autoPinEdge(v, ALEdgeTop, ALEdgeBottom, above, kMargin);
  if (height >= 0) autoSetDimension(v, ALDimensionHeight, height);
}

// Every article label shares the font, colour, wrapping and link delegate. The height argument is
// not used.
std::shared_ptr<TXAttributedLabel> HVDetailArticleViewController::textLabel(const std::string& text, double height) {
  auto label = TXAttributedLabel::create();
  label->setNumberOfLines(0);
  label->setLineBreakMode(NSLineBreakMode::WordWrapping);
  label->setFont(UIFont::fontWithName("HelveticaNeue", articleFontSize()));
  label->setTextColor(UIColor::blackColor());
  label->setText(text);
  label->setDelegate(std::weak_ptr<TXAttributedLabelDelegate>(self()));
  (void)height;
  return label;
}

// Adds an image view to the column under the given tag, with a 200-point height constraint that
// the view holds and can change once its picture is known.
std::shared_ptr<AspectRatioImageView> HVDetailArticleViewController::imageView(const std::optional<Url>& url,
                                                                               long tag) {
  auto v = AspectRatioImageView::create();
  v->setContentMode(UIViewContentMode::ScaleAspectFit);
  v->setSubDelegate(std::weak_ptr<AspectRatioImageViewDelegate>(self()));
  v->setTag(tag);
  place(v, -1);
  v->setConstaintOfHeight(autoSetDimension(v, ALDimensionHeight, kImageHeight));
  viewArray_.push_back(v);
  // A cached image sets its height at once, from the view's width: give it the column's width
  // now rather than laying the whole column out for it.
  v->setFrame(CGRectMake(kMargin, 0, scrollView_->bounds().size.width - 2 * kMargin, kImageHeight));
  // An image already available when the load starts is recorded under its tag at once. Later loads
  // are recorded by imageLoaded.
  v->setImageWithUrl(url);
  if (v->image() && !v->isLoading() && tag >= 0 && static_cast<std::size_t>(tag) < imageContentArray_.size())
    imageContentArray_[tag] = v->image();
  return v;
}

// A result that is not an array is ignored and the column is left as it was.
void HVDetailArticleViewController::articleContentDidLoad(const DataElementPtr& result) {
  auto blocks = result ? result->asArrayElement() : nullptr;
  if (!blocks) return;
  arrayContent_ = blocks;
  layoutColumn();  // the scroll view's width, which the column's images need
  // Sized from the new blocks before any image view is made, so that every tag fits its slot.
  initImageArray();
  viewArray_.clear();
  const std::string title = newsText(article_, "title").value_or("");
  // An article without a title is reported by its identifier.
  HVAnalytics::logArticle(title.empty() ? newsText(article_, "articleId").value_or("") : title);

  // The title's height is measured in 17-point HelveticaNeue plus 5 points, whatever size
  // articleFontSize picks.
  titleView_ = textLabel(title, 0);
  titleView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  columnOf(scrollView_)->addSubview(titleView_);
  autoPinEdgeToSuperviewEdge(titleView_, ALEdgeTop, kMargin);
  autoPinEdgeToSuperviewEdge(titleView_, ALEdgeLeft, kMargin);
  autoSetDimension(titleView_, ALDimensionHeight, measuredHeight(title, UIFont::fontWithName("HelveticaNeue", 17)) + 5);
  autoMatchDimension(titleView_, ALDimensionWidth, ALDimensionWidth, columnOf(scrollView_), -2 * kMargin);
  fillLabel(*titleView_);

  // The cover is shown only when the article has an "image" text that encodes to a URL. It takes
  // tag 0.
  if (auto cover = newsText(article_, "image")) {
    if (auto url = Util::urlEncodedString(*cover)) imageView(url, 0);
  }
  // Every image block advances the tag, even one without a usable URL. So tag k always belongs to
  // the k-th image block, and its slot is within imageContentArray_.
  long imageTag = 0;
  for (const DataElementPtr& block : blocks->values()) {
    const std::string type = newsText(block, "type").value_or("");
    if (type == "text") {
      const std::string text = newsText(block, "textContent").value_or("");
      auto label = textLabel(text, 0);
      place(label, measuredHeight(text, UIFont::systemFontOfSize(17)) + 5);
      fillLabel(*label);
      viewArray_.push_back(label);
    } else if (type == "image") {
      ++imageTag;
      auto text = newsText(block, "url");
      auto url = text ? Util::urlEncodedString(*text) : std::nullopt;
      if (!url) continue;
      imageView(url, imageTag);
    } else if (type == "video") {
      auto text = newsText(block, "videoThubnail");
      auto url = text ? Util::urlEncodedString(*text) : std::nullopt;
      // Only pages of the web play in the column.
      if (!isWebAddress(url)) continue;
      // The web view is 250 points tall and loads the block's thumbnail address.
      auto web = UIWebView::create();
      place(web, kVideoHeight);
      viewArray_.push_back(web);
      web->loadRequest(URLRequest::requestWithURL(url));
    }
  }
  // An empty label of height 0 placed last. Its bottom edge, plus 10 points, becomes the content
  // height.
  endMarker_ = textLabel("", 0);
  place(endMarker_, 0);
  // Handed to the scroll view before the final layout, so that this layout already sizes the
  // content.
  static_cast<ArticleColumnScrollView&>(*scrollView_).endMarker = endMarker_;
  layoutColumn();
}

// Rewrites every paragraph of the label's text to left-aligned word wrapping with no spacing. It
// then turns on link detection and vertical centring.
void HVDetailArticleViewController::fillLabel(TXAttributedLabel& label) {
  if (auto text = label.attributedText()) {
    auto copy = text->mutableCopy();
    modifyParagraphStyles(*copy, [](TXParagraphStyle& style) {
      style.textAlignment = CTTextAlignment::Left;
      style.lineBreakMode = CTLineBreakMode::WordWrapping;
      style.paragraphSpacing = 0;
      style.lineSpacing = 0;
    });
    label.setAttributedText(copy);
  }
  label.setNumberOfLines(0);
  label.setAutomaticallyAddLinksForType(TXTextCheckingTypeLink);
  label.setCenterVertically(true);
}

// Solid red at the very top, fading to clear white by one tenth of the height.
std::shared_ptr<CAGradientLayer> HVDetailArticleViewController::redGradientTop() {
  auto layer = CAGradientLayer::layer();
  layer->setColors({kMaskRed, CGColor{1, 1, 1, 0}});
  layer->setLocations({0, 0.1});
  return layer;
}

// Clear down to 92 percent of the height, then fading to solid red at the bottom edge.
std::shared_ptr<CAGradientLayer> HVDetailArticleViewController::redGradientBottom() {
  auto layer = CAGradientLayer::layer();
  layer->setColors({CGColor{1, 1, 1, 0}, kMaskRed});
  layer->setLocations({0.92, 1.0});
  return layer;
}

void HVDetailArticleViewController::backPressed() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

// The button stays disabled until the like or unlike call answers. Both the success and the
// failure paths enable it again.
void HVDetailArticleViewController::likeActionPress() {
  if (btnLike_) btnLike_->setUserInteractionEnabled(false);
  if (UserManager::sharedInstance().isArticleLiked(articleLike_)) unlikeArticle();
  else likeArticle();
}

void HVDetailArticleViewController::likeArticle() {
  std::weak_ptr<HVDetailArticleViewController> weak = self();
  UserManager::sharedInstance().likeArticle(
      article_,
      [weak](const DataElementPtr& answer, const std::string&) {
        auto me = weak.lock();
        if (!me) return;
        // The service's answer becomes the new like record that isArticleLiked reads. An empty
        // answer clears it.
        me->articleLike_ = answer ? std::static_pointer_cast<DataElement>(answer->asObjectElement()) : nullptr;
        if (me->iconLike_) me->iconLike_->setImage(newsImageNamed("like_on.png"));
        if (me->btnLike_) me->btnLike_->setUserInteractionEnabled(true);
      },
      [weak](const std::optional<Error>& error, const std::string&) {
        if (auto me = weak.lock()) me->likeDidFail(kLikeFailedTitle, error);
      });
}

void HVDetailArticleViewController::likeDidFail(const std::string& what, const std::optional<Error>& error) {
  // The heart shows the state the service last confirmed, and the reader learns why nothing changed.
  if (iconLike_)
    iconLike_->setImage(
        newsImageNamed(UserManager::sharedInstance().isArticleLiked(articleLike_) ? "like_on.png" : "like_off.png"));
  if (btnLike_) btnLike_->setUserInteractionEnabled(true);
  showBriefNote(view(), what, queryFailureMessage(error));
}

void HVDetailArticleViewController::unlikeArticle() {
  std::weak_ptr<HVDetailArticleViewController> weak = self();
  UserManager::sharedInstance().unlikeArticle(
      article_,
      [weak](const DataElementPtr& answer, const std::string&) {
        auto me = weak.lock();
        if (!me) return;
        me->articleLike_ = answer ? std::static_pointer_cast<DataElement>(answer->asObjectElement()) : nullptr;
        if (me->iconLike_) me->iconLike_->setImage(newsImageNamed("like_off.png"));
        if (me->btnLike_) me->btnLike_->setUserInteractionEnabled(true);
      },
      [weak](const std::optional<Error>& error, const std::string&) {
        if (auto me = weak.lock()) me->likeDidFail(kUnlikeFailedTitle, error);
      });
}

// The key stored in visitedLinks_: the link's URL text, else its phone number, else its address
// parts joined as name=value pairs. For example, a single part City with value X gives "City=X;".
std::string HVDetailArticleViewController::linkValue(const TXTextCheckingResult& link) {
  if (link.url) return link.url->absoluteString();
  if (!link.phoneNumber.empty()) return link.phoneNumber;
  std::string joined;
  for (const auto& [name, value] : link.addressComponents) joined += name + "=" + value + ";";
  return joined;
}

// Stores the loaded image under its tag when the tag has a slot. It then asks the scroll view for
// a new layout, so that the content height follows the image's new height.
void HVDetailArticleViewController::imageLoaded(AspectRatioImageView& v) {
  const long tag = v.tag();
  if (tag >= 0 && static_cast<std::size_t>(tag) < imageContentArray_.size()) imageContentArray_[tag] = v.image();
  scrollView_->setNeedsLayout();
}

// A tap on an image that is still loading does nothing. The lifted image is the one stored under
// the tag, or else the view's own image.
void HVDetailArticleViewController::imageSelected(AspectRatioImageView& v) {
  if (v.isLoading()) return;
  const long tag = v.tag();
  std::shared_ptr<UIImage> lifted =
      tag >= 0 && static_cast<std::size_t>(tag) < imageContentArray_.size() ? imageContentArray_[tag] : nullptr;
  // The list holds the loaded images in column order; the start counts only those before the
  // tapped one, so it points at the tapped image.
  std::vector<std::shared_ptr<UIImage>> list;
  long index = -1;
  // Only loaded image views count. For example, with image A loaded, B loading and C loaded,
  // tapping C gives the list [A, C] and the index 1.
  for (const auto& view : viewArray_) {
    auto image = std::dynamic_pointer_cast<AspectRatioImageView>(view);
    if (!image || image->isLoading() || !image->image()) continue;
    if (image.get() == &v) index = static_cast<long>(list.size());
    list.push_back(image->image());
  }
  if (list.empty() || index < 0 || index >= static_cast<long>(list.size())) return;
  auto viewer = FSFullscreenImageViewController::create();
  viewer->setLiftedImageView(UIImageView::createWithImage(lifted ? lifted : v.image()));
  viewer->setImageList(list);
  viewer->setCurrentIndex(index);
  presentViewController(viewer, true, nullptr);
}

// Only this screen's scroll view is handled. A negative offset shows the top mask. Going past the
// end shows the bottom mask: for example, at offset 510 in a 500-point view with 1000 points of
// content, 1010 is greater than 1000. Each mask is toggled only when its state changes.
void HVDetailArticleViewController::scrollViewDidScroll(UIScrollView& sv) {
  if (&sv != scrollView_.get()) return;
  const CGFloat y = sv.contentOffset().y;
  const bool top = y < 0;
  const bool bottom = y != 0 && std::ceil(y + sv.bounds().size.height) > std::ceil(sv.contentSize().height);
  if (maskLayerTop_ && maskLayerTop_->isHidden() == top) maskLayerTop_->setHidden(!top);
  if (maskLayerBottom_ && maskLayerBottom_->isHidden() == bottom) maskLayerBottom_->setHidden(!bottom);
}
