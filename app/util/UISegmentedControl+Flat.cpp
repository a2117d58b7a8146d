/*
 * Builds flat segment images and applies them, with an accent colour and text attributes, to a
 * segmented control. roundedSquare fills a rounded square through cairo, and imageWithColor makes
 * that image resizable. buttonImageWithColor redraws the resizable image into a new context and
 * makes the result resizable again. setupFlat uses both helpers for the backgrounds and dividers
 * of every state it sets.
 */
#include "app/util/UISegmentedControl+Flat.h"

#include <cairo.h>

#include "platform/graphics/UIGraphics.h"
#include "platform/quartz/CGPath.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIGeometry.h"

using namespace platform;

namespace {

std::shared_ptr<UIImage> roundedSquare(const std::shared_ptr<UIColor>& color, double r) {
  // A side of 2r + 1 leaves one stretchable point between the r-point caps; with r = 0 it is a
  // 1-point square that stretches to any size.
  double side = 2 * r + 1;
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(side, side), false, 0);
  auto ctx = UIGraphicsGetCurrentContext();
  std::shared_ptr<UIImage> out;
  if (ctx) {
    cairo_t* cr = ctx->cairo();
    // Saving and restoring keeps this path and colour from affecting later drawing in the same
    // context.
    cairo_save(cr);
    cairo_new_path(cr);
    CGPath::roundedRect(CGRectMake(0, 0, side, side), r, r).addToCairo(cr);
    // A null colour fills with transparent black, so the image is fully clear.
    CGColor c = color ? color->CGColor() : CGColor{0, 0, 0, 0};
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    cairo_fill(cr);  // the stroke of width 0 that follows draws nothing
    cairo_restore(cr);
    out = UIGraphicsGetImageFromCurrentImageContext();
  }
  UIGraphicsEndImageContext();
  return out;
}

}  // namespace

std::shared_ptr<UIImage> imageWithColor(const std::shared_ptr<UIColor>& color, double cornerRadius) {
  auto image = roundedSquare(color, cornerRadius);
  if (!image) return nullptr;
  return image->resizableImageWithCapInsets(UIEdgeInsetsMake(cornerRadius, cornerRadius, cornerRadius, cornerRadius));
}

std::shared_ptr<UIImage> buttonImageWithColor(const std::shared_ptr<UIColor>& color, double cornerRadius) {
  auto picture = imageWithColor(color, cornerRadius);
  if (!picture) return nullptr;
  double side = 2 * cornerRadius + 1;
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(side, side), false, 0);
  // The resizable picture is drawn at its own size, so no stretching happens in this copy.
  picture->drawInRect(CGRectMake(0, 0, side, side));
  auto out = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  if (!out) return nullptr;
  return out->resizableImageWithCapInsets(UIEdgeInsetsMake(cornerRadius, cornerRadius, cornerRadius, cornerRadius));
}

void setupFlat(UISegmentedControl& control) {
  auto accent = UIColor::colorWithRed(166 / 255.0, 39 / 255.0, 64 / 255.0, 1);
  auto font = UIFont::systemFontOfSize(17);
  auto layer = control.layer();
  layer->setBorderWidth(1.0);
  layer->setBorderColor(accent->CGColor());
  layer->setCornerRadius(0);
  layer->setMasksToBounds(true);

  auto white = UIColor::whiteColor();
  // Only the selected state gets the accent fill; normal, disabled and highlighted get white, so
  // pressing a segment does not tint it.
  control.setBackgroundImage(buttonImageWithColor(accent, 0), UIControlStateSelected);
  for (UIControlState state : {UIControlStateNormal, UIControlStateDisabled, UIControlStateHighlighted})
    control.setBackgroundImage(buttonImageWithColor(white, 0), state);
  // One divider image serves all four pairs of neighbouring segment states.
  auto divider = imageWithColor(accent, 0);
  for (UIControlState left : {UIControlStateNormal, UIControlStateSelected})
    for (UIControlState right : {UIControlStateNormal, UIControlStateSelected})
      control.setDividerImage(divider, left, right);
  // The clear text shadows of the flat look draw nothing, so only font and colour are set.
  control.setTitleTextAttributes(Dictionary{{"NSColor", Value(white)}, {"NSFont", Value(font)}},
                                 UIControlStateSelected);
  control.setTitleTextAttributes(Dictionary{{"NSColor", Value(accent)}, {"NSFont", Value(font)}}, UIControlStateNormal);
}
