/*
 * Builds the black pull-down bar with its one centred label and swaps the label's text as the
 * state moves between pull and release. create sets up the label and titles, layoutSubviews
 * positions the label, and setState updates its text.
 */
#include "ui/flip/RefreshHeaderView.h"

#include "platform/graphics/Screen.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"

using namespace platform;

std::shared_ptr<RefreshHeaderView> RefreshHeaderView::create(const std::string& triggerTitle,
                                                             const std::string& releaseTitle, CGFloat maxHeight) {
  CGFloat width = UIScreen::mainScreen().bounds().size.width;
  auto header = std::make_shared<RefreshHeaderView>(CGRectMake(0, 0, width, maxHeight));
  // The label starts as large as the header, and layout then moves only its centre; a header 320
  // wide and 60 high puts it at (160, 30).
  auto label = UILabel::create(header->bounds());
  label->setBackgroundColor(UIColor::clearColor());
  label->setFont(UIFont::systemFontOfSize(20));
  label->setTextAlignment(NSTextAlignment::Center);
  label->setTextColor(UIColor::whiteColor());
  label->setText(triggerTitle);
  header->messageLabel_ = label;
  header->setBackgroundColor(UIColor::blackColor());
  header->triggerTitle_ = triggerTitle;
  header->releaseTitle_ = releaseTitle;
  header->state_ = StatePull;
  header->addSubview(label);
  // Asks for layout so that layoutSubviews places the label before the bar is first shown.
  header->setNeedsLayout();
  return header;
}

void RefreshHeaderView::layoutSubviews() {
  // Centred across the header's own width (the page's), 30 points from its top.
  if (messageLabel_) messageLabel_->setCenter(CGPointMake(bounds().size.width / 2, 30));
}

void RefreshHeaderView::setState(int state) {
  // Setting the current state again returns early and leaves the label untouched.
  if (state == state_) return;
  state_ = state;
  if (!messageLabel_) return;
  if (state == StateRelease) messageLabel_->setText(releaseTitle_);
  else if (state == StatePull) messageLabel_->setText(triggerTitle_);
}
