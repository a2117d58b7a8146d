// The grid-mode article list at five articles per page, to its first frame on the headless host at
// 640 x 1136 pixels, over a copy of the seed content database with every cover already in the
// image cache (no network):
//
// - GridPageFirstFrame: the list made for a channel (its articles and likes read, page 0 built
//   from the tile layout file: five tiles with title, like count, cover, summary, author and
//   date), laid out, the covers set and the window composited.
// - CairoPangoGridPage: the same covers (scaled to the tile's width and clipped) and texts, the
//   bars, icons and separators, drawn with Cairo and Pango alone.
//
// Repetitions run interleaved (bench/InterleavedMain.h); the summary line compares the medians.
// Target: at most 2x.
#include "bench/BenchSource.h"
#include "bench/InterleavedMain.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Datastore/Store/SQLiteStore.h"
#include "app/models/AppModels.h"
#include "app/screens/NewsScreens.h"
#include "app/screens/news/NewsSupport.h"
#include "app/services/DataManager.h"
#include "app/startup/AppContext.h"
#include "app/startup/AppSettings.h"
#include "network/images/ImgCache.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIWindow.h"
#include "service/ServiceImages.h"

using namespace platform;

namespace {

constexpr int kWidth = 640, kHeight = 1136;
constexpr char kOrigin[] = "http://127.0.0.1:8080";
constexpr char kChannel[] = "公司新闻";

// One sandbox with the bundle, the records, a copy of the seed database as the content store,
// a user who reads five articles per page (offline: no like request), and every picture of the
// seed in the memory cache.
struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<UIWindow> window;
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(std::size_t(kWidth) * kHeight);
  std::map<std::string, std::string> pictures;  // URL -> PNG bytes
  std::shared_ptr<ObjectElement> channel;

  World() {
    RunLoop::setMainThread();
    Sandbox::setRoot(bench::scratchFolder("grid-bench"));
    resetProcessState();
    Clock::setCurrent(clock);
    Bundle::setMainBundlePath(sourceDir() + "/resources");
    registerAppModels();
    const std::string db = Sandbox::documents() + "/tollivance.db";
    std::filesystem::copy_file(AppSettings::seedDatabasePath(), db, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(db, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    auto context = std::make_shared<AppContext>();
    context->setSqliteStore(SQLiteStore::create(Url::fileURLWithPath(db), 8));
    AppContext::setShared(context);
    UserDefaults::standardUserDefaults().setObject(Value(std::string("u1")), "userName");
    AppContext::setArticleNumber("5", "u1");
    // No service here: the like counts are not asked for (the tiles keep the local ones).
    UserDefaults::standardUserDefaults().setObject(Value(std::string("loginFail")), "checkLogin");
    for (int n = 1; n <= 60; ++n) {
      const std::string name = std::to_string(n) + ".png";
      auto bytes = service::imageForPath({"articles", name});
      if (!bytes) continue;
      const std::string url = std::string(kOrigin) + "/images/articles/" + name;
      pictures[url] = *bytes;
      ImgCache::sharedImageCache()->storeImage(UIImage::imageWithData(Data(bytes->begin(), bytes->end())), url, false);
    }
    DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema(
        std::string("Channels"),
        [&](const DataElementPtr& r, const std::string&) {
          for (auto& c : r->asArrayElement()->values())
            if (news::newsText(c, "name") == std::optional<std::string>(kChannel)) channel = c->asObjectElement();
        },
        [](const std::optional<Error>&, const std::string&) {});
    window = UIWindow::create(UIScreen::mainScreen().bounds());
    window->makeKeyAndVisible();
  }
  ~World() {
    window->setRootViewController(nullptr);
    window.reset();
    channel.reset();
    AppContext::setShared(nullptr);
    resetProcessState();
    Clock::setCurrent(nullptr);
  }
  void frame() {
    window->layoutIfNeeded();
    CATransaction::flush();
    CACompositor::fill(pixels.data(), pixels.size(), 0xFF000000u);
    CACompositor::composite(*window->layer(), pixels.data(), kWidth, kHeight, kWidth * 4,
                            CATransform3DMakeScale(2, 2, 1), 2);
    benchmark::DoNotOptimize(pixels.data());
  }
  // The list opened to its first frame; the covers from the cache arrive on the main queue.
  std::shared_ptr<HVFlipActicleListModeViewController> open() {
    auto list = HVFlipActicleListModeViewController::initWithOrientation(1, channel);
    window->setRootViewController(list);
    runMainUntilIdle();
    frame();
    return list;
  }
  void close() {
    window->setRootViewController(nullptr);
    runMainUntilIdle();
  }
};

World& world() {
  static World* w = new World;  // lives until the program ends
  return *w;
}

// What page 0 shows, as the list filled it: the reference draws the same.
struct Tile {
  CGRect frame, title, like, image, desc, author, date;
  std::string titleText, countText, descText, authorText, dateText, cover;
};

struct PageContent {
  std::string channelName;
  std::vector<Tile> tiles;
  std::vector<CGPoint> separators;

  PageContent() {
    auto list = world().open();
    auto page = std::dynamic_pointer_cast<ActicleListModeViewController>(list->viewController());
    if (!page || page->subViewArray().size() != 5) throw std::runtime_error("page 0 is not five tiles");
    channelName = page->lblChannelName()->text();
    const CGFloat top = page->mainView()->convertRectToView(page->mainView()->bounds(), nullptr).origin.y;
    for (std::size_t i = 0; i < 5; ++i) {
      const auto& t = page->subViewArray()[i];
      Tile tile;
      tile.frame = t->frame();
      tile.frame.origin.y += top;
      tile.title = t->lblTitle()->frame();
      tile.like = t->likeView()->frame();
      tile.image = t->imgArticle()->frame();
      tile.desc = t->descArticle()->frame();
      tile.author = t->lblAuthor()->frame();
      tile.date = t->lblArtDate()->frame();
      tile.titleText = t->lblTitle()->text();
      tile.countText = t->lblCountLike()->text();
      tile.descText = t->descArticle()->text();
      tile.authorText = t->lblAuthor()->text();
      tile.dateText = t->lblArtDate()->text();
      tile.cover = news::newsText(page->arrayArticle()[i], "image").value_or("");
      if (!t->imgArticle()->image() || !world().pictures.count(tile.cover))
        throw std::runtime_error("a tile has no cover from the cache");
      tiles.push_back(tile);
    }
    for (auto& line : page->separators()) {
      CGPoint p = line->frame().origin;
      p.y += top;
      separators.push_back(p);
    }
    world().close();
  }
};

// --- the reference: the same page drawn with Cairo and Pango alone ------------------------------

cairo_surface_t* decode(const std::string& png) {
  struct Reader {
    const std::string* bytes;
    std::size_t at = 0;
  } reader{&png};
  return cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
}

struct ReferencePage {
  const PageContent& content;
  std::vector<cairo_surface_t*> covers;  // decoded, as the image cache holds them
  cairo_surface_t* like = nullptr;
  cairo_surface_t* setting = nullptr;
  cairo_surface_t* line = nullptr;
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);

  explicit ReferencePage(const PageContent& c) : content(c) {
    for (const auto& tile : content.tiles) covers.push_back(decode(world().pictures[tile.cover]));
    auto file = [](const char* name) {
      return cairo_image_surface_create_from_png((sourceDir() + "/resources/" + name).c_str());
    };
    like = file("like_on@2x.png");
    setting = file("icon_setting@2x.png");
    line = file("line@2x.png");
  }
  ~ReferencePage() {
    for (auto* c : covers) cairo_surface_destroy(c);
    for (auto* s : {like, setting, line, target}) cairo_surface_destroy(s);
  }
  static void fill(cairo_t* cr, double r, double g, double b, const CGRect& f) {
    cairo_set_source_rgb(cr, r, g, b);
    cairo_rectangle(cr, f.origin.x, f.origin.y, f.size.width, f.size.height);
    cairo_fill(cr);
  }
  // One label: its font, colour, width, line count and tail truncation.
  static void text(cairo_t* cr, const std::string& utf8, const char* font, double r, double g, double b,
                   const CGRect& f, int lines = 1, PangoAlignment alignment = PANGO_ALIGN_LEFT) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* d = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, d);
    pango_layout_set_width(layout, int(f.size.width * PANGO_SCALE));
    pango_layout_set_height(layout, -lines);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, alignment);
    pango_layout_set_text(layout, utf8.c_str(), -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_move_to(cr, f.origin.x, f.origin.y + std::max(0.0, (f.size.height - h) / 2));
    cairo_set_source_rgb(cr, r, g, b);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(d);
    g_object_unref(layout);
  }
  // An image at its own size in points (the files are drawn at scale 2).
  static void icon(cairo_t* cr, cairo_surface_t* s, double x, double y) {
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, 0.5, 0.5);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  // The cover scaled to the tile's image width, clipped to the image's place.
  static void cover(cairo_t* cr, cairo_surface_t* s, const CGRect& f) {
    const double sw = cairo_image_surface_get_width(s), sh = cairo_image_surface_get_height(s);
    const double scale = f.size.width / sw;
    cairo_save(cr);
    cairo_rectangle(cr, f.origin.x, f.origin.y, f.size.width, f.size.height);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    cairo_paint(cr);
    cairo_translate(cr, f.origin.x, f.origin.y + (f.size.height - sh * scale) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  static CGRect in(const CGRect& tile, const CGRect& f) {
    return CGRectMake(tile.origin.x + f.origin.x, tile.origin.y + f.origin.y, f.size.width, f.size.height);
  }
  void draw() {
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, 2, 2);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    fill(cr, 0xF4 / 255.0, 0xF4 / 255.0, 0xF4 / 255.0, CGRectMake(0, 508, 320, 60));
    fill(cr, 0x8C / 255.0, 0x1D / 255.0, 0x35 / 255.0, CGRectMake(0, 0, 320, 44));
    text(cr, "‹ 返回", "Liberation Sans Light 17", 1, 1, 1, CGRectMake(0, 0, 64, 44), 1, PANGO_ALIGN_CENTER);
    text(cr, content.channelName, "Liberation Sans Bold 17", 1, 1, 1, CGRectMake(64, 0, 192, 44), 1,
         PANGO_ALIGN_CENTER);
    icon(cr, setting, 272 + (48 - cairo_image_surface_get_width(setting) / 2.0) / 2,
         (44 - cairo_image_surface_get_height(setting) / 2.0) / 2);
    for (std::size_t i = 0; i < content.tiles.size(); ++i) {
      const Tile& t = content.tiles[i];
      fill(cr, 1, 1, 1, t.frame);
      text(cr, t.titleText, "Liberation Sans Bold 14", 0.1, 0.1, 0.1, in(t.frame, t.title));
      const CGRect badge = in(t.frame, t.like);
      icon(cr, like, badge.origin.x + 4, badge.origin.y + 3);
      text(cr, t.countText, "Liberation Sans 12", 0.55, 0.11, 0.21,
           CGRectMake(badge.origin.x + 20, badge.origin.y, 28, 20));
      cover(cr, covers[i], in(t.frame, t.image));
      text(cr, t.descText, "Liberation Sans Light 13", 0.33, 0.33, 0.33, in(t.frame, t.desc), 2);
      text(cr, t.authorText, "Liberation Sans Bold 11", 0.2, 0.2, 0.2, in(t.frame, t.author));
      text(cr, t.dateText, "Liberation Sans Light 11", 0.53, 0.53, 0.53, in(t.frame, t.date));
    }
    for (const CGPoint& p : content.separators) icon(cr, line, p.x, p.y);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
};

const PageContent& content() {
  static const PageContent* c = new PageContent;
  return *c;
}

void GridPageFirstFrame(benchmark::State& state) {
  content();
  for (auto _ : state) {
    auto list = world().open();
    state.PauseTiming();
    list.reset();
    world().close();
    state.ResumeTiming();
  }
}
BENCHMARK(GridPageFirstFrame)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void CairoPangoGridPage(benchmark::State& state) {
  ReferencePage reference(content());
  for (auto _ : state) reference.draw();
}
BENCHMARK(CairoPangoGridPage)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter m;
  bench::runInterleaved(argc, argv, m);
  if (m.has("GridPageFirstFrame") && m.has("CairoPangoGridPage"))
    std::printf(
        "grid page of 5 tiles with covers, first frame: ours %.2f ms, Cairo and Pango alone %.2f ms, ratio "
        "%.2fx (target <= 2x)\n",
        m.real("GridPageFirstFrame"), m.real("CairoPangoGridPage"),
        m.ratio("GridPageFirstFrame", "CairoPangoGridPage"));
  return 0;
}
