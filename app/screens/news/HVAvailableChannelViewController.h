/*
 * Declares the category screen and the large picture cell that it shows in its first section. The
 * controller receives a category through setCategoryElement before its view loads. From then on it
 * serves as both data source and delegate of its own table, and all of its table callbacks read
 * the filtered entry list. HVBigGridViewCell is made from its layout file and reached through weak
 * outlet getters, which can return null. The small rows need no class of their own. The layout
 * file supplies the controller's table, title label and content view, and its back action pops the
 * screen.
 */
#pragma once

// The channels of one news category: the first three as large picture rows, the rest under
// "更多" as small rows with an icon and the name. A row opens the channel's article list.

#include <memory>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/DataElement.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIViewController.h"
#include "ui/text/VerticallyAlignedLabel.h"

// The title of section 1's header, shown above the small rows.
inline constexpr char kMoreChannelsHeader[] = "更多";
// The message of the alert shown when a selected channel has no articles.
inline constexpr char kNoArticlesMessage[] = "No Articles";

// The large row of section 0: a background picture for the channel's cover, a mask image over it
// and a multi-line white title.
class HVBigGridViewCell : public platform::UITableViewCell {
 public:
  // Both the reuse identifier under which the table recycles the cell and the name of the layout
  // file it is made from.
  static constexpr char kReuseIdentifier[] = "HVBigGridViewCell";
  HVBigGridViewCell();
  // Loads the cell from its layout file, or falls back to a bare cell, and then styles the title
  // label.
  static std::shared_ptr<HVBigGridViewCell> create();
  std::shared_ptr<platform::UIImageView> imgMaskHeader() const { return imgMaskHeader_.lock(); }
  std::shared_ptr<platform::UIImageView> imgBackground() const { return imgBackground_.lock(); }
  std::shared_ptr<VerticallyAlignedLabel> lblTitle() const { return lblTitle_.lock(); }
  std::string className() const override { return "HVBigGridViewCell"; }

 private:
  // Weak, because the views are owned by the cell's view hierarchy. Each getter locks them and
  // returns null once they are gone or were never bound.
  std::weak_ptr<platform::UIImageView> imgMaskHeader_, imgBackground_;
  std::weak_ptr<VerticallyAlignedLabel> lblTitle_;
};

class HVAvailableChannelViewController : public platform::UIViewController,
                                         public platform::UITableViewDataSource,
                                         public platform::UITableViewDelegate {
 public:
  HVAvailableChannelViewController();
  // Takes effect only if called before the view loads, since the channel list and the title are
  // built only then.
  void setCategoryElement(DataElementPtr category) { categoryElement_ = std::move(category); }
  const DataElementPtr& categoryElement() const { return categoryElement_; }
  // The category's entries whose channel holds articles, in the category's order.
  const std::vector<DataElementPtr>& categoryChannelArray() const { return categoryChannelArray_; }
  const std::shared_ptr<platform::UITableView>& tableView() const { return tableView_; }
  const std::shared_ptr<platform::UILabel>& lblTitle() const { return lblTitle_; }

  void backPressed();
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  std::string className() const override { return "HVAvailableChannelViewController"; }

  long numberOfSectionsInTableView(platform::UITableView& tableView) override;
  long tableViewNumberOfRowsInSection(platform::UITableView& tableView, long section) override;
  std::shared_ptr<platform::UITableViewCell> tableViewCellForRowAtIndexPath(
      platform::UITableView& tableView, const platform::NSIndexPath& indexPath) override;
  platform::CGFloat tableViewHeightForRowAtIndexPath(platform::UITableView&, const platform::NSIndexPath& ip) override;
  platform::CGFloat tableViewHeightForHeaderInSection(platform::UITableView&, long section) override;
  std::shared_ptr<platform::UIView> tableViewViewForHeaderInSection(platform::UITableView& tableView,
                                                                    long section) override;
  void tableViewDidSelectRowAtIndexPath(platform::UITableView& tableView, const platform::NSIndexPath& ip) override;

 private:
  // The entry behind a table position. Section 0 maps straight to the list; section 1 is offset by
  // the three large rows. Returns null outside the list.
  DataElementPtr entryAt(const platform::NSIndexPath& ip) const;

  DataElementPtr categoryElement_;
  // Filled once in viewDidLoad, and read by every row, count and selection callback.
  std::vector<DataElementPtr> categoryChannelArray_;
  std::shared_ptr<platform::UITableView> tableView_;
  std::shared_ptr<platform::UILabel> lblTitle_;
  // A view from the layout file that is framed to the screen in viewDidLoad.
  std::shared_ptr<platform::UIView> contentView_;
};
