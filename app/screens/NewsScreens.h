#pragma once

// The news reader's screens as the app core knows them: the home screen of channel tiles, the
// channel list of a category, the article list and the article detail (app/screens/news/).

#include <memory>

#include "Datastore/DataElement.h"
#include "app/screens/news/HVDetailArticleViewController.h"
#include "app/screens/news/HVFlipActicleListModeViewController.h"
#include "app/screens/news/HVFlipArticleListViewController.h"
#include "app/screens/news/HVFlipChannelsViewController.h"
#include "platform/uikit/UIViewController.h"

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
