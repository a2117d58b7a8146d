/*
 * Declares the settings panel's controller and its two row types. HVUserSettingsViewCell shows a
 * category title with a count badge. HVSearchViewCell shows one search hit and reports a selection
 * through a weakly held HVSearchViewCellDelegate, which the controller implements itself. The
 * controller also takes the text field, table and alert delegate roles, so one object answers the
 * search field, both tables, the search cells and the logout alert. It keeps the categories with
 * their counts, the current search hits and whether the results are showing, and exposes its
 * outlets read-only.
 */
#pragma once

// The settings panel: the logged-in staff member's name and department, the version, the news
// categories with the number of their channels that hold articles, a live search over the
// local articles, the way to the profile screen, and the logout.

#include <memory>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/DataElement.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UIViewController.h"
#include "ui/text/VerticallyAlignedLabel.h"

inline constexpr char kSettingsAlertTitle[] = "Tollivance";
inline constexpr char kLogoutQuestion[] = "確定登出?";
// Tag value reserved for the logout alert; alert views carry a tag so that one shared delegate
// callback can tell several alerts apart.
inline constexpr long kLogoutAlertTag = 11;
inline constexpr char kCategoriesHeaderTitle[] = "更多";

// A category row: its title and the badge with the count.
class HVUserSettingsViewCell : public platform::UITableViewCell {
 public:
  // Reuse identifier for dequeuing category rows; its text is the same as className() returns.
  static constexpr char kReuseIdentifier[] = "HVUserSettingsViewCell";
  static std::shared_ptr<HVUserSettingsViewCell> create();
  HVUserSettingsViewCell();
  const std::shared_ptr<platform::UILabel>& titleCell() const { return titleCell_; }
  const std::shared_ptr<platform::UIButton>& btnTotalItemOfCell() const { return btnTotalItemOfCell_; }
  // The title, and the badge sized to its text with its right edge kept.
  void settitleCel(const std::string& title, const std::string& total);
  std::string className() const override { return "HVUserSettingsViewCell"; }

 private:
  std::shared_ptr<platform::UILabel> titleCell_;
  std::shared_ptr<platform::UIButton> btnTotalItemOfCell_;
};

// Declared ahead so the delegate below can name the cell before the cell's own class, which holds
// a pointer to that delegate, is defined.
class HVSearchViewCell;

class HVSearchViewCellDelegate {
 public:
  virtual ~HVSearchViewCellDelegate() = default;
  // Does nothing by default, so an implementer overrides it only if it cares about selections.
  virtual void SelectedCell(HVSearchViewCell& cell) { (void)cell; }
};

// A search result row: the article's picture and title.
class HVSearchViewCell : public platform::UITableViewCell {
 public:
  static constexpr char kReuseIdentifier[] = "HVSearchViewCell";
  static std::shared_ptr<HVSearchViewCell> create();
  HVSearchViewCell();
  const std::shared_ptr<platform::UIImageView>& imgChannel() const { return imgChannel_; }
  const std::shared_ptr<VerticallyAlignedLabel>& lblTitle() const { return lblTitle_; }
  // Held weakly, so the cell never keeps its delegate alive and a controller that owns the table
  // and is also its cells' delegate forms no reference cycle; once the delegate is destroyed,
  // locking the pointer yields null.
  void setSubDelegate(std::weak_ptr<HVSearchViewCellDelegate> d) { subDelegate_ = std::move(d); }
  void cellSelected();
  std::string className() const override { return "HVSearchViewCell"; }

 private:
  std::shared_ptr<platform::UIImageView> imgChannel_;
  std::shared_ptr<VerticallyAlignedLabel> lblTitle_;
  std::weak_ptr<HVSearchViewCellDelegate> subDelegate_;
};

// Table and text field callbacks receive the view that fired, which is what lets this single
// object serve both tables and the search field.
class HVUserSettingsViewController : public platform::UIViewController,
                                     public platform::UITextFieldDelegate,
                                     public platform::UITableViewDataSource,
                                     public platform::UITableViewDelegate,
                                     public platform::UIAlertViewDelegate,
                                     public HVSearchViewCellDelegate {
 public:
  static constexpr double kSearchFadeDuration = 1.0;
  // Every row of any table that has this controller as delegate gets this height, through
  // tableViewHeightForRowAtIndexPath below, whatever the table or index path.
  static constexpr double kRowHeight = 44;
  static constexpr double kHeaderHeight = 40;

  HVUserSettingsViewController();
  static std::shared_ptr<HVUserSettingsViewController> create();

  bool autoLaunchSearch() const { return autoLaunchSearch_; }
  void setAutoLaunchSearch(bool on) { autoLaunchSearch_ = on; }
  void setUserInfo(DataElementPtr info) { userInfo_ = std::move(info); }

  // Outlets and state, for the screen's users and tests.
  const std::shared_ptr<platform::UIView>& contentView() const { return contentView_; }
  const std::shared_ptr<platform::UILabel>& versionLabel() const { return versionLabel_; }
  const std::shared_ptr<platform::UILabel>& lblUserName() const { return lblUserName_; }
  const std::shared_ptr<platform::UILabel>& lblDepartmentName() const { return lblDepartmentName_; }
  const std::shared_ptr<platform::UITextField>& txtSearch() const { return txtSearch_; }
  const std::shared_ptr<platform::UITableView>& tbvCategories() const { return tbvCategories_; }
  const std::shared_ptr<platform::UITableView>& tbvSearchChannel() const { return tbvSearchChannel_; }
  const std::shared_ptr<platform::UIButton>& btnCloseSearch() const { return btnCloseSearch_; }
  const std::shared_ptr<platform::UILabel>& lblNoSearchResult() const { return lblNoSearchResult_; }
  const std::shared_ptr<platform::UIView>& loadingView() const { return loadingView_; }
  bool isShowedSearch() const { return isShowedSearch_; }
  const std::shared_ptr<ArrayElement>& categoryArray() const { return categoryArray_; }
  const std::shared_ptr<ArrayElement>& articleSearchArray() const { return articleSearchArray_; }
  // The badge count of each category, in the order of categoryArray.
  const std::vector<long>& channelCounts() const { return channelCounts_; }
  const std::shared_ptr<platform::UIAlertView>& logoutAlert() const { return logoutAlert_; }

  // Steps.
  void getUserInfo();
  void getCategories();
  void searchArticlesInTitleOrContentWithText(const std::string& text);
  void animateInLoadingView();
  void animateOutLoadingView();

  // Layout-file actions.
  void backPressed();
  void btnCloseSearchPressed();
  // The desktop's back keys close the search's results as its close button does; pressed again
  // while they fade out they take nothing beneath them.
  bool accessibilityPerformEscape() override;
  void profileDetailPressed();
  void logoutPress();

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  std::string className() const override { return "HVUserSettingsViewController"; }

  // Text field
  bool textFieldShouldBeginEditing(platform::UITextField& textField) override;
  // Asked before each edit of the field with the range to replace and its replacement text;
  // returning false rejects that edit.
  bool textField(platform::UITextField& textField, platform::Range range, const std::string& replacement) override;
  // Asked when the return key is pressed; the result tells the field whether to run its default
  // return behaviour.
  bool textFieldShouldReturn(platform::UITextField& textField) override;

  // Tables
  long tableViewNumberOfRowsInSection(platform::UITableView& tableView, long section) override;
  std::shared_ptr<platform::UITableViewCell> tableViewCellForRowAtIndexPath(
      platform::UITableView& tableView, const platform::NSIndexPath& indexPath) override;
  platform::CGFloat tableViewHeightForRowAtIndexPath(platform::UITableView&, const platform::NSIndexPath&) override {
    return kRowHeight;
  }
  platform::CGFloat tableViewHeightForHeaderInSection(platform::UITableView& tableView, long section) override;
  platform::CGFloat tableViewHeightForFooterInSection(platform::UITableView& tableView, long section) override;
  std::shared_ptr<platform::UIView> tableViewViewForHeaderInSection(platform::UITableView& tableView,
                                                                    long section) override;
  void tableViewDidSelectRowAtIndexPath(platform::UITableView& tableView, const platform::NSIndexPath& ip) override;

  // Search result and logout alert
  void SelectedCell(HVSearchViewCell& cell) override;
  void alertViewClickedButtonAtIndex(platform::UIAlertView& alertView, long buttonIndex) override;

 private:
  // Gives this controller as a shared_ptr, for callers that need shared ownership or a weak
  // reference to it.
  std::shared_ptr<HVUserSettingsViewController> self();
  void showSearchResults(const DataElementPtr& result);
  void clearSearchResults();
  void openArticle(const DataElementPtr& article, const DataElementPtr& like);

  // Set only through setAutoLaunchSearch, so it stays false unless a caller turns it on.
  bool autoLaunchSearch_ = false;
  bool isShowedSearch_ = false;
  // Null until setUserInfo is called.
  DataElementPtr userInfo_;
  std::shared_ptr<ArrayElement> categoryArray_;
  std::vector<long> channelCounts_;
  std::shared_ptr<ArrayElement> articleSearchArray_;
  std::vector<std::string> channelList_;
  // Owning pointer, so the alert object lives as long as this member keeps it; also reachable
  // through logoutAlert().
  std::shared_ptr<platform::UIAlertView> logoutAlert_;

  std::shared_ptr<platform::UIView> contentView_;
  std::shared_ptr<platform::UILabel> versionLabel_;
  std::shared_ptr<platform::UILabel> lblUserName_;
  std::shared_ptr<platform::UILabel> lblDepartmentName_;
  std::shared_ptr<platform::UITextField> txtSearch_;
  std::shared_ptr<platform::UITableView> tbvCategories_;
  std::shared_ptr<platform::UITableView> tbvSearchChannel_;
  std::shared_ptr<platform::UIButton> btnCloseSearch_;
  std::shared_ptr<platform::UILabel> lblNoSearchResult_;
  std::shared_ptr<platform::UIView> loadingView_;
  std::shared_ptr<platform::UIView> footerView_;
  std::shared_ptr<platform::UIImageView> iconAvatar_;
  std::shared_ptr<platform::UITableView> mainTable_;
};
