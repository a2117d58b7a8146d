/*
 * Builds fonts from PostScript-style names or family names by resolving a base face and a style
 * word into a CSS-like weight and an italic flag. A base comes either from a small table of
 * Helvetica faces or from any installed family. The constructor derives the normalised name from
 * weight and italic and builds a Pango description that the font owns. The family and font-name
 * listings query the shared Pango font map under the Pango lock. Size and trait copies build a new
 * font from the same face rather than changing the existing one.
 */
#include "platform/text/CTFont.h"

#include <pango/pango.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/text/PangoSupport.h"
#include "platform/text/TextMeasurer.h"

namespace platform {

namespace {

// Pairs a PostScript style word with its CSS-like weight, so parseStyle can turn a suffix into a
// weight.
struct WeightWord {
  const char* word;
  int weight;
};
// The style words of PostScript names; "" and "Regular"/"Roman" are the regular face.
constexpr WeightWord kWeights[] = {
    {"UltraLight", 200}, {"Thin", 100},     {"Light", 300}, {"Regular", 400}, {"Roman", 400},
    {"Medium", 500},     {"Semibold", 600}, {"Bold", 700},  {"Heavy", 800},   {"Black", 900},
};

// Turns a weight back into its style word for names. 400 and any weight not listed give "", so the
// regular face gets no suffix; for example 700 gives "Bold", while 350 gives "".
std::string weightWordFor(int weight) {
  switch (weight) {
    case 100: return "Thin";
    case 200: return "UltraLight";
    case 300: return "Light";
    case 500: return "Medium";
    case 600: return "Semibold";
    case 700: return "Bold";
    case 800: return "Heavy";
    case 900: return "Black";
    default: return "";
  }
}

// Each face holds the base name, the reported family, the family handed to fontconfig and the
// italic word. Both spellings of Helvetica Neue give one face, and the system-font aliases ask
// fontconfig for "Helvetica Neue".
std::optional<CTFont::Face> knownFace(std::string_view base) {
  if (base == "Helvetica") return CTFont::Face{"Helvetica", "Helvetica", "Helvetica", "Oblique"};
  if (base == "HelveticaNeue" || base == "Helvetica Neue")
    return CTFont::Face{"HelveticaNeue", "Helvetica Neue", "Helvetica Neue", "Italic"};
  if (base == ".HelveticaNeueUI" || base == ".HelveticaNeueInterface")
    return CTFont::Face{".HelveticaNeueUI", ".Helvetica NeueUI", "Helvetica Neue", "Italic"};
  if (base == "Courier") return CTFont::Face{"Courier", "Courier", "Courier", "Oblique"};
  return std::nullopt;
}

// Tries the fixed table first, then an installed family, whose name is used for the base, family
// and fontconfig fields alike, with "Italic" as its italic word. An empty base is rejected before
// Pango is asked.
std::optional<CTFont::Face> faceForBase(std::string_view base) {
  if (auto f = knownFace(base)) return f;
  std::string b(base);
  if (!b.empty() && text_detail::familyInstalled(b)) return CTFont::Face{b, b, b, "Italic"};
  return std::nullopt;
}

// "Bold", "BoldItalic", "Oblique", "LightItalic", ... -> weight and italic.
std::optional<std::pair<int, bool>> parseStyle(std::string_view style) {
  // Strips at most one trailing "Italic" or "Oblique", then matches the rest exactly and
  // case-sensitively. For example "BoldOblique" gives (700, true), "Italic" gives (400, true), and
  // "Bolder" gives nullopt.
  bool italic = false;
  for (std::string_view suffix : {"Italic", "Oblique"}) {
    if (style.size() >= suffix.size() && style.substr(style.size() - suffix.size()) == suffix) {
      italic = true;
      style.remove_suffix(suffix.size());
      break;
    }
  }
  if (style.empty()) return std::make_pair(400, italic);
  for (const auto& w : kWeights) {
    if (style == w.word) return std::make_pair(w.weight, italic);
  }
  return std::nullopt;
}

// Not a number or <= 0: the default 12 points; otherwise within what Pango can lay out.
CGFloat sanitizedSize(CGFloat size) {
  // NaN, infinities, zero and negatives become 12. Other sizes are clamped, so 20000 becomes 10000
  // and 0.001 becomes 0.01.
  return (std::isfinite(size) && size > 0) ? std::clamp(size, 0.01, 10000.0) : 12.0;
}

}  // namespace

CTFont::CTFont(Face face, int weight, bool italic, CGFloat size)
    : face_(std::move(face)), weight_(weight), italic_(italic), size_(sanitizedSize(size)) {
  // Builds the normalised name. For example base "HelveticaNeue" at 300 italic gives
  // "HelveticaNeue-LightItalic", and "Helvetica" at 400 italic gives "Helvetica-Oblique".
  std::string style = weightWordFor(weight_) + (italic_ ? face_.italicWord : "");
  name_ = style.empty() ? face_.base : face_.base + "-" + style;
  family_ = face_.family;
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, face_.fcFamily.c_str());
  pango_font_description_set_weight(d, static_cast<PangoWeight>(weight_));
  pango_font_description_set_style(d, italic_ ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(d, size_ * PANGO_SCALE);
  // The deleter frees the description when the last shared owner lets it go.
  desc_ = std::shared_ptr<PangoFontDescription>(d, pango_font_description_free);
}

// The whole name is tried as a base first, so a bare family such as "Helvetica" needs no dash.
// Otherwise the name is split at its last dash; for example "DejaVu Sans-Bold" gives base "DejaVu
// Sans" and style "Bold". A leading dash, an unknown base or an unknown style gives nullptr.
std::shared_ptr<CTFont> CTFont::create(std::string_view name, CGFloat size) {
  if (name.empty()) return nullptr;
  if (auto face = faceForBase(name)) return std::make_shared<CTFont>(*face, 400, false, size);
  auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return nullptr;
  auto face = faceForBase(name.substr(0, dash));
  auto style = parseStyle(name.substr(dash + 1));
  if (!face || !style) return nullptr;
  return std::make_shared<CTFont>(*face, style->first, style->second, size);
}

// Only the bold and italic bits are read. Bold gives weight 700, and without it the weight is 400.
std::shared_ptr<CTFont> CTFont::createWithFamily(std::string_view family, CGFloat size, std::uint32_t traits) {
  auto face = faceForBase(family);
  if (!face) return nullptr;
  return std::make_shared<CTFont>(*face, (traits & kCTFontBoldTrait) ? 700 : 400, (traits & kCTFontItalicTrait) != 0,
                                  size);
}

// The two Helvetica names always come first, whether or not they are installed. Installed names
// are sorted, duplicates are dropped, and those two names are skipped so they appear only once.
// The lock is held only while Pango is queried.
std::vector<std::string> CTFont::familyNames() {
  std::vector<std::string> installed;
  {
    std::lock_guard lock(text_detail::pangoLock());
    PangoFontFamily** list = nullptr;
    int n = 0;
    pango_font_map_list_families(text_detail::fontMap(), &list, &n);
    for (int i = 0; i < n; ++i) installed.emplace_back(pango_font_family_get_name(list[i]));
    g_free(list);
  }
  std::sort(installed.begin(), installed.end());
  installed.erase(std::unique(installed.begin(), installed.end()), installed.end());
  std::vector<std::string> out{"Helvetica", "Helvetica Neue"};
  for (auto& name : installed)
    if (name != "Helvetica" && name != "Helvetica Neue") out.push_back(std::move(name));
  return out;
}

// The Helvetica families have fixed lists. Any other family must match an installed name exactly.
// Each of its faces is named from its weight and style, so faces with unlisted weights collapse to
// the bare family name; sorting and deduplication then remove the repeats.
std::vector<std::string> CTFont::fontNamesForFamilyName(std::string_view family) {
  if (family == "Helvetica")
    return {"Helvetica",       "Helvetica-Bold",        "Helvetica-Oblique", "Helvetica-BoldOblique",
            "Helvetica-Light", "Helvetica-LightOblique"};
  if (family == "Helvetica Neue")
    return {"HelveticaNeue",
            "HelveticaNeue-Bold",
            "HelveticaNeue-Italic",
            "HelveticaNeue-BoldItalic",
            "HelveticaNeue-Light",
            "HelveticaNeue-LightItalic",
            "HelveticaNeue-UltraLight",
            "HelveticaNeue-UltraLightItalic",
            "HelveticaNeue-Medium",
            "HelveticaNeue-MediumItalic",
            "HelveticaNeue-Thin"};
  std::vector<std::string> out;
  std::lock_guard lock(text_detail::pangoLock());
  PangoFontFamily** list = nullptr;
  int n = 0;
  pango_font_map_list_families(text_detail::fontMap(), &list, &n);
  for (int i = 0; i < n; ++i) {
    if (family != pango_font_family_get_name(list[i])) continue;
    PangoFontFace** faces = nullptr;
    int faceCount = 0;
    pango_font_family_list_faces(list[i], &faces, &faceCount);
    for (int f = 0; f < faceCount; ++f) {
      PangoFontDescription* d = pango_font_face_describe(faces[f]);
      const int weight = static_cast<int>(pango_font_description_get_weight(d));
      // Oblique as well as italic Pango styles count as italic here.
      const bool italic = pango_font_description_get_style(d) != PANGO_STYLE_NORMAL;
      pango_font_description_free(d);
      const std::string style = weightWordFor(weight) + (italic ? "Italic" : "");
      out.push_back(style.empty() ? std::string(family) : std::string(family) + "-" + style);
    }
    g_free(faces);
  }
  g_free(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Goes through create, so ".HelveticaNeueUI" resolves through the fixed table to the reported
// family ".Helvetica NeueUI".
std::shared_ptr<CTFont> CTFont::systemFont(CGFloat size) { return create(".HelveticaNeueUI", size); }
std::shared_ptr<CTFont> CTFont::boldSystemFont(CGFloat size) { return create(".HelveticaNeueUI-Bold", size); }
std::shared_ptr<CTFont> CTFont::italicSystemFont(CGFloat size) { return create(".HelveticaNeueUI-Italic", size); }

std::shared_ptr<CTFont> CTFont::uiFont(int type, CGFloat size) {
  // Types 3, 5, 7 and 11 are bold. The default size is 14, or 12 for types 4 and 5, 9 for types 6
  // and 7, and 17 for type 10. For example uiFont(5, 0) gives the bold system font at 12.
  bool emphasized = type == 3 || type == 5 || type == 7 || type == 11;
  CGFloat standard = systemFontSize();
  switch (type) {
    case 4:
    case 5: standard = smallSystemFontSize(); break;
    case 6:
    case 7: standard = 9; break;
    case 10: standard = labelFontSize(); break;
    default: break;
  }
  CGFloat s = (std::isfinite(size) && size > 0) ? size : standard;
  return emphasized ? boldSystemFont(s) : systemFont(s);
}

std::shared_ptr<CTFont> CTFont::defaultFont() {
  // Never destroyed: threads that outlive static teardown may still lay text out.
  static const auto* font = new std::shared_ptr<CTFont>(create("Helvetica", 12));
  return *font;
}

// For example Helvetica Neue at 300 italic gives "Helvetica Neue Light Italic", and Helvetica at
// 400 italic gives "Helvetica Oblique".
std::string CTFont::displayName() const {
  std::string style = weightWordFor(weight_);
  if (italic_) style += style.empty() ? face_.italicWord : " " + face_.italicWord;
  return style.empty() ? family_ : family_ + " " + style;
}

std::uint32_t CTFont::symbolicTraits() const {
  std::uint32_t t = 0;
  // Semibold (600) and heavier weights count as bold.
  if (weight_ >= 600) t |= kCTFontBoldTrait;
  if (italic_) t |= kCTFontItalicTrait;
  return t;
}

FontMetrics CTFont::metrics() const { return TextMeasurer::current()->metrics(*this); }

std::shared_ptr<CTFont> CTFont::fontWithSize(CGFloat size) const {
  return std::make_shared<CTFont>(face_, weight_, italic_, size);
}

// Turning bold on raises only weights below 600, to 700, and keeps heavier ones; turning it off
// drops 600 and above to 400. For example Light (300) with bold gives 700, and Black (900) stays
// 900. Traits outside the mask keep their current value.
std::shared_ptr<CTFont> CTFont::copyWithSymbolicTraits(std::uint32_t traits, std::uint32_t mask) const {
  int weight = weight_;
  bool italic = italic_;
  if (mask & kCTFontBoldTrait) {
    if (traits & kCTFontBoldTrait) {
      if (weight < 600) weight = 700;
    } else if (weight >= 600) {
      weight = 400;
    }
  }
  if (mask & kCTFontItalicTrait) italic = (traits & kCTFontItalicTrait) != 0;
  return std::make_shared<CTFont>(face_, weight, italic, size_);
}

std::string CTFont::description() const {
  char buf[64];
  // %g drops trailing zeros, giving for example <CTFont "Helvetica-Bold" 12pt>.
  std::snprintf(buf, sizeof buf, "%g", size_);
  return "<CTFont \"" + name_ + "\" " + buf + "pt>";
}

bool CTFont::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const CTFont*>(&other);
  // Equality compares only the name and the size; the face fields and the Pango description are
  // not compared.
  return o && o->name_ == name_ && o->size_ == size_;
}

}  // namespace platform
