/*
 * Lays out one channel's articles as flip pages of grid tiles built from nib files, and drives the
 * flip list that makes those pages on demand. The list reads a mode from user settings (tiles per
 * page, where 0 means one scrolling page), loads the channel's article list, and for each page
 * index builds an ActicleListModeViewController holding that page's slice of articles, its like
 * rows and the nib name for the mode. On viewDidLoad the page measures a template tile and fills
 * one grid cell per article, then fetchDataForSubView writes title, cover, author, date and like
 * count into each tile. Tile taps, back, settings and pans go up through weak delegates to the
 * list, which opens the article, pops, shows settings or handles the drag. After each completed
 * flip and each time the list appears, it fetches the channel's likes and refills the visible
 * page.
 */
#include "app/screens/news/HVFlipActicleListModeViewController.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/screens/HVUserSettingsViewController.h"
#include "app/screens/news/HVDetailArticleViewController.h"
#include "app/screens/news/NewsSupport.h"
#include "app/services/DataManager.h"
#include "app/services/UserManager.h"
#include "app/startup/AppContext.h"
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
#include "platform/graphics/Screen.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UINavigationController.h"
#include "platform/uikit/UINib.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;
using namespace news;

namespace {

// Runs during static initialization, so the tile nibs can instantiate ModeView objects by class
// name before any page loads them.
const bool kTileRegistered = [] {
  UINib::registerClass("ModeView", [] { return std::make_shared<ModeView>(); });
  return true;
}();

// Which of a tile file's two tiles comes next: they take turns across the whole process.
bool g_secondVariant = true;

// This test and screenHeight together choose the tile height adjustment, and this test alone
// chooses the list's 20-point top offset.
bool modernSystem() { return systemMajorVersion(UIDevice::currentDevice().systemVersion()) >= 7; }
double screenHeight() { return UIScreen::mainScreen().bounds().size.height; }

}  // namespace

// --- tile -----------------------------------------------------------------------------------------

ModeView::ModeView() {
  // Each outlet name must match the connection name used in the tile files. The fill code tests
  // every outlet before using it.
  auto& b = nibBindings();
  b.outlet("descArticle", descArticle_);
  b.outlet("lblAuthor", lblAuthor_);
  b.outlet("lblArtDate", lblArtDate_);
  b.outlet("lblTitle", lblTitle_);
  b.outlet("likeView", likeView_);
  b.outlet("lblCountLike", lblCountLike_);
  b.outlet("_imgArticle", imgArticle_);
  b.outlet("_imgLoading", imgLoading_);
  b.outlet("touchView", touchView_);
}

// viewIndex_ is the article's index in the whole channel list, set by fetchDataForSubView. Once
// the page delegate is gone, a tap does nothing.
void ModeView::GoToDetailArticle() {
  if (auto d = subDelegate_.lock()) d->gotoDetailArticle(viewIndex_);
}

// --- page -----------------------------------------------------------------------------------------

ActicleListModeViewController::ActicleListModeViewController() {
  // Back and settings taps are forwarded through the weak delegate, so these actions hold no
  // strong reference to the list.
  auto& b = nibBindings();
  b.outlet("lblChannelName", lblChannelName_);
  b.outlet("mainView", mainView_);
  b.action("backPressed:", [this](const std::shared_ptr<Object>&) {
    if (auto d = subDelegate_.lock()) d->backToPrev();
  });
  b.action("settingPressed:", [this](const std::shared_ptr<Object>&) {
    if (auto d = subDelegate_.lock()) d->gotoSetting();
  });
}

void ActicleListModeViewController::viewDidLoad() {
  HVBaseViewController::viewDidLoad();
  const CGRect screen = UIScreen::mainScreen().bounds();
  view()->setFrame(CGRectMake(0, 0, screen.size.width, screen.size.height));
  // Mode 0 pages scroll their own column, so only the paged modes get a pan recognizer, and it
  // hands each drag to the flip list.
  std::weak_ptr<ActicleListModeViewController> weak =
      std::static_pointer_cast<ActicleListModeViewController>(shared_from_this());
  if (modeView_ != 0)
    view()->addGestureRecognizer(std::make_shared<UIPanGestureRecognizer>([weak](UIGestureRecognizer& r) {
      if (auto self = weak.lock()) self->handlePan(r);
    }));
  // The tiles are built after the frame is set, because the row and column counts come from
  // mainView's size.
  calculateAndAddSubView();
  if (lblChannelName_) lblChannelName_->setText(titleModeView_);
}

// Each pan step goes to the list first, because the list does the flipping.
void ActicleListModeViewController::handlePan(UIGestureRecognizer& recognizer) {
  if (auto d = subDelegate_.lock()) d->articlePageHandlePan(recognizer);
  if (scrollMainView_) scrollMainView_->setScrollEnabled(true);
}

// This only logs the direction of the finger's last movement when the column starts to decelerate.
// A positive y means downward.
void ActicleListModeViewController::scrollViewWillBeginDecelerating(UIScrollView& scrollView) {
  const CGPoint velocity = scrollView.panGestureRecognizer()->velocityInView(mainView_.get());
  if (velocity.y > 0) AppLog("going down");
  else if (velocity.y < 0) AppLog("going up");
}

// Every call instantiates a fresh set of objects from the mode's nib, with this page as owner, so
// each tile gets its own views. A load error is logged, and whatever objects came back are still
// returned.
std::vector<std::shared_ptr<Object>> ActicleListModeViewController::loadTileFile() {
  std::string error;
  auto objects = UINib::instantiate(nibName_, this, &error);
  if (!error.empty()) AppLog(nibName_ + ": " + error);
  return objects;
}

// The first view in the file serves only as a size template. If there is no view, or no mainView,
// the page stays empty.
void ActicleListModeViewController::calculateAndAddSubView() {
  auto objects = loadTileFile();
  std::shared_ptr<UIView> templateView;
  for (auto& o : objects)
    if ((templateView = std::dynamic_pointer_cast<UIView>(o))) break;
  if (!templateView || !mainView_) return;
  calculateRowAndColumnToAddSubView(templateView);
}

void ActicleListModeViewController::calculateRowAndColumnToAddSubView(const std::shared_ptr<UIView>& templateView) {
  const double w = templateView->frame().size.width;
  double h = templateView->frame().size.height;
  // The tile files are drawn for 568-point screens on the current system.
  const double adjust = modeView_ == 2 ? 44 : modeView_ == 3 ? 29 : modeView_ == 4 ? 44 : 17;
  // Worked example: a 150-point mode 3 tile under system 7 on a 480-point screen becomes 121
  // points tall. The same tile before system 7 on a 568-point screen becomes 179.
  if (!modernSystem() && screenHeight() == 568) h += adjust;
  if (modernSystem() && screenHeight() == 480) h -= adjust;
  tileWidth_ = w;
  tileHeight_ = h;
  const std::size_t count = arrayArticle_.size();
  // Mode 0 wraps mainView in a scroll view. On 480-point screens the visible frame is one tile
  // shorter, and mainView grows to hold every article; for example, 12 articles with 100-point
  // tiles make it 1200 points tall.
  if (modeView_ == 0) {
    CGRect f = mainView_->frame();
    if (screenHeight() == 480) f.size.height -= h;
    scrollMainView_ = UIScrollView::create(f);
    mainView_->setFrame(CGRectMake(f.origin.x, 0, f.size.width, h * static_cast<double>(count)));
    mainView_->removeFromSuperview();
    scrollMainView_->addSubview(mainView_);
    scrollMainView_->setContentSize(mainView_->frame().size);
    scrollMainView_->setDelegate(std::weak_ptr<UIScrollViewDelegate>(
        std::static_pointer_cast<ActicleListModeViewController>(shared_from_this())));
    scrollMainView_->setScrollEnabled(true);
    view()->addSubview(scrollMainView_);
  }
  // Rows and columns count only whole tiles and are truncated. For example, 430 points over
  // 100-point tiles gives 4 rows. With no full row, nothing is built or filled.
  rows_ = static_cast<long>(mainView_->frame().size.height / h);
  cols_ = static_cast<long>(mainView_->frame().size.width / w);
  if (rows_ < 1) return;
  auto me = std::static_pointer_cast<ActicleListModeViewController>(shared_from_this());
  bool full = false;
  // Cells fill row by row, left to right. Filling stops once there is one tile per article, so a
  // short last page leaves its trailing cells empty.
  for (long r = 0; r < rows_ && !full; ++r) {
    for (long c = 0; c < cols_; ++c) {
      auto objects = loadTileFile();
      std::vector<std::shared_ptr<ModeView>> tiles;
      for (auto& o : objects)
        if (auto t = std::dynamic_pointer_cast<ModeView>(o)) tiles.push_back(t);
      // A file with no ModeView in it ends the build at once, skipping both the fill and the
      // separators.
      if (tiles.empty()) return;
      std::shared_ptr<ModeView> tile = tiles[0];
      // When a file holds two tiles, the process-wide flag alternates between them, so consecutive
      // tiles use opposite variants even across pages. A file with one tile always uses that tile.
      if (tiles.size() >= 2) {
        tile = g_secondVariant ? tiles[1] : tiles[0];
        tile->setVariant(g_secondVariant ? 1 : 0);
        g_secondVariant = !g_secondVariant;
      }
      tile->setFrame(CGRectMake(w * static_cast<double>(c), h * static_cast<double>(r), w, h));
      std::weak_ptr<ModeView> weakTile = tile;
      tile->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>([weakTile](UIGestureRecognizer&) {
        if (auto t = weakTile.lock()) t->GoToDetailArticle();
      }));
      // Every object from the file is kept, not just the tile, so the page holds references to all
      // the file's top-level objects.
      keptTiles_.insert(keptTiles_.end(), objects.begin(), objects.end());
      subViewArray_.push_back(tile);
      mainView_->addSubview(tile);
      if (subViewArray_.size() == count) {
        full = true;
        break;
      }
    }
  }
  // This runs only after the grid exists, because the fill requires exactly one tile per article.
  fetchDataForSubView();
  // A line goes 2 points above each row boundary after the first row, stopping at rows minus one
  // lines or at the article count. For example, 3 rows and 5 articles give lines at h-2 and 2h-2,
  // while 3 rows and 1 article give only the first.
  if (rows_ >= 2) {
    for (long k = 1;; ++k) {
      auto line = UIImageView::createWithImage(newsImageNamed("line"));
      CGRect f = line->frame();
      f.origin = CGPointMake(10, static_cast<double>(k) * h - 2);
      line->setFrame(f);
      mainView_->addSubview(line);
      separators_.push_back(line);
      if (static_cast<std::size_t>(k) == count || k + 1 >= rows_) break;
    }
  }
  // The four-tile layout gets one vertical line at the first column's right edge, 20 points from
  // the top.
  if (modeView_ == 4) {
    auto line = UIImageView::createWithImage(newsImageNamed("line_vertical"));
    CGRect f = line->frame();
    f.origin = CGPointMake(w, 20);
    line->setFrame(f);
    mainView_->addSubview(line);
    separators_.push_back(line);
  }
}

// The callback copies the textContent of the first block whose type is text. summary is returned
// as it stands when getArticleContentForArticle returns, and it is empty if no array or no text
// block came back.
std::string ActicleListModeViewController::getContentArticle(const DataElementPtr& article) {
  std::string summary;
  DataManager::sharedInstance().getArticleContentForArticle(
      article,
      [&summary](const DataElementPtr& result, const std::string&) {
        auto blocks = result ? result->asArrayElement() : nullptr;
        if (!blocks) return;
        for (const DataElementPtr& block : blocks->values())
          if (newsText(block, "type") == std::optional<std::string>("text")) {
            summary = newsText(block, "textContent").value_or("");
            return;
          }
      },
      [](const std::optional<Error>&, const std::string&) {});
  return summary;
}

void ActicleListModeViewController::loadImageView(const std::shared_ptr<ModeView>& tile,
                                                  const std::optional<std::string>& text) {
  // If there is no text, the string cannot be encoded, or the tile has no cover view, the tile is
  // left untouched.
  auto url = text ? Util::urlEncodedString(*text) : std::nullopt;
  auto view = tile->imgArticle();
  auto loading = tile->imgLoading();
  if (!url || !view) return;
  std::weak_ptr<UIImageView> weakView = view;
  std::weak_ptr<UIImageView> weakLoading = loading;
  // An image of zero width counts as a failure and shows the error icon in the loading view. A
  // good image hides that view and is scaled to the grid width. The weak captures let a discarded
  // tile simply ignore a late result.
  auto finish = [weakView, weakLoading](const std::shared_ptr<UIImage>& image, const std::optional<Error>&,
                                        ImgCacheLocation, const std::optional<Url>&) {
    auto v = weakView.lock();
    auto l = weakLoading.lock();
    if (!v) return;
    if (image && image->size().width > 0) {
      if (l) l->setHidden(true);
      v->setImage(coverScaledToWidth(image, kGridWidth));
      v->setClipsToBounds(true);
    } else if (l) {
      l->setHidden(false);
      l->setImage(newsImageNamed("icon_loading_error.png"));
    }
  };
  // A cached image is applied without showing the loading icon. Otherwise the icon shows until
  // finish runs, and failed addresses are retried.
  if (ImgManager::sharedManager()->cachedImageExistsForURL(url)) {
    img_setImageWithPreviousCachedImageWithURL(view, url, nullptr, 0, nullptr, finish);
  } else {
    if (loading) {
      loading->setHidden(false);
      loading->setImage(newsImageNamed("icon_loading_image.png"));
    }
    img_setImageWithURL(view, url, std::shared_ptr<UIImage>(), ImgRetryFailed, finish);
  }
}

void ActicleListModeViewController::fetchDataForSubView() {
  // Tile i shows article i, so the two lists must be the same length. If they differ, no tile is
  // filled.
  if (subViewArray_.size() != arrayArticle_.size()) {
    AppLog("Wrong input! Please check a warning !");
    return;
  }
  auto likes = ArrayElement::create();
  for (auto& like : arrayArticleLikes_) likes->addElement(like);
  auto me = std::static_pointer_cast<ActicleListModeViewController>(shared_from_this());
  for (std::size_t i = 0; i < subViewArray_.size(); ++i) {
    const auto& tile = subViewArray_[i];
    const DataElementPtr& a = arrayArticle_[i];
    auto like = UserManager::sharedInstance().getLocalLikeForArticle(a, likes);
    const std::string title = newsText(a, "title").value_or("");
    auto lblTitle = tile->lblTitle();
    if (lblTitle) {
      // The title is measured inside a box 120 by 27 points in mode 4, or 250 by 27 otherwise. The
      // label takes exactly that measured size, so the like badge can sit right after it.
      const CGSize s =
          sizeWithFont(title, *lblTitle->font(), CGSizeMake(modeView_ == 4 ? 120 : 250, 27), lblTitle->lineBreakMode());
      CGRect f = lblTitle->frame();
      f.size = s;
      lblTitle->setFrame(f);
      lblTitle->setText(title);
    }
    loadImageView(tile, newsText(a, "image"));
    // This index points into the whole channel list. For example, mode 3, page 2, tile 1 gives 7,
    // which gotoArticleView reads directly from arrayArticle_.
    tile->setViewIndex(static_cast<long>(i) + static_cast<long>(modeView_) * pageIndex_);
    tile->setSubDelegate(std::weak_ptr<ModeViewDelegate>(me));
    if (auto desc = tile->descArticle()) desc->setText(getContentArticle(a));
    const std::string author = newsText(a, "author").value_or("");
    auto lblAuthor = tile->lblAuthor();
    if (lblAuthor && modeView_ != 4) {
      CGRect f = lblAuthor->frame();
      // Outside mode 4, the author label shrinks to fit its text, up to 200 points, so the date
      // can follow it directly.
      f.size.width = std::min<CGFloat>(HVArticleListViewController::widthOfTitleContent(author), 200);
      lblAuthor->setFrame(f);
    }
    if (lblAuthor) lblAuthor->setText(author);
    if (auto date = tile->lblArtDate()) {
      if (lblAuthor && modeView_ != 4) {
        CGRect f = date->frame();
        f.origin.x = lblAuthor->frame().origin.x + lblAuthor->frame().size.width;
        // A long author name pushes the date towards a cover on its right: it ends before it.
        if (auto cover = tile->imgArticle()) {
          const CGRect c = cover->frame();
          // Only a date that starts left of the cover and overlaps it both across and down is cut,
          // and its width never goes below 0. For example, a date at x 180 that is 100 wide, next
          // to a cover at x 230, ends up 46 wide.
          if (f.origin.x < c.origin.x && CGRectGetMaxX(f) > c.origin.x && CGRectGetMaxY(f) > c.origin.y &&
              f.origin.y < CGRectGetMaxY(c))
            f.size.width = std::max<CGFloat>(0, c.origin.x - 4 - f.origin.x);
        }
        date->setFrame(f);
      }
      date->setText(differenceStringWithDate(parseArticleDate(newsText(a, "articleDate"))));
    }
    // If there is no like row, or the row has no count, the tile shows 0.
    if (auto count = tile->lblCountLike()) count->setText(newsText(like, "likeCount").value_or("0"));
    // Outside mode 4, the badge moves to the right end of the title's measured width, level with
    // the title's top.
    if (auto badge = tile->likeView(); badge && lblTitle && modeView_ != 4) {
      CGRect f = badge->frame();
      f.origin = CGPointMake(lblTitle->frame().origin.x + lblTitle->frame().size.width, lblTitle->frame().origin.y);
      badge->setFrame(f);
    }
  }
}

void ActicleListModeViewController::gotoDetailArticle(long index) {
  if (auto d = subDelegate_.lock()) d->gotoArticleView(static_cast<int>(index));
}

// --- list -----------------------------------------------------------------------------------------

HVFlipActicleListModeViewController::HVFlipActicleListModeViewController(int orientation)
    : HVRefreshFlipViewController(static_cast<LFFlipViewControllerOrientation>(orientation)) {}

// The observer is keyed by the address of the flag, so removing it needs only that address.
HVFlipActicleListModeViewController::~HVFlipActicleListModeViewController() {
  if (observerAdded_) NotificationCenter::defaultCenter().removeObserver(&observerAdded_);
}

std::shared_ptr<HVFlipActicleListModeViewController> HVFlipActicleListModeViewController::initWithOrientation(
    int orientation, std::shared_ptr<ObjectElement> channel) {
  auto list = std::make_shared<HVFlipActicleListModeViewController>(orientation);
  // The mode is set before the load starts, because loadDataArticleList divides the article count
  // by modeView_ to get totalPage_.
  list->modeView_ = getModeViewArticle();
  list->setChannel(std::move(channel));
  list->loadDataArticleList();
  return list;
}

std::shared_ptr<HVFlipActicleListModeViewController> HVFlipActicleListModeViewController::self() {
  return std::static_pointer_cast<HVFlipActicleListModeViewController>(shared_from_this());
}

// The default is 1 tile per page, and a stored user's own choice replaces it. The scroll choice
// maps to 0, and any text that atoi cannot read also gives 0.
int HVFlipActicleListModeViewController::getModeViewArticle() {
  std::string s = "1";
  if (auto user = UserDefaults::standardUserDefaults().stringForKey(kUserNameKey))
    s = AppContext::getArticleNumberWithUser(*user);
  if (s == kScrollChoice) s = "0";
  return std::atoi(s.c_str());
}

// Modes 0 and 5 share the five-row file, modes 2 and 4 each have their own, and every other value,
// including 1 and 3, uses the three-row file.
std::string HVFlipActicleListModeViewController::nibNameForMode(int mode) {
  switch (mode) {
    case 0:
    case 5: return "FiveDisplayedRowView";
    case 2: return "TwoDisplayedView";
    case 4: return "FourDisplayedRowView";
    default: return "ThreeDisplayedRowView";
  }
}

// This is a ceiling division: 10 articles in mode 3 give 3 + 1 = 4 pages. Mode 0 is always one
// scrolling page, and a negative mode gives none.
int HVFlipActicleListModeViewController::pageCount(int articles, int mode) {
  if (mode == 0) return 1;
  if (mode < 0) return 0;
  return articles / mode + (articles % mode ? 1 : 0);
}

void HVFlipActicleListModeViewController::loadDataArticleList() {
  DataManager::sharedInstance().getChannelArticleListForChannelObject(
      channel_,
      [this](const DataElementPtr& result, const std::string&) {
        auto array = result ? result->asArrayElement() : nullptr;
        if (!array) return;
        // The old array is emptied in place before it is replaced, so anyone else holding it sees
        // it empty. Failures are ignored.
        if (arrayArticle_) arrayArticle_->removeAllValues();
        arrayArticle_ = array;
        totalPage_ = pageCount(static_cast<int>(array->count()), modeView_);
      },
      [](const std::optional<Error>&, const std::string&) {});
}

std::vector<DataElementPtr> HVFlipActicleListModeViewController::getArrayElementForPage(int page) const {
  std::vector<DataElementPtr> out;
  if (!arrayArticle_ || page < 0) return out;
  const std::size_t n = arrayArticle_->count();
  std::size_t from = 0, to = n;
  // Worked example: 10 articles, mode 3, page 3 gives from 9 to 10, so one article. Page 4 starts
  // past the end and yields none. Mode 0 takes the whole list. Entries without an article object
  // are skipped.
  if (modeView_ > 0) {
    from = static_cast<std::size_t>(modeView_) * static_cast<std::size_t>(page);
    to = std::min(n, from + static_cast<std::size_t>(modeView_));
  }
  for (std::size_t i = from; i < to; ++i)
    if (auto a = newsObject(arrayArticle_->valueAtIndex(static_cast<std::int64_t>(i)), "article")) out.push_back(a);
  return out;
}

std::shared_ptr<ActicleListModeViewController> HVFlipActicleListModeViewController::contentViewWithIndex(int index) {
  auto page = std::make_shared<ActicleListModeViewController>();
  page->setSubDelegate(std::weak_ptr<ActicleListModeViewControllerDelegate>(self()));
  auto articles = getArrayElementForPage(index);
  page->setModeView(modeView_);
  page->setPageIndex(index);
  page->setNibNameForSubView(getNameNibByModeView());
  page->setChannelName(newsText(channel_, "name").value_or(""));
  // If the like lookup returns nothing, the page gets an empty list of like rows rather than none
  // at all.
  page->setLikeArray(
      UserManager::sharedInstance().getLikeCountsForArticles(articles).value_or(std::vector<DataElementPtr>{}));
  page->setArrayArticle(std::move(articles));
  return page;
}

void HVFlipActicleListModeViewController::updateLikeForPage() {
  // While the stored login state equals the failure value, likes are not fetched at all.
  if (UserDefaults::standardUserDefaults().stringForKey(kCheckLoginKey) == std::optional<std::string>(kLoginFail))
    return;
  auto page = std::dynamic_pointer_cast<ActicleListModeViewController>(viewController());
  if (!page) return;
  std::weak_ptr<HVFlipActicleListModeViewController> weakSelf = self();
  std::weak_ptr<ActicleListModeViewController> weakPage = page;
  // The article list is copied now, so the answers apply to the page as it was when the request
  // went out.
  const std::vector<DataElementPtr> articles = page->arrayArticle();
  UserManager::sharedInstance().getLikesForChannel(
      channel_,
      [weakSelf, weakPage, articles](const DataElementPtr& result, const std::string&) {
        auto likes = result ? result->asArrayElement() : nullptr;
        auto me = weakSelf.lock();
        if (!likes || !me) return;
        // The old likes array is emptied in place before it is replaced, just like the article
        // array.
        if (me->arrayArticleLikes_) me->arrayArticleLikes_->removeAllValues();
        me->arrayArticleLikes_ = likes;
        // The page asked gets the stored rows once every one of its articles is answered; an
        // article without a fetched count keeps its local row.
        auto collected = std::make_shared<std::vector<DataElementPtr>>();
        auto answered = std::make_shared<std::size_t>(0);
        const std::size_t total = articles.size();
        // Each article's work runs as a separate main-queue task, and the shared counter lets the
        // last task to finish hand every collected row to the page and refill its tiles. A null
        // row still counts as answered. With no articles, nothing is queued.
        for (const DataElementPtr& article : articles) {
          auto count = fetchedLikeCount(UserManager::sharedInstance().getLikeForArticle(article, likes));
          DispatchQueue::main().async([weakPage, article, count, collected, answered, total] {
            auto done = [&](const DataElementPtr& row) {
              if (row) collected->push_back(row);
              if (++*answered < total) return;
              if (auto page = weakPage.lock()) {
                page->setLikeArray(*collected);
                page->fetchDataForSubView();
              }
            };
            // Without a fetched count, the local database row answers at once. Otherwise
            // storeFetchedLikeCount is given done to answer with.
            if (!count) return done(UserManager::sharedInstance().getLikeCountFromLocalDbForArticle(article));
            storeFetchedLikeCount(article, *count, done);
          });
        }
      },
      [](const std::optional<Error>& error, const std::string&) {
        AppLog("Fail " + (error ? error->description() : std::string("(null)")));
      });
}

std::shared_ptr<UIViewController>
HVFlipActicleListModeViewController::flipViewControllerViewControllerBeforeViewController(
    LFFlipViewController&, const std::shared_ptr<UIViewController>&) {
  // Page 0 has no predecessor. The candidate index is only recorded here, because the flip may
  // still be cancelled.
  if (previousIndex_ < 1) {
    AppLog("FIRST LOAD");
    return nullptr;
  }
  tentativeIndex_ = previousIndex_ - 1;
  return contentViewWithIndex(tentativeIndex_);
}

std::shared_ptr<UIViewController>
HVFlipActicleListModeViewController::flipViewControllerViewControllerAfterViewController(
    LFFlipViewController&, const std::shared_ptr<UIViewController>&) {
  const int j = previousIndex_ + 1;
  AppLog("Index " + std::to_string(j));
  // There is no page at or past totalPage_. Until the article list loads, that value decides
  // whether a next page exists.
  if (j >= totalPage_) return nullptr;
  tentativeIndex_ = j;
  return contentViewWithIndex(j);
}

void HVFlipActicleListModeViewController::flipViewControllerDidFinishAnimating(LFFlipViewController&, bool,
                                                                               const std::shared_ptr<UIViewController>&,
                                                                               bool completed) {
  // A cancelled flip keeps previousIndex_, so the next request counts from the page still shown. A
  // completed flip commits the candidate index and refreshes that page's likes.
  if (!completed) return;
  previousIndex_ = tentativeIndex_;
  updateLikeForPage();
}

std::optional<LFFlipViewControllerOrientation>
HVFlipActicleListModeViewController::flipViewControllerOrientationForInterfaceOrientation(LFFlipViewController&,
                                                                                          UIInterfaceOrientation) {
  // Flipping is vertical whatever the interface orientation.
  return LFFlipViewControllerOrientationVertical;
}

void HVFlipActicleListModeViewController::refreshAction() {
  // The note is created on the first pull and reused for every later pull.
  if (!pullNote_) pullNote_ = std::make_unique<news::PullDownNote>(view());
  pullNote_->pulled();
}

void HVFlipActicleListModeViewController::backToPrev() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

void HVFlipActicleListModeViewController::gotoArticleView(int index) {
  // index is the global index carried by the tile. If there is no list or no article object,
  // nullptr is passed on.
  auto article = arrayArticle_ ? newsObject(arrayArticle_->valueAtIndex(index), "article") : nullptr;
  openArticleDetail(*this, article, arrayArticleLikes_);
}

void HVFlipActicleListModeViewController::gotoSetting() { openSettingsPanel(*this); }

void HVFlipActicleListModeViewController::articlePageHandlePan(UIGestureRecognizer& recognizer) {
  handlePan(recognizer);
}

void HVFlipActicleListModeViewController::viewDidLoad() {
  HVRefreshFlipViewController::viewDidLoad();
  // This is reset before the data source is set, so the first page is index 0 and a backward flip
  // returns nothing.
  previousIndex_ = 0;
  setDataSource(std::weak_ptr<LFFlipViewControllerDataSource>(self()));
  setDelegate(std::weak_ptr<LFFlipViewControllerDelegate>(self()));
  view()->setBackgroundColor(UIColor::blackColor());
  view()->setAutoresizingMask(UIViewAutoresizingFlexibleHeight);
  const CGRect screen = UIScreen::mainScreen().bounds();
  // Under system 7 or later the view starts 20 points down; earlier systems place it at the top.
  view()->setFrame(CGRectMake(0, modernSystem() ? 20 : 0, screen.size.width, screen.size.height));
  // The flag keeps this to a single registration, and received notifications are only logged.
  if (!observerAdded_) {
    NotificationCenter::defaultCenter().addObserver(
        &observerAdded_, [](const Notification& n) { AppLog("Notification received: " + n.name); },
        LFFlipViewControllerDidFinishAnimatingNotification);
    observerAdded_ = true;
  }
  // The first page is shown at index 0 without animation.
  setViewController(contentViewWithIndex(0), LFFlipViewControllerDirectionForward, false, nullptr);
}

// The visible page's likes are refreshed every time the list is about to appear.
void HVFlipActicleListModeViewController::viewWillAppear(bool) { updateLikeForPage(); }

void HVFlipActicleListModeViewController::viewDidDisappear(bool animated) {
  HVRefreshFlipViewController::viewDidDisappear(animated);
  // The observer is removed while the list is off screen, and the flag is cleared so the
  // destructor does not remove it again.
  if (observerAdded_) {
    NotificationCenter::defaultCenter().removeObserver(&observerAdded_,
                                                       LFFlipViewControllerDidFinishAnimatingNotification);
    observerAdded_ = false;
  }
}
