#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/text/CTFont.h"

namespace platform {

// The platform's font: a text font (platform/text) under UIKit's factory names. Names the
// app uses: Helvetica, Helvetica-Bold, HelveticaNeue, HelveticaNeue-Light, -Medium,
// -UltraLight, -Bold, and the system fonts.
class UIFont : public CTFont {
 public:
  // nullptr for a name no font answers to.
  static std::shared_ptr<UIFont> fontWithName(const std::string& name, CGFloat size);
  static std::shared_ptr<UIFont> systemFontOfSize(CGFloat size);
  static std::shared_ptr<UIFont> boldSystemFontOfSize(CGFloat size);
  static std::shared_ptr<UIFont> italicSystemFontOfSize(CGFloat size);
  // The same face at another size.
  std::shared_ptr<UIFont> fontWithSize(CGFloat size) const;
  static std::shared_ptr<UIFont> fromCTFont(const std::shared_ptr<CTFont>& font);
  static CGFloat systemFontSize() { return CTFont::systemFontSize(); }
  static CGFloat labelFontSize() { return CTFont::labelFontSize(); }
  static CGFloat buttonFontSize() { return CTFont::buttonFontSize(); }

  std::string className() const override { return "UIFont"; }

  explicit UIFont(const CTFont& font) : CTFont(font) {}
};

}  // namespace platform
