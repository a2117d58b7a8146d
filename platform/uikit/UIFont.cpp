/*
 * Wraps the text layer's fonts as UIFont objects. Every factory asks CTFont for a font and passes
 * it through fromCTFont, which returns null for null and the same object when it already is a
 * UIFont. Otherwise it returns a new UIFont built from a copy of the CTFont.
 */
#include "platform/uikit/UIFont.h"

namespace platform {

std::shared_ptr<UIFont> UIFont::fromCTFont(const std::shared_ptr<CTFont>& font) {
  if (!font) return nullptr;
  if (auto ui = std::dynamic_pointer_cast<UIFont>(font)) return ui;
  return std::make_shared<UIFont>(*font);
}

std::shared_ptr<UIFont> UIFont::fontWithName(const std::string& name, CGFloat size) {
  return fromCTFont(CTFont::create(name, size));
}
std::shared_ptr<UIFont> UIFont::systemFontOfSize(CGFloat size) { return fromCTFont(CTFont::systemFont(size)); }
std::shared_ptr<UIFont> UIFont::boldSystemFontOfSize(CGFloat size) { return fromCTFont(CTFont::boldSystemFont(size)); }
std::shared_ptr<UIFont> UIFont::italicSystemFontOfSize(CGFloat size) {
  return fromCTFont(CTFont::italicSystemFont(size));
}
std::shared_ptr<UIFont> UIFont::fontWithSize(CGFloat size) const { return fromCTFont(CTFont::fontWithSize(size)); }

}  // namespace platform
