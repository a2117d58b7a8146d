/*
 * Builds the one Pango font map of the process on a fontconfig configuration, taken from an
 * environment variable, the main bundle's fonts/fonts.conf resource or a compile-time default
 * path, and falls back to the system configuration when none loads. A recursive mutex, created
 * once and never freed, serialises Pango use. The font map, a shared measuring context and the set
 * of installed family names are each built lazily under that lock on first use and then kept for
 * the life of the process. Contexts are set to 72 dpi with hinting and glyph rounding off.
 * GObjectDeleter lets smart pointers drop Pango objects under the same lock.
 */
#include "platform/text/PangoSupport.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace platform::text_detail {

// Lets GPtr hold null. Unreferencing takes the lock because the object may be the last holder of
// fonts in the shared caches.
void GObjectDeleter::operator()(void* p) const {
  if (!p) return;
  // Freeing a layout releases fonts into the shared font map's caches.
  std::lock_guard lock(pangoLock());
  g_object_unref(p);
}

std::recursive_mutex& pangoLock() {
  // Allocated and never deleted, so the lock stays usable during static destruction, when a
  // function-local static mutex could already be destroyed.
  static auto* m = new std::recursive_mutex;
  return *m;
}

namespace {

std::string configPath() {
  // Precedence: a non-empty environment value wins, then the bundle resource, then the compiled-in
  // path. An empty result means none was found.
  if (const char* env = std::getenv("TOLLIVANCE_FONTS_CONF"); env && *env) return env;
  if (auto p = Bundle::mainBundle().pathForResource("fonts", "conf", "fonts")) return *p;
#ifdef TOLLIVANCE_FONTS_CONF_DEFAULT
  // The default path is used only if the file can be opened for reading, so a missing file falls
  // through to the system configuration.
  if (FILE* f = std::fopen(TOLLIVANCE_FONTS_CONF_DEFAULT, "r")) {
    std::fclose(f);
    return TOLLIVANCE_FONTS_CONF_DEFAULT;
  }
#endif
  return {};
}

// Returns a configuration the caller owns. A file that fails to parse or build is logged, its
// half-built configuration destroyed, and the system one loaded instead.
FcConfig* loadConfig() {
  std::string path = configPath();
  if (!path.empty()) {
    FcConfig* cfg = FcConfigCreate();
    // FcTrue makes a missing or unreadable file a failure rather than an empty configuration.
    if (FcConfigParseAndLoad(cfg, reinterpret_cast<const FcChar8*>(path.c_str()), FcTrue) && FcConfigBuildFonts(cfg)) {
      return cfg;
    }
    FcConfigDestroy(cfg);
    platform::systemLog("[text] cannot load font configuration " + path + "; using the system's");
  } else {
    platform::systemLog("[text] no resources/fonts/fonts.conf found; using the system's font configuration");
  }
  return FcInitLoadConfigAndFonts();
}

}  // namespace

PangoFontMap* fontMap() {
  std::lock_guard lock(pangoLock());
  // The lambda runs once. The lock taken above keeps a second thread from seeing the map half
  // configured.
  static PangoFontMap* map = [] {
    PangoFontMap* m = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    FcConfig* cfg = loadConfig();
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(m), cfg);
    FcConfigDestroy(cfg);  // the font map keeps its own reference
    return m;
  }();
  return map;
}

PangoContext* newContext() {
  std::lock_guard lock(pangoLock());
  PangoContext* ctx = pango_font_map_create_context(fontMap());
  pango_cairo_context_set_resolution(ctx, 72.0);
  cairo_font_options_t* opts = cairo_font_options_create();
  // No hint style and no hinted metrics keep advances fractional, so widths measured here match
  // those drawn at any pixel scale.
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(ctx, opts);
  cairo_font_options_destroy(opts);
  pango_context_set_round_glyph_positions(ctx, FALSE);
  pango_context_set_language(ctx, pango_language_from_string("en"));
  return ctx;
}

PangoContext* sharedContext() {
  std::lock_guard lock(pangoLock());
  // Created once and shared. Callers must still hold pangoLock() while they use it, not just while
  // they fetch it.
  static PangoContext* ctx = newContext();
  return ctx;
}

bool familyInstalled(const std::string& family) {
  std::lock_guard lock(pangoLock());
  // Filled once from the font map at first call, so families the font map later learns of are not
  // in the set.
  static std::set<std::string> families = [] {
    std::set<std::string> out;
    PangoFontFamily** list = nullptr;
    int n = 0;
    pango_font_map_list_families(fontMap(), &list, &n);
    for (int i = 0; i < n; ++i) {
      std::string name = pango_font_family_get_name(list[i]);
      // Lower-cases bytes through unsigned char to keep tolower defined for UTF-8 bytes. Only
      // ASCII letters change, so "DejaVu Sans" and "dejavu sans" match.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      out.insert(name);
    }
    // Frees only the array. The family objects belong to the font map.
    g_free(list);
    return out;
  }();
  std::string key = family;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return families.count(key) > 0;
}

}  // namespace platform::text_detail

#if defined(__SANITIZE_ADDRESS__)
// Pango and fontconfig keep font caches for the life of the process (partly filled on Pango's
// own worker threads) that the leak checker cannot see through; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpangoft2-1.0.so\nleak:libpango-1.0.so\nleak:libharfbuzz.so\n";
}
#endif
