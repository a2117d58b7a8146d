/*
 * Shows the channels of one news category as a table, and opens a channel's article list when its
 * row is selected. viewDidLoad keeps only the category's entries whose channel has articles at
 * that moment. It then makes the controller the table's data source and delegate and reloads.
 * Every later table callback reads that filtered list through entryAt, which maps section 0 rows
 * to the first three entries and section 1 rows to the rest. Section 0 uses HVBigGridViewCell,
 * built from its layout file, with a mask, a title and a cover. Section 1 uses plain cells built
 * in code, whose icon and name are found again by tag.
 */
#include "app/screens/news/HVAvailableChannelViewController.h"

#include "Datastore/Elements/ForeignCollectionElement.h"
#include "app/screens/ScreenLayouts.h"
#include "app/screens/news/HVSubscribedChannelsViewController.h"
#include "app/screens/news/NewsSupport.h"
#include "app/startup/Util.h"
#include "app/util/UIColor+Ext.h"
#include "app/util/UIFont+Extension.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UINavigationController.h"
#include "platform/uikit/UINib.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;
using namespace news;

namespace {

// Runs once at static initialisation, before any cell is created, and registers a factory under
// the class name. This lets the layout loader build an HVBigGridViewCell for the objects of the
// "HVBigGridViewCell" layout file.
const bool kCellRegistered = [] {
  UINib::registerClass("HVBigGridViewCell", [] { return std::make_shared<HVBigGridViewCell>(); });
  return true;
}();

// The number of entries shown as large rows in section 0. Every later entry goes to section 1.
constexpr long kBigRows = 3;
// The icon and name views of a small row are tagged with these values when the cell is built, so
// that a reused cell can find them again with viewWithTag.
constexpr long kIconTag = 10;
constexpr long kNameTag = 20;

// The channel's cover, scaled to cover the image view. A channel without one ends the reused
// view's previous load too.
void loadChannelCover(const std::shared_ptr<UIImageView>& view, const DataElementPtr& channel) {
  Util::setResizedImageWithURL(view, channelCoverURL(refreshedChannelArticles(channel)));
}

}  // namespace

// Binds the layout file's outlets by name to weak pointers. If the layout was not loaded, the
// outlets stay empty and the getters return null.
HVBigGridViewCell::HVBigGridViewCell() : UITableViewCell(UITableViewCellStyle::Default, kReuseIdentifier) {
  nibBindings().outlet("imgMaskHeader", imgMaskHeader_);
  nibBindings().outlet("imgBackground", imgBackground_);
  nibBindings().outlet("lblTitle", lblTitle_);
}

// viewFromLayout falls back to a bare cell when the layout cannot be loaded. In that case
// lblTitle() is null and the title styling is skipped.
std::shared_ptr<HVBigGridViewCell> HVBigGridViewCell::create() {
  auto cell = viewFromLayout<HVBigGridViewCell>("HVBigGridViewCell");
  if (auto title = cell->lblTitle()) {
    title->setTextAlignment(NSTextAlignment::Left);
    title->setBackgroundColor(UIColor::clearColor());
    title->setTextColor(UIColor::whiteColor());
    title->setFont(fontHelveticaBoldWithSize(18));
    title->setNumberOfLines(0);
    // A grey shadow offset by half a point keeps the white title readable over the cover picture.
    title->setShadowColor(UIColor::colorWithWhite(0.33, 1));
    title->setShadowOffset(CGSizeMake(0.5, 0.5));
  }
  return cell;
}

HVAvailableChannelViewController::HVAvailableChannelViewController() {
  auto& b = nibBindings();
  b.outlet("tableView", tableView_);
  b.outlet("lblTitle", lblTitle_);
  b.outlet("contentView", contentView_);
  b.action("backPressed:", [this](const std::shared_ptr<Object>&) { backPressed(); });
}

// The filtering below runs only here, so the category must be set before the view loads. A
// category set afterwards changes neither the list nor the title.
void HVAvailableChannelViewController::viewDidLoad() {
  UIViewController::viewDidLoad();
  view()->setBackgroundColor(UIColor::blackColor());
  if (categoryElement_) {
    // Channels without articles are left out here, once, before the table asks for rows.
    categoryChannelArray_.clear();
    // The category's channel links are refreshed from the store first. An entry is kept only if
    // its channel exists and its refreshed article collection holds at least one article.
    if (auto links =
            std::dynamic_pointer_cast<ForeignCollectionElement>(newsMember(categoryElement_, "categoryChannel"))) {
      links->refresh();
      for (const DataElementPtr& entry : links->values()) {
        auto channel = newsObject(entry, "channel");
        auto articles = channel ? refreshedChannelArticles(channel) : nullptr;
        if (articles && articles->count() > 0) categoryChannelArray_.push_back(entry);
      }
    }
    if (lblTitle_) lblTitle_->setText(newsText(categoryElement_, "name").value_or(""));
  }
  if (contentView_) {
    const CGRect screen = UIScreen::mainScreen().bounds();
    // On systems whose major version is below 7, the content view is moved up by 20 points. From
    // version 7 on it starts at the top of the screen and covers it fully.
    const bool modern = systemMajorVersion(UIDevice::currentDevice().systemVersion()) >= 7;
    contentView_->setFrame(CGRectMake(0, modern ? 0 : -20, screen.size.width, screen.size.height));
    // The content view is added only when it is not already the view's child, so a second
    // viewDidLoad does not add it twice.
    if (contentView_->superview() != view()) view()->addSubview(contentView_);
  }
  if (tableView_) {
    // shared_from_this requires that the controller is owned by a shared_ptr. The data source is
    // handed over as a weak reference.
    auto me = std::static_pointer_cast<HVAvailableChannelViewController>(shared_from_this());
    tableView_->setDataSource(std::weak_ptr<UITableViewDataSource>(me));
    tableView_->setDelegate(me);
    tableView_->reloadData();
  }
}

void HVAvailableChannelViewController::viewWillAppear(bool animated) {
  UIViewController::viewWillAppear(animated);
  if (auto nav = navigationController()) nav->setNavigationBarHidden(true, false);
}

void HVAvailableChannelViewController::backPressed() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

long HVAvailableChannelViewController::numberOfSectionsInTableView(UITableView&) {
  // Two sections only when there is something beyond the three large rows. For example, 3 entries
  // give one section of 3 rows, and 4 entries give two sections of 3 and 1 rows.
  return categoryChannelArray_.size() >= 4 ? 2 : 1;
}

long HVAvailableChannelViewController::tableViewNumberOfRowsInSection(UITableView&, long section) {
  const long e = static_cast<long>(categoryChannelArray_.size());
  // With 5 entries, section 0 gets min(5, 3) = 3 rows and section 1 gets 5 − 3 = 2 rows. The max
  // keeps section 1 at 0 rows, never negative, when there are fewer than 3 entries.
  if (section == 0) return std::min(e, kBigRows);
  return std::max(0L, e - kBigRows);
}

// The large picture rows are 148 points tall and the small rows 50. The small cell's separator
// line sits at y 49 to match.
CGFloat HVAvailableChannelViewController::tableViewHeightForRowAtIndexPath(UITableView&, const NSIndexPath& ip) {
  return ip.section == 0 ? 148 : 50;
}

// Section 0 gets a 10-point blank gap. Section 1 gets a 40-point header, the height of the view
// built below.
CGFloat HVAvailableChannelViewController::tableViewHeightForHeaderInSection(UITableView&, long section) {
  return section == 0 ? 10 : 40;
}

std::shared_ptr<UIView> HVAvailableChannelViewController::tableViewViewForHeaderInSection(UITableView&, long section) {
  const CGFloat width = UIScreen::mainScreen().bounds().size.width;
  auto header = UIView::create(CGRectMake(0, 0, width, 40));
  // Only section 1 gets the white header with the "更多" label and a separator line at its bottom
  // edge. Other sections get an empty view.
  if (section != 1) return header;
  header->setBackgroundColor(UIColor::whiteColor());
  auto label = UILabel::create(CGRectMake(15, 0, 300, 40));
  label->setBackgroundColor(UIColor::clearColor());
  label->setTextColor(colorWithHex("999999", 1));
  label->setFont(UIFont::boldSystemFontOfSize(18));
  label->setText(kMoreChannelsHeader);
  header->addSubview(label);
  auto line = UIImageView::create(CGRectMake(10, 39, 300, 1));
  line->setImage(newsImageNamed("line_contactlist.png"));
  header->addSubview(line);
  return header;
}

DataElementPtr HVAvailableChannelViewController::entryAt(const NSIndexPath& ip) const {
  // Turns a section and row into a position in the filtered list. Section 1 row 0 maps to index 3.
  // Any index outside the list gives null, so callers must accept a missing entry.
  const long index = ip.section == 0 ? ip.row : ip.row + kBigRows;
  if (index < 0 || index >= static_cast<long>(categoryChannelArray_.size())) return nullptr;
  return categoryChannelArray_[static_cast<std::size_t>(index)];
}

std::shared_ptr<UITableViewCell> HVAvailableChannelViewController::tableViewCellForRowAtIndexPath(
    UITableView& tableView, const NSIndexPath& ip) {
  // The entry may be null and its channel missing. In that case a blank cell is still returned, so
  // the table always gets a cell.
  DataElementPtr entry = entryAt(ip);
  auto channel = newsObject(entry, "channel");
  if (ip.section == 0) {
    auto cell = std::dynamic_pointer_cast<HVBigGridViewCell>(
        tableView.dequeueReusableCellWithIdentifier(HVBigGridViewCell::kReuseIdentifier));
    if (!cell) {
      cell = HVBigGridViewCell::create();
      cell->setSelectionStyle(UITableViewCellSelectionStyle::None);
    }
    // Without a channel, a reused large cell keeps whatever mask, title and cover it showed
    // before.
    if (!channel) return cell;
    const auto filter = HVSubscribedChannelsViewController::filterNameForChannel(channel);
    // The mask image is chosen from the channel's filter name. One particular mask file is then
    // replaced by another for the large rows.
    std::string mask = HVSubscribedChannelsViewController::maskImageNameForColor(filter);
    if (mask == "mask_widecover_8800FF.png") mask = "mask_widecover_000000.png";
    if (auto m = cell->imgMaskHeader()) m->setImage(newsImageNamed(mask));
    if (auto t = cell->lblTitle()) t->setText(newsText(channel, "name").value_or(""));
    loadChannelCover(cell->imgBackground(), channel);
    return cell;
  }
  // A new small cell is built once with its separator, disclosure arrow, tagged icon and tagged
  // name label. A reused cell skips all of this and only gets new content.
  auto cell = tableView.dequeueReusableCellWithIdentifier("Cell");
  if (!cell) {
    cell = std::make_shared<UITableViewCell>(UITableViewCellStyle::Default, "Cell");
    auto line = UIImageView::create(CGRectMake(10, 49, 300, 1));
    line->setImage(newsImageNamed("line_contactlist.png"));
    cell->contentView()->addSubview(line);
    cell->setAccessoryType(UITableViewCellAccessoryType::DisclosureIndicator);
    cell->setSelectionStyle(UITableViewCellSelectionStyle::None);
    auto icon = UIImageView::create(CGRectMake(15, 10, 30, 30));
    icon->setTag(kIconTag);
    icon->setContentMode(UIViewContentMode::ScaleAspectFill);
    icon->setClipsToBounds(true);
    cell->contentView()->addSubview(icon);
    auto name = UILabel::create(CGRectMake(50, 0, 250, 50));
    name->setTag(kNameTag);
    name->setBackgroundColor(UIColor::clearColor());
    name->setFont(fontHelveticaNeueLight(18));
    cell->contentView()->addSubview(name);
  }
  if (channel) {
    if (auto name = std::dynamic_pointer_cast<UILabel>(cell->contentView()->viewWithTag(kNameTag)))
      name->setText(newsText(channel, "name").value_or(""));
    // The icon is looked up by tag and cast. If the lookup fails, a null view is passed on to the
    // cover loader.
    loadChannelCover(std::dynamic_pointer_cast<UIImageView>(cell->contentView()->viewWithTag(kIconTag)), channel);
  }
  return cell;
}

void HVAvailableChannelViewController::tableViewDidSelectRowAtIndexPath(UITableView& tableView, const NSIndexPath& ip) {
  auto channel = newsObject(entryAt(ip), "channel");
  if (!channel) return;
  auto links = refreshedChannelArticles(channel);
  // A channel whose articles are gone at the moment of selection shows an alert instead of an
  // empty list. The selection is left as it is.
  if (!links || links->count() == 0) {
    UIAlertView::create(kNewsAlertTitle, kNoArticlesMessage, {}, kNewsAlertButton)->show();
    return;
  }
  // The list is pushed only when it can be made and a sliding navigation controller holds this
  // screen. The row is deselected either way.
  if (auto list = makeArticleListForChannel(channel))
    if (auto nav = slidingNavigationController(*this)) nav->pushViewController(list);
  tableView.deselectRowAtIndexPath(ip, false);
}
