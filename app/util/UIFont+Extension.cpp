/*
 * Each font helper asks UIFont for one fixed face by name at the given size and returns whatever
 * fontWithName gives, unchanged. printAllSystemFonts logs every font family the platform reports,
 * with its font names, between two rule lines.
 */
#include "app/util/UIFont+Extension.h"

#include "platform/uikit/UILog.h"

using platform::UIFont;

std::shared_ptr<UIFont> fontHelveticaNeueLight(double size) {
  return UIFont::fontWithName("HelveticaNeue-Light", size);
}

std::shared_ptr<UIFont> fontHelveticaNeueUltraLight(double size) {
  return UIFont::fontWithName("HelveticaNeue-UltraLight", size);
}

std::shared_ptr<UIFont> fontHelveticaNeueMedium(double size) {
  return UIFont::fontWithName("HelveticaNeue-Medium", size);
}

std::shared_ptr<UIFont> fontHelveticaWithSize(double size) { return UIFont::fontWithName("Helvetica", size); }

std::shared_ptr<UIFont> fontHelveticaBoldObliqueWithSize(double size) {
  return UIFont::fontWithName("Helvetica-BoldOblique", size);
}

std::shared_ptr<UIFont> fontHelveticaBoldWithSize(double size) { return UIFont::fontWithName("Helvetica-Bold", size); }

std::shared_ptr<UIFont> fontHelveticaObliqueWithSize(double size) {
  return UIFont::fontWithName("Helvetica-Oblique", size);
}

// Walks the families in the order familyNames returns them, logging a family line followed by each
// of its fonts indented with a tab.
void printAllSystemFonts() {
  const std::string rule = "--------------------------------------------------------------------\n";
  platform::UIKitLog(rule);
  for (const auto& family : UIFont::familyNames()) {
    platform::UIKitLog("Family: " + family + " \n");
    for (const auto& name : UIFont::fontNamesForFamilyName(family)) platform::UIKitLog("\tFont: " + name + " \n");
  }
  platform::UIKitLog(rule);
}
