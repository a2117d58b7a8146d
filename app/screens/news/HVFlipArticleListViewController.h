#pragma once

// A channel's articles, one per flip page, newest first: each page shows the channel name, the
// title with the like count right behind its last character, author, relative date, cover and
// summary. The list fetches the channel's like counts for the page on screen, keeps the local
// table of likes up to date, and downloads the covers of the next two pages ahead of time.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Store/StoreBlocks.h"
#include "network/images/ImgOperation.h"
#include "platform/foundation/Date.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITextView.h"
#include "ui/flip/HVRefreshFlipViewController.h"
#include "ui/screens/HVBaseViewController.h"
#include "ui/text/VerticallyAlignedLabel.h"

// What an article page asks of its list; every method optional.
namespace news {
class PullDownNote;
}  // namespace news

class HVArticleContentViewControllerDelegate {
 public:
  virtual ~HVArticleContentViewControllerDelegate() = default;
  virtual void backToPrev() {}
  virtual void gotoArticleView(int index) { (void)index; }
  virtual void gotoSetting() {}
  virtual void articlePageHandlePan(platform::UIGestureRecognizer& recognizer) { (void)recognizer; }
};

// One page: one article.
class HVArticleListViewController : public HVBaseViewController {
 public:
  HVArticleListViewController();
  static std::shared_ptr<HVArticleListViewController> create() {
    return std::make_shared<HVArticleListViewController>();
  }

  void setArticleViewWithArticle(std::shared_ptr<ObjectElement> article) {
    article_ = std::move(article);
    content_.reset();
  }
  // Reads and measures what loading the view takes from the article (the title's height, the
  // summary, the article's date) ahead of it, so that a page made ahead spreads that work over
  // two frames.
  void prepareContent();
  const std::shared_ptr<ObjectElement>& article() const { return article_; }
  void setCurrentPageWithTotalPage(int page, int total) {
    currentPage_ = page;
    totalPage_ = total;
  }
  // The local like record ("likeCount"), or nullptr: the count shows "0".
  void setArticleLike(DataElementPtr like);
  const DataElementPtr& articleLike() const { return articleLike_; }
  void setSubDelegate(std::weak_ptr<HVArticleContentViewControllerDelegate> d) { subDelegate_ = std::move(d); }
  void setChannelTitle(std::optional<std::string> title) { channelTitle_ = std::move(title); }

  // The first text block of the article (nullopt when that block has no text).
  std::optional<std::string> getContentArticle();
  static float heightOfTitleContent(const std::string& text);
  static float widthOfTitleContent(const std::string& text);
  // The rectangle of the last character of a text view's text, in its coordinates.
  static platform::CGRect rectOfLastCharacter(const platform::UITextView& textView);

  void gotoArticleView();
  void backPressed();
  void settingPressed();
  void handlePan(platform::UIGestureRecognizer& recognizer);

  const std::shared_ptr<platform::UILabel>& lblTitle() const { return lblTitle_; }
  const std::shared_ptr<platform::UITextView>& lblArtTitle() const { return lblArtTitle_; }
  const std::shared_ptr<platform::UIButton>& btnNative() const { return btnNative_; }
  const std::shared_ptr<platform::UIView>& likeView() const { return likeView_; }
  const std::shared_ptr<platform::UIImageView>& imgLike() const { return imgLike_; }
  const std::shared_ptr<platform::UILabel>& lblCountLike() const { return lblCountLike_; }
  const std::shared_ptr<VerticallyAlignedLabel>& descArticle() const { return descArticle_; }
  const std::shared_ptr<platform::UILabel>& lblAuthor() const { return lblAuthor_; }
  const std::shared_ptr<platform::UILabel>& lblArtDate() const { return lblArtDate_; }
  const std::shared_ptr<platform::UIImageView>& imgArticle() const { return imgArticle_; }
  const std::shared_ptr<platform::UIImageView>& imgLoading() const { return imgLoading_; }
  const std::shared_ptr<platform::UIView>& touchView() const { return touchView_; }
  const std::shared_ptr<platform::UILabel>& lblcurrentPage() const { return lblcurrentPage_; }

  void viewDidLoad() override;
  std::string className() const override { return "HVArticleListViewController"; }

 private:
  void layoutTitle();
  void loadCover();

  struct Content {
    float titleHeight = 0;
    std::optional<std::string> summary;
    std::optional<platform::Date> date;
  };
  std::optional<Content> content_;

  std::shared_ptr<ObjectElement> article_;
  DataElementPtr articleLike_;
  int currentPage_ = 0;
  int totalPage_ = 0;
  std::weak_ptr<HVArticleContentViewControllerDelegate> subDelegate_;
  std::optional<std::string> channelTitle_;

  std::shared_ptr<platform::UIView> contentView_;
  std::shared_ptr<platform::UILabel> lblTitle_;
  std::shared_ptr<platform::UITextView> lblArtTitle_;
  std::shared_ptr<platform::UIButton> btnNative_;
  std::shared_ptr<platform::UIView> likeView_;
  std::shared_ptr<platform::UIImageView> imgLike_;
  std::shared_ptr<platform::UILabel> lblCountLike_;
  std::shared_ptr<VerticallyAlignedLabel> descArticle_;
  std::shared_ptr<platform::UILabel> lblAuthor_;
  std::shared_ptr<platform::UILabel> lblArtDate_;
  std::shared_ptr<platform::UIImageView> imgArticle_;
  std::shared_ptr<platform::UIImageView> imgLoading_;
  std::shared_ptr<platform::UIView> bottomView_;
  std::shared_ptr<platform::UIView> touchView_;
  std::shared_ptr<platform::UILabel> lblcurrentPage_;
  std::shared_ptr<ImgOperation> coverOperation_;
};

class HVFlipArticleListViewController : public HVRefreshFlipViewController,
                                        public LFFlipViewControllerDataSource,
                                        public LFFlipViewControllerDelegate,
                                        public HVArticleContentViewControllerDelegate {
 public:
  static constexpr double kCachedCoverWidth = 320;
  // Made without a channel (the profile screen's way in): a list with no articles.
  HVFlipArticleListViewController();
  explicit HVFlipArticleListViewController(int orientation);
  ~HVFlipArticleListViewController() override;
  static std::shared_ptr<HVFlipArticleListViewController> initWithOrientation(int orientation,
                                                                              std::shared_ptr<ObjectElement> channel);

  void setChannel(std::shared_ptr<ObjectElement> channel) { channel_ = std::move(channel); }
  const std::shared_ptr<ObjectElement>& channel() const { return channel_; }
  const std::shared_ptr<ArrayElement>& arrayArticle() const { return arrayArticle_; }
  const std::shared_ptr<ArrayElement>& arrayArticleLikes() const { return arrayArticleLikes_; }
  const std::shared_ptr<ObjectElement>& article() const { return article_; }
  int previousIndex() const { return previousIndex_; }
  int tentativeIndex() const { return tentativeIndex_; }
  bool observerAdded() const { return observerAdded_; }
  std::size_t runningCoverDownloads() const { return imageDownloadOperationDictionary_.size(); }
  bool isDownloadingCoverOf(const std::string& articleId) const {
    return imageDownloadOperationDictionary_.count(articleId) > 0;
  }
  // The page after the one being turned to, made ahead over the following frames; -1 when none.
  int preparedIndex() const { return preparedPage_ || prepareStep_ != PrepareStep::Idle ? preparedIndex_ : -1; }
  bool isPreparing() const { return prepareStep_ != PrepareStep::Idle; }

  void loadDataArticleList();
  void getLikesChannelWithSuccess(StoreSuccessBlock success, StoreFailureBlock failure);
  void updateLikeForPage();
  std::shared_ptr<HVArticleListViewController> contentViewWithIndex(int index);
  void prefetchNextImagesFromArticleAtIndex(int count, int index);
  void downloadImageForIndex(int index);
  void addObserver();
  void removeObserver();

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
  std::string className() const override { return "HVFlipArticleListViewController"; }

 private:
  std::shared_ptr<HVFlipArticleListViewController> self();
  std::shared_ptr<ObjectElement> articleAt(int index) const;
  // A page for the article at index, as contentViewWithIndex makes it, without its downloads.
  std::shared_ptr<HVArticleListViewController> makePage(int index);
  // Starts making the page of the index ahead, in pieces over the display frames from the next
  // one: the controller, its text measured, its view, its layout, its drawing a layer at a time,
  // then the half-page images of the turn to it a half at a time. A turn to that page then only
  // shows it: the frame that starts the turn stays short.
  void prepareNextPage(int index);
  // A display frame's share of the work: one piece while a page turns, a few otherwise.
  void prepareStep();
  void preparePiece();
  static constexpr int kPiecesPerQuietFrame = 4;
  // The like fetch of the page turned to, when still due (before another turn starts).
  void fetchPendingLikes();
  // Runs prepareStep once a display frame until there is nothing left to do.
  void startFrameWork();
  // Renders the turn's images to the page made ahead again when a page they show has changed.
  void refreshTurnImages();

  enum class PrepareStep { Idle, Wait, Make, Content, View, Layout, Draw, TurnImages };

  std::shared_ptr<ObjectElement> channel_;
  std::shared_ptr<ArrayElement> arrayArticle_;
  std::shared_ptr<ArrayElement> arrayArticleLikes_;
  std::shared_ptr<ObjectElement> article_;
  int previousIndex_ = 0;
  int tentativeIndex_ = 0;
  bool observerAdded_ = false;
  std::unique_ptr<news::PullDownNote> pullNote_;
  std::map<std::string, std::shared_ptr<ImgOperation>> imageDownloadOperationDictionary_;
  std::shared_ptr<HVArticleListViewController> preparedPage_;
  int preparedIndex_ = -1;
  PrepareStep prepareStep_ = PrepareStep::Idle;
  bool likesPending_ = false;  // the like counts of the page turned to, fetched in the next frame
  std::vector<std::weak_ptr<platform::CALayer>> layersToDraw_;
  std::shared_ptr<platform::CADisplayLink> prepareLink_;
};
