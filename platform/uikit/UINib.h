#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIGeometry.h"
#include "platform/text/AttributedString.h"
#include "platform/uikit/UIResponder.h"

namespace platform {

class UIView;
class UIFont;

// Layout files stand in for interface files: resources/layouts/<Name>.json (and
// "<Name>-568h.json", preferred on a screen 568 points high), a tree of views with their
// classes, frames, masks and properties, outlets and actions connected by name. The format is
// described in resources/layouts/README.md.
class UINib {
 public:
  using Factory = std::function<std::shared_ptr<UIView>()>;

  // The file a name loads from (the main bundle's "layouts" folder), or nullopt.
  static std::optional<std::string> pathForLayout(const std::string& name);
  // Makes the objects of the named file, connecting outlets, actions and delegates named
  // "owner" to `owner` (may be null). The top-level objects in file order; empty with
  // `error` set when the file is missing or malformed. Unknown properties are logged and skipped.
  static std::vector<std::shared_ptr<Object>> instantiate(const std::string& name, UIResponder* owner,
                                                          std::string* error = nullptr);
  // The same from the text of a layout file.
  static std::vector<std::shared_ptr<Object>> instantiateWithText(const std::string& json, UIResponder* owner,
                                                                  std::string* error = nullptr);
  // Lets layout files make views of a class by its name (the platform's classes are known).
  static void registerClass(const std::string& name, Factory factory);
};

// Readers of property values in layout files; nullopt / nullptr for values they cannot read.
namespace layout {
std::optional<CGRect> rect(const Value& v);
std::optional<CGPoint> point(const Value& v);
std::optional<CGSize> size(const Value& v);
// "#RRGGBB", "#RRGGBBAA", a colour name ("black", "white", "clear", "red", ...), [r, g, b, a]
// in 0...1, or {"white": w, "alpha": a}.
std::shared_ptr<UIColor> color(const Value& v);
// {"name": "HelveticaNeue-Light", "size": 17}, "system 17", "boldSystem 17" or "<name> <size>".
std::shared_ptr<UIFont> font(const Value& v);
// An image of the main bundle by name.
std::shared_ptr<UIImage> image(const Value& v);
std::optional<UIEdgeInsets> insets(const Value& v);
// A name from the table or a number.
std::optional<int> enumValue(const Value& v, const std::vector<std::pair<const char*, int>>& names);
// Names of bits (or a number), combined.
std::optional<unsigned> bits(const Value& v, const std::vector<std::pair<const char*, unsigned>>& names);
std::optional<bool> boolean(const Value& v);
std::optional<double> number(const Value& v);
std::optional<std::string> string(const Value& v);
std::optional<NSTextAlignment> textAlignment(const Value& v);
std::optional<NSLineBreakMode> lineBreakMode(const Value& v);
// Control states: "normal", "highlighted", "disabled", "selected" (or a number).
std::optional<unsigned long> controlState(const Value& v);
// Writes "[<class>] ignores layout property <key>" to the log.
void warnUnknown(const std::string& className, const std::string& key);
}  // namespace layout

}  // namespace platform
