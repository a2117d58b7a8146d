#pragma once

// The news reader's screens as the app core knows them: the home screen of channel tiles, the
// channel list of a category, the article list and the article detail. Until the news reader
// gives them their content they are plain screens of these classes.

#include <memory>
#include <optional>
#include <string>

#include "Datastore/DataElement.h"
#include "platform/uikit/UIViewController.h"

// The home screen. Orientation 1 flips its pages vertically.
class HVFlipChannelsViewController : public platform::UIViewController {
 public:
  explicit HVFlipChannelsViewController(int orientation = 1);
  static std::shared_ptr<HVFlipChannelsViewController> initWithOrientation(int orientation) {
    return std::make_shared<HVFlipChannelsViewController>(orientation);
  }
  int orientation() const { return orientation_; }
  void viewDidLoad() override;
  std::string className() const override { return "HVFlipChannelsViewController"; }

  // The ways to the settings panel: the menu button (back to a panel below, else a new one) and
  // the search button (a new panel whose search field takes the keyboard).
  void menuPressed();
  void searchPressed();

 private:
  int orientation_;
};

// The channels of one category (its "categoryChannel" list).
class HVAvailableChannelViewController : public platform::UIViewController {
 public:
  void setCategoryElement(DataElementPtr category) { categoryElement_ = std::move(category); }
  const DataElementPtr& categoryElement() const { return categoryElement_; }
  void viewDidLoad() override;
  std::string className() const override { return "HVAvailableChannelViewController"; }

 private:
  DataElementPtr categoryElement_;
};

// An article list; made without a channel by the profile screen.
class HVFlipArticleListViewController : public platform::UIViewController {
 public:
  void viewDidLoad() override;
  std::string className() const override { return "HVFlipArticleListViewController"; }
};

// One article: its row of the local article search and, optionally, its like element.
class HVDetailArticleViewController : public platform::UIViewController {
 public:
  void setArticle(DataElementPtr article) { article_ = std::move(article); }
  const DataElementPtr& article() const { return article_; }
  void setArticleLike(DataElementPtr like) { articleLike_ = std::move(like); }
  const DataElementPtr& articleLike() const { return articleLike_; }
  void viewDidLoad() override;
  std::string className() const override { return "HVDetailArticleViewController"; }

 private:
  DataElementPtr article_;
  DataElementPtr articleLike_;
};
