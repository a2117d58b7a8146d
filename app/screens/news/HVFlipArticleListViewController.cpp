/*
 * Shows a channel's articles one per flip page and readies the next page in small pieces spread
 * over display frames. HVFlipArticleListViewController is the flip data source and delegate: it
 * builds HVArticleListViewController pages on demand and reuses one prepared ahead. That prepared
 * page goes through the steps Wait, Make, Content, View, Layout, Draw and TurnImages, one piece
 * per display-link tick. A page lays out its title, like badge, summary, author, date and cover,
 * and forwards its buttons, tap and pan through a weak delegate back to the list. The indices
 * previousIndex_ and tentativeIndex_ are committed only when a turn completes. Like counts show
 * the local database value first, then the server's, which is stored on the main queue and applied
 * to the same page.
 */
#include "app/screens/news/HVFlipArticleListViewController.h"

#include <cmath>
#include <cstdio>

#include "app/screens/HVUserSettingsViewController.h"
#include "app/screens/news/HVDetailArticleViewController.h"
#include "app/screens/news/NewsSupport.h"
#include "app/services/DataManager.h"
#include "app/services/UserManager.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/AppLog.h"
#include "app/startup/Util.h"
#include "app/util/UIImage+Utilities.h"
#include "network/images/ImgManager.h"
#include "network/images/UIImageView+WebCache.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Device.h"
#include "platform/uikit/UINavigationController.h"
#include "platform/graphics/Screen.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIColor.h"
#include "platform/graphics/Device.h"
#include "platform/uikit/UIFont.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;
using namespace news;

namespace {

constexpr char kLoadingImage[] = "icon_loading_image.png";
constexpr char kLoadingErrorImage[] = "icon_loading_error.png";

// True from system major version 7 up; it picks the offsets used below (0 or -20 for the page, 20
// or 0 for the list, 7 or 20 in the title height).
bool articlesModernSystem() { return systemMajorVersion(UIDevice::currentDevice().systemVersion()) >= 7; }
// Only an exact height of 568 points counts; any other height, taller included, is false.
bool tallScreen() { return UIScreen::mainScreen().bounds().size.height == 568.0; }

// The last code point of a UTF-8 text.
std::string lastCharacter(const std::string& text) {
  if (text.empty()) return "";
  // Steps back over UTF-8 continuation bytes (top bits 10) to the lead byte: for "ab" followed by
  // one three-byte character, i goes 4, 3, 2 and the last three bytes are returned. The i > 0
  // guard stops at the first byte, so a text of only continuation bytes comes back whole.
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return text.substr(i);
}

// A downloaded cover redrawn `width` points wide, height in proportion.
ImgTransformBlock scaleToWidth(double width) {
  return [width](const std::shared_ptr<UIImage>& image, const std::optional<Url>&) -> std::shared_ptr<UIImage> {
    // An image that is missing or has zero width, or a target width of zero or less, passes
    // through unchanged, which also keeps the division below from dividing by zero.
    if (!image || image->size().width <= 0 || width <= 0) return image;
    // The factor keeps the aspect ratio: a 600×400 image with width 300 gives f = 0.5 and a
    // 300×200 result.
    const float f = static_cast<float>(width) / static_cast<float>(image->size().width);
    auto scaled = scaleToSize(*image, CGSizeMake(f * image->size().width, f * image->size().height));
    // If scaling yields nothing, the downloaded image is kept as it is.
    return scaled ? scaled : image;
  };
}

}  // namespace

// --- page ---------------------------------------------------------------------------------------

HVArticleListViewController::HVArticleListViewController() {
  // Outlet and action names must match the layout file's keys exactly, leading underscores
  // included; the action blocks capture the page's raw this.
  auto& b = nibBindings();
  b.outlet("_contentView", contentView_);
  b.outlet("lblTitle", lblTitle_);
  b.outlet("lblArtTitle", lblArtTitle_);
  b.outlet("btnNative", btnNative_);
  b.outlet("likeView", likeView_);
  b.outlet("imgLike", imgLike_);
  b.outlet("lblCountLike", lblCountLike_);
  b.outlet("descArticle", descArticle_);
  b.outlet("lblAuthor", lblAuthor_);
  b.outlet("lblArtDate", lblArtDate_);
  b.outlet("_imgArticle", imgArticle_);
  b.outlet("_imgLoading", imgLoading_);
  b.outlet("bottomView", bottomView_);
  b.outlet("touchView", touchView_);
  b.outlet("_lblcurrentPage", lblcurrentPage_);
  b.action("btnArticleDetailPress:", [this](const std::shared_ptr<Object>&) { gotoArticleView(); });
  b.action("backPressed:", [this](const std::shared_ptr<Object>&) { backPressed(); });
  b.action("settingPressed:", [this](const std::shared_ptr<Object>&) { settingPressed(); });
}

void HVArticleListViewController::setArticleLike(DataElementPtr like) {
  articleLike_ = std::move(like);
  // Before the view loads the label is not there yet; viewDidLoad sets the text again from
  // articleLike_, and a missing count shows "0".
  if (lblCountLike_) lblCountLike_->setText(newsText(articleLike_, "likeCount").value_or("0"));
}

// Starts from an empty string rather than nullopt and returns whatever the success block set by
// the time the call returns. The block takes the textContent of the first block whose type is
// "text". With no array, no text block or a failure, the result stays empty.
std::optional<std::string> HVArticleListViewController::getContentArticle() {
  std::optional<std::string> summary = std::string();
  DataManager::sharedInstance().getArticleContentForArticle(
      article_,
      [&summary](const DataElementPtr& result, const std::string&) {
        auto blocks = result ? result->asArrayElement() : nullptr;
        if (!blocks) return;
        for (const DataElementPtr& block : blocks->values())
          if (newsText(block, "type") == std::optional<std::string>("text")) {
            summary = newsText(block, "textContent");
            return;
          }
      },
      [](const std::optional<Error>&, const std::string&) {});
  return summary;
}

// Height of the title in an 18-point system font, wrapped at 250 points and capped at 170.
float HVArticleListViewController::heightOfTitleContent(const std::string& text) {
  const CGSize s =
      sizeWithFont(text, *UIFont::systemFontOfSize(18), CGSizeMake(250, 170), NSLineBreakMode::WordWrapping);
  return static_cast<float>(std::min<CGFloat>(s.height, 170));
}

// Same measure at a 260-point wrap, returning the width capped at 260.
float HVArticleListViewController::widthOfTitleContent(const std::string& text) {
  const CGSize s =
      sizeWithFont(text, *UIFont::systemFontOfSize(18), CGSizeMake(260, 170), NSLineBreakMode::WordWrapping);
  return static_cast<float>(std::min<CGFloat>(s.width, 260));
}

CGRect HVArticleListViewController::rectOfLastCharacter(const UITextView& textView) {
  // The text view draws its text inset by 8 points on every side.
  constexpr CGFloat kInset = 8;
  const std::string& text = textView.text();
  if (text.empty()) return CGRectMake(kInset, kInset, 0, 0);
  const CTFont& font = *textView.font();
  TextBlock block =
      measureLines(text, font, CGSizeMake(textView.bounds().size.width - 2 * kInset, 0), NSLineBreakMode::WordWrapping);
  if (block.lines.empty()) return CGRectMake(kInset, kInset, 0, 0);
  const MeasuredLine& line = block.lines.back();
  const CGFloat w = sizeWithFont(lastCharacter(text), font).width;
  return CGRectMake(kInset + line.x + std::max<CGFloat>(0, line.width - w), kInset + line.top, w, line.height);
}

// This and the next three methods forward to the list through the weak delegate and do nothing
// once it is gone.
void HVArticleListViewController::gotoArticleView() {
  if (auto d = subDelegate_.lock()) d->gotoArticleView(0);
}

void HVArticleListViewController::backPressed() {
  if (auto d = subDelegate_.lock()) d->backToPrev();
}

void HVArticleListViewController::settingPressed() {
  if (auto d = subDelegate_.lock()) d->gotoSetting();
}

void HVArticleListViewController::handlePan(UIGestureRecognizer& recognizer) {
  if (auto d = subDelegate_.lock()) d->articlePageHandlePan(recognizer);
}

void HVArticleListViewController::viewDidLoad() {
  HVBaseViewController::viewDidLoad();
  const CGRect screen = UIScreen::mainScreen().bounds();
  // On systems before 7 the content view is shifted up 20 points; it always takes the full screen
  // size.
  if (contentView_)
    contentView_->setFrame(CGRectMake(0, articlesModernSystem() ? 0 : -20, screen.size.width, screen.size.height));
  if (descArticle_) descArticle_->setVerticalAlignment(VerticalAlignmentTop);
  // Weak, because the page owns the recognizers that own these blocks, and a strong capture would
  // keep the page alive.
  std::weak_ptr<HVArticleListViewController> weak =
      std::static_pointer_cast<HVArticleListViewController>(shared_from_this());
  if (touchView_) {
    touchView_->setUserInteractionEnabled(true);
    touchView_->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>([weak](UIGestureRecognizer&) {
      if (auto self = weak.lock()) self->gotoArticleView();
    }));
  }
  if (lblTitle_ && channelTitle_) lblTitle_->setText(*channelTitle_);
  if (lblCountLike_) lblCountLike_->setText(newsText(articleLike_, "likeCount").value_or("0"));
  // Everything below needs an article; without one, only the channel title and the like count are
  // set.
  if (article_) {
    layoutTitle();
    const std::string author = newsText(article_, "author").value_or("");
    if (lblAuthor_) {
      CGRect f = lblAuthor_->frame();
      // The author label is as wide as its text, up to 200 points, and the date label starts where
      // the author label ends.
      f.size.width = std::min<CGFloat>(widthOfTitleContent(author), 200);
      lblAuthor_->setFrame(f);
      lblAuthor_->setText(author);
      if (lblArtDate_) {
        CGRect d = lblArtDate_->frame();
        d.origin.x = f.origin.x + f.size.width;
        lblArtDate_->setFrame(d);
      }
    }
    if (lblArtDate_)
      lblArtDate_->setText(
          differenceStringWithDate(content_ ? content_->date : parseArticleDate(newsText(article_, "articleDate"))));
    loadCover();
    if (lblcurrentPage_) {
      char buffer[64];
      // Pages count from 1 on screen: index 0 of 12 articles reads "文章 1/12".
      std::snprintf(buffer, sizeof buffer, "文章 %d/%d", currentPage_ + 1, totalPage_);
      lblcurrentPage_->setText(buffer);
    }
    // Uses the summary fetched ahead if there is one; otherwise it runs the content query now.
    if (descArticle_) descArticle_->setText((content_ ? content_->summary : getContentArticle()).value_or(""));
  }
  view()->addGestureRecognizer(std::make_shared<UIPanGestureRecognizer>([weak](UIGestureRecognizer& r) {
    if (auto self = weak.lock()) self->handlePan(r);
  }));
}

// Runs at most once per page and does nothing without an article, so viewDidLoad can skip both
// measuring and fetching when the page was prepared ahead.
void HVArticleListViewController::prepareContent() {
  if (!article_ || content_) return;
  Content c;
  c.titleHeight = heightOfTitleContent(newsText(article_, "title").value_or(""));
  c.summary = getContentArticle();
  c.date = parseArticleDate(newsText(article_, "articleDate"));
  content_ = std::move(c);
}

void HVArticleListViewController::layoutTitle() {
  // Needs all five outlets; if any is missing, nothing is laid out.
  if (!lblArtTitle_ || !btnNative_ || !likeView_ || !lblCountLike_ || !descArticle_) return;
  const std::string title = newsText(article_, "title").value_or("");
  const float h = content_ ? content_->titleHeight : heightOfTitleContent(title);
  CGRect tf = lblArtTitle_->frame();
  // The text view draws its text 8 points in from each edge: its height holds every line of the
  // title and both insets (the older rule of h + 7 cut off a second line), up to the title area.
  constexpr CGFloat kTextInsets = 2 * 8;
  const CGFloat limit = btnNative_->frame().size.height;
  // With a title area 80 high and h = 44, the title gets 44 + 16 = 60 on newer systems and 44 + 20
  // = 64 on older ones. A measured h above 80 just fills the area.
  if (h > limit) tf.size.height = limit;
  else tf.size.height = std::min<CGFloat>(limit, h + std::max<CGFloat>(kTextInsets, articlesModernSystem() ? 7 : 20));
  lblArtTitle_->setFrame(tf);
  lblArtTitle_->setText(title);

  // The last character's box, in the title view's own coordinates; the badge is placed just after
  // it.
  const CGRect r = rectOfLastCharacter(*lblArtTitle_);
  const std::string c = lastCharacter(title);
  const float w = widthOfTitleContent(lblCountLike_->text());
  CGRect cf = lblCountLike_->frame();
  cf.size.width = w;
  lblCountLike_->setFrame(cf);
  CGRect badge = likeView_->frame();
  // The badge is as wide as the count text plus the like icon.
  badge.size.width = w + (imgLike_ ? imgLike_->frame().size.width : 0);

  // Moves the summary to y and clamps a negative height to 0.
  auto setSummary = [&](CGFloat y, CGFloat height) {
    CGRect s = descArticle_->frame();
    s.origin.y = y;
    s.size.height = std::max<CGFloat>(0, height);
    descArticle_->setFrame(s);
  };
  const CGFloat titleY = lblArtTitle_->frame().origin.y;
  const CGFloat bottomY = bottomView_ ? bottomView_->frame().origin.y : view()->bounds().size.height;
  // d is the room left in the title area under the title view.
  const float d = static_cast<float>(btnNative_->frame().size.height - lblArtTitle_->frame().size.height);
  // A last character below y 170, past the measured cap, means the title fills its area: the badge
  // goes at x 260 under the title and the summary is hidden.
  if (r.origin.y > 170) {
    badge.origin.x = 260;
    badge.origin.y = h + titleY - 7;
    descArticle_->setHidden(true);
  } else {
    descArticle_->setHidden(false);
    badge.origin.x = r.origin.x + widthOfTitleContent(c) + 7;
    badge.origin.y = r.origin.y + titleY;
    // Tall screens give the summary the space down to the bottom view (titleY 60, h 40, bottomY
    // 500 gives 500 - 100 - 7 = 393). Less than 22 points of room collapses it to 0. Otherwise it
    // sits right under the title with d - 7.
    if (tallScreen()) {
      setSummary(r.origin.y + descArticle_->frame().origin.y - badge.size.height - 7, bottomY - (h + titleY) - 7);
    } else if (d < 22) {
      setSummary(r.origin.y + descArticle_->frame().origin.y - badge.size.height - 7, 0);
    } else {
      setSummary(titleY + lblArtTitle_->frame().size.height + (articlesModernSystem() ? 0 : 7), d - 7);
    }
  }
  // The badge wraps when the last character's x plus the count width reaches 290. For example, x
  // 250 and w 40 give 290; the badge then goes to icon width + 260 - w, which is 255 with a
  // 15-point icon and w 20.
  if (r.origin.x + w >= 290) {
    // The badge would run past the right edge: it goes below the title's end.
    badge.origin.x = (imgLike_ ? imgLike_->frame().size.width : 0) + 260 - w;
    badge.origin.y = h + titleY - 10;
    if (tallScreen()) {
      setSummary(r.origin.y + descArticle_->frame().origin.y - 7, bottomY - badge.size.height - (h + titleY) - 7);
    } else {
      setSummary(r.origin.y + descArticle_->frame().origin.y - badge.size.height - 7, d < 22 ? 0 : d - 20);
    }
  }
  likeView_->setFrame(badge);
}

// Returns early without an image view or a URL. A cached cover is set at once without the loading
// image; otherwise the loading image shows until the download ends, and it switches to the error
// image on failure.
void HVArticleListViewController::loadCover() {
  auto image = newsText(article_, "image");
  auto url = image ? Util::urlEncodedString(*image) : std::nullopt;
  if (!imgArticle_ || !url) return;
  auto manager = ImgManager::sharedManager();
  std::weak_ptr<HVArticleListViewController> weak =
      std::static_pointer_cast<HVArticleListViewController>(shared_from_this());
  if (manager->cachedImageExistsForURL(url)) {
    img_setImageWithPreviousCachedImageWithURL(
        imgArticle_, url, nullptr, 0, nullptr,
        [weak](const std::shared_ptr<UIImage>& image, const std::optional<Error>&, ImgCacheLocation,
               const std::optional<Url>&) {
          auto self = weak.lock();
          if (!self || !image) return;
          self->imgArticle_->setImage(image);
          self->imgArticle_->setClipsToBounds(true);
        });
    return;
  }
  if (imgLoading_) {
    imgLoading_->setImage(newsImageNamed(kLoadingImage));
    imgLoading_->setHidden(false);
  }
  // The page's own transform: the cover at the width of its image view (read here, on main).
  coverOperation_ = manager->downloadImageWithURL(
      url, ImgRetryFailed, nullptr,
      [weak](const std::shared_ptr<UIImage>& image, const std::optional<Error>& error, ImgCacheLocation, bool finished,
             const std::optional<Url>&) {
        auto self = weak.lock();
        // Progress callbacks before the end are ignored; only the final one sets the image or the
        // error.
        if (!self || !finished) return;
        if (error || !image) {
          if (self->imgLoading_) {
            self->imgLoading_->setHidden(false);
            self->imgLoading_->setImage(newsImageNamed(kLoadingErrorImage));
          }
        } else {
          if (self->imgLoading_) self->imgLoading_->setHidden(true);
          self->imgArticle_->setImage(image);
          self->imgArticle_->setClipsToBounds(true);
        }
      },
      scaleToWidth(imgArticle_->frame().size.width));
}

// --- list ---------------------------------------------------------------------------------------

HVFlipArticleListViewController::HVFlipArticleListViewController()
    : HVRefreshFlipViewController(LFFlipViewControllerOrientationVertical) {}

// The int is cast straight to the flip orientation type.
HVFlipArticleListViewController::HVFlipArticleListViewController(int orientation)
    : HVRefreshFlipViewController(static_cast<LFFlipViewControllerOrientation>(orientation)) {}

// Stops the display link, removes the observer registered under observerAdded_'s address, and
// cancels every prefetch still held.
HVFlipArticleListViewController::~HVFlipArticleListViewController() {
  if (prepareLink_) prepareLink_->invalidate();
  if (observerAdded_) NotificationCenter::defaultCenter().removeObserver(&observerAdded_);
  for (auto& [key, operation] : imageDownloadOperationDictionary_)
    if (operation) operation->cancel();
}

// The article list load starts as soon as the controller exists, before its view loads.
std::shared_ptr<HVFlipArticleListViewController> HVFlipArticleListViewController::initWithOrientation(
    int orientation, std::shared_ptr<ObjectElement> channel) {
  auto list = std::make_shared<HVFlipArticleListViewController>(orientation);
  list->setChannel(std::move(channel));
  list->loadDataArticleList();
  return list;
}

// Valid only once the controller is owned by a shared_ptr, as initWithOrientation ensures;
// shared_from_this fails otherwise.
std::shared_ptr<HVFlipArticleListViewController> HVFlipArticleListViewController::self() {
  return std::static_pointer_cast<HVFlipArticleListViewController>(shared_from_this());
}

// Each list entry wraps its article under "article"; a negative index or a missing list gives
// null.
std::shared_ptr<ObjectElement> HVFlipArticleListViewController::articleAt(int index) const {
  if (!arrayArticle_ || index < 0) return nullptr;
  return newsObject(arrayArticle_->valueAtIndex(index), "article");
}

// On success the old array is emptied before being replaced; a failure or a non-array result
// leaves the list as it was.
void HVFlipArticleListViewController::loadDataArticleList() {
  DataManager::sharedInstance().getChannelArticleListForChannelObject(
      channel_,
      [this](const DataElementPtr& result, const std::string&) {
        auto array = result ? result->asArrayElement() : nullptr;
        if (!array) return;
        if (arrayArticle_) arrayArticle_->removeAllValues();
        arrayArticle_ = array;
      },
      [](const std::optional<Error>&, const std::string&) {});
}

void HVFlipArticleListViewController::getLikesChannelWithSuccess(StoreSuccessBlock success, StoreFailureBlock failure) {
  UserManager::sharedInstance().getLikesForChannel(channel_, std::move(success), std::move(failure));
}

void HVFlipArticleListViewController::updateLikeForPage() {
  // Nothing is fetched while the stored login state equals kLoginFail.
  if (UserDefaults::standardUserDefaults().stringForKey(kCheckLoginKey) == std::optional<std::string>(kLoginFail))
    return;
  auto page = std::dynamic_pointer_cast<HVArticleListViewController>(viewController());
  if (!page || !page->article()) return;
  // The answer goes to this page and its article, whatever page is shown when it arrives.
  std::shared_ptr<ObjectElement> pageArticle = page->article();
  // The local database count shows at once; the server's count replaces it later.
  page->setArticleLike(UserManager::sharedInstance().getLikeCountFromLocalDbForArticle(pageArticle));
  std::weak_ptr<HVFlipArticleListViewController> weakSelf = self();
  std::weak_ptr<HVArticleListViewController> weakPage = page;
  getLikesChannelWithSuccess(
      [weakSelf, weakPage, pageArticle](const DataElementPtr& result, const std::string&) {
        auto likes = result ? result->asArrayElement() : nullptr;
        auto me = weakSelf.lock();
        if (!likes || !me) return;
        if (me->arrayArticleLikes_) me->arrayArticleLikes_->removeAllValues();
        me->arrayArticleLikes_ = likes;
        auto count = fetchedLikeCount(UserManager::sharedInstance().getLikeForArticle(pageArticle, likes));
        DispatchQueue::main().async([weakSelf, weakPage, pageArticle, count] {
          // No count for this article means nothing is stored and the page keeps the local value.
          if (!count) return;
          storeFetchedLikeCount(pageArticle, *count, [weakSelf, weakPage](const DataElementPtr& saved) {
            auto page = weakPage.lock();
            if (!page || !saved) return;
            page->setArticleLike(saved);
            // Re-renders the turn images only if a prepared page is already finished.
            if (auto me = weakSelf.lock()) me->refreshTurnImages();
          });
        });
      },
      [](const std::optional<Error>& error, const std::string&) {
        AppLog("Fail " + (error ? error->description() : std::string("(null)")));
      });
}

// Gives the page its delegate, channel name, index and article total, its article and the local
// like count.
std::shared_ptr<HVArticleListViewController> HVFlipArticleListViewController::makePage(int index) {
  auto page = HVArticleListViewController::create();
  page->setSubDelegate(std::weak_ptr<HVArticleContentViewControllerDelegate>(self()));
  page->setChannelTitle(newsText(channel_, "name"));
  page->setCurrentPageWithTotalPage(index, arrayArticle_ ? static_cast<int>(arrayArticle_->count()) : 0);
  auto article = articleAt(index);
  page->setArticleViewWithArticle(article);
  // Before the view loads: the badge is laid out for the count's text.
  page->setArticleLike(article ? UserManager::sharedInstance().getLikeCountFromLocalDbForArticle(article) : nullptr);
  return page;
}

std::shared_ptr<HVArticleListViewController> HVFlipArticleListViewController::contentViewWithIndex(int index) {
  std::shared_ptr<HVArticleListViewController> page;
  // Any request for the prepared index resets the preparation, even if the page was not made yet;
  // a half-made page is dropped and a fresh one is built.
  const bool prepared = preparedIndex_ == index;
  if (prepared && preparedPage_) {
    page = std::move(preparedPage_);
    // The count as it is now.
    if (page->article())
      page->setArticleLike(UserManager::sharedInstance().getLikeCountFromLocalDbForArticle(page->article()));
  } else {
    page = makePage(index);
  }
  if (prepared) {
    preparedIndex_ = -1;
    prepareStep_ = PrepareStep::Idle;
    layersToDraw_.clear();
  }
  // article_ tracks the page last handed out, and the cover downloads for it and the next two
  // indices start here.
  article_ = page->article();
  downloadImageForIndex(index);
  prefetchNextImagesFromArticleAtIndex(2, index);
  return page;
}

// Out-of-range indices are ignored, as is the same index when a page is made or on its way; any
// other index drops the previous prepared page and starts again from Wait.
void HVFlipArticleListViewController::prepareNextPage(int index) {
  if (!arrayArticle_ || index < 0 || index >= static_cast<int>(arrayArticle_->count())) return;
  if (preparedIndex_ == index && (preparedPage_ || prepareStep_ != PrepareStep::Idle)) return;
  preparedPage_.reset();
  preparedIndex_ = index;
  // Nothing in the frame that asks for it: that frame starts a turn.
  prepareStep_ = PrepareStep::Wait;
  layersToDraw_.clear();
  startFrameWork();
}

// The display link is created once, with a weak capture, then only paused and resumed.
void HVFlipArticleListViewController::startFrameWork() {
  if (!prepareLink_) {
    std::weak_ptr<HVFlipArticleListViewController> weak = self();
    prepareLink_ = CADisplayLink::displayLinkWithBlock([weak](CADisplayLink&) {
      if (auto me = weak.lock()) me->prepareStep();
    });
    prepareLink_->addToRunLoop();
  }
  prepareLink_->setPaused(false);
}

void HVFlipArticleListViewController::refreshTurnImages() {
  // Acts only when a prepared page has finished every step: it runs only the turn-image step
  // again.
  if (!preparedPage_ || prepareStep_ != PrepareStep::Idle) return;
  prepareStep_ = PrepareStep::TurnImages;
  startFrameWork();
}

void HVFlipArticleListViewController::fetchPendingLikes() {
  if (!likesPending_) return;
  // The flag is cleared before the query, so a call reached again during it does not repeat the
  // fetch.
  likesPending_ = false;
  updateLikeForPage();
}

// Runs on every display-link tick while it is not paused.
void HVFlipArticleListViewController::prepareStep() {
  if (likesPending_) {
    // A frame of its own: the query reads the channel's articles again.
    fetchPendingLikes();
    return;
  }
  // A frame in which no page turns has room for a few pieces of the work; a turning one for one.
  const int pieces = isAnimating() ? 1 : kPiecesPerQuietFrame;
  for (int i = 0; i < pieces; ++i) {
    const bool waiting = prepareStep_ == PrepareStep::Wait;
    preparePiece();
    // A Wait piece always ends the frame, so making the page starts a frame later; the loop also
    // stops once preparation is Idle.
    if (waiting || prepareStep_ == PrepareStep::Idle) break;
  }
}

// Each call advances one step: Wait, Make, Content, View, Layout, Draw, TurnImages, then Idle. An
// Idle step or a missing page pauses the display link, which is the only place it is paused.
void HVFlipArticleListViewController::preparePiece() {
  if (prepareStep_ == PrepareStep::Wait) {
    prepareStep_ = PrepareStep::Make;
    return;
  }
  if (prepareStep_ == PrepareStep::Make) {
    preparedPage_ = makePage(preparedIndex_);
    prepareStep_ = PrepareStep::Content;
    return;
  }
  auto page = preparedPage_;
  if (!page || prepareStep_ == PrepareStep::Idle) {
    prepareStep_ = PrepareStep::Idle;
    if (prepareLink_) prepareLink_->setPaused(true);
    return;
  }
  switch (prepareStep_) {
    case PrepareStep::Content:
      page->prepareContent();
      prepareStep_ = PrepareStep::View;
      break;
    case PrepareStep::View:
      // The size it will be shown at, as the container gives it.
      page->view()->setFrame(view()->bounds());
      prepareStep_ = PrepareStep::Layout;
      break;
    case PrepareStep::Layout: {
      page->view()->layoutIfNeeded();
      // Commits the pending layer changes so that needsDisplay reflects the new layout.
      CATransaction::flush();
      // Depth-first walk that skips hidden layers together with their sublayers and collects those
      // needing display.
      std::vector<std::shared_ptr<CALayer>> stack{page->view()->layer()};
      while (!stack.empty()) {
        auto layer = stack.back();
        stack.pop_back();
        if (layer->isHidden()) continue;
        if (layer->needsDisplay()) layersToDraw_.push_back(layer);
        for (const auto& sub : layer->sublayers()) stack.push_back(sub);
      }
      prepareStep_ = PrepareStep::Draw;
      break;
    }
    case PrepareStep::Draw:
      // One drawn layer a frame: a page's text and cover take a few milliseconds together.
      while (!layersToDraw_.empty()) {
        auto layer = layersToDraw_.back().lock();
        layersToDraw_.pop_back();
        // Layers that are gone or already drawn are skipped without using up the frame.
        if (!layer || !layer->needsDisplay()) continue;
        layer->displayIfNeeded();
        break;
      }
      if (layersToDraw_.empty()) prepareStep_ = PrepareStep::TurnImages;
      break;
    case PrepareStep::TurnImages:
      // One half-page image a frame, while the page shown and the page made ahead keep still.
      if (!prerenderTurnTo(page, LFFlipViewControllerDirectionForward)) prepareStep_ = PrepareStep::Idle;
      break;
    default: break;
  }
}

// Prefetches the covers of the next count articles: index 4 with count 2 fetches 5 and 6.
void HVFlipArticleListViewController::prefetchNextImagesFromArticleAtIndex(int count, int index) {
  for (int k = 1; k <= count; ++k) downloadImageForIndex(index + k);
}

void HVFlipArticleListViewController::downloadImageForIndex(int index) {
  if (index < 0 || !arrayArticle_ || index >= static_cast<int>(arrayArticle_->count())) return;
  auto article = articleAt(index);
  auto key = newsText(article, "articleId");
  // Skips articles without an articleId and any whose download is already tracked under that id.
  if (!key || imageDownloadOperationDictionary_.count(*key)) return;
  auto image = newsText(article, "image");
  auto url = image ? Util::urlEncodedString(*image) : std::nullopt;
  auto manager = ImgManager::sharedManager();
  if (!url || manager->cachedImageExistsForURL(url)) return;
  std::weak_ptr<HVFlipArticleListViewController> weak = self();
  const std::string articleId = *key;
  // Shared between the block and this call, so a completion that arrives during
  // downloadImageWithURL is seen after it returns.
  auto finishedEarly = std::make_shared<bool>(false);
  auto operation = manager->downloadImageWithURL(
      url, 0, nullptr,
      [weak, articleId, finishedEarly](const std::shared_ptr<UIImage>&, const std::optional<Error>&, ImgCacheLocation,
                                       bool finished, const std::optional<Url>&) {
        if (!finished) return;
        *finishedEarly = true;
        if (auto me = weak.lock()) me->imageDownloadOperationDictionary_.erase(articleId);
      },
      scaleToWidth(kCachedCoverWidth));
  // A download answered before the call returned has already finished: nothing to keep.
  if (operation && !*finishedEarly) imageDownloadOperationDictionary_[articleId] = operation;
}

std::shared_ptr<UIViewController> HVFlipArticleListViewController::flipViewControllerViewControllerBeforeViewController(
    LFFlipViewController&, const std::shared_ptr<UIViewController>&) {
  fetchPendingLikes();
  // Page 0 has nothing before it; otherwise the target index stays tentative until the turn
  // completes.
  if (previousIndex_ < 1) {
    AppLog("FIRST LOAD");
    return nullptr;
  }
  tentativeIndex_ = previousIndex_ - 1;
  return contentViewWithIndex(tentativeIndex_);
}

std::shared_ptr<UIViewController> HVFlipArticleListViewController::flipViewControllerViewControllerAfterViewController(
    LFFlipViewController&, const std::shared_ptr<UIViewController>&) {
  fetchPendingLikes();
  const int j = previousIndex_ + 1;
  AppLog("Index " + std::to_string(j));
  // Past the last article there is no page. Otherwise the one after the target is prepared ahead.
  if (!arrayArticle_ || j >= static_cast<int>(arrayArticle_->count())) return nullptr;
  tentativeIndex_ = j;
  auto page = contentViewWithIndex(j);
  prepareNextPage(j + 1);
  return page;
}

void HVFlipArticleListViewController::flipViewControllerDidFinishAnimating(LFFlipViewController&, bool,
                                                                           const std::shared_ptr<UIViewController>&,
                                                                           bool completed) {
  // A completed turn commits the tentative index and asks for likes on the next frame; a cancelled
  // turn points article_ back at the page still shown.
  if (completed) {
    previousIndex_ = tentativeIndex_;
    // In the frame after the one that ends the turn.
    likesPending_ = true;
    startFrameWork();
    article_ = articleAt(tentativeIndex_);
  } else {
    article_ = articleAt(previousIndex_);
  }
}

std::optional<LFFlipViewControllerOrientation>
HVFlipArticleListViewController::flipViewControllerOrientationForInterfaceOrientation(LFFlipViewController&,
                                                                                      UIInterfaceOrientation) {
  // Vertical for every interface orientation.
  return LFFlipViewControllerOrientationVertical;
}

void HVFlipArticleListViewController::refreshAction() {
  // The note is created on the first pull, over the list's view.
  if (!pullNote_) pullNote_ = std::make_unique<news::PullDownNote>(view());
  pullNote_->pulled();
}

void HVFlipArticleListViewController::backToPrev() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

void HVFlipArticleListViewController::gotoArticleView(int) {
  // The article of the page on screen.
  auto page = std::dynamic_pointer_cast<HVArticleListViewController>(viewController());
  // Falls back to article_ when the controller shown is not an article page.
  auto article = page ? page->article() : article_;
  openArticleDetail(*this, article, arrayArticleLikes_);
}

void HVFlipArticleListViewController::gotoSetting() { openSettingsPanel(*this); }

void HVFlipArticleListViewController::articlePageHandlePan(UIGestureRecognizer& recognizer) { handlePan(recognizer); }

void HVFlipArticleListViewController::viewDidLoad() {
  HVRefreshFlipViewController::viewDidLoad();
  previousIndex_ = 0;
  // Both register through weak pointers to the shared controller, which needs self().
  setDataSource(std::weak_ptr<LFFlipViewControllerDataSource>(self()));
  setDelegate(std::weak_ptr<LFFlipViewControllerDelegate>(self()));
  view()->setBackgroundColor(UIColor::blackColor());
  view()->setAutoresizingMask(UIViewAutoresizingFlexibleHeight);
  const CGRect screen = UIScreen::mainScreen().bounds();
  // The view starts 20 points down on systems from 7 up.
  view()->setFrame(CGRectMake(0, articlesModernSystem() ? 20 : 0, screen.size.width, screen.size.height));
  addObserver();
  // Shows page 0 without animation and starts readying page 1 at once.
  setViewController(contentViewWithIndex(0), LFFlipViewControllerDirectionForward, false, nullptr);
  prepareNextPage(1);
}

void HVFlipArticleListViewController::viewWillAppear(bool animated) {
  HVRefreshFlipViewController::viewWillAppear(animated);
  if (auto nav = navigationController()) nav->setNavigationBarHidden(true, false);
  // Likes are refreshed each time the view appears, not only on turns.
  updateLikeForPage();
}

void HVFlipArticleListViewController::viewDidDisappear(bool animated) {
  HVRefreshFlipViewController::viewDidDisappear(animated);
  removeObserver();
}

void HVFlipArticleListViewController::addObserver() {
  // The address of observerAdded_ is the registration token; the flag keeps it from being added
  // twice.
  if (observerAdded_) return;
  NotificationCenter::defaultCenter().addObserver(
      &observerAdded_, [](const Notification& n) { AppLog("Notification received: " + n.name); },
      LFFlipViewControllerDidFinishAnimatingNotification);
  observerAdded_ = true;
}

void HVFlipArticleListViewController::removeObserver() {
  // Removal happens on disappearing and again in the destructor, and the flag makes the second
  // call a no-op.
  if (!observerAdded_) return;
  NotificationCenter::defaultCenter().removeObserver(&observerAdded_,
                                                     LFFlipViewControllerDidFinishAnimatingNotification);
  observerAdded_ = false;
}
