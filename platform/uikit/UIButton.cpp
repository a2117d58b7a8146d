/*
 * Implements a button that keeps its title, title colour, shadow colour, image and background
 * image in per-control-state tables. Every setter and every state change calls refreshContent,
 * which looks up the current state's values (falling back to the normal state) and pushes them
 * into a title label and an image view. layoutSubviews centres the image and title side by side
 * inside the content insets. drawRect paints only the background image and an optional highlight
 * glow. setLayoutValue maps layout-file keys onto these setters.
 */
#include "platform/uikit/UIButton.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/graphics/CGContext.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UINib.h"

namespace platform {

std::shared_ptr<UIButton> UIButton::create(const CGRect& frame) { return std::make_shared<UIButton>(frame); }

std::shared_ptr<UIButton> UIButton::buttonWithType(UIButtonType type) {
  auto b = std::make_shared<UIButton>();
  b->setButtonType(type);
  return b;
}

UIButton::UIButton(const CGRect& frame) : UIControl(frame) {
  // Not opaque, so undrawn areas show what lies behind. The normal title starts white, so
  // non-system buttons show white text until told otherwise.
  setOpaque(false);
  titleLabel_ = UILabel::create();
  titleLabel_->setFont(UIFont::systemFontOfSize(15));
  titleLabel_->setTextAlignment(NSTextAlignment::Center);
  titleLabel_->setLineBreakMode(NSLineBreakMode::TruncatingMiddle);
  imageView_ = UIImageView::create();
  titleColors_[UIControlStateNormal] = UIColor::whiteColor();
}

void UIButton::setButtonType(UIButtonType type) {
  // Only System touches the colour tables; switching to another type later keeps the colours
  // already stored.
  type_ = type;
  // The system type tints its title blue (a lighter blue while pressed).
  if (type == UIButtonType::System) {
    titleColors_[UIControlStateNormal] = UIColor::colorWithRed(0, 122 / 255.0, 1, 1);
    titleColors_[UIControlStateHighlighted] = UIColor::colorWithRed(0, 122 / 255.0, 1, 0.2);
    titleColors_[UIControlStateDisabled] = UIColor::colorWithWhite(0.56, 1);
  }
  refreshContent();
}

template <typename T>
T UIButton::lookUp(const Table<T>& table, UIControlState state) {
  // A state (combined ones included) without its own value shows the normal state's.
  auto it = table.find(state);
  // Example: with only a normal title, Highlighted | Selected shows that title. With no entry at
  // all, T() is returned: an empty string or a null pointer.
  if (it == table.end()) it = table.find(UIControlStateNormal);
  return it == table.end() ? T() : it->second;
}

void UIButton::setTitle(const std::string& title, UIControlState state) {
  // Titles are never erased. An empty string stored for a state hides the normal title in that
  // state instead of falling back to it.
  titles_[state] = title;
  refreshContent();
}
std::string UIButton::titleForState(UIControlState state) const { return lookUp(titles_, state); }

void UIButton::setTitleColor(std::shared_ptr<UIColor> color, UIControlState state) {
  // Null removes the state's entry, so that state falls back to the normal colour again.
  if (color) titleColors_[state] = std::move(color);
  else titleColors_.erase(state);
  refreshContent();
}
std::shared_ptr<UIColor> UIButton::titleColorForState(UIControlState state) const {
  return lookUp(titleColors_, state);
}

void UIButton::setTitleShadowColor(std::shared_ptr<UIColor> color, UIControlState state) {
  if (color) shadowColors_[state] = std::move(color);
  else shadowColors_.erase(state);
  refreshContent();
}
std::shared_ptr<UIColor> UIButton::titleShadowColorForState(UIControlState state) const {
  return lookUp(shadowColors_, state);
}

void UIButton::setImage(std::shared_ptr<UIImage> image, UIControlState state) {
  if (image) images_[state] = std::move(image);
  else images_.erase(state);
  refreshContent();
}
std::shared_ptr<UIImage> UIButton::imageForState(UIControlState state) const { return lookUp(images_, state); }

void UIButton::setBackgroundImage(std::shared_ptr<UIImage> image, UIControlState state) {
  if (image) backgroundImages_[state] = std::move(image);
  else backgroundImages_.erase(state);
  refreshContent();
}
std::shared_ptr<UIImage> UIButton::backgroundImageForState(UIControlState state) const {
  return lookUp(backgroundImages_, state);
}

void UIButton::stateDidChange() {
  UIControl::stateDidChange();
  refreshContent();
}

void UIButton::refreshContent() {
  // Runs after every setter and state change, so layoutSubviews always sees the current state's
  // content.
  UIControlState s = state();
  titleLabel_->setText(titleForState(s));
  titleLabel_->setTextColor(titleColorForState(s));
  titleLabel_->setShadowColor(titleShadowColorForState(s));
  imageView_->setImage(imageForState(s));
  setNeedsLayout();
  setNeedsDisplay();
}

CGSize UIButton::titleSize() const {
  // An empty title measures zero, which layoutSubviews reads as no title.
  if (titleLabel_->text().empty()) return CGSizeZero;
  return titleLabel_->sizeThatFits(CGSizeZero);
}

void UIButton::layoutSubviews() {
  CGRect content = UIEdgeInsetsInsetRect(bounds(), contentInsets_);
  auto image = imageView_->image();
  CGSize is = image ? image->size() : CGSizeZero;
  CGSize ts = titleSize();
  bool hasTitle = ts.width > 0;
  is.width = std::min(is.width, content.size.width);
  is.height = std::min(is.height, content.size.height);
  // The title gets only the width the image leaves, never below zero, so a wide image squeezes the
  // title first.
  ts.width = std::min(ts.width, std::max<CGFloat>(0, content.size.width - is.width));
  ts.height = std::min(ts.height, content.size.height);
  CGFloat total = is.width + ts.width;
  // Example: 100x44 bounds, no insets, a 20x20 image and a 50x18 title give a total of 70 and x of
  // 15. The image goes at (15, 12) and the title at (35, 13), both centred on y 22.
  CGFloat x = content.origin.x + std::floor((content.size.width - total) / 2);
  CGFloat midY = content.origin.y + content.size.height / 2;
  if (image) {
    // Subviews are added lazily and removed when their content goes, so an empty button has no
    // children.
    if (imageView_->superview().get() != this) addSubview(imageView_);
    // The image insets shrink the frame after centring, so they do not shift where the pair is
    // centred.
    imageView_->setFrame(
        UIEdgeInsetsInsetRect(CGRectMake(x, std::floor(midY - is.height / 2), is.width, is.height), imageInsets_));
  } else if (imageView_->superview()) {
    imageView_->removeFromSuperview();
  }
  if (hasTitle) {
    if (titleLabel_->superview().get() != this) addSubview(titleLabel_);
    titleLabel_->setFrame(UIEdgeInsetsInsetRect(
        CGRectMake(x + is.width, std::floor(midY - ts.height / 2), ts.width, ts.height), titleInsets_));
  } else if (titleLabel_->superview()) {
    titleLabel_->removeFromSuperview();
  }
}

void UIButton::setShowsTouchWhenHighlighted(bool shows) {
  if (shows == showsTouchWhenHighlighted_) return;
  showsTouchWhenHighlighted_ = shows;
  // The glow is drawn only while highlighted, so only then does the change need a redraw.
  if (isHighlighted()) setNeedsDisplay();
}

bool UIButton::displayLayer(CALayer& layer) {
  // Without a background image or the highlight glow drawRect draws nothing (the title and image
  // are subviews): keep no bitmap rather than clear and scan one of the whole bounds. An opaque
  // layer's cleared bitmap would show black, so it still draws.
  const bool pattern = backgroundColor() && backgroundColor()->patternImage();
  if (!currentBackgroundImage() && !(showsTouchWhenHighlighted_ && isHighlighted()) && !pattern && !layer.isOpaque()) {
    layer.setContents(nullptr);
    return true;
  }
  return UIView::displayLayer(layer);
}

void UIButton::drawRect(const CGRect&) {
  if (auto bg = currentBackgroundImage()) bg->drawInRect(bounds());
  if (showsTouchWhenHighlighted_ && isHighlighted()) {
    auto context = UIGraphicsGetCurrentContext();
    if (!context) return;
    cairo_t* cr = context->cairo();
    const CGRect b = bounds();
    const double cx = b.origin.x + b.size.width / 2, cy = b.origin.y + b.size.height / 2;
    constexpr double kGlowRadius = 20;
    // Paints a white radial glow of 20 points around the centre, fading from alpha 0.9 through
    // 0.45 to 0 at its rim. The save and restore keep this source from reaching later drawing.
    cairo_save(cr);
    cairo_pattern_t* glow = cairo_pattern_create_radial(cx, cy, 0, cx, cy, kGlowRadius);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1, 1, 1, 0.9);
    cairo_pattern_add_color_stop_rgba(glow, 0.5, 1, 1, 1, 0.45);
    cairo_pattern_add_color_stop_rgba(glow, 1, 1, 1, 1, 0);
    cairo_set_source(cr, glow);
    cairo_arc(cr, cx, cy, kGlowRadius, 0, 2 * M_PI);
    cairo_fill(cr);
    // Setting the pattern as the source gives the context its own reference, so the pattern can be
    // released here.
    cairo_pattern_destroy(glow);
    cairo_restore(cr);
  }
}

// The proposed size is ignored. Example: a 50x18 title beside a 20x20 image gives 70x20 before
// insets, and a System button is raised to 70x30.
CGSize UIButton::sizeThatFits(CGSize) const {
  CGSize ts = titleSize();
  auto image = currentImage();
  CGSize is = image ? image->size() : CGSizeZero;
  CGSize s = CGSizeMake(ts.width + is.width, std::max(ts.height, is.height));
  // A background image sets a minimum size; it does not add to the content.
  if (auto bg = currentBackgroundImage()) {
    s.width = std::max(s.width, bg->size().width);
    s.height = std::max(s.height, bg->size().height);
  }
  s.width += contentInsets_.left + contentInsets_.right;
  s.height += contentInsets_.top + contentInsets_.bottom;
  if (type_ == UIButtonType::System) s.height = std::max<CGFloat>(s.height, 30);
  return s;
}

bool UIButton::setLayoutValue(const std::string& key, const Value& value) {
  using namespace layout;
  // Per-state keys take {"normal": ..., "highlighted": ...} or a plain value for normal.
  auto perState = [&](auto apply) {
    // Dictionary keys that controlState cannot read are skipped. A plain value applies to the
    // normal state only.
    if (const Dictionary* d = value.asDictionary()) {
      for (auto& [k, v] : *d)
        if (auto s = controlState(Value(k))) apply(v, *s);
    } else {
      apply(value, UIControlStateNormal);
    }
  };
  if (key == "buttonType") {
    // roundedRect is an alias of system; unknown names leave the type unchanged.
    static const std::vector<std::pair<const char*, int>> names = {
        {"custom", 0},    {"system", 1},   {"roundedRect", 1}, {"detailDisclosure", 2},
        {"infoLight", 3}, {"infoDark", 4}, {"contactAdd", 5}};
    if (auto t = enumValue(value, names)) setButtonType(static_cast<UIButtonType>(*t));
  } else if (key == "title") {
    perState([this](const Value& v, UIControlState s) {
      if (auto t = string(v)) setTitle(*t, s);
    });
  } else if (key == "titleColor") {
    perState([this](const Value& v, UIControlState s) { setTitleColor(layout::color(v), s); });
  } else if (key == "titleShadowColor") {
    perState([this](const Value& v, UIControlState s) { setTitleShadowColor(layout::color(v), s); });
  } else if (key == "image") {
    perState([this](const Value& v, UIControlState s) { setImage(layout::image(v), s); });
  } else if (key == "backgroundImage") {
    perState([this](const Value& v, UIControlState s) { setBackgroundImage(layout::image(v), s); });
  } else if (key == "font") {
    if (auto f = layout::font(value)) titleLabel_->setFont(f);
    // A new font changes the title's measured size, so layout is requested.
    setNeedsLayout();
  } else if (key == "contentEdgeInsets") {
    if (auto i = insets(value)) setContentEdgeInsets(*i);
  } else if (key == "titleEdgeInsets") {
    if (auto i = insets(value)) setTitleEdgeInsets(*i);
  } else if (key == "imageEdgeInsets") {
    if (auto i = insets(value)) setImageEdgeInsets(*i);
  } else {
    // Keys not handled here go to UIControl. Every key handled above returns true even when its
    // value could not be read.
    return UIControl::setLayoutValue(key, value);
  }
  return true;
}

}  // namespace platform
