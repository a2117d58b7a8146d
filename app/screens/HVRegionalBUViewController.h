#pragma once

// A short list of entries with a check mark at the current choice: the logged-in staff
// member's business area, or the number of articles per page of the news lists. The caller
// sets the title, the entries and which setting is chosen before pushing it. The choice is
// stored per staff number at a tap and again whenever the list goes away.

#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIViewController.h"

// The business area is stored under the staff number followed by this suffix.
inline constexpr char kSelectionBusinessAreaSuffix[] = "SELECTION_BUSINESS_AREA";
inline constexpr char kModeViewArticleKey[] = "modeViewArticle";
inline constexpr char kDefaultBusinessArea[] = "中国";

// The user-defaults key of a staff member's business area.
std::string businessAreaKey(const std::string& userName);

class HVRegionalBUViewCell;

class HVRegionalBUViewCellDelegate {
 public:
  virtual ~HVRegionalBUViewCellDelegate() = default;
  virtual void onSelectCell(HVRegionalBUViewCell& cell) { (void)cell; }
};

// One entry of the list, from its layout file.
class HVRegionalBUViewCell : public platform::UITableViewCell {
 public:
  static constexpr char kReuseIdentifier[] = "HVRegionalBUViewCell";
  // The cell of the layout file named after the class.
  static std::shared_ptr<HVRegionalBUViewCell> create();
  HVRegionalBUViewCell();

  const std::shared_ptr<platform::UILabel>& lblTitle() const { return lblTitle_; }
  const std::shared_ptr<platform::UIImageView>& imgIconCheck() const { return imgIconCheck_; }
  const std::string& cellSelectedString() const { return cellSelectedString_; }
  void setCellSelectedString(std::string s) { cellSelectedString_ = std::move(s); }
  void setSubDelegate(std::weak_ptr<HVRegionalBUViewCellDelegate> d) { subDelegate_ = std::move(d); }

  // Shows the entry; the check mark only when it is the cell's current choice.
  void setContentCellWithTitle(const std::string& title);
  // The row's tap target.
  void btnCheckDidTaped();

  std::string className() const override { return "HVRegionalBUViewCell"; }

 private:
  std::shared_ptr<platform::UILabel> lblTitle_;
  std::shared_ptr<platform::UIImageView> imgIconCheck_;
  std::string cellSelectedString_;
  std::weak_ptr<HVRegionalBUViewCellDelegate> subDelegate_;
};

class HVRegionalBUViewController : public platform::UIViewController,
                                   public platform::UITableViewDataSource,
                                   public platform::UITableViewDelegate,
                                   public HVRegionalBUViewCellDelegate {
 public:
  static constexpr double kRowHeight = 43;

  HVRegionalBUViewController();
  static std::shared_ptr<HVRegionalBUViewController> create();

  void setTitleView(std::string title) { titleView_ = std::move(title); }
  const std::string& titleView() const { return titleView_; }
  void setDataSelection(std::vector<std::string> entries) { dataSelection_ = std::move(entries); }
  const std::vector<std::string>& dataSelection() const { return dataSelection_; }
  void setIsSelectingLayout(bool on) { isSelectingLayout_ = on; }
  bool isSelectingLayout() const { return isSelectingLayout_; }

  const std::string& cellSelectedString() const { return cellSelectedString_; }
  const std::shared_ptr<platform::UILabel>& lblTitle() const { return lblTitle_; }
  const std::shared_ptr<platform::UITableView>& tbvListContent() const { return tbvListContent_; }
  const std::vector<std::string>& listFlags() const { return listFlags_; }

  // Stores a choice: the layout entry under "modeViewArticle", or the business area of the
  // logged-in staff member (nothing without one).
  void saveToUserDefaults(const std::string& value);
  void initListFlag();
  void backPressed();

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  std::string className() const override { return "HVRegionalBUViewController"; }

  // HVRegionalBUViewCellDelegate
  void onSelectCell(HVRegionalBUViewCell& cell) override;

  // Table
  long tableViewNumberOfRowsInSection(platform::UITableView& tableView, long section) override;
  std::shared_ptr<platform::UITableViewCell> tableViewCellForRowAtIndexPath(
      platform::UITableView& tableView, const platform::NSIndexPath& indexPath) override;
  platform::CGFloat tableViewHeightForRowAtIndexPath(platform::UITableView&, const platform::NSIndexPath&) override {
    return kRowHeight;
  }

 private:
  std::string titleView_;
  std::vector<std::string> dataSelection_;
  bool isSelectingLayout_ = false;
  std::vector<std::string> arrTitles_;
  std::string cellSelectedString_;
  std::vector<std::string> listFlags_;
  std::shared_ptr<platform::UILabel> lblTitle_;
  std::shared_ptr<platform::UITableView> tbvListContent_;
};
