/*
 * Builds the app's grid tile on top of the base cell and places its subviews on every layout pass.
 * Each factory constructs the tile with a Variant and then calls ensureSetUp, which runs the setUp
 * override: the base set-up first, then the tile's own views in a fixed stacking order. Only the
 * views a variant created are non-null, and layoutSubviews checks each pointer before use. Every
 * pass recomputes all frames from the current bounds and ends by applying the two tile flags, so
 * their frame and colour replace the values set just before them.
 */
#include "ui/grid/PagedGridViewCustomCell.h"

#include "app/util/UIFont+Extension.h"

using namespace platform;

namespace {

// Gives a zero size when the bundle image can't be loaded, so a missing image yields a zero frame
// instead of a null dereference.
CGSize imageSize(const char* name) {
  auto image = UIImage::imageNamed(name);
  return image ? image->size() : CGSizeMake(0, 0);
}

// The shared title and badge style. A line count of 0 lets the text wrap onto as many lines as the
// frame allows.
std::shared_ptr<VerticallyAlignedLabel> whiteLabel(double fontSize) {
  auto label = VerticallyAlignedLabel::create();
  label->setVerticalAlignment(VerticalAlignmentTop);
  label->setBackgroundColor(UIColor::clearColor());
  label->setTextColor(UIColor::whiteColor());
  label->setFont(fontHelveticaBoldWithSize(fontSize));
  label->setNumberOfLines(0);
  return label;
}

}  // namespace

std::shared_ptr<PagedGridViewCustomCell> PagedGridViewCustomCell::create(const CGRect& frame,
                                                                         std::shared_ptr<UIImage> mask) {
  // ensureSetUp runs only after make_shared, so the tile is already owned by a shared_ptr when its
  // subviews and recognizer are set up; the constructor only stores its inputs.
  auto cell = std::make_shared<PagedGridViewCustomCell>(frame, std::move(mask), Variant::Plain);
  cell->ensureSetUp();
  return cell;
}

std::shared_ptr<PagedGridViewCustomCell> PagedGridViewCustomCell::createWithEditCell(const CGRect& frame,
                                                                                     std::shared_ptr<UIImage> mask,
                                                                                     bool editCell) {
  auto cell = std::make_shared<PagedGridViewCustomCell>(frame, std::move(mask), Variant::EditCell, editCell);
  cell->ensureSetUp();
  return cell;
}

std::shared_ptr<PagedGridViewCustomCell> PagedGridViewCustomCell::createWithImageBackground(
    const CGRect& frame, std::shared_ptr<UIImage> mask, std::shared_ptr<UIImage> cover, const std::string&) {
  auto cell =
      std::make_shared<PagedGridViewCustomCell>(frame, std::move(mask), Variant::Cover, false, std::move(cover));
  cell->ensureSetUp();
  return cell;
}

// Stores the inputs without creating any views; setUp builds them later from variant_, editCell_,
// mask_ and cover_.
PagedGridViewCustomCell::PagedGridViewCustomCell(const CGRect& frame, std::shared_ptr<UIImage> mask, Variant variant,
                                                 bool editCell, std::shared_ptr<UIImage> cover)
    : PagedGridViewCell(frame),
      variant_(variant),
      editCell_(editCell),
      mask_(std::move(mask)),
      cover_(std::move(cover)) {}

void PagedGridViewCustomCell::setUp() {
  // The base set-up runs first, so the base delete button already exists when it is raised above
  // the tile's views below.
  PagedGridViewCell::setUp();
  const bool coverVariant = variant_ == Variant::Cover;
  // The order of the addSubview calls sets the stacking from back to front: grey background,
  // cover, loading image, badge image, mask, title, badge text, and then the delete buttons.
  backgroundView_ = UIView::create();
  backgroundView_->setBackgroundColor(UIColor::lightGrayColor());
  addSubview(backgroundView_);
  backgroundImg_ = UIImageView::create();
  if (coverVariant) {
    backgroundImg_->setContentMode(UIViewContentMode::ScaleAspectFill);
    backgroundImg_->setImage(cover_);
  }
  addSubview(backgroundImg_);
  if (coverVariant) {
    imgLoading_ = UIImageView::create();
    imgLoading_->setContentMode(UIViewContentMode::ScaleAspectFill);
    addSubview(imgLoading_);
    imgNumberItem_ = UIImageView::create();
    imgNumberItem_->setImage(UIImage::imageNamed(kBadgeImageName));
    addSubview(imgNumberItem_);
  }
  // The mask view takes the mask image's own size (0 x 0 without a mask). Layout later changes
  // only its width: a 300 x 40 mask on a tile 150 wide ends up at (0, 0, 150, 40).
  maskImg_ = UIImageView::create(CGRectMake(0, 0, mask_ ? mask_->size().width : 0, mask_ ? mask_->size().height : 0));
  maskImg_->setImage(mask_);
  addSubview(maskImg_);
  textLabel_ = whiteLabel(coverVariant ? kCoverTitleFontSize : kTitleFontSize);
  textLabel_->setTextAlignment(NSTextAlignment::Left);
  addSubview(textLabel_);
  if (coverVariant) {
    textNumberItem_ = whiteLabel(kBadgeFontSize);
    addSubview(textNumberItem_);
  }
  // Raises the base delete button above every tile view added so far; the edit-cell button added
  // after it stacks above it in turn.
  bringSubviewToFront(ButtonDelete());
  if (variant_ == Variant::EditCell) {
    btnDelete_ = UIButton::buttonWithType(UIButtonType::Custom);
    btnDelete_->addTarget(
        this,
        [](const std::shared_ptr<UIControl>& sender, UIEvent*) {
          if (auto tile = std::dynamic_pointer_cast<PagedGridViewCustomCell>(cellOf(sender))) tile->BtnDeletePress();
        },
        UIControlEventTouchUpInside);
    auto picture = UIImage::imageNamed(kDeleteImageName);
    btnDelete_->setImage(picture, UIControlStateNormal);
    // The same picture for the normal and highlighted states, so a press doesn't change the
    // button's look.
    btnDelete_->setImage(picture, UIControlStateHighlighted);
    // The button is visible only when the tile was created with editCell set.
    btnDelete_->setHidden(!editCell_);
    addSubview(btnDelete_);
  }
}

void PagedGridViewCustomCell::layoutSubviews() {
  PagedGridViewCell::layoutSubviews();
  const CGRect b = bounds();
  const CGFloat W = b.size.width, H = b.size.height;
  const CGRect fill = CGRectMake(0, 0, W, H);
  if (backgroundView_) backgroundView_->setFrame(fill);
  if (backgroundImg_) backgroundImg_->setFrame(fill);
  if (imgLoading_) imgLoading_->setFrame(fill);
  if (btnDelete_) {
    const CGSize d = imageSize(kDeleteImageName);
    // The frame's right edge lies at W + 5 and its top at -5. For a tile 150 wide and a 30 x 30
    // image this gives (125, -5, 30, 30).
    btnDelete_->setFrame(CGRectMake(W - d.width + 5, -5, d.width, d.height));
  }
  const CGSize badge = imageSize(kBadgeImageName);
  // The badge's bottom-right corner lies 1 point past the tile's. For a 150 x 150 tile and a 24 x
  // 24 badge image this gives (127, 127, 24, 24).
  const CGRect badgeFrame = CGRectMake(W - badge.width + 1, H - badge.height + 1, badge.width, badge.height);
  if (imgNumberItem_) imgNumberItem_->setFrame(badgeFrame);
  // The count label shares the badge image's frame, and its centred text sits on the badge.
  if (textNumberItem_) textNumberItem_->setFrame(badgeFrame);
  if (textLabel_) {
    // Insets the title by 8 on the left, top and right, and by 2 at the bottom (8 + (H - 10) = H -
    // 2).
    textLabel_->setFrame(CGRectMake(8, 8, W - 16, H - 10));
    textLabel_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    textLabel_->setVerticalAlignment(VerticalAlignmentTop);
  }
  if (textNumberItem_) {
    textNumberItem_->setTextAlignment(NSTextAlignment::Center);
    textNumberItem_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    textNumberItem_->setVerticalAlignment(VerticalAlignmentMiddle);
  }
  if (maskImg_) {
    CGRect m = maskImg_->frame();
    // Only the width follows the tile; the origin and height keep the values setUp gave.
    m.size.width = W;
    maskImg_->setFrame(m);
  }
  // The flags run after all other frames are set, so their values win. With both flags set, the
  // to-do-list call runs second and its red background wins; both use the same image frame.
  if (isEPaySlip_) setIsEPaySlipCell();
  if (isToDoListUser_) setIsToDoListUserCell();
}

void PagedGridViewCustomCell::setIsEPaySlipCell() {
  // A fixed frame that doesn't depend on the tile's size.
  if (backgroundImg_) backgroundImg_->setFrame(CGRectMake(90, 60, 50, 50));
  if (backgroundView_) backgroundView_->setBackgroundColor(UIColor::colorNamed("purple"));
}

void PagedGridViewCustomCell::setIsToDoListUserCell() {
  if (backgroundImg_) backgroundImg_->setFrame(CGRectMake(90, 60, 50, 50));
  if (backgroundView_) backgroundView_->setBackgroundColor(UIColor::redColor());
}

// Sends the same delete report as the base cell's button.
void PagedGridViewCustomCell::BtnDeletePress() { reportDelete(); }
