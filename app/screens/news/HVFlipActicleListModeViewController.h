/*
 * Declares a channel's articles shown as grids of tiles on flip pages, in three classes that pass
 * work downward and taps upward. HVFlipActicleListModeViewController is its own flip data source
 * and delegate. It hands each ActicleListModeViewController page a slice of the articles, the like
 * list, a mode and a tile layout file name. The page then lays out ModeView tiles in rows_ and
 * cols_. Each tile holds a weak ModeViewDelegate, which the page implements through
 * gotoDetailArticle(long). Each page holds a weak ActicleListModeViewControllerDelegate, which the
 * flip controller implements, so these back links keep no controller alive.
 */
#pragma once

// A channel's articles as grids of tiles per flip page ("2" to "5" articles per page) or all on
// one scrolling page ("滚动浏览"): each tile shows title and like count, cover, summary, author
// and relative date, and opens the article.

#include <memory>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Store/StoreBlocks.h"
#include "app/screens/news/HVFlipArticleListViewController.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UITextView.h"
#include "ui/flip/HVRefreshFlipViewController.h"
#include "ui/screens/HVBaseViewController.h"
#include "ui/text/VerticallyAlignedLabel.h"

namespace news {
// Only declared here, yet held by unique_ptr below, so the flip controller's destructor is
// declared in the class and must be defined in a source file that sees the full type.
class PullDownNote;
}  // namespace news

// Receives a tile's request to open the article at a given index; the base version ignores the
// index, so an implementer that does not override it turns those calls into no-ops.
class ModeViewDelegate {
 public:
  virtual ~ModeViewDelegate() = default;
  virtual void gotoDetailArticle(long index) { (void)index; }
};

// One tile, from a tile layout file.
class ModeView : public platform::UIView {
 public:
  ModeView();
  // Every accessor locks a weak reference and returns an empty pointer if the subview is gone or
  // was never set, so callers must check each result before use.
  std::shared_ptr<VerticallyAlignedLabel> descArticle() const { return descArticle_.lock(); }
  std::shared_ptr<platform::UILabel> lblAuthor() const { return lblAuthor_.lock(); }
  std::shared_ptr<platform::UILabel> lblArtDate() const { return lblArtDate_.lock(); }
  std::shared_ptr<platform::UILabel> lblTitle() const { return lblTitle_.lock(); }
  std::shared_ptr<platform::UIView> likeView() const { return likeView_.lock(); }
  std::shared_ptr<platform::UILabel> lblCountLike() const { return lblCountLike_.lock(); }
  std::shared_ptr<platform::UIImageView> imgArticle() const { return imgArticle_.lock(); }
  std::shared_ptr<platform::UIImageView> imgLoading() const { return imgLoading_.lock(); }
  std::shared_ptr<platform::UIView> touchView() const { return touchView_.lock(); }
  // viewIndex_ starts at 0, so a tile whose index was never set refers to the first article.
  long viewIndex() const { return viewIndex_; }
  void setViewIndex(long index) { viewIndex_ = index; }
  void setSubDelegate(std::weak_ptr<ModeViewDelegate> d) { subDelegate_ = std::move(d); }
  // Which of the layout file's two tiles this is (0 or 1).
  int variant() const { return variant_; }
  void setVariant(int v) { variant_ = v; }
  void GoToDetailArticle();
  std::string className() const override { return "ModeView"; }

 private:
  std::weak_ptr<VerticallyAlignedLabel> descArticle_;
  std::weak_ptr<platform::UILabel> lblAuthor_, lblArtDate_, lblTitle_, lblCountLike_;
  std::weak_ptr<platform::UIView> likeView_, touchView_;
  std::weak_ptr<platform::UIImageView> imgArticle_, imgLoading_;
  // Weak, so the tile does not keep the page that implements the delegate alive.
  std::weak_ptr<ModeViewDelegate> subDelegate_;
  long viewIndex_ = 0;
  int variant_ = 0;
};

using ActicleListModeViewControllerDelegate = HVArticleContentViewControllerDelegate;

// One page of tiles.
class ActicleListModeViewController : public HVBaseViewController,
                                      public platform::UIScrollViewDelegate,
                                      public ModeViewDelegate {
 public:
  static constexpr double kGridWidth = 112;
  ActicleListModeViewController();

  // Weak, so a page does not keep its delegate alive; calls through it must lock first.
  void setSubDelegate(std::weak_ptr<ActicleListModeViewControllerDelegate> d) { subDelegate_ = std::move(d); }
  // Setters take vectors and strings by value and move them in, so a caller that moves its
  // argument avoids a copy.
  void setArrayArticle(std::vector<DataElementPtr> articles) { arrayArticle_ = std::move(articles); }
  const std::vector<DataElementPtr>& arrayArticle() const { return arrayArticle_; }
  // modeView_ starts at 1 and pageIndex_ at 0 until these setters run.
  void setModeView(int mode) { modeView_ = mode; }
  void setPageIndex(int index) { pageIndex_ = index; }
  void setNibNameForSubView(std::string name) { nibName_ = std::move(name); }
  const std::string& nibNameForSubView() const { return nibName_; }
  void setChannelName(std::string name) { titleModeView_ = std::move(name); }
  void setLikeArray(std::vector<DataElementPtr> likes) { arrayArticleLikes_ = std::move(likes); }
  const std::vector<DataElementPtr>& likeArray() const { return arrayArticleLikes_; }

  const std::vector<std::shared_ptr<ModeView>>& subViewArray() const { return subViewArray_; }
  long rows() const { return rows_; }
  long cols() const { return cols_; }
  const std::shared_ptr<platform::UIScrollView>& scrollMainView() const { return scrollMainView_; }
  const std::shared_ptr<platform::UIView>& mainView() const { return mainView_; }
  const std::shared_ptr<platform::UILabel>& lblChannelName() const { return lblChannelName_; }
  // The separators placed (images "line" and "line_vertical").
  const std::vector<std::shared_ptr<platform::UIImageView>>& separators() const { return separators_; }

  void calculateAndAddSubView();
  void fetchDataForSubView();
  std::string getContentArticle(const DataElementPtr& article);
  void gotoDetailArticle(long index) override;
  void handlePan(platform::UIGestureRecognizer& recognizer);
  // Logs "going down" or "going up" by the finger's vertical velocity as the tiles coast on.
  void scrollViewWillBeginDecelerating(platform::UIScrollView& scrollView) override;

  void viewDidLoad() override;
  std::string className() const override { return "ActicleListModeViewController"; }

 private:
  std::vector<std::shared_ptr<platform::Object>> loadTileFile();
  void calculateRowAndColumnToAddSubView(const std::shared_ptr<platform::UIView>& templateView);
  // The URL is optional, so a tile whose article has no cover can be given nullopt.
  void loadImageView(const std::shared_ptr<ModeView>& tile, const std::optional<std::string>& url);

  std::weak_ptr<ActicleListModeViewControllerDelegate> subDelegate_;
  std::vector<DataElementPtr> arrayArticle_;
  std::vector<DataElementPtr> arrayArticleLikes_;
  int modeView_ = 1;
  int pageIndex_ = 0;
  std::string nibName_;
  std::string titleModeView_;
  // rows_, cols_ and the tile size stay 0 until the layout is computed, so readers of rows() and
  // cols() before then get an empty grid.
  long rows_ = 0, cols_ = 0;
  double tileWidth_ = 0, tileHeight_ = 0;
  std::shared_ptr<platform::UILabel> lblChannelName_;
  std::shared_ptr<platform::UIView> mainView_;
  std::shared_ptr<platform::UIScrollView> scrollMainView_;
  std::vector<std::shared_ptr<ModeView>> subViewArray_;
  std::vector<std::shared_ptr<platform::UIImageView>> separators_;
  std::vector<std::shared_ptr<platform::Object>> keptTiles_;  // the loaded files' objects
};

// Holds the channel, its article and like lists as shared ArrayElements, the mode and the page
// counters, and serves pages to the flip view.
class HVFlipActicleListModeViewController : public HVRefreshFlipViewController,
                                            public LFFlipViewControllerDataSource,
                                            public LFFlipViewControllerDelegate,
                                            public ActicleListModeViewControllerDelegate {
 public:
  // The orientation is a plain int, defaulting to 1.
  explicit HVFlipActicleListModeViewController(int orientation = 1);
  ~HVFlipActicleListModeViewController() override;
  // Factory that returns the controller in a shared_ptr, which the weak delegate and data source
  // registration need.
  static std::shared_ptr<HVFlipActicleListModeViewController> initWithOrientation(
      int orientation, std::shared_ptr<ObjectElement> channel);

  // The user's articles per page: "1" without a stored user, "滚动浏览" as 0.
  static int getModeViewArticle();
  // The tile layout file of a mode.
  static std::string nibNameForMode(int mode);
  // Static and given the mode explicitly, so a page count can be worked out without a controller.
  static int pageCount(int articles, int mode);

  void setChannel(std::shared_ptr<ObjectElement> channel) { channel_ = std::move(channel); }
  const std::shared_ptr<ObjectElement>& channel() const { return channel_; }
  const std::shared_ptr<ArrayElement>& arrayArticle() const { return arrayArticle_; }
  const std::shared_ptr<ArrayElement>& arrayArticleLikes() const { return arrayArticleLikes_; }
  int modeView() const { return modeView_; }
  int totalPage() const { return totalPage_; }
  int previousIndex() const { return previousIndex_; }

  void loadDataArticleList();
  std::vector<DataElementPtr> getArrayElementForPage(int page) const;
  // The layout file name for the controller's current modeView_, through the static
  // nibNameForMode.
  std::string getNameNibByModeView() const { return nibNameForMode(modeView_); }
  std::shared_ptr<ActicleListModeViewController> contentViewWithIndex(int index);
  void updateLikeForPage();

  std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerBeforeViewController(
      LFFlipViewController& flip, const std::shared_ptr<platform::UIViewController>& current) override;
  std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerAfterViewController(
      LFFlipViewController& flip, const std::shared_ptr<platform::UIViewController>& current) override;
  void flipViewControllerDidFinishAnimating(LFFlipViewController& flip, bool finished,
                                            const std::shared_ptr<platform::UIViewController>& previous,
                                            bool completed) override;
  std::optional<LFFlipViewControllerOrientation> flipViewControllerOrientationForInterfaceOrientation(
      LFFlipViewController& flip, platform::UIInterfaceOrientation orientation) override;
  void refreshAction() override;

  void backToPrev() override;
  void gotoArticleView(int index) override;
  void gotoSetting() override;
  void articlePageHandlePan(platform::UIGestureRecognizer& recognizer) override;

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  std::string className() const override { return "HVFlipActicleListModeViewController"; }

 private:
  std::shared_ptr<HVFlipActicleListModeViewController> self();

  std::shared_ptr<ObjectElement> channel_;
  std::shared_ptr<ArrayElement> arrayArticle_;
  std::shared_ptr<ArrayElement> arrayArticleLikes_;
  // modeView_ starts at 1, the same default the page class uses.
  int modeView_ = 1;
  int totalPage_ = 0;
  int previousIndex_ = 0;
  int tentativeIndex_ = 0;
  bool observerAdded_ = false;
  // Empty until first created; destroyed with the controller.
  std::unique_ptr<news::PullDownNote> pullNote_;
};
