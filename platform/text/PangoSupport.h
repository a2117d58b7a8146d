#pragma once

// Internal to platform/text: the one Pango font map on the app's fontconfig configuration.
// Every Pango call of this library runs under pangoLock(): Pango's font maps and caches are
// not safe to share between threads, and text may be measured off the main thread.

#include <pango/pangocairo.h>

#include <memory>
#include <mutex>
#include <string>

namespace platform::text_detail {

std::recursive_mutex& pangoLock();
// Font map using resources/fonts/fonts.conf of the main bundle (TOLLIVANCE_FONTS_CONF
// overrides the file). Made on first use; never freed.
PangoFontMap* fontMap();
// A fresh context at 72 dpi (one point per unit), without hinting and with fractional
// glyph positions, so sizes do not depend on the pixel scale. Caller unrefs.
PangoContext* newContext();
// A context shared by measuring calls (use under pangoLock()).
PangoContext* sharedContext();
// Whether fontconfig knows the family by name (installed, not just aliased).
bool familyInstalled(const std::string& family);

struct GObjectDeleter {
  void operator()(void* p) const;
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

}  // namespace platform::text_detail
