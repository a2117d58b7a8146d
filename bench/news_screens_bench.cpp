// The news screens to their first frame, on the headless host at 640 x 1136 pixels, over a copy
// of the seed content database with every picture already in the image cache (no network):
//
// - HomeFirstFrame: the home screen made (as after a login), its channels loaded, the first
//   page's tiles and big tile built, laid out and composited; next to CairoPangoHome, which draws
//   the same pictures (scaled) and texts with Cairo and Pango alone. The two run interleaved in
//   one loop; medians of each are reported with their ratio. Target: at most 2x.
// - ArticleOpenFirstFrame: an article of 20 blocks (10 texts, 10 pictures) opened to its first
//   frame. Target: at most 30 ms.
// - ArticleFlipFrames: one repetition is one reading of the one-article-per-page list: a new
//   list over a channel of 60 articles, turned forward 20 times, every turn to a page never
//   shown, frame by frame. Per reading: the median, p99 and worst frame, how many frames took
//   4 ms or more, and how many of the turns' half-page images were rendered ahead. Target: every
//   frame under 4 ms.
// Repetitions run in random order (bench/InterleavedMain.h); the summary at the end gives the
// medians over the repetitions and the machine's load before and after.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSource.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Store/SQLiteStore.h"
#include "app/models/AppModels.h"
#include "bench/InterleavedMain.h"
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
using namespace news;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr int kWidth = 640, kHeight = 1136;
constexpr char kOrigin[] = "http://127.0.0.1:8080";

// The worst frame of every repetition of a benchmark, by counter name (the summary gives the
// worst of all repetitions next to the medians).
std::map<std::string, double>& worstSeen() {
  static std::map<std::string, double> worst;
  return worst;
}
void noteWorst(const std::string& name, double ms) { worstSeen()[name] = std::max(worstSeen()[name], ms); }

// CPU time of the calling thread (the screens work on the main thread): what a loaded machine
// does not inflate the way it inflates the time on the clock.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One sandbox with the bundle, the records, a copy of the seed database as the content store,
// a logged-in user and every picture of the seed in the memory cache.
struct World {
  std::string root;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<UIWindow> window;
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(std::size_t(kWidth) * kHeight);
  std::map<std::string, std::string> pictures;  // path -> PNG bytes

  World() {
    RunLoop::setMainThread();
    root = bench::scratchFolder("news-bench");
    Sandbox::setRoot(root);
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
    for (int n = 1; n <= 60; ++n)
      for (const std::string& name :
           {std::to_string(n) + ".png", std::to_string(n) + "-2.png", std::to_string(n) + "-4.png"}) {
        auto bytes = service::imageForPath({"articles", name});
        if (!bytes) continue;
        pictures["/images/articles/" + name] = *bytes;
        auto image = UIImage::imageWithData(Data(bytes->begin(), bytes->end()));
        ImgCache::sharedImageCache()->storeImage(image, std::string(kOrigin) + "/images/articles/" + name, false);
      }
    window = UIWindow::create(UIScreen::mainScreen().bounds());
    window->makeKeyAndVisible();
  }
  ~World() {
    window->setRootViewController(nullptr);
    window.reset();
    AppContext::setShared(nullptr);
    resetProcessState();
    Clock::setCurrent(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  void frame() {
    window->layoutIfNeeded();
    CATransaction::flush();
    CACompositor::fill(pixels.data(), pixels.size(), 0xFF000000u);
    CACompositor::composite(*window->layer(), pixels.data(), kWidth, kHeight, kWidth * 4,
                            CATransform3DMakeScale(2, 2, 1), 2);
    benchmark::DoNotOptimize(pixels.data());
  }
  void displayFrame() {
    clock->advance(1.0 / 60);
    runMainUntilIdle();
    frame();
  }
  void show(const std::shared_ptr<UIViewController>& screen) {
    window->setRootViewController(screen);
    frame();
  }
};

// --- the reference: the first page drawn with Cairo and Pango alone -------------------------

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

struct ReferenceHome {
  std::vector<cairo_surface_t*> covers;  // big tile, then the tiles' covers
  cairo_surface_t* slip = nullptr;
  cairo_surface_t* todo = nullptr;
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);

  explicit ReferenceHome(World& w) {
    // The first page: 公司新闻 (big tile, cover of article 57), 行业动态 (58) and 员工风采 (59).
    for (const char* path : {"/images/articles/57.png", "/images/articles/58.png", "/images/articles/59.png"})
      covers.push_back(decode(w.pictures[path]));
    auto file = [](const char* name) {
      return cairo_image_surface_create_from_png((sourceDir() + "/resources/" + name).c_str());
    };
    slip = file("icon_slip@2x.png");
    todo = file("todolist@2x.png");
  }
  ~ReferenceHome() {
    for (auto* c : covers) cairo_surface_destroy(c);
    cairo_surface_destroy(slip);
    cairo_surface_destroy(todo);
    cairo_surface_destroy(target);
  }
  void text(cairo_t* cr, const char* utf8, const char* font, double x, double y, double width) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* d = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, d);
    pango_layout_set_width(layout, int(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_text(layout, utf8, -1);
    cairo_move_to(cr, x, y);
    cairo_set_source_rgb(cr, 1, 1, 1);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(d);
    g_object_unref(layout);
  }
  void picture(cairo_t* cr, cairo_surface_t* s, double x, double y, double w, double h) {
    const double sw = cairo_image_surface_get_width(s), sh = cairo_image_surface_get_height(s);
    const double f = std::max(w / sw, h / sh);
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, f, f);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  void draw() {
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, 2, 2);
    cairo_set_source_rgb(cr, 0.11, 0.11, 0.11);
    cairo_paint(cr);
    picture(cr, covers[0], 0, 20, 320, 200);
    text(cr, "Vantor", "Liberation Sans Bold 18", 136, 30, 76);
    text(cr, "公司新闻", "Liberation Sans Bold 24", 14, 176, 236);
    text(cr, "8", "Liberation Sans Bold 15", 278, 180, 44);
    const double tileW = 160, tileH = 155;
    const double xs[] = {0, 162}, ys[] = {222, 379};
    cairo_set_source_rgb(cr, 0.53, 0, 1);
    cairo_rectangle(cr, xs[0], ys[0], tileW, tileH);
    cairo_fill(cr);
    picture(cr, slip, xs[0] + 90, ys[0] + 60, 50, 50);
    text(cr, "工资自助查询", "Liberation Sans Medium 20", xs[0] + 8, ys[0] + 8, tileW - 16);
    cairo_set_source_rgb(cr, 0.82, 0.01, 0.11);
    cairo_rectangle(cr, xs[1], ys[0], tileW, tileH);
    cairo_fill(cr);
    picture(cr, todo, xs[1] + 90, ys[0] + 60, 50, 50);
    text(cr, "自助办理证明", "Liberation Sans Medium 20", xs[1] + 8, ys[0] + 8, tileW - 16);
    const char* names[] = {"行业动态", "员工风采"};
    for (int i = 0; i < 2; ++i) {
      picture(cr, covers[1 + i], xs[i], ys[1], tileW, tileH);
      text(cr, names[i], "Liberation Sans Medium 20", xs[i] + 8, ys[1] + 8, tileW - 16);
      text(cr, "8", "Liberation Sans Medium 14", xs[i] + tileW - 24, ys[1] + tileH - 20, 24);
    }
    text(cr, "Page 1 of 2", "Liberation Sans Light 12", 10, 545, 100);
    text(cr, "工资自助查询", "Liberation Sans Bold 13", 200, 545, 100);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
};

void HomeFirstFrame(benchmark::State& state) {
  World w;
  ReferenceHome reference(w);
  std::vector<double> ours, raw, oursCpu, rawCpu;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = threadCpuMs();
    auto home = HVFlipChannelsViewController::initWithOrientation(1);
    w.show(home);
    ours.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    oursCpu.push_back(threadCpuMs() - c0);
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = threadCpuMs();
    reference.draw();
    raw.push_back(Ms(std::chrono::steady_clock::now() - t1).count());
    rawCpu.push_back(threadCpuMs() - c1);
    state.SetIterationTime(ours.back() / 1000);
    state.PauseTiming();
    w.window->setRootViewController(nullptr);
    runMainUntilIdle();
    state.ResumeTiming();
  }
  state.counters["ours_median_ms"] = median(ours);
  state.counters["cairo_pango_median_ms"] = median(raw);
  state.counters["ratio"] = median(ours) / std::max(1e-9, median(raw));
  state.counters["ours_cpu_ms"] = median(oursCpu);
  state.counters["cairo_pango_cpu_ms"] = median(rawCpu);
  if (getenv("NEWS_BENCH_DUMP"))
    for (std::size_t i = 0; i < ours.size(); ++i) std::fprintf(stderr, "home %zu: %.2f %.2f\n", i, ours[i], raw[i]);
}
BENCHMARK(HomeFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void ArticleOpenFirstFrame(benchmark::State& state) {
  World w;
  // Article 900: 20 blocks, ten texts and ten pictures of the cache.
  {
    auto store = AppContext::shared()->sqliteStore();
    std::string sql = "INSERT INTO articles VALUES ('900', 0, 1, 1, '二十个内容块的文章', '宣传部', NULL, '" +
                      std::string(kOrigin) + "/images/articles/4.png', '2026-04-01 09:00:00', '2026-04-01 09:00:00');";
    for (int i = 0; i < 20; ++i) {
      const int id = 9000 + i;
      if (i % 2 == 0)
        sql +=
            "INSERT INTO article_contents VALUES (" + std::to_string(id) + ", 0, " + std::to_string(100 - i) +
            ", 1, 'text', NULL, '活动期间，各部门积极参与，共有数百名员工到场。大家表示，今后将继续发扬团结协作的精神。"
            "The project has been running for several months and is expected to save time and money.', NULL, '900');";
      else
        sql += "INSERT INTO article_contents VALUES (" + std::to_string(id) + ", 0, " + std::to_string(100 - i) +
               ", 1, 'image', '" + kOrigin + "/images/articles/" + std::to_string(i) + "-2.png', NULL, NULL, '900');";
    }
    sqlite3* db = nullptr;
    sqlite3_open((Sandbox::documents() + "/tollivance.db").c_str(), &db);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      state.SkipWithError(message ? message : "the article was not stored");
      sqlite3_free(message);
    }
    sqlite3_close(db);
    (void)store;
  }
  auto article = std::make_shared<JsonObjectElement>(
      Dictionary{{"articleId", Value(std::string("900"))},
                 {"title", Value(std::string("二十个内容块的文章"))},
                 {"author", Value(std::string("宣传部"))},
                 {"articleDate", Value(std::string("2026-04-01 09:00:00"))},
                 {"image", Value(std::string(kOrigin) + "/images/articles/4.png")}});
  std::vector<double> ms, cpu;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = threadCpuMs();
    auto detail = HVDetailArticleViewController::create();
    detail->setArticle(article);
    w.show(detail);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(threadCpuMs() - c0);
    state.SetIterationTime(ms.back() / 1000);
    if (detail->viewArray().size() != 21) {
      std::fprintf(stderr, "the column holds %zu views\n", detail->viewArray().size());
      state.SkipWithError("the column is not complete");
      break;
    }
    state.PauseTiming();
    w.window->setRootViewController(nullptr);
    runMainUntilIdle();
    state.ResumeTiming();
  }
  if (ms.empty()) return;
  state.counters["median_ms"] = median(ms);
  state.counters["median_cpu_ms"] = median(cpu);
  state.counters["worst_ms"] = *std::max_element(ms.begin(), ms.end());
  noteWorst("open", state.counters["worst_ms"]);
}
BENCHMARK(ArticleOpenFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Channel 公司新闻 (1) gets every article of the seed, so that a reading has 21 pages and more.
void fillChannel(benchmark::State& state) {
  std::string sql = "BEGIN;";
  for (int n = 1; n <= 60; ++n)
    sql +=
        "INSERT INTO channel_articles SELECT " + std::to_string(20000 + n) +
        ", 0, 0, id, 1 FROM articles WHERE id = '" + std::to_string(n) +
        "' AND NOT EXISTS (SELECT 1 FROM channel_articles WHERE channel_id = 1 AND article_id = " + std::to_string(n) +
        ");";
  sql += "COMMIT;";
  sqlite3* db = nullptr;
  sqlite3_open((Sandbox::documents() + "/tollivance.db").c_str(), &db);
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    state.SkipWithError(message ? message : "the channel was not filled");
    sqlite3_free(message);
  }
  sqlite3_close(db);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

// Per repetition of ArticleFlipFrames: every frame's milliseconds.
std::vector<std::vector<double>>& flipRepetitions() {
  static std::vector<std::vector<double>> reps;
  return reps;
}

// Half-page images of all readings' turns: rendered ahead, in all.
std::pair<std::uint64_t, std::uint64_t>& imagesReady() {
  static std::pair<std::uint64_t, std::uint64_t> counts;
  return counts;
}

constexpr int kFlipTurns = 20;
constexpr double kFrameBudgetMs = 4;

void ArticleFlipFrames(benchmark::State& state) {
  World w;
  fillChannel(state);
  std::shared_ptr<ObjectElement> channel;
  DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema(
      std::string("Channels"),
      [&](const DataElementPtr& r, const std::string&) {
        for (auto& c : r->asArrayElement()->values())
          if (newsText(c, "name") == std::optional<std::string>("公司新闻")) channel = c->asObjectElement();
      },
      [](const std::optional<Error>&, const std::string&) {});
  for (auto _ : state) {
    // One reading: a new list, its first page read for a moment, then 20 turns forward, each
    // to a page never shown.
    state.PauseTiming();
    auto list = HVFlipArticleListViewController::initWithOrientation(1, channel);
    w.show(list);
    for (int i = 0; i < 10; ++i) w.displayFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state.ResumeTiming();
    std::vector<double> ms;
    auto timed = [&](const std::function<void()>& act) {
      auto t0 = std::chrono::steady_clock::now();
      if (act) act();
      w.displayFrame();
      ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    };
    for (int i = 0; i < kFlipTurns; ++i) {
      timed([&] { list->gotoNextPage(); });
      while (list->isAnimating()) timed(nullptr);
      timed(nullptr);  // the settled page
    }
    if (list->previousIndex() != kFlipTurns) {
      state.SkipWithError("the reading did not reach page 21");
      break;
    }
    double sum = 0;
    for (double m : ms) sum += m;
    state.SetIterationTime(sum / 1000 / double(ms.size()));
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.counters["frames"] = double(ms.size());
    state.counters["over_budget"] =
        double(std::count_if(ms.begin(), ms.end(), [](double m) { return m >= kFrameBudgetMs; }));
    // Half-page images the turns found rendered ahead, of all they showed.
    const auto& images = list->turnImages();
    state.counters["turn_images_ready"] = double(images.hits());
    state.counters["turn_images"] = double(images.hits() + images.misses());
    imagesReady().first += images.hits();
    imagesReady().second += images.hits() + images.misses();
    noteWorst("flip", state.counters["max_ms"]);
    if (getenv("NEWS_BENCH_DUMP")) {
      for (double m : ms) std::fprintf(stderr, "%.2f ", m);
      std::fprintf(stderr, "\n");
    }
    flipRepetitions().push_back(ms);
    state.PauseTiming();
    w.window->setRootViewController(nullptr);
    list.reset();
    runMainUntilIdle();
    state.ResumeTiming();
  }
  std::vector<std::uint32_t> copy(w.pixels.size());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    std::memcpy(copy.data(), w.pixels.data(), copy.size() * 4);
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["memcpy_frame_ms"] = Ms(std::chrono::steady_clock::now() - t0).count() / 100;
}
BENCHMARK(ArticleFlipFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps the median repetition's counters of every benchmark and sums them up at the end.
class NewsReporter : public bench::MedianReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      const std::string name = run.run_name.function_name;
      for (const auto& [key, counter] : run.counters) counters_[name][key] = counter.value;
    }
    bench::MedianReporter::ReportRuns(runs);
  }
  void Finalize() override {
    bench::MedianReporter::Finalize();
    auto c = [&](const char* bm, const char* key) { return counters_[bm][key]; };
    if (counters_.count("HomeFirstFrame"))
      std::printf(
          "home first frame: ours %.2f ms, Cairo and Pango alone %.2f ms, ratio %.2fx (target at most 2x); "
          "thread CPU: ours %.2f ms, Cairo and Pango %.2f ms\n",
          c("HomeFirstFrame", "ours_median_ms"), c("HomeFirstFrame", "cairo_pango_median_ms"),
          c("HomeFirstFrame", "ratio"), c("HomeFirstFrame", "ours_cpu_ms"), c("HomeFirstFrame", "cairo_pango_cpu_ms"));
    if (counters_.count("ArticleOpenFirstFrame"))
      std::printf(
          "article of 20 blocks to its first frame: median %.2f ms (thread CPU %.2f ms), worst of all %.2f ms "
          "(target at most 30 ms)\n",
          c("ArticleOpenFirstFrame", "median_ms"), c("ArticleOpenFirstFrame", "median_cpu_ms"), worstSeen()["open"]);
    if (!flipRepetitions().empty()) {
      // Medians over the repetitions of each repetition's figure; every frame of all of them.
      std::vector<double> med, p99, worst, over, all;
      for (const auto& ms : flipRepetitions()) {
        med.push_back(percentile(ms, 0.5));
        p99.push_back(percentile(ms, 0.99));
        worst.push_back(*std::max_element(ms.begin(), ms.end()));
        over.push_back(double(std::count_if(ms.begin(), ms.end(), [](double m) { return m >= kFrameBudgetMs; })));
        all.insert(all.end(), ms.begin(), ms.end());
      }
      std::printf(
          "article page flips, %d turns forward to new pages a reading, %.0f frames a reading, medians of %zu "
          "readings: median frame %.2f ms, p99 %.2f ms, worst %.2f ms, frames at 4 ms or more %.0f; over all "
          "readings: worst %.2f ms, %ld of %zu frames at 4 ms or more; half-page images rendered ahead %llu of "
          "%llu; memcpy of a frame %.2f ms (target: every frame under 4 ms)\n",
          kFlipTurns, double(all.size()) / double(flipRepetitions().size()), flipRepetitions().size(), median(med),
          median(p99), median(worst), median(over), worstSeen()["flip"],
          long(std::count_if(all.begin(), all.end(), [](double m) { return m >= kFrameBudgetMs; })), all.size(),
          static_cast<unsigned long long>(imagesReady().first), static_cast<unsigned long long>(imagesReady().second),
          c("ArticleFlipFrames", "memcpy_frame_ms"));
      // The process's first reading meets the caches and the heap cold; the others do not.
      const auto& first = flipRepetitions().front();
      std::vector<double> later;
      for (std::size_t i = 1; i < flipRepetitions().size(); ++i)
        later.insert(later.end(), flipRepetitions()[i].begin(), flipRepetitions()[i].end());
      auto slow = [](const std::vector<double>& ms) {
        return long(std::count_if(ms.begin(), ms.end(), [](double m) { return m >= kFrameBudgetMs; }));
      };
      std::printf(
          "article page flips, the first reading of the process: worst %.2f ms, %ld of %zu frames at 4 ms or more; "
          "the later readings: worst %.2f ms, %ld of %zu frames at 4 ms or more\n",
          *std::max_element(first.begin(), first.end()), slow(first), first.size(),
          later.empty() ? 0.0 : *std::max_element(later.begin(), later.end()), slow(later), later.size());
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  // Without the bundle the records map to nothing and the screens come up empty (and fast).
  if (!std::filesystem::is_regular_file(sourceDir() + "/resources/Channels.plist")) {
    std::fprintf(stderr, "no bundle under %s/resources (set TOLLIVANCE_SOURCE_DIR)\n", sourceDir().c_str());
    return 1;
  }
  NewsReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  return 0;
}
