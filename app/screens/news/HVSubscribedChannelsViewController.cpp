/*
 * Builds the pages of the home screen. A common base turns an array of channel entries into a grid
 * of tiles, looks up each channel's mask colour and cover image, and passes every button, tile tap
 * and pan to a weakly held delegate. Subclasses only choose the grid's frame and rows through
 * makeGrid, which the base's viewDidLoad calls once the nib outlets exist; setChannels forces that
 * load before it reloads the grid. The first page shows two fixed tiles first, fills a big summary
 * tile from one channel and runs the icon animations, and later pages show the user name. Database
 * notifications restore the update button and spinner on the main queue.
 */
#include "app/screens/news/HVSubscribedChannelsViewController.h"

#include <cstdio>

#include "Datastore/Elements/PrimitiveElement.h"
#include "app/screens/news/NewsSupport.h"
#include "app/services/DataManager.h"
#include "app/services/UserManager.h"
#include "app/startup/AppDelegate.h"
#include "app/util/UIColor+Ext.h"
#include "app/util/UIFont+Extension.h"
#include "app/util/UIImage+Utilities.h"
#include "kinetic/KinAnimator.h"
#include "kinetic/KinSpringAnimation.h"
#include "network/images/ImgManager.h"
#include "network/images/UIImageView+WebCache.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIColor.h"
#include "platform/graphics/Device.h"
#include "platform/uikit/UINavigationController.h"

using namespace platform;
using namespace news;

namespace {

// Image names in the news bundle: the loading and error pictures shown over a cover, and the masks
// used when a colour or filter has no matching image.
constexpr char kChannelLoadingImage[] = "icon_loading_image.png";
constexpr char kChannelLoadingErrorImage[] = "icon_loading_error.png";
constexpr char kFallbackMask[] = "mask_widecover_8800FF.png";
constexpr char kFallbackHeaderMask[] = "mask_header_000000.png";

// Uppercases byte by byte. The cast to unsigned char keeps bytes above 127 from reaching toupper
// as negative values, which the C library does not allow; non-ASCII bytes stay as they are.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads a key of the app's Info dictionary as text: a string is returned as is, a missing value
// becomes "(null)", and any other value goes through its stringValue.
std::string bundleInfo(const std::string& key) {
  Value v = Bundle::mainBundle().objectForInfoDictionaryKey(key);
  if (const std::string* s = v.asString()) return *s;
  return v.isNull() ? "(null)" : v.stringValue();
}

// True only for a non-null entry that is an object, so null entries and primitive entries such as
// strings are treated as no channel.
bool isEntryObject(const DataElementPtr& entry) { return entry && entry->asObjectElement() != nullptr; }

std::shared_ptr<UIColor> shadowGrey() { return UIColor::colorWithWhite(0.2, 1); }

}  // namespace

// --- common page ------------------------------------------------------------------------------

HVSubscribedChannelsViewController::HVSubscribedChannelsViewController() {
  // Outlets and actions are bound by name, so these names must match the nib exactly. The button
  // actions pass their sender on as a UIButton pointer, which is null when the sender is not a
  // button.
  auto& b = nibBindings();
  b.outlet("btnNeedUpdate", btnNeedUpdate_);
  b.outlet("btnNeedRefresh", btnNeedRefresh_);
  b.outlet("versionLabel", versionLabel_);
  b.outlet("currentPage", currentPage_);
  b.outlet("actIndicatorView", actIndicatorView_);
  b.action("btnUpdatePress:",
           [this](const std::shared_ptr<Object>& s) { btnUpdatePress(dynamic_cast<UIButton*>(s.get())); });
  b.action("btnNeedRefreshPress:",
           [this](const std::shared_ptr<Object>& s) { btnNeedRefreshPress(dynamic_cast<UIButton*>(s.get())); });
  b.action("settingTapped:", [this](const std::shared_ptr<Object>&) { settingTapped(); });
  b.action("changeTheLayout:", [this](const std::shared_ptr<Object>&) { changeTheLayout(); });
}

HVSubscribedChannelsViewController::~HVSubscribedChannelsViewController() = default;

void HVSubscribedChannelsViewController::setChannels(std::shared_ptr<ArrayElement> channels) {
  channels_ = std::move(channels);
  view();  // the first request loads the page and makes its grid
  // If makeGrid gave no grid, the entries are only stored.
  if (gridView_) gridView_->reloadData();
}

void HVSubscribedChannelsViewController::setCurrentPageTotalPage(int page, int total) {
  // For example, page 2 of 5 gives "Page 2 of 5", and 64 bytes hold any pair of ints. The version
  // label is rewritten on every call as the short version string, a dot, then the build string.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "Page %d of %d", page, total);
  if (currentPage_) currentPage_->setText(buffer);
  if (versionLabel_)
    versionLabel_->setText(bundleInfo("CFBundleShortVersionString") + "." + bundleInfo("CFBundleVersion"));
}

// A colour is uppercased and used only if the bundle has that mask image, so "ff0000" looks up
// "mask_widecover_FF0000". A missing or empty colour, or one with no image, falls back to the
// default mask.
std::string HVSubscribedChannelsViewController::maskImageNameForColor(const std::optional<std::string>& color) {
  if (color && !color->empty()) {
    std::string name = "mask_widecover_" + upper(*color);
    if (newsImageNamed(name)) return name;
  }
  return kFallbackMask;
}

// Same rule for the header mask: "mask_header_<FILTER>" if that image exists, otherwise the
// fallback header mask.
std::string HVSubscribedChannelsViewController::headerMaskImageNameForFilter(const std::optional<std::string>& filter) {
  if (filter && !filter->empty()) {
    std::string name = "mask_header_" + upper(*filter);
    if (newsImageNamed(name)) return name;
  }
  return kFallbackHeaderMask;
}

// Returns whatever the success callback stored before getFilterNameForChannel returned, and only a
// primitive result is kept. A failure, a null result or a non-primitive result leaves the value
// empty.
std::optional<std::string> HVSubscribedChannelsViewController::filterNameForChannel(const DataElementPtr& channel) {
  std::optional<std::string> filter;
  DataManager::sharedInstance().getFilterNameForChannel(
      channel,
      [&filter](const DataElementPtr& result, const std::string&) {
        auto p = result ? result->asPrimitiveElement() : nullptr;
        if (p) filter = p->valueAsString();
      },
      [](const std::optional<Error>&, const std::string&) {});
  return filter;
}

void HVSubscribedChannelsViewController::loadCover(const std::shared_ptr<UIImageView>& target,
                                                   const std::shared_ptr<UIImageView>& loading,
                                                   const std::optional<Url>& url, std::function<double()> width) {
  // Nothing happens without a target view or a URL.
  if (!target || !url) return;
  // The completion holds both views weakly, so a page closed before the image arrives is not kept
  // alive, and the callback does nothing once the target is gone.
  std::weak_ptr<UIImageView> weakTarget = target;
  std::weak_ptr<UIImageView> weakLoading = loading;
  auto finished = [weakTarget, weakLoading, width](const std::shared_ptr<UIImage>& image, const std::optional<Error>&,
                                                   ImgCacheLocation, const std::optional<Url>&) {
    auto view = weakTarget.lock();
    auto spinner = weakLoading.lock();
    if (!view) return;
    // An image of zero width counts as a failure: the spinner view shows the error picture, and
    // the target's image is not set here.
    if (image && image->size().width > 0) {
      if (spinner) spinner->setHidden(true);
      // width() is called only at completion, so the first page's lambda reads the summary view's
      // current frame width at that moment.
      view->setImage(coverScaledToWidth(image, width()));
      view->setClipsToBounds(true);
    } else if (spinner) {
      spinner->setHidden(false);
      spinner->setImage(newsImageNamed(kChannelLoadingErrorImage));
    }
  };
  // A cached image is set without showing the loading picture. Only a download shows it, and that
  // download uses the ImgRetryFailed option.
  if (ImgManager::sharedManager()->cachedImageExistsForURL(url)) {
    img_setImageWithPreviousCachedImageWithURL(target, url, nullptr, 0, nullptr, finished);
  } else {
    if (loading) {
      loading->setImage(newsImageNamed(kChannelLoadingImage));
      loading->setHidden(false);
    }
    img_setImageWithURL(target, url, std::shared_ptr<UIImage>(), ImgRetryFailed, finished);
  }
}

// One cell per entry, including the slots that page 0 shows as fixed tiles; the count is 0 without
// an array.
long HVSubscribedChannelsViewController::numberOfCellsInGridView(PagedGridView&) {
  return channels_ ? static_cast<long>(channels_->count()) : 0;
}

std::shared_ptr<PagedGridViewCell> HVSubscribedChannelsViewController::gridViewCellAtIndex(PagedGridView&, unsigned i) {
  // Out-of-range indexes and a missing array give no cell.
  if (!channels_ || i >= channels_->count()) return nullptr;
  // Makes a custom cell with the given mask and background images, the shared fonts and the grey
  // shadow; the count label is styled only if the cell has one.
  auto tile = [](const std::string& mask, const std::string& background) {
    auto cell = PagedGridViewCustomCell::createWithImageBackground(CGRectZero, newsImageNamed(mask),
                                                                   newsImageNamed(background), "");
    cell->textLabel()->setFont(fontHelveticaNeueMedium(20));
    cell->textLabel()->setShadowColor(shadowGrey());
    if (cell->textNumberItem()) {
      cell->textNumberItem()->setFont(fontHelveticaNeueMedium(14));
      cell->textNumberItem()->setShadowColor(shadowGrey());
    }
    return cell;
  };
  // The fixed tiles show no article count or count badge.
  auto hideCount = [](const std::shared_ptr<PagedGridViewCustomCell>& cell) {
    if (cell->textNumberItem()) cell->textNumberItem()->setHidden(true);
    if (cell->imgNumberItem()) cell->imgNumberItem()->setHidden(true);
  };
  // On page 0, indexes 0 and 1 are always the pay slip and certificate tiles, whatever entries sit
  // at those positions. The two flags record the cell's kind.
  if (currentPageNumber_ == 0 && i == 0) {
    auto cell = tile(maskImageNameForColor(std::string("8800FF")), "icon_slip.png");
    cell->textLabel()->setText("工资自助查询");
    cell->setIsEPaySlip(true);
    cell->setIsToDoListUser(false);
    hideCount(cell);
    return cell;
  }
  if (currentPageNumber_ == 0 && i == 1) {
    auto cell = tile(maskImageNameForColor(std::string("FF0000")), "todolist.png");
    cell->textLabel()->setText("自助办理证明");
    cell->setIsEPaySlip(false);
    cell->setIsToDoListUser(true);
    hideCount(cell);
    return cell;
  }
  // Every other index shows the entry at that index, and its mask comes from the channel's filter
  // name, so each cell makes one data-manager call.
  DataElementPtr entry = channels_->valueAtIndex(i);
  auto cell = tile(maskImageNameForColor(filterNameForChannel(entry)), kChannelLoadingImage);
  cell->setIsEPaySlip(false);
  // A non-object entry keeps the styled tile with the loading picture and no text.
  if (!isEntryObject(entry)) return cell;
  cell->textLabel()->setText(newsText(entry, "name").value_or(""));
  // The count label shows the number of refreshed articles, e.g. 12 articles give "12". The cover
  // is loaded only when there is at least one article, and it is scaled to kGridWidth.
  auto links = refreshedChannelArticles(entry);
  if (links && cell->textNumberItem()) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(links->count()));
    cell->textNumberItem()->setText(buffer);
  }
  if (links && links->count() >= 1) {
    std::weak_ptr<HVSubscribedChannelsViewController> weak =
        std::static_pointer_cast<HVSubscribedChannelsViewController>(shared_from_this());
    loadCover(cell->backgroundImg(), cell->imgLoading(), channelCoverURL(links), [] { return kGridWidth; });
  }
  return cell;
}

// Taps are dropped when the delegate is gone. On page 0, indexes 0 and 1 go to the pay slip and
// certificate handlers; any other index is reported only when its entry is an object channel.
void HVSubscribedChannelsViewController::gridViewDidSelectCellAtIndex(PagedGridView&, PagedGridViewCell&, unsigned i) {
  auto d = delegate();
  if (!d) return;
  if (currentPageNumber_ == 0 && i == 0) return d->channelePaySlipDidSelectChannel(view().get());
  if (currentPageNumber_ == 0 && i == 1) return d->channelToDoListUsersViewDidSelectChannel(view().get());
  DataElementPtr entry = channels_ ? channels_->valueAtIndex(i) : nullptr;
  if (isEntryObject(entry)) d->channelListViewDidSelectChannel(view().get(), entry->asObjectElement());
}

void HVSubscribedChannelsViewController::btnUpdatePress(UIButton* sender) {
  // Shows the spinner and hides the update button before the delegate starts the update. The
  // button comes back when stopAnimationActivityView runs from a database notification or a page
  // change.
  startAnimationActivityView();
  if (auto d = delegate()) d->channelListViewDidTapBtnUpdate(sender);
}

void HVSubscribedChannelsViewController::btnNeedRefreshPress(UIButton* sender) {
  // Hides the refresh button before the delegate acts, so it can't be tapped twice. viewWillAppear
  // or the next download notification shows it again.
  if (btnNeedRefresh_) btnNeedRefresh_->setHidden(true);
  if (auto d = delegate()) d->channelListViewDidTapBtnNeedRefresh(sender);
}

void HVSubscribedChannelsViewController::settingTapped() {
  if (auto d = delegate()) d->channelListViewDidTapMenu(view().get());
}

void HVSubscribedChannelsViewController::changeTheLayout() {
  if (auto d = delegate()) d->changeTheLayoutDidTapMenu();
}

// The spinner shows while the update button is hidden; stopAnimationActivityView does the reverse.
// Each outlet is skipped if it is not connected.
void HVSubscribedChannelsViewController::startAnimationActivityView() {
  if (actIndicatorView_) {
    actIndicatorView_->setHidden(false);
    actIndicatorView_->startAnimating();
  }
  if (btnNeedUpdate_) btnNeedUpdate_->setHidden(true);
}

void HVSubscribedChannelsViewController::stopAnimationActivityView() {
  if (actIndicatorView_) {
    actIndicatorView_->setHidden(true);
    actIndicatorView_->stopAnimating();
  }
  if (btnNeedUpdate_) btnNeedUpdate_->setHidden(false);
}

void HVSubscribedChannelsViewController::handlePan(UIGestureRecognizer& recognizer) {
  // Pans anywhere on the page go to the delegate unchanged.
  if (auto d = delegate()) d->subscribedPageHandlePan(recognizer);
}

void HVSubscribedChannelsViewController::viewDidLoad() {
  HVBaseViewController::viewDidLoad();
  // The page fills the home screen, which leaves the status bar's 20 points free.
  const CGRect screen = UIScreen::mainScreen().bounds();
  view()->setFrame(CGRectMake(0, 0, screen.size.width, screen.size.height - 20));
  // makeGrid runs only here, after the base view has loaded, so subclasses can size the grid from
  // their outlets and the page's bounds.
  gridView_ = makeGrid();
  // shared_from_this needs the page to be owned by a shared_ptr, as the create() factories ensure.
  // The grid holds the page only weakly as its delegate and data source.
  auto me = std::static_pointer_cast<HVSubscribedChannelsViewController>(shared_from_this());
  if (gridView_) {
    gridView_->setDelegate(std::weak_ptr<PagedGridViewDelegate>(me));
    gridView_->setDataSource(std::weak_ptr<PagedGridViewDataSource>(me));
    // The grid does not scroll by itself; pans are handled by the recognizer added below.
    gridView_->setScrollWhenEndedTouch(false);
    gridView_->scrollView()->setScrollEnabled(false);
    view()->addSubview(gridView_);
  }
  // The handler holds the page weakly, so the view's recognizer does not keep its own page alive.
  std::weak_ptr<HVSubscribedChannelsViewController> weak = me;
  view()->addGestureRecognizer(std::make_shared<UIPanGestureRecognizer>([weak](UIGestureRecognizer& r) {
    if (auto self = weak.lock()) self->handlePan(r);
  }));
}

void HVSubscribedChannelsViewController::viewWillAppear(bool animated) {
  HVBaseViewController::viewWillAppear(animated);
  if (auto nav = navigationController()) nav->setNavigationBarHidden(true, false);
  // The refresh button reappears whenever user defaults hold a new database name; nothing here
  // hides it.
  if (btnNeedRefresh_ && UserDefaults::standardUserDefaults().stringForKey(kNewDbNameKey))
    btnNeedRefresh_->setHidden(false);
}

void HVSubscribedChannelsViewController::databaseDidDownload(const Notification&) {
  // The UI change runs asynchronously on the main queue through a weak page, which may be gone by
  // then.
  std::weak_ptr<HVSubscribedChannelsViewController> weak =
      std::static_pointer_cast<HVSubscribedChannelsViewController>(shared_from_this());
  DispatchQueue::main().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->btnNeedRefresh_) self->btnNeedRefresh_->setHidden(false);
    self->stopAnimationActivityView();
  });
}

void HVSubscribedChannelsViewController::dataDidNotChange(const Notification&) {
  // When the data did not change, the only effect is to stop the spinner and show the update
  // button again.
  std::weak_ptr<HVSubscribedChannelsViewController> weak =
      std::static_pointer_cast<HVSubscribedChannelsViewController>(shared_from_this());
  DispatchQueue::main().async([weak] {
    if (auto self = weak.lock()) self->stopAnimationActivityView();
  });
}

// --- first page -------------------------------------------------------------------------------

HVTopSubscribedViewController::HVTopSubscribedViewController() {
  // First-page outlets and actions; as in the base, the names must match the nib.
  auto& b = nibBindings();
  b.outlet("imgDollar", imgDollar_);
  b.outlet("imgEclipeRightBar", imgEclipeRightBar_);
  b.outlet("lblTitleBigGrid", lblTitleBigGrid_);
  b.outlet("lblSumArticle", lblSumArticle_);
  b.outlet("summaryChannelImage", summaryChannelImage_);
  b.outlet("containerView", containerView_);
  b.outlet("summaryChannelDescription", summaryChannelDescription_);
  b.outlet("topBarRightImageView", topBarRightImageView_);
  b.outlet("imgMaskHeader", imgMaskHeader_);
  b.outlet("imgLoading", imgLoading_);
  b.outlet("bigGridNumberHolder", bigGridNumberHolder_);
  b.outlet("btnBigGrid", btnBigGrid_);
  b.action("searchButtonPressed:", [this](const std::shared_ptr<Object>&) { searchButtonPressed(); });
  b.action("goToChangeLayout:", [this](const std::shared_ptr<Object>&) { goToChangeLayout(); });
  b.action("btnBigGridTapped:",
           [this](const std::shared_ptr<Object>& s) { btnBigGridTapped(dynamic_cast<UIButton*>(s.get())); });
  b.action("btnRightBottomPress:",
           [this](const std::shared_ptr<Object>& s) { btnRightBottomPress(dynamic_cast<UIButton*>(s.get())); });
  b.action("closePulsingHaloRightNavBar:", [this](const std::shared_ptr<Object>&) { closePulsingHaloRightNavBar(); });
}

// The grid starts 2 points below the summary image, is 4 points wider than the page and leaves 33
// points at the bottom. It has 2 rows on 568-point-high screens and 1 row elsewhere, with 2
// columns. For example, a 320 by 548 page with a 200-point summary gives a grid at (-2, 202) of
// 324 by 315.
std::shared_ptr<PagedGridView> HVTopSubscribedViewController::makeGrid() {
  const CGRect b = view()->bounds();
  const CGFloat summary = summaryChannelImage_ ? summaryChannelImage_->frame().size.height : 0;
  const bool tall = UIScreen::mainScreen().bounds().size.height == 568.0;
  auto grid = PagedGridView::create(CGRectMake(-2, summary + 2, b.size.width + 4, b.size.height - summary - 33),
                                    tall ? 2 : 1, 2, 2);
  grid->setEditable(false);
  return grid;
}

void HVTopSubscribedViewController::viewDidLoad() {
  HVSubscribedChannelsViewController::viewDidLoad();
  // Below system version 7, the number holder and article count move up 20 points; each one is
  // skipped if its outlet is not connected.
  if (systemMajorVersion(UIDevice::currentDevice().systemVersion()) < 7) {
    for (const auto& v :
         {std::static_pointer_cast<UIView>(bigGridNumberHolder_), std::static_pointer_cast<UIView>(lblSumArticle_)})
      if (v) {
        CGRect f = v->frame();
        f.origin.y -= 20;
        v->setFrame(f);
      }
  }
}

// Nothing happens for a non-object channel. The title is set even without refreshed articles, but
// the mask, count and cover need the article list.
void HVTopSubscribedViewController::setBigGridWithChannel(const DataElementPtr& channel) {
  if (!isEntryObject(channel)) return;
  if (lblTitleBigGrid_) lblTitleBigGrid_->setText(newsText(channel, "name").value_or(""));
  auto links = refreshedChannelArticles(channel);
  if (!links) return;
  if (imgMaskHeader_)
    imgMaskHeader_->setImage(newsImageNamed(headerMaskImageNameForFilter(filterNameForChannel(channel))));
  if (lblSumArticle_) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(links->count()));
    lblSumArticle_->setText(buffer);
  }
  // The cover scales to the summary view's width when the image arrives, or to 0 if that view is
  // gone.
  if (links->count() >= 1) {
    std::weak_ptr<UIImageView> summary = summaryChannelImage_;
    loadCover(summaryChannelImage_, imgLoading_, channelCoverURL(links), [summary] {
      auto v = summary.lock();
      return v ? v->frame().size.width : 0.0;
    });
  }
}

// Plays the frames dollar0.png to dollar9.png in an endless loop (repeat count 0) over 1.1 seconds
// per cycle; missing images are skipped.
void HVTopSubscribedViewController::initDollarAnimation() {
  if (!imgDollar_) return;
  std::vector<std::shared_ptr<UIImage>> frames;
  for (int i = 0; i < 10; ++i)
    if (auto image = newsImageNamed("dollar" + std::to_string(i) + ".png")) frames.push_back(image);
  imgDollar_->setAnimationImages(frames);
  imgDollar_->setAnimationDuration(1.1);
  imgDollar_->setAnimationRepeatCount(0);
  imgDollar_->startAnimating();
}

// Creates the pulsing icon at its image's size and centres it over the top bar's right image view,
// converting that centre from the bar's superview into the page's coordinates. The icon ignores
// touches, so the views below it still receive them.
void HVTopSubscribedViewController::initEclipeAnimation() {
  animatedImageView_ = UIImageView::createWithImage(newsImageNamed("icon-Eclipe-Right-Bar7.png"));
  animatedImageView_->sizeToFit();
  if (topBarRightImageView_) {
    // The icon sits in the top bar; its centre in the page's coordinates.
    auto bar = topBarRightImageView_;
    animatedImageView_->setCenter(bar->superview() ? bar->superview()->convertPointToView(bar->center(), view().get())
                                                   : bar->center());
  }
  animatedImageView_->setUserInteractionEnabled(false);
  view()->addSubview(animatedImageView_);
}

void HVTopSubscribedViewController::viewWillAppear(bool animated) {
  HVSubscribedChannelsViewController::viewWillAppear(animated);
  // Each appearance springs the icon's bounds from 60 to 33 points square, but only after
  // initEclipeAnimation has created it. The version label is refreshed here too.
  if (animatedImageView_) {
    auto spring = KinSpringAnimation::animationWithPropertyNamed(kKinLayerBounds);
    spring->setFromValue(KinValue::rect(CGRectMake(0, 0, 60, 60)));
    spring->setToValue(KinValue::rect(CGRectMake(0, 0, 33, 33)));
    spring->setSpringBounciness(30);
    spring->setSpringSpeed(0.5);
    kin_addAnimation(animatedImageView_->layer(), spring, std::string("size"));
  }
  if (versionLabel_)
    versionLabel_->setText(bundleInfo("CFBundleShortVersionString") + "." + bundleInfo("CFBundleVersion"));
}

void HVTopSubscribedViewController::setCurrentPageNumber(int page) {
  // A page change stops the spinner and shows the update button again before the page number is
  // stored.
  stopAnimationActivityView();
  HVSubscribedChannelsViewController::setCurrentPageNumber(page);
}

void HVTopSubscribedViewController::btnUpdatePress(UIButton* sender) {
  // A downloaded database waiting to be opened: the update button opens it.
  if (btnNeedRefresh_ && !btnNeedRefresh_->isHidden()) return btnNeedRefreshPress(btnNeedRefresh_.get());
  HVSubscribedChannelsViewController::btnUpdatePress(sender);
}

void HVTopSubscribedViewController::searchButtonPressed() {
  if (auto d = delegate()) d->channelListViewDidTapMenuForSearch(view().get());
}

void HVTopSubscribedViewController::goToChangeLayout() {
  if (auto d = delegate()) d->changeTheLayoutDidTapMenu();
}

void HVTopSubscribedViewController::btnBigGridTapped(UIButton* sender) {
  if (auto d = delegate()) d->channelListViewDidTapBtnBigGrid(sender);
}

void HVTopSubscribedViewController::btnRightBottomPress(UIButton* sender) {
  if (auto d = delegate()) d->channelListViewDidTapBtnRightBottom(sender);
}

void HVTopSubscribedViewController::closePulsingHaloRightNavBar() {
  // Stops only the bar image view's animation; the icon added by initEclipeAnimation keeps its own
  // state.
  if (imgEclipeRightBar_) imgEclipeRightBar_->stopAnimating();
}

// --- later pages ------------------------------------------------------------------------------

HVListSubcribedViewController::HVListSubcribedViewController() {
  // Later-page outlets and action, bound by the names in the nib.
  auto& b = nibBindings();
  b.outlet("bottomBar", bottomBar_);
  b.outlet("usernameLabel", usernameLabel_);
  b.action("btnLeftMenuPress:", [this](const std::shared_ptr<Object>&) { btnLeftMenuPress(); });
}

// The grid fills the space between the header view with tag 1 and the bottom bar, 4 points wider
// than the page, with 3 rows of 2. A missing header or bar counts as 0 height, so a 548-point page
// with a 44-point header and a 49-point bar gives a 455-point grid.
std::shared_ptr<PagedGridView> HVListSubcribedViewController::makeGrid() {
  const CGRect b = view()->bounds();
  auto header = view()->viewWithTag(1);
  const CGFloat top = header ? header->frame().size.height : 0;
  const CGFloat bottom = bottomBar_ ? bottomBar_->frame().size.height : 0;
  auto grid = PagedGridView::create(CGRectMake(-2, top, b.size.width + 4, b.size.height - top - bottom), 3, 2, 2);
  grid->setEditable(false);
  return grid;
}

void HVListSubcribedViewController::setCurrentPageTotalPage(int page, int total) {
  // Besides the page label, each call stops the spinner and refreshes the current user name.
  stopAnimationActivityView();
  if (usernameLabel_) usernameLabel_->setText(UserManager::sharedInstance().currentUsername());
  HVSubscribedChannelsViewController::setCurrentPageTotalPage(page, total);
}

void HVListSubcribedViewController::btnLeftMenuPress() {
  if (auto d = delegate()) d->channelListViewDidTapBtnLeftMenu(view().get());
}
