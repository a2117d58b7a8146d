#pragma once

// One article: a fixed header (author, date, like button) over a scrolling column of the title,
// the cover and the article's text, image and video blocks. Text links open through the system
// (web, mail and phone addresses only), images open in the full-screen viewer, red masks show
// while the reader pulls past an end, and the like button likes or unlikes on the service.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "platform/quartz/CAShapeLayer.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIViewController.h"
#include "ui/images/AspectRatioImageView.h"
#include "ui/text/TXAttributedLabel.h"

class HVDetailArticleViewController : public platform::UIViewController,
                                      public platform::UIScrollViewDelegate,
                                      public AspectRatioImageViewDelegate,
                                      public TXAttributedLabelDelegate {
 public:
  static constexpr double kHeaderHeight = 108;
  static constexpr double kMargin = 10;
  HVDetailArticleViewController();
  static std::shared_ptr<HVDetailArticleViewController> create() {
    return std::make_shared<HVDetailArticleViewController>();
  }

  void setArticle(DataElementPtr article) { article_ = std::move(article); }
  const DataElementPtr& article() const { return article_; }
  void setArticleLike(DataElementPtr like) { articleLike_ = std::move(like); }
  const DataElementPtr& articleLike() const { return articleLike_; }

  const std::shared_ptr<platform::UIScrollView>& scrollView() const { return scrollView_; }
  const std::shared_ptr<platform::UILabel>& lblPostByName() const { return lblPostByName_; }
  const std::shared_ptr<platform::UILabel>& lblDatePost() const { return lblDatePost_; }
  const std::shared_ptr<platform::UIImageView>& iconLike() const { return iconLike_; }
  const std::shared_ptr<platform::UIButton>& btnLike() const { return btnLike_; }
  const std::shared_ptr<ArrayElement>& arrayContent() const { return arrayContent_; }
  // The views of the column after the title, in order.
  const std::vector<std::shared_ptr<platform::UIView>>& viewArray() const { return viewArray_; }
  const std::shared_ptr<TXAttributedLabel>& titleView() const { return titleView_; }
  const std::shared_ptr<platform::UIView>& endMarker() const { return endMarker_; }
  // One slot per image tag: the loaded image or nullptr.
  const std::vector<std::shared_ptr<platform::UIImage>>& imageContentArray() const { return imageContentArray_; }
  const std::set<std::string>& visitedLinks() const { return visitedLinks_; }
  const std::shared_ptr<platform::CAGradientLayer>& maskLayerTop() const { return maskLayerTop_; }
  const std::shared_ptr<platform::CAGradientLayer>& maskLayerBottom() const { return maskLayerBottom_; }

  void configUI();
  void loadContentArticleDetal();
  void initImageArray();
  void fillLabel(TXAttributedLabel& label);
  static std::shared_ptr<platform::CAGradientLayer> redGradientTop();
  static std::shared_ptr<platform::CAGradientLayer> redGradientBottom();

  void backPressed();
  void likeActionPress();
  void likeArticle();
  void unlikeArticle();
  static const std::shared_ptr<platform::UIColor>& visitedLinkColor();
  // The value a link is remembered by.
  static std::string linkValue(const TXTextCheckingResult& link);
  void imageSelected(AspectRatioImageView& view);
  void imageLoaded(AspectRatioImageView& view);

  void viewDidLoad() override;
  void scrollViewDidScroll(platform::UIScrollView& scrollView) override;
  std::string className() const override { return "HVDetailArticleViewController"; }

 private:
  std::shared_ptr<HVDetailArticleViewController> self();
  void articleContentDidLoad(const DataElementPtr& result);
  void likeDidFail(const std::string& what, const std::optional<platform::Error>& error);
  std::shared_ptr<TXAttributedLabel> textLabel(const std::string& text, double measuredHeight);
  void place(const std::shared_ptr<platform::UIView>& view, double height);
  std::shared_ptr<AspectRatioImageView> imageView(const std::optional<platform::Url>& url, long tag);
  void layoutColumn();

  DataElementPtr article_;
  DataElementPtr articleLike_;
  std::shared_ptr<platform::UIScrollView> scrollView_;
  std::shared_ptr<platform::UILabel> lblPostByName_;
  std::shared_ptr<platform::UILabel> lblDatePost_;
  std::shared_ptr<platform::UIImageView> iconLike_;
  std::shared_ptr<platform::UIButton> btnLike_;
  std::shared_ptr<ArrayElement> arrayContent_;
  std::vector<std::shared_ptr<platform::UIView>> viewArray_;
  std::vector<std::shared_ptr<platform::UIImage>> imageContentArray_;
  std::shared_ptr<platform::CAGradientLayer> maskLayerTop_;
  std::shared_ptr<platform::CAGradientLayer> maskLayerBottom_;
  std::shared_ptr<TXAttributedLabel> titleView_;
  std::shared_ptr<platform::UIView> endMarker_;
  std::set<std::string> visitedLinks_;
};
