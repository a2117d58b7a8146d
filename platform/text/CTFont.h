#pragma once

// Fonts. CTFont is complete enough to serve as UIKit's font as well: UIFont is a thin
// wrapper (or alias) over it that adds nothing but the UIKit spelling of the factories.
// Fonts are immutable and shared; compare them with isEqual (same name and size).
//
// Names are the platform's PostScript-style names ("Helvetica", "Helvetica-Bold",
// "HelveticaNeue-Light", ".HelveticaNeueUI-Bold") or any installed family name, optionally
// with a style suffix ("DejaVu Sans-Bold"). resources/fonts/fonts.conf maps the Helvetica
// families to installed fonts with a CJK fallback.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"

typedef struct _PangoFontDescription PangoFontDescription;

namespace platform {

// Symbolic traits, as the platform numbers them.
enum : std::uint32_t {
  kCTFontItalicTrait = 1u << 0,
  kCTFontBoldTrait = 1u << 1,
};

// Typographic metrics in points. ascent and descent are distances (both >= 0).
struct FontMetrics {
  CGFloat ascent = 0;
  CGFloat descent = 0;
  CGFloat leading = 0;
  CGFloat capHeight = 0;
  CGFloat xHeight = 0;
  CGFloat lineHeight() const { return ascent + descent + leading; }
};

class CTFont : public Object {
 public:
  // nullptr when the name names no known or installed family. A size <= 0 (or not a
  // number) gives the platform's default of 12 points.
  static std::shared_ptr<CTFont> create(std::string_view name, CGFloat size);
  // A font of the family with the symbolic traits (bold 2, italic 1); nullptr for an unknown
  // family.
  static std::shared_ptr<CTFont> createWithFamily(std::string_view family, CGFloat size, std::uint32_t traits);

  // The system font (Helvetica Neue, ".HelveticaNeueUI") and its bold and italic faces.
  static std::shared_ptr<CTFont> systemFont(CGFloat size);
  static std::shared_ptr<CTFont> boldSystemFont(CGFloat size);
  static std::shared_ptr<CTFont> italicSystemFont(CGFloat size);
  // The platform's standard sizes.
  static CGFloat systemFontSize() { return 14; }
  static CGFloat smallSystemFontSize() { return 12; }
  static CGFloat labelFontSize() { return 17; }
  static CGFloat buttonFontSize() { return 18; }
  // The platform's user-interface fonts by type (Core Text's numbering: 2 system, 3 emphasized
  // system, 4 small system, 5 small emphasized, 6 mini, 7 mini emphasized, 8 views,
  // 9 application, 10 label, 11 menu title, ...); a size <= 0 takes the type's default size.
  static std::shared_ptr<CTFont> uiFont(int type, CGFloat size);
  // The font families: the platform's Helvetica families, then the installed ones (sorted).
  static std::vector<std::string> familyNames();
  // The names of a family's fonts, each accepted by create(); empty for an unknown family.
  static std::vector<std::string> fontNamesForFamilyName(std::string_view family);
  // The default font of text without a font attribute: Helvetica 12.
  static std::shared_ptr<CTFont> defaultFont();

  // The name the font was made with, normalised to the PostScript form ("Helvetica-Bold").
  const std::string& fontName() const { return name_; }
  const std::string& postScriptName() const { return name_; }
  // "Helvetica", "Helvetica Neue", ".Helvetica NeueUI" for the system font, or the installed
  // family's name.
  const std::string& familyName() const { return family_; }
  // Family and style in words ("Helvetica Neue Light").
  std::string displayName() const;
  CGFloat pointSize() const { return size_; }
  int weight() const { return weight_; }  // CSS-like: 400 regular, 700 bold
  bool isItalic() const { return italic_; }
  std::uint32_t symbolicTraits() const;

  // Metrics through the current text measurer (see TextMeasurer.h), so layout tests can
  // use fixed metrics. descender() is negative like UIKit's; descent() positive like Core Text's.
  FontMetrics metrics() const;
  CGFloat ascender() const { return metrics().ascent; }
  CGFloat descender() const { return -metrics().descent; }
  CGFloat ascent() const { return metrics().ascent; }
  CGFloat descent() const { return metrics().descent; }
  CGFloat leading() const { return metrics().leading; }
  CGFloat lineHeight() const { return metrics().lineHeight(); }
  CGFloat capHeight() const { return metrics().capHeight; }
  CGFloat xHeight() const { return metrics().xHeight; }

  // The same face at another size.
  std::shared_ptr<CTFont> fontWithSize(CGFloat size) const;
  // The face of the same family whose traits under `mask` are `traits` (other traits kept);
  // nullptr when the family has no such face (the system font's fixed faces, for example).
  std::shared_ptr<CTFont> copyWithSymbolicTraits(std::uint32_t traits, std::uint32_t mask) const;

  // The Pango description (family for fontconfig, weight, style, absolute size). Owned by the font.
  const PangoFontDescription* pangoDescription() const { return desc_.get(); }

  std::string className() const override { return "CTFont"; }
  std::string description() const override;
  bool isEqual(const Object& other) const override;

  // Use the factories; public for make_shared.
  struct Face {
    std::string base;         // name without style suffix ("HelveticaNeue")
    std::string family;       // reported family name
    std::string fcFamily;     // family handed to fontconfig
    std::string italicWord;   // "Italic" or "Oblique"
    bool fixedFaces = false;  // only regular/bold/italic/bold-italic exist (system font)
  };
  CTFont(Face face, int weight, bool italic, CGFloat size);

 private:
  Face face_;
  std::string name_;
  std::string family_;
  int weight_;
  bool italic_;
  CGFloat size_;
  std::shared_ptr<PangoFontDescription> desc_;
};

}  // namespace platform
